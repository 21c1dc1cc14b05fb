// Typing on the test's own X display: XTest's posted keys and xdotool's, the
// characters no key carries on spare keycodes, and the keyboard map after them.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "insertion_x11_rig.h"
#include "support/utf8.h"

// Before the display header, which undoes Xlib's Status macro.
#include <X11/extensions/XInput2.h>

#include "keys_x11_rig.h"
#include "platform/linux/x11/display.h"  // Xlib, with its Status macro undone

using namespace tessaroune;
using namespace tessaroune::insertion_x11;

namespace {

// Every keysym of the display's keyboard map.
std::vector<KeySym> keyboard_map() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  XCloseDisplay(d);
  return out;
}

const std::string kMixedText = "Héllo wörld, ß € Ωmega 😀 𝄞 done\n\nSecond line: " + std::string(70, 'x') +
                               " ÀÉÎÕÜ çñ 🎉 end\nlast";

// The keyboard as XKB describes it: the number of groups and of key types, and
// every keycode's groups, key types, keysyms, actions and modifiers.
std::vector<unsigned long> xkb_keyboard() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  XkbDescPtr x = XkbGetMap(d, XkbAllMapComponentsMask, XkbUseCoreKbd);
  XkbGetControls(d, XkbAllControlsMask, x);
  std::vector<unsigned long> out{x->ctrls->num_groups, x->map->num_types};
  for (int kc = x->min_key_code; kc <= x->max_key_code; ++kc) {
    const int groups = XkbKeyNumGroups(x, kc);
    out.insert(out.end(), {static_cast<unsigned long>(kc), static_cast<unsigned long>(groups),
                           XkbKeyGroupInfo(x, kc), static_cast<unsigned long>(XkbKeyGroupsWidth(x, kc))});
    for (int g = 0; g < groups; ++g) out.push_back(x->map->key_sym_map[kc].kt_index[g]);
    const KeySym* syms = XkbKeySymsPtr(x, kc);
    out.insert(out.end(), syms, syms + XkbKeyNumSyms(x, kc));
    out.insert(out.end(), {static_cast<unsigned long>(XkbKeyNumActions(x, kc)), x->server->c_explicit[kc],
                           x->map->modmap[kc], x->server->vmodmap[kc]});
  }
  XkbFreeKeyboard(x, 0, True);
  XCloseDisplay(d);
  return out;
}

// `count` CJK ideographs, no two the same: far more than the spare keycodes carry at once.
std::string distinct_cjk(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) support::utf8_append(out, static_cast<char32_t>(0x4E00 + i * 7));
  return out;
}

// A dictation of many kinds: words of the layout, accented letters, Cyrillic and
// Greek, ideographs, emoji outside the Basic Multilingual Plane, tabs and line
// breaks. It has more distinct characters no layout carries than the spare
// keycodes take at once, and characters that come back after their binding gave
// way to others.
std::string mixed_text() {
  const char* pieces[] = {"Grüße", "naïve", "Привет", "Ωμέγα", "ß€", "\t", "façade"};
  std::string out;
  for (int i = 0; i < 350; ++i) {
    support::utf8_append(out, static_cast<char32_t>(0x4E00 + i * 13));
    if (i % 3 == 0) support::utf8_append(out, static_cast<char32_t>(0x1F300 + i % 40));
    if (i % 5 == 0) out += pieces[i / 5 % std::size(pieces)];
    if (i % 7 == 0) out += " w" + std::to_string(i) + " ";
    if (i % 40 == 39) out += "\n";
  }
  return out;
}

class ManyCharacters : public ::testing::TestWithParam<TargetKind> {};

}  // namespace

TEST_F(TextTarget, TypingWithPostedEventsArrivesIntactAndLeavesTheKeyboardMap) {
  const auto map_before = keyboard_map();
  services::InsertionService service(platform_);
  auto result = service.insert_text(kMixedText + "\r\n", InsertionMode::Type);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  EXPECT_TRUE(*result);
  EXPECT_EQ(wait_for_buffer(kMixedText + "\n"), kMixedText + "\n");
  // Spare keycodes are emptied again once typing has stopped for a while.
  EXPECT_TRUE(wait_until([&] { return keyboard_map() == map_before; })) << "the keyboard map was not restored";
}

TEST_F(TextTarget, MoreDistinctCharactersThanSpareKeycodes) {
  // Typed by XTest and then by xdotool, which finds the characters on the spare
  // keycodes XTest bound and still holds.
  const std::string text = "αβγδεζηθικλμνξοπρστυφχψω АБВГДЕЖЗИЙКЛМН ✓✗★☆♠♣♥♦ 😀😁😂";
  services::InsertionPlatform fallback = platform_;
  fallback.posted_keys = std::make_shared<FailingPostedKeys>();
  std::string expected;
  for (const auto* p : {&platform_, &fallback}) {
    auto status = services::insertion::type_text(*p, text);
    ASSERT_TRUE(status.ok()) << support::format_error_chain(status.error());
    expected += text;
    EXPECT_EQ(wait_for_buffer(expected), expected);
  }
}

TEST_F(TextTarget, FailedPostedEventsFallBackToXdotool) {
  platform_.posted_keys = std::make_shared<FailingPostedKeys>();
  const std::string text = "fällback ✓\nzwei";
  auto status = services::insertion::type_text(platform_, text);
  ASSERT_TRUE(status.ok()) << support::format_error_chain(status.error());
  EXPECT_EQ(wait_for_buffer(text), text);
}

TEST_F(TextTarget, FailedScriptedPasteFallsBackToPostedShiftInsert) {
  platform_.scripted_keys = platform::make_xdotool_scripted_keys({work_dir() / "no-such-xdotool", std::nullopt});
  ASSERT_TRUE(services::insertion::set_clipboard(platform_, "via XTest Shift+Insert ✓").ok());
  auto status = services::insertion::press_paste_key(platform_);
  ASSERT_TRUE(status.ok()) << support::format_error_chain(status.error());
  EXPECT_EQ(wait_for_buffer("via XTest Shift+Insert ✓"), "via XTest Shift+Insert ✓");
}

// The typing fallback types a failed chunk again whole, so a chunk a tier cannot
// finish must not be begun: on a keyboard map without a spare keycode, a chunk
// holding a character no key carries sends nothing at all, by either tier.
TEST(XTestSpareKeycodes, ChunkThatCannotBeTypedWholeSendsNothing) {
  WindowOnOwnDisplay own;
  ASSERT_NO_FATAL_FAILURE(own.start("no-spare-keycode"));
  const std::string& display = own.display;

  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeyCode> spare;
  for (int kc = min; kc <= max; ++kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[(kc - min) * per + i] == NoSymbol;
    if (empty) spare.push_back(static_cast<KeyCode>(kc));
  }
  XFree(syms);
  ASSERT_FALSE(spare.empty());
  auto fill = [&](KeySym keysym) {
    for (KeyCode kc : spare) XChangeKeyboardMapping(d, kc, 1, &keysym, 1);
    XSync(d, False);
  };
  fill(XK_F35);

  auto keys = platform::make_xtest_posted_keys(display);
  auto status = keys->type_text("ab é");
  // xdotool would bind its own spare keycode; there is none, so it is not started.
  auto scripted = platform::make_xdotool_scripted_keys({"xdotool", display})->type_text("cd é");
  fill(NoSymbol);
  XCloseDisplay(d);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "no spare keycode to carry the character");
  ASSERT_TRUE(scripted.ok());
  EXPECT_FALSE(scripted->success);
  EXPECT_EQ(scripted->stderr_text, "no spare keycode to carry the character");

  // What was sent before "z" would arrive before it.
  ASSERT_TRUE(keys->type_text("z").ok());
  wait_until([&] { return own.received().find('z') != std::string::npos; });
  EXPECT_EQ(own.received(), "z");
}

// Texts with many characters no key carries arrive whole, whatever layout group
// is in force; a window opened right after gets its keys; and the keyboard map
// is as it was once typing has stopped for a while.
TEST_P(ManyCharacters, ArriveWholeAndLeaveTheKeyboardAsItWas) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const TargetKind kind = GetParam();
  const auto [real, fallback] = real_platforms();
  const KeyboardState keyboards[] = {
      // A layout set afresh: no binding of earlier typing is left on it.
      {"1000 distinct ideographs", NoSymbol, "us", 0, false, distinct_cjk(1000)},
      {"mixed text", NoSymbol, "us", 0, false, mixed_text()},
      {"mixed text, us,ru with ru locked", NoSymbol, "us,ru", 1, false, mixed_text()},
  };
  constexpr auto kLimit = std::chrono::seconds(120);
  for (const auto& keyboard : keyboards) {
    SCOPED_TRACE(keyboard.name);
    const fs::path dir = fresh_target_dir("many", kind);
    HeldKeyboard held(keyboard);
    const auto before = xkb_keyboard();
    ChildProcess window;
    ASSERT_TRUE(fakes::start_target(kind, window, dir / "received", dir / "ready")) << "the target did not take the focus";
    auto contents = [&](const char* name) { return support::read_file(dir / name).value_or("<unreadable>"); };

    auto result = services::InsertionService(real).insert_text(keyboard.text, InsertionMode::Type);
    ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
    const std::string expected = received(kind, keyboard.text);
    wait_until([&] { return contents("received") == expected; }, kLimit);
    EXPECT_EQ(contents("received"), expected);

    window.stop();
    ChildProcess next;
    ASSERT_TRUE(fakes::start_target(kind, next, dir / "next", dir / "next-ready")) << "the next window did not take the focus";
    ASSERT_TRUE(services::insertion::type_text(real, "1").ok());
    wait_until([&] { return contents("next") == "1"; }, kLimit);
    EXPECT_EQ(contents("next"), "1") << "the window opened after the typing";

    EXPECT_TRUE(wait_until([&] { return xkb_keyboard() == before; }, kLimit)) << "the keyboard map was not restored";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ManyCharacters, ::testing::Values(TargetKind::TextView, TargetKind::Xterm),
                         [](const auto& info) {
                           return std::string(info.param == TargetKind::Xterm ? "Xterm" : "GtkTextView");
                         });

// Qt 5 keeps a keyboard state of its own, from the server's XKB events, and
// reads a changed keyboard map when the news of the change reaches it (and when
// keys come from another keyboard than before: the user's keys come before each
// run). With the second group locked, the keys of that group right after
// characters on spare keycodes, and a paste, still give what was asked for,
// every time: each run binds the spare keycodes afresh.
TEST(Qt5LockedGroup, EveryCharacterRightInTenRuns) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const KeyboardState state{"us,de with de locked", NoSymbol, "us,de", 1, false, "é ü ñ ç ЖжЁ ßÄ"};
  HeldKeyboard keyboard(state);
  const auto before = xkb_keyboard();
  const auto [real, fallback] = real_platforms();
  const fs::path dir = fresh_target_dir("qt5-locked-group", TargetKind::Qt5);
  ChildProcess window;
  ASSERT_TRUE(fakes::start_target(TargetKind::Qt5, window, dir / "received", dir / "ready"))
      << "the target did not take the focus";
  auto contents = [&] { return support::read_file(dir / "received").value_or("<unreadable>"); };
  for (const auto mode : {InsertionMode::Type, InsertionMode::AutoPaste}) {
    for (int run = 1; run <= 10; ++run) {
      SCOPED_TRACE(std::string(mode == InsertionMode::Type ? "typed" : "pasted") + ", run " + std::to_string(run));
      const std::string expected = contents() + state.text;
      tap_on_users_keyboard(XK_Shift_L);
      auto result = services::InsertionService(real).insert_text(state.text, mode);
      ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
      EXPECT_TRUE(*result);
      wait_until([&] { return contents() == expected; });
      EXPECT_EQ(contents(), expected);
      EXPECT_TRUE(wait_until([&] { return xkb_keyboard() == before; })) << "the keyboard map was not restored";
    }
  }
}

// A window that reads its events late, stopped here while the keys arrive, still
// gets every character: no binding changes under keys it has not read, neither
// while the typing goes on nor when the keyboard map is restored after it.
TEST(LateReader, StoppedWindowGetsEveryCharacter) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const fs::path dir = work_dir() / "late-reader";
  const auto [real, fallback] = real_platforms();
  struct Case {
    const char* name;
    std::string text;
    std::chrono::milliseconds stopped;
  };
  const Case cases[] = {
      {"bindings replaced", distinct_cjk(1000), std::chrono::milliseconds(1500)},
      {"bindings emptied", distinct_cjk(40), std::chrono::milliseconds(2500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ChildProcess window;
    ASSERT_TRUE(fakes::start_target(TargetKind::TextView, window, dir / "received", dir / "ready"));
    ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
    support::Status typed;
    std::thread typing([&] { typed = services::insertion::type_text(real, c.text); });
    std::this_thread::sleep_for(c.stopped);
    ::kill(window.pid(), SIGCONT);
    typing.join();
    ASSERT_TRUE(typed.ok()) << support::format_error_chain(typed.error());
    auto contents = [&] { return support::read_file(dir / "received").value_or("<unreadable>"); };
    wait_until([&] { return contents() == c.text; }, std::chrono::seconds(60));
    EXPECT_EQ(contents(), c.text);
  }
}

// The window typed into sees the keys of the text and no others (no key that
// gives nothing, which browsers pass to pages as an unidentified key), and its
// focus stays where it is.
TEST(TypingKeys, WindowSeesOnlyTheKeysOfTheText) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const fs::path dir = fresh_target_dir("typing-keys", TargetKind::TextView);
  ChildProcess window;
  ASSERT_TRUE(fakes::start_target(TargetKind::TextView, window, dir / "received", dir / "ready"))
      << "the target did not take the focus";
  // The focus window and every window in it: a key goes to the innermost one under
  // the pointer. Asked for the input extension's events, which toolkits take in
  // place of the core ones (a window that gives them to one client gives no core
  // event to any).
  Display* d = XOpenDisplay(nullptr);
  int opcode = 0, first_event = 0, first_error = 0, major = 2, minor = 0;
  ASSERT_TRUE(XQueryExtension(d, "XInputExtension", &opcode, &first_event, &first_error));
  ASSERT_EQ(XIQueryVersion(d, &major, &minor), Success);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  ASSERT_NE(focus, None);
  std::vector<Window> windows{focus};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, windows[i], &root, &parent, &children, &n)) windows.insert(windows.end(), children, children + n);
    if (children) XFree(children);
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_FocusIn);
  XISetMask(bits, XI_FocusOut);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  for (Window w : windows) {
    XISelectEvents(d, w, &mask, 1);
    XSelectInput(d, w, KeyPressMask | FocusChangeMask);
  }
  XSync(d, False);

  const auto [real, fallback] = real_platforms();
  // Letters of the layout and a character bound to a spare keycode.
  const std::string text = "ab€";
  auto result = services::InsertionService(real).insert_text(text, InsertionMode::Type);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  wait_until([&] { return support::read_file(dir / "received").value_or("") == text; });
  EXPECT_EQ(support::read_file(dir / "received").value_or(""), text);

  XSync(d, False);
  std::vector<KeyCode> pressed;
  int focus_changes = 0;
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == KeyPress) pressed.push_back(static_cast<KeyCode>(e.xkey.keycode));
    if (e.type == FocusIn || e.type == FocusOut) ++focus_changes;
    if (e.type != GenericEvent || e.xcookie.extension != opcode || !XGetEventData(d, &e.xcookie)) continue;
    if (e.xcookie.evtype == XI_KeyPress)
      pressed.push_back(static_cast<KeyCode>(static_cast<const XIDeviceEvent*>(e.xcookie.data)->detail));
    if (e.xcookie.evtype == XI_FocusIn || e.xcookie.evtype == XI_FocusOut) ++focus_changes;
    XFreeEventData(d, &e.xcookie);
  }
  XCloseDisplay(d);
  // a, b and the spare keycode of the euro sign.
  EXPECT_EQ(pressed.size(), 3u);
  if (pressed.size() >= 2) {
    Display* k = XOpenDisplay(nullptr);
    EXPECT_EQ(pressed[0], XKeysymToKeycode(k, XK_a));
    EXPECT_EQ(pressed[1], XKeysymToKeycode(k, XK_b));
    XCloseDisplay(k);
  }
  EXPECT_EQ(focus_changes, 0);
}
