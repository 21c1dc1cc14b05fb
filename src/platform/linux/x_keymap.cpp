#include "platform/linux/x_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "support/utf8.h"

namespace tessaroune::platform::linux_detail {
namespace {

using Clock = std::chrono::steady_clock;
using support::Error;

// Time for clients to take in a new binding before the keys that use it arrive.
constexpr auto kMappingSettle = std::chrono::milliseconds(10);
// How long the keys sent with a binding may take to be read before the binding
// changes. A client reads the map when it translates its first key after a
// change, so this is the longest a client may lag behind the keys it is sent: a
// GTK window on a busy machine lags by hundreds of milliseconds (200 ms lost
// characters on a machine under load).
constexpr auto kRebindAfter = std::chrono::milliseconds(500);
constexpr auto kRestoreAfter = std::chrono::milliseconds(1000);

bool is_keypad(KeySym sym) { return sym >= XK_KP_Space && sym <= XK_KP_Equal; }

// The code point the key carrying `c` gives: a line end is the Return key's carriage return.
char32_t looked_up(char32_t c) { return c == U'\n' ? U'\r' : c; }

// The level a key of `type` gives while `mods` are in force.
unsigned level_for(const XkbKeyTypeRec& type, unsigned mods) {
  const unsigned m = mods & type.mods.mask;
  for (int i = 0; i < type.map_count; ++i)
    if (type.map[i].active && type.map[i].mods.mask == m) return type.map[i].level;
  return 0;
}

// The group of `keycode` that applies while `group` is in force (out-of-range groups as the key says).
int group_of_key(XkbDescPtr xkb, int keycode, int group) {
  const int count = XkbKeyNumGroups(xkb, keycode);
  if (count <= 0) return -1;
  if (group < count) return group;
  const unsigned info = XkbKeyGroupInfo(xkb, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return count - 1;
    case XkbRedirectIntoRange: {
      const int redirected = XkbOutOfRangeGroupNumber(info);
      return redirected < count ? redirected : 0;
    }
    default: return group % count;
  }
}

bool key_is_empty(XkbDescPtr xkb, int keycode) {
  const int n = XkbKeyNumSyms(xkb, keycode);
  const KeySym* syms = XkbKeySymsPtr(xkb, keycode);
  for (int i = 0; i < n; ++i)
    if (syms[i] != NoSymbol) return false;
  return true;
}

struct XkbDesc {
  explicit XkbDesc(Display* d)
      : desc(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd)) {}
  ~XkbDesc() {
    if (desc) XkbFreeKeyboard(desc, 0, True);
  }
  XkbDesc(const XkbDesc&) = delete;
  XkbDesc& operator=(const XkbDesc&) = delete;
  XkbDescPtr desc;
};

// Sets the symbols of `keycodes` (`levels` each; none empties the key) in one change of the map.
bool change_keys(Display* d, XkbDescPtr xkb, const std::map<KeyCode, std::vector<KeySym>>& keys, int type_index) {
  if (keys.empty()) return true;
  XkbMapChangesRec changes{};
  for (const auto& [kc, syms] : keys) {
    if (syms.empty()) {
      int none[XkbNumKbdGroups] = {};
      XkbChangeTypesOfKey(xkb, kc, 0, XkbGroup1Mask, none, nullptr);
    } else {
      int types[XkbNumKbdGroups] = {type_index, type_index, type_index, type_index};
      if (XkbChangeTypesOfKey(xkb, kc, 1, XkbGroup1Mask, types, nullptr) != Success) return false;
      KeySym* out = XkbKeySymsPtr(xkb, kc);
      for (std::size_t i = 0; i < syms.size() && static_cast<int>(i) < XkbKeyGroupWidth(xkb, kc, 0); ++i) out[i] = syms[i];
    }
  }
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = keys.begin()->first;
  changes.num_key_syms = static_cast<unsigned char>(keys.rbegin()->first - keys.begin()->first + 1);
  return XkbChangeMap(d, xkb, &changes);
}

// A place for one character on a spare keycode.
struct Slot {
  KeyCode keycode;
  int level;
  char32_t character = 0;  // 0: free
  Clock::time_point last_sent{};
};

}  // namespace

struct DisplayBindings {
  std::vector<Slot> slots;  // on the keycodes this process has bound
  int levels = 0;           // levels per bound keycode
  Clock::time_point last_activity{};
  bool restorer_running = false;
};

struct KeymapLease::Map {
  explicit Map(Display* d) : xkb(d) {
    XDisplayKeycodes(d, &min, &max);
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    group = state.group;
    // Caps Lock is let go while typing (CapsLockPause); other locks (Num Lock) stay.
    locked = state.locked_mods & ~static_cast<unsigned>(LockMask);
    shift = XKeysymToKeycode(d, XK_Shift_L);
    if (!xkb.desc || !xkb.desc->map) return;
    XkbDescPtr desc = xkb.desc;
    // The third-level shift of the group in force, and the real modifier it sets.
    for (int kc = min; kc <= max && !level3; ++kc) {
      const int g = group_of_key(desc, kc, group);
      if (g < 0 || XkbKeySymEntry(desc, kc, 0, g) != XK_ISO_Level3_Shift) continue;
      level3 = static_cast<KeyCode>(kc);
      level3_mask = desc->map->modmap && desc->map->modmap[kc] ? desc->map->modmap[kc] : Mod5Mask;
    }
    // A four-level type over Shift and the third level, for spare keycodes; else two levels.
    type_index = XkbTwoLevelIndex;
    levels = 2;
    if (level3 && !(level3_mask & ShiftMask)) {
      for (int t = 0; t < desc->map->num_types; ++t) {
        const XkbKeyTypeRec& type = desc->map->types[t];
        if (type.num_levels != 4 || type.mods.mask != (ShiftMask | level3_mask) || type.preserve) continue;
        if (level_for(type, 0) == 0 && level_for(type, ShiftMask) == 1 && level_for(type, level3_mask) == 2 &&
            level_for(type, ShiftMask | level3_mask) == 3) {
          type_index = t;
          levels = 4;
          break;
        }
      }
    }
    const unsigned combos[] = {0, ShiftMask, level3_mask, ShiftMask | level3_mask};
    for (unsigned held : combos) {
      if ((held & level3_mask) && !level3) continue;
      if ((held & ShiftMask) && !shift) continue;
      for (int kc = min; kc <= max; ++kc) {
        const int g = group_of_key(desc, kc, group);
        if (g < 0) continue;
        const XkbKeyTypeRec& type = *XkbKeyKeyType(desc, kc, g);
        const unsigned level = level_for(type, held | locked);
        const KeySym sym = XkbKeySymEntry(desc, kc, static_cast<int>(level), g);
        if (sym == NoSymbol || is_keypad(sym) || IsModifierKey(sym)) continue;
        // The held modifiers must all be needed: Shift on a key without levels would reach the target.
        if (held && level_for(type, locked) == level) continue;
        const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
        if (c == 0) continue;
        keys.emplace(c, TypingKey{static_cast<KeyCode>(kc), held});
      }
    }
  }

  bool usable() const { return xkb.desc && xkb.desc->map; }

  XkbDesc xkb;
  int min = 0, max = -1, group = 0;
  unsigned locked = 0;
  KeyCode shift = 0, level3 = 0;
  unsigned level3_mask = 0;
  int type_index = XkbTwoLevelIndex;
  int levels = 2;
  std::unordered_map<char32_t, TypingKey> keys;  // what the layout in force carries
};

namespace {

// The spare keycodes this process has bound, per display; shared by every connection.
struct SpareBindings {
  std::mutex mutex;
  std::condition_variable activity;
  std::map<std::string, DisplayBindings> displays;  // by display name

  // Never destroyed: the restorer thread may outlive static destruction.
  static SpareBindings& instance() {
    static auto* bindings = new SpareBindings;
    return *bindings;
  }
};

// The symbols the slots put on `keycode`.
std::vector<KeySym> symbols_of(const DisplayBindings& state, KeyCode keycode) {
  std::vector<KeySym> syms(static_cast<std::size_t>(state.levels), NoSymbol);
  for (const auto& s : state.slots)
    if (s.keycode == keycode && s.character) syms[static_cast<std::size_t>(s.level)] = keysym_for_character(s.character);
  // A level left empty repeats the first, so that no level of the key gives nothing.
  for (auto& sym : syms)
    if (sym == NoSymbol) sym = syms[0];
  return syms;
}

bool carries(XkbDescPtr xkb, KeyCode kc, const std::vector<KeySym>& syms) {
  if (XkbKeyNumGroups(xkb, kc) != 1 || XkbKeyGroupWidth(xkb, kc, 0) != static_cast<int>(syms.size())) return false;
  for (std::size_t i = 0; i < syms.size(); ++i)
    if (XkbKeySymEntry(xkb, kc, static_cast<int>(i), 0) != syms[i]) return false;
  return true;
}

// Empties the spare keycodes of `name` once it has been idle for kRestoreAfter.
void restore_when_idle(std::string name) {
  auto& all = SpareBindings::instance();
  std::unique_lock lock(all.mutex);
  auto& state = all.displays[name];
  while (Clock::now() < state.last_activity + kRestoreAfter)
    all.activity.wait_until(lock, state.last_activity + kRestoreAfter);
  XDisplay display(name);
  if (Display* d = display.get()) {
    XkbDesc xkb(d);
    if (xkb.desc && xkb.desc->map) {
      std::map<KeyCode, std::vector<KeySym>> empty;
      std::set<KeyCode> ours;
      for (const auto& s : state.slots) ours.insert(s.keycode);
      for (KeyCode kc : ours)
        if (carries(xkb.desc, kc, symbols_of(state, kc))) empty[kc] = {};  // untouched by anyone else since
      change_keys(d, xkb.desc, empty, 0);
    }
    (void)display.sync();  // a refused change leaves the keycodes as they are
  }
  state.slots.clear();
  state.levels = 0;
  state.restorer_running = false;
}

}  // namespace

KeySym keysym_for_character(char32_t c) {
  switch (c) {
    case U'\t': return XK_Tab;
    case U'\r':
    case U'\n': return XK_Return;
    default: break;
  }
  const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
  if (sym != XKB_KEY_NoSymbol) return static_cast<KeySym>(sym);
  return static_cast<KeySym>(0x01000000u | static_cast<std::uint32_t>(c));
}

std::vector<char32_t> characters_of(std::string_view chunk) {
  const std::string text = support::is_valid_utf8(chunk) ? std::string(chunk) : support::utf8_lossy(chunk);
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(support::utf8_next(text, pos));
  return out;
}

void release_held_modifiers(Display* d, std::chrono::milliseconds wait) {
  std::vector<KeyCode> modifier_keys;
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int mod = 0; mod < 8; ++mod) {
      if (mod == LockMapIndex) continue;
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
        if (kc == 0) continue;
        const KeySym sym = XkbKeycodeToKeysym(d, kc, 0, 0);
        // Locking keys held down change nothing more; their release must not toggle anything.
        if (sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock) continue;
        modifier_keys.push_back(kc);
      }
    }
    XFreeModifiermap(map);
  }
  auto held = [&] {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    std::vector<KeyCode> down;
    for (KeyCode kc : modifier_keys)
      if (keys[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
    return down;
  };
  const auto deadline = Clock::now() + wait;
  for (auto down = held(); !down.empty(); down = held()) {
    if (Clock::now() >= deadline) {
      for (KeyCode kc : down) XTestFakeKeyEvent(d, kc, False, CurrentTime);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) == Success && state.latched_mods)
    XkbLatchModifiers(d, XkbUseCoreKbd, state.latched_mods, 0);
  XSync(d, False);
}

CapsLockPause::CapsLockPause(Display* display) : display_(display) {
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
  was_locked_ = state.locked_mods & LockMask;
  if (was_locked_) {
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
    XSync(display_, False);
  }
}

CapsLockPause::~CapsLockPause() {
  if (!was_locked_) return;
  // Every key sent before is at the server with the state it had then.
  XSync(display_, False);
  XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
  XSync(display_, False);
}

KeymapLease::KeymapLease(Display* display)
    : display_(display), name_(DisplayString(display)), lock_(SpareBindings::instance().mutex) {
  state_ = &SpareBindings::instance().displays[name_];
  map_ = std::make_unique<Map>(display);
  // Bindings made for another number of levels, or whose keycode carries something
  // else now (a new layout), are no longer ours.
  if (!map_->usable()) {
    state_->slots.clear();
    return;
  }
  std::set<KeyCode> lost;
  for (const auto& s : state_->slots)
    if (state_->levels != map_->levels || !carries(map_->xkb.desc, s.keycode, symbols_of(*state_, s.keycode)))
      lost.insert(s.keycode);
  std::erase_if(state_->slots, [&](const Slot& s) { return lost.contains(s.keycode); });
  state_->levels = map_->levels;
  // Every empty keycode is a place for characters.
  std::set<KeyCode> ours;
  for (const auto& s : state_->slots) ours.insert(s.keycode);
  for (int kc = map_->min; kc <= map_->max; ++kc) {
    if (ours.contains(static_cast<KeyCode>(kc)) || !key_is_empty(map_->xkb.desc, kc)) continue;
    for (int level = 0; level < map_->levels; ++level) state_->slots.push_back({static_cast<KeyCode>(kc), level});
  }
}

KeymapLease::~KeymapLease() {
  auto& all = SpareBindings::instance();
  state_->last_activity = Clock::now();
  all.activity.notify_all();
  const bool bound = std::any_of(state_->slots.begin(), state_->slots.end(), [](const Slot& s) { return s.character; });
  if (!bound) {
    if (!state_->restorer_running) state_->slots.clear();
    return;
  }
  if (!state_->restorer_running) {
    try {
      std::thread(restore_when_idle, name_).detach();
      state_->restorer_running = true;
    } catch (...) {
      // No thread: the bindings stay until the next typing starts one.
    }
  }
}

bool KeymapLease::needs_spare(char32_t c) const { return !map_->keys.contains(looked_up(c)); }

std::size_t KeymapLease::spare_capacity() const { return map_->usable() ? state_->slots.size() : 0; }

std::optional<TypingKey> KeymapLease::key_for(char32_t c) const {
  if (auto it = map_->keys.find(looked_up(c)); it != map_->keys.end()) return it->second;
  for (const auto& s : state_->slots)
    if (s.character == c) {
      const unsigned mods[] = {0, ShiftMask, map_->level3_mask, ShiftMask | map_->level3_mask};
      return TypingKey{s.keycode, mods[s.level]};
    }
  return std::nullopt;
}

support::Result<std::size_t> KeymapLease::prepare(const std::vector<char32_t>& text, std::size_t from) {
  auto& slots = state_->slots;
  auto bound = [&](char32_t c) {
    return std::any_of(slots.begin(), slots.end(), [&](const Slot& s) { return s.character == c; });
  };
  // How far the spare keycodes reach: the characters kept and the ones to bind fit on them.
  std::set<char32_t> keep, want;
  std::vector<char32_t> order;  // of `want`
  std::size_t end = from;
  for (; end < text.size(); ++end) {
    const char32_t c = text[end];
    if (!needs_spare(c) || keep.contains(c) || want.contains(c)) continue;
    if (keep.size() + want.size() == slots.size()) break;
    if (bound(c)) {
      keep.insert(c);
    } else {
      want.insert(c);
      order.push_back(c);
    }
  }
  if (end == from) return Error("no spare keycode to carry the character");
  if (want.empty()) return end;

  // The places not kept, the longest unused first.
  std::vector<Slot*> free;
  for (auto& s : slots)
    if (!keep.contains(s.character)) free.push_back(&s);
  std::stable_sort(free.begin(), free.end(), [](const Slot* a, const Slot* b) { return a->last_sent < b->last_sent; });
  free.resize(want.size());
  Clock::time_point ready{};
  std::map<KeyCode, std::vector<KeySym>> changed;
  for (std::size_t i = 0; i < order.size(); ++i) {
    ready = std::max(ready, free[i]->last_sent);
    free[i]->character = order[i];
    free[i]->last_sent = {};
    changed[free[i]->keycode];
  }
  for (auto& [kc, syms] : changed) syms = symbols_of(*state_, kc);
  // Keys sent with the bindings replaced now may still be unread.
  if (ready != Clock::time_point{}) std::this_thread::sleep_until(ready + kRebindAfter);
  if (!change_keys(display_, map_->xkb.desc, changed, map_->type_index)) return Error("cannot change the keyboard map");
  XSync(display_, False);
  if (auto refused = XErrorTrap::instance().first_error(display_)) return Error(*refused);
  std::this_thread::sleep_for(kMappingSettle);
  return end;
}

void KeymapLease::used(char32_t c) {
  for (auto& s : state_->slots)
    if (s.character == c) s.last_sent = Clock::now();
}

KeyCode KeymapLease::shift_keycode() const { return map_->shift; }
KeyCode KeymapLease::level3_keycode() const { return map_->level3; }

}  // namespace tessaroune::platform::linux_detail
