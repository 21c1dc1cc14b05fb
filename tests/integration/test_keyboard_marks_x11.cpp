// The keyboard marks an earlier run leaves on the root window, read back at
// start-up: any client of the display can write them, so a mark whose fields
// no layout of this keyboard fits is ignored whole and the keyboard left as it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/keyboard_description.h"
#include "fakes/stderr_to_file.h"

#include "platform/linux/x11/display.h"  // Xlib, with its Status macro undone
#include "platform/linux/x11/keyboard_marks.h"

using namespace tessaroune;
using platform::linux_detail::repair_keyboard_left_by_earlier_run;

namespace {

// A keycode of the server that carries nothing, bound to F20 for the test
// (as a run of ours binds a spare keycode); gives it and the keysyms it has.
struct BoundSpare {
  KeyCode keycode = 0;
  std::vector<long> syms;
  std::vector<long> original;  // its layout before: four key types, group information, width
};

BoundSpare bind_spare(Display* d) {
  BoundSpare spare;
  XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return spare;
  for (int kc = xkb->max_key_code; kc >= xkb->min_key_code && spare.keycode == 0; --kc) {
    const KeySym* syms = XkbKeySymsPtr(xkb, kc);
    const int count = XkbKeyNumSyms(xkb, kc);
    if (!std::all_of(syms, syms + count, [](KeySym s) { return s == NoSymbol; })) continue;
    spare.keycode = static_cast<KeyCode>(kc);
    const XkbSymMapRec& map = xkb->map->key_sym_map[kc];
    spare.original.assign(std::begin(map.kt_index), std::end(map.kt_index));
    spare.original.push_back(map.group_info);
    spare.original.push_back(map.width);
  }
  XkbFreeKeyboard(xkb, 0, True);
  if (spare.keycode == 0) return spare;
  KeySym f20 = XK_F20;
  XChangeKeyboardMapping(d, spare.keycode, 1, &f20, 1);
  XSync(d, False);
  xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  const KeySym* syms = XkbKeySymsPtr(xkb, spare.keycode);
  for (int i = 0; i < XkbKeyNumSyms(xkb, spare.keycode); ++i) spare.syms.push_back(static_cast<long>(syms[i]));
  XkbFreeKeyboard(xkb, 0, True);
  return spare;
}

void write_mark(Display* d, const char* name, const std::vector<long>& items) {
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  XSync(d, False);
}

bool has_mark(Display* d, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 16, False, AnyPropertyType, &type,
                     &format, &count, &after, &data);
  if (data) XFree(data);
  return type != None;
}

}  // namespace

// Each record of the spare keycodes' mark: keycode, four key types, group
// information, width, keysym count, keysyms. Every case binds a spare keycode
// to F20 and marks it with the keysyms it now has, so the repair would act on
// it: a sound mark empties it; a hostile one is ignored with a line on stderr
// and the keyboard description stays exactly as it was (the unchecked fields
// read past the keyboard's memory, or sent the server a layout it refuses).
TEST(KeyboardMarks, AMarkNoLayoutFitsIsIgnored) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  struct Case {
    const char* name;
    // The record's fields after the keycode: types, group info, width; the count and
    // keysyms follow. Empty: the layout the key had before it was bound.
    std::vector<long> layout;
    bool sound;
    const char* said;  // in the line on stderr; "" for a sound mark
    bool keycode_off_keyboard = false;
  };
  const Case cases[] = {
      {"a sound mark", {}, true, ""},
      {"a sound mark of one group one level wide", {0, 0, 0, 0, 0x01, 1}, true, ""},
      {"four groups 200 levels wide", {0, 0, 0, 0, 0x04, 200}, false, "would be 200 levels wide"},
      {"fifteen groups", {0, 0, 0, 0, 0x0f, 255}, false, "would have 15 groups"},
      {"a key type the keyboard lacks", {200, 0, 0, 0, 0x01, 1}, false, "names key type 200"},
      {"a negative key type", {-1, 0, 0, 0, 0x01, 1}, false, "its records are not whole"},
      {"a redirect to a group it lacks", {0, 0, 0, 0, 0x80 | 0x30 | 0x01, 1}, false, "redirects to a group"},
      {"a group action XKB has not", {0, 0, 0, 0, 0xc0 | 0x01, 1}, false, "no group action"},
      {"narrower than its key type", {1, 0, 0, 0, 0x01, 1}, false, "narrower than its key type"},
      {"a width past a byte", {0, 0, 0, 0, 0x01, 257}, false, "its records are not whole"},
      {"a keycode off the keyboard", {0, 0, 0, 0, 0x01, 1}, false, "its records are not whole", true},
  };
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = fakes::xkb_description();
    const BoundSpare spare = bind_spare(d);
    ASSERT_NE(spare.keycode, 0) << "no empty keycode on the test server";
    const std::string bound = fakes::xkb_description();
    ASSERT_TRUE(bound != before) << "the binding changed nothing: the checks below would prove nothing";

    std::vector<long> items{c.keycode_off_keyboard ? 300 : static_cast<long>(spare.keycode)};
    const std::vector<long>& layout = c.layout.empty() ? spare.original : c.layout;
    items.insert(items.end(), layout.begin(), layout.end());
    items.push_back(static_cast<long>(spare.syms.size()));
    items.insert(items.end(), spare.syms.begin(), spare.syms.end());
    write_mark(d, "_TESSAROUNE_SPARE_KEYCODES", items);

    fakes::StderrToFile err;
    const auto repaired = repair_keyboard_left_by_earlier_run(d);
    const std::string said = err.text();
    EXPECT_FALSE(has_mark(d, "_TESSAROUNE_SPARE_KEYCODES")) << "the mark stays for the next start";
    if (c.sound) {
      EXPECT_EQ(repaired.emptied, std::vector<KeyCode>{spare.keycode});
      EXPECT_TRUE(c.layout.empty() ? fakes::xkb_description() == before : fakes::xkb_description() != bound)
          << "the key was not emptied";
      EXPECT_EQ(said, "");
      if (!c.layout.empty()) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(d, spare.keycode, 1, &none, 1);
        XSync(d, False);
      }
    } else {
      EXPECT_TRUE(repaired.emptied.empty());
      EXPECT_TRUE(fakes::xkb_description() == bound) << "the hostile mark changed the keyboard";
      EXPECT_NE(said.find("_TESSAROUNE_SPARE_KEYCODES left by an earlier run is ignored"), std::string::npos) << said;
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(d, spare.keycode, 1, &none, 1);
      XSync(d, False);
    }
  }
  XCloseDisplay(d);
}

// A mark of keys under way that names a keycode off the keyboard is ignored:
// no key of it is let go, and the line says why.
TEST(KeyboardMarks, KeysUnderWayOffTheKeyboardAreIgnored) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  XTestFakeKeyEvent(d, shift, True, CurrentTime);
  write_mark(d, "_TESSAROUNE_KEYS_UNDER_WAY", {shift, 4000});
  fakes::StderrToFile err;
  const auto repaired = repair_keyboard_left_by_earlier_run(d);
  EXPECT_TRUE(repaired.released.empty());
  EXPECT_NE(err.text().find("keycode 4000 is not on this keyboard"), std::string::npos) << err.text();
  EXPECT_FALSE(has_mark(d, "_TESSAROUNE_KEYS_UNDER_WAY"));
  char down[32] = {};
  XQueryKeymap(d, down);
  EXPECT_TRUE(down[shift / 8] & (1 << (shift % 8))) << "a key was let go on a mark that was ignored";
  XTestFakeKeyEvent(d, shift, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}
