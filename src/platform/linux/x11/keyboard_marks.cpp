#include "platform/linux/x11/keyboard_marks.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tessaroune::platform::linux_detail {
namespace {

constexpr const char* kKeysUnderWay = "_TESSAROUNE_KEYS_UNDER_WAY";
constexpr const char* kSpareKeycodes = "_TESSAROUNE_SPARE_KEYCODES";
// Each record of the spare keycodes' mark: keycode, the four original key types,
// the original group information and width, the number of keysyms, the keysyms.
constexpr std::size_t kRecordHead = 8;

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::vector<long> read_mark(Display* d, Atom property) {
  std::vector<long> out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 1 << 16, False, XA_INTEGER, &type, &format, &count,
                         &after, &data) == Success &&
      data && type == XA_INTEGER && format == 32) {
    // Xlib hands format 32 out as longs.
    const long* items = reinterpret_cast<const long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

void write_mark(Display* d, Atom property, const std::vector<long>& items) {
  if (items.empty()) {
    XDeleteProperty(d, DefaultRootWindow(d), property);
    return;
  }
  XChangeProperty(d, DefaultRootWindow(d), property, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
}

std::map<KeyCode, MarkedKeycode> parse_spare_mark(const std::vector<long>& items) {
  std::map<KeyCode, MarkedKeycode> out;
  for (std::size_t i = 0; i + kRecordHead <= items.size();) {
    const long keycode = items[i];
    const auto count = static_cast<std::size_t>(items[i + 7]);
    if (keycode < 8 || keycode > 255 || count > 64 || i + kRecordHead + count > items.size()) break;
    MarkedKeycode k;
    for (int g = 0; g < XkbNumKbdGroups; ++g) k.original_types[static_cast<std::size_t>(g)] = static_cast<int>(items[i + 1 + static_cast<std::size_t>(g)]);
    k.original_group_info = static_cast<unsigned char>(items[i + 5]);
    k.original_width = static_cast<int>(items[i + 6]);
    for (std::size_t s = 0; s < count; ++s) k.bound.push_back(static_cast<KeySym>(items[i + kRecordHead + s]));
    out[static_cast<KeyCode>(keycode)] = std::move(k);
    i += kRecordHead + count;
  }
  return out;
}

}  // namespace

KeysUnderWay::KeysUnderWay(Display* display, const std::vector<KeyCode>& keycodes) : display_(display) {
  std::vector<long> items;
  for (KeyCode kc : keycodes)
    if (kc != 0 && std::find(items.begin(), items.end(), kc) == items.end()) items.push_back(kc);
  if (items.empty()) {
    display_ = nullptr;
    return;
  }
  write_mark(display_, atom(display_, kKeysUnderWay), items);
}

KeysUnderWay::~KeysUnderWay() {
  if (display_) XDeleteProperty(display_, DefaultRootWindow(display_), atom(display_, kKeysUnderWay));
}

void mark_spare_keycodes(Display* d, const std::map<KeyCode, MarkedKeycode>& bound) {
  std::vector<long> items;
  for (const auto& [kc, k] : bound) {
    items.push_back(kc);
    for (int t : k.original_types) items.push_back(t);
    items.push_back(k.original_group_info);
    items.push_back(k.original_width);
    items.push_back(static_cast<long>(k.bound.size()));
    for (KeySym s : k.bound) items.push_back(static_cast<long>(s));
  }
  write_mark(d, atom(d, kSpareKeycodes), items);
}

std::map<KeyCode, MarkedKeycode> marked_spare_keycodes(Display* d) {
  return parse_spare_mark(read_mark(d, atom(d, kSpareKeycodes)));
}

std::vector<KeyCode> marked_keys_under_way(Display* d) {
  std::vector<KeyCode> out;
  for (long kc : read_mark(d, atom(d, kKeysUnderWay)))
    if (kc >= 8 && kc <= 255) out.push_back(static_cast<KeyCode>(kc));
  return out;
}

std::vector<KeyCode> release_keys_down(Display* d, const std::vector<KeyCode>& keycodes) {
  std::vector<KeyCode> released;
  char down[32] = {};
  XQueryKeymap(d, down);
  for (KeyCode kc : keycodes) {
    if (kc == 0 || !(down[kc / 8] & (1 << (kc % 8)))) continue;
    if (std::find(released.begin(), released.end(), kc) != released.end()) continue;
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
    released.push_back(kc);
  }
  XSync(d, False);
  return released;
}

KeyboardRepair repair_keyboard_left_by_earlier_run(Display* d) {
  KeyboardRepair done;
  // Keys first: a key held while its keycode is emptied would be let go as nothing.
  if (const auto keys = marked_keys_under_way(d); !keys.empty()) {
    done.released = release_keys_down(d, keys);
    XDeleteProperty(d, DefaultRootWindow(d), atom(d, kKeysUnderWay));
  }

  if (const auto spare = marked_spare_keycodes(d); !spare.empty()) {
    if (XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd)) {
      int first = 256, last = 0;
      for (const auto& [kc, k] : spare) {
        if (!xkb->map || kc < xkb->min_key_code || kc > xkb->max_key_code) continue;
        const KeySym* syms = XkbKeySymsPtr(xkb, kc);
        const std::vector<KeySym> now(syms, syms + XkbKeyNumSyms(xkb, kc));
        // Changed by someone since: theirs now.
        if (k.bound.empty() || now != k.bound) continue;
        // What it carried before was an empty key: no keysyms, its layout as it was.
        if (!XkbResizeKeySyms(xkb, kc, 0)) continue;
        XkbSymMapRec& map = xkb->map->key_sym_map[kc];
        std::copy(k.original_types.begin(), k.original_types.end(), std::begin(map.kt_index));
        map.group_info = k.original_group_info;
        map.width = static_cast<unsigned char>(k.original_width);
        done.emptied.push_back(kc);
        first = std::min<int>(first, kc);
        last = std::max<int>(last, kc);
      }
      if (!done.emptied.empty()) {
        XkbMapChangesRec changes{};
        changes.changed = XkbKeySymsMask;
        changes.first_key_sym = static_cast<KeyCode>(first);
        changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
        if (!XkbChangeMap(d, xkb, &changes)) done.emptied.clear();
      }
      XkbFreeKeyboard(xkb, 0, True);
    }
    XDeleteProperty(d, DefaultRootWindow(d), atom(d, kSpareKeycodes));
  }
  XSync(d, False);
  return done;
}

}  // namespace tessaroune::platform::linux_detail
