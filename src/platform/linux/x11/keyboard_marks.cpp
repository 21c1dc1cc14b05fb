#include "platform/linux/x11/keyboard_marks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tessaroune::platform::linux_detail {
namespace {

constexpr const char* kKeysUnderWay = "_TESSAROUNE_KEYS_UNDER_WAY";
constexpr const char* kSpareKeycodes = "_TESSAROUNE_SPARE_KEYCODES";
// Each record of the spare keycodes' mark: keycode, the four original key types,
// the original group information and width, the number of keysyms, the keysyms.
constexpr std::size_t kRecordHead = 8;
// The most keysyms one keycode of the mark may carry (four groups of 16 levels).
constexpr long kMostMarkedKeysyms = 64;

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

// The records of the spare keycodes' mark, or nullopt when the items do not
// make whole records (a count past the end or out of range, a keycode twice).
std::optional<std::map<KeyCode, MarkedKeycode>> parse_spare_mark(const std::vector<long>& items) {
  std::map<KeyCode, MarkedKeycode> out;
  for (std::size_t i = 0; i < items.size();) {
    if (i + kRecordHead > items.size()) return std::nullopt;
    const long keycode = items[i];
    const long count = items[i + 7];
    if (keycode < 8 || keycode > 255 || count < 0 || count > kMostMarkedKeysyms ||
        static_cast<std::size_t>(count) > items.size() - i - kRecordHead)
      return std::nullopt;
    MarkedKeycode k;
    for (std::size_t g = 0; g < XkbNumKbdGroups; ++g) {
      const long type = items[i + 1 + g];
      if (type < 0 || type > 255) return std::nullopt;
      k.original_types[g] = static_cast<int>(type);
    }
    if (items[i + 5] < 0 || items[i + 5] > 255 || items[i + 6] < 0 || items[i + 6] > 255) return std::nullopt;
    k.original_group_info = static_cast<unsigned char>(items[i + 5]);
    k.original_width = static_cast<int>(items[i + 6]);
    for (std::size_t s = 0; s < static_cast<std::size_t>(count); ++s)
      k.bound.push_back(static_cast<KeySym>(items[i + kRecordHead + s]));
    if (!out.emplace(static_cast<KeyCode>(keycode), std::move(k)).second) return std::nullopt;
    i += kRecordHead + static_cast<std::size_t>(count);
  }
  return out;
}

// Why what a record says the keycode carried before cannot be a layout of
// this keyboard: its groups, its width, its key types, its keycode. nullopt
// when it can.
std::optional<std::string> unfit_record(XkbDescPtr xkb, KeyCode kc, const MarkedKeycode& k) {
  if (kc < xkb->min_key_code || kc > xkb->max_key_code) return "keycode " + std::to_string(kc) + " is not on this keyboard";
  const int info = k.original_group_info;
  const int groups = XkbNumGroups(info);
  const int action = XkbOutOfRangeGroupAction(info);
  if (groups > XkbNumKbdGroups) return "keycode " + std::to_string(kc) + " would have " + std::to_string(groups) + " groups";
  if (action != XkbWrapIntoRange && action != XkbClampIntoRange && action != XkbRedirectIntoRange)
    return "keycode " + std::to_string(kc) + " has no group action of XKB's";
  if (action == XkbRedirectIntoRange ? XkbOutOfRangeGroupNumber(info) >= std::max(groups, 1)
                                     : XkbOutOfRangeGroupNumber(info) != 0)
    return "keycode " + std::to_string(kc) + " redirects to a group it does not have";
  if (k.original_width > XkbMaxShiftLevel || (groups > 0 && k.original_width < 1))
    return "keycode " + std::to_string(kc) + " would be " + std::to_string(k.original_width) + " levels wide";
  for (int g = 0; g < XkbNumKbdGroups; ++g) {
    const int type = k.original_types[static_cast<std::size_t>(g)];
    if (type >= xkb->map->num_types) return "keycode " + std::to_string(kc) + " names key type " + std::to_string(type) + ", which this keyboard lacks";
    if (g < groups && xkb->map->types[type].num_levels > k.original_width)
      return "keycode " + std::to_string(kc) + " would be narrower than its key type";
  }
  return std::nullopt;
}

void ignored_mark(const char* mark, const std::string& why) {
  std::fprintf(stderr, "the keyboard mark %s left by an earlier run is ignored: %s\n", mark, why.c_str());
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
  std::optional<std::map<KeyCode, MarkedKeycode>> marked = parse_spare_mark(read_mark(d, atom(d, kSpareKeycodes)));
  if (!marked) {
    ignored_mark(kSpareKeycodes, "its records are not whole");
    return {};
  }
  return *marked;
}

std::vector<KeyCode> marked_keys_under_way(Display* d) {
  std::vector<KeyCode> out;
  int min_keycode = 8, max_keycode = 255;
  XDisplayKeycodes(d, &min_keycode, &max_keycode);
  for (long kc : read_mark(d, atom(d, kKeysUnderWay))) {
    if (kc < min_keycode || kc > max_keycode) {
      ignored_mark(kKeysUnderWay, "keycode " + std::to_string(kc) + " is not on this keyboard");
      return {};
    }
    out.push_back(static_cast<KeyCode>(kc));
  }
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
  if (const auto keys = marked_keys_under_way(d); !keys.empty()) done.released = release_keys_down(d, keys);
  // Whether it was followed or ignored, a mark found now is an earlier run's.
  XDeleteProperty(d, DefaultRootWindow(d), atom(d, kKeysUnderWay));

  if (const auto spare = marked_spare_keycodes(d); !spare.empty()) {
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    // Any client of the display may have written the mark: a record that no
    // layout of this keyboard fits makes all of it untrustworthy.
    std::optional<std::string> unfit;
    if (xkb && xkb->map)
      for (const auto& [kc, k] : spare)
        if (!unfit) unfit = unfit_record(xkb, kc, k);
    if (unfit) ignored_mark(kSpareKeycodes, *unfit);
    if (xkb && xkb->map && !unfit) {
      int first = 256, last = 0;
      for (const auto& [kc, k] : spare) {
        const KeySym* syms = XkbKeySymsPtr(xkb, kc);
        const std::vector<KeySym> now(syms, syms + XkbKeyNumSyms(xkb, kc));
        // Changed by someone since: theirs now.
        if (k.bound.empty() || now != k.bound) continue;
        // What it carried before was an empty key: its layout as it was, with
        // nothing at any of its places.
        const int places = XkbNumGroups(k.original_group_info) * k.original_width;
        KeySym* emptied = XkbResizeKeySyms(xkb, kc, places);
        if (!emptied) continue;
        std::fill(emptied, emptied + places, NoSymbol);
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
    }
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
  }
  XDeleteProperty(d, DefaultRootWindow(d), atom(d, kSpareKeycodes));
  XSync(d, False);
  return done;
}

}  // namespace tessaroune::platform::linux_detail
