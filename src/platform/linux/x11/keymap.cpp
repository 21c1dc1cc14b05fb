#include "platform/linux/x11/keymap.h"

#include "platform/linux/x11/keyboard_marks.h"
#include "platform/linux/x11/window_ping.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "support/utf8.h"

namespace tessaroune::platform::linux_detail {
namespace {

using Clock = std::chrono::steady_clock;
using support::Error;

// Time for clients to take in a new binding before the keys that use it arrive.
constexpr auto kMappingSettle = std::chrono::milliseconds(10);
// How long the keys sent with a binding may take to be read before the binding
// changes, for a window that does not answer pings. A client reads the map when
// it translates its first key after a change, so this is the longest a client
// may lag behind the keys it is sent: a GTK window on a busy machine lags by
// hundreds of milliseconds (200 ms lost characters on a machine under load).
constexpr auto kRebindAfter = std::chrono::milliseconds(500);
// How long a window that takes pings is given to answer one. One that takes
// longer counts as not responding, and kRebindAfter is all it gets.
constexpr auto kReadLimit = std::chrono::seconds(3);
// The same at the end of the process, which must not hang on a window that hangs.
constexpr auto kReadLimitAtExit = std::chrono::seconds(1);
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

// What a keycode carries, as XKB keeps it: the key type of each group, the
// number of groups (and what a group out of range gives), the levels per group,
// and the keysyms, group after group.
struct KeyContent {
  std::array<int, XkbNumKbdGroups> types{};
  unsigned char group_info = 0;
  int width = 0;
  std::vector<KeySym> syms;

  bool empty() const {
    return std::all_of(syms.begin(), syms.end(), [](KeySym s) { return s == NoSymbol; });
  }
  KeySym at(int group, int level) const {
    return syms.empty() ? NoSymbol : syms[static_cast<std::size_t>(group * width + level)];
  }
  bool operator==(const KeyContent&) const = default;
};

KeyContent content_of(XkbDescPtr xkb, int keycode) {
  const XkbSymMapRec& map = xkb->map->key_sym_map[keycode];
  KeyContent c;
  std::copy(std::begin(map.kt_index), std::end(map.kt_index), c.types.begin());
  c.group_info = map.group_info;
  c.width = map.width;
  const KeySym* syms = XkbKeySymsPtr(xkb, keycode);
  c.syms.assign(syms, syms + XkbKeyNumSyms(xkb, keycode));
  return c;
}

struct XkbDesc {
  explicit XkbDesc(Display* d)
      : desc(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd)) {}
  ~XkbDesc() {
    if (desc) XkbFreeKeyboard(desc, 0, True);
  }
  XkbDesc(const XkbDesc&) = delete;
  XkbDesc& operator=(const XkbDesc&) = delete;
  bool usable() const { return desc && desc->map; }
  XkbDescPtr desc;
};

// Gives `keys` what they are to carry, in one change of the map.
bool change_keys(Display* d, XkbDescPtr xkb, const std::map<KeyCode, KeyContent>& keys) {
  if (keys.empty()) return true;
  for (const auto& [kc, content] : keys) {
    KeySym* syms = XkbResizeKeySyms(xkb, kc, static_cast<int>(content.syms.size()));
    if (!syms) return false;
    XkbSymMapRec& map = xkb->map->key_sym_map[kc];
    std::copy(content.types.begin(), content.types.end(), std::begin(map.kt_index));
    map.group_info = content.group_info;
    map.width = static_cast<unsigned char>(content.width);
    std::copy(content.syms.begin(), content.syms.end(), syms);
  }
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = keys.begin()->first;
  changes.num_key_syms = static_cast<unsigned char>(keys.rbegin()->first - keys.begin()->first + 1);
  return XkbChangeMap(d, xkb, &changes);
}

// A place for one character on a spare keycode.
struct Slot {
  KeyCode keycode;
  int group;
  int level;
  char32_t character = 0;         // 0: free
  Clock::time_point last_sent{};  // of the last key sent with what the place shows
};

// What the slots put on `keycode`. A free place repeats the key's first
// character, so that no level of a bound key gives nothing (xdotool takes a key
// whose first keysym is empty for a free one). Nothing for a key without characters.
KeyContent content_for(const std::vector<Slot>& slots, KeyCode keycode, int levels, int type_index) {
  KeyContent c;
  c.types.fill(type_index);
  c.group_info = static_cast<unsigned char>(XkbSetGroupInfo(kSpareGroups, XkbWrapIntoRange, 0));
  c.width = levels;
  c.syms.assign(static_cast<std::size_t>(kSpareGroups * levels), NoSymbol);
  KeySym first = NoSymbol;
  for (const auto& s : slots) {
    if (s.keycode != keycode || !s.character) continue;
    const KeySym sym = keysym_for_character(s.character);
    c.syms[static_cast<std::size_t>(s.group * levels + s.level)] = sym;
    if (first == NoSymbol) first = sym;
  }
  if (first == NoSymbol) return {};
  for (auto& sym : c.syms)
    if (sym == NoSymbol) sym = first;
  return c;
}

}  // namespace

struct DisplayBindings {
  std::vector<Slot> slots;                 // in keycode, group, level order
  std::map<KeyCode, KeyContent> bound;     // what this process put on spare keycodes and has not emptied
  std::map<KeyCode, KeyContent> original;  // what they carried before, put back when they are emptied
  int levels = 0;                          // per group of a spare keycode
  int type_index = XkbTwoLevelIndex;       // of each group of a spare keycode
  Clock::time_point last_activity{};
  bool restorer_running = false;
  // The window the keys have gone to since `target_since`, whether it answers
  // pings, and the time before which it has read every key sent to it.
  Window target = None;
  bool target_pings = false;
  Clock::time_point target_since{};
  Clock::time_point read_before{};

  // Whether the key sent with `s` last can no longer be unread.
  bool read(const Slot& s, Clock::time_point now) const {
    if (s.last_sent == Clock::time_point{} || now >= s.last_sent + kRebindAfter) return true;
    return target_pings && s.last_sent >= target_since && s.last_sent < read_before;
  }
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
  }

  bool usable() const { return xkb.usable(); }

  // The keys of the layout in force, leaving out `spare` (this process's).
  void read_layout(const std::set<KeyCode>& spare) {
    if (!usable()) return;
    XkbDescPtr desc = xkb.desc;
    auto theirs = [&](int kc) { return !spare.contains(static_cast<KeyCode>(kc)); };
    // The third-level shift of the group in force, and the real modifier it sets.
    for (int kc = min; kc <= max && !level3; ++kc) {
      const int g = group_of_key(desc, kc, group);
      if (g < 0 || !theirs(kc) || XkbKeySymEntry(desc, kc, 0, g) != XK_ISO_Level3_Shift) continue;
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
        if (g < 0 || !theirs(kc)) continue;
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

  // The modifiers that select `level` of a spare keycode.
  unsigned level_modifiers(int level) const {
    const unsigned mods[] = {0, ShiftMask, level3_mask, ShiftMask | level3_mask};
    return mods[level];
  }

  XkbDesc xkb;
  int min = 0, max = -1, group = 0;
  unsigned locked = 0;
  KeyCode shift = 0, level3 = 0;
  unsigned level3_mask = 0;
  int type_index = XkbTwoLevelIndex;
  int levels = 2;
  std::unordered_map<char32_t, TypingKey> keys;  // what the layout in force carries
};

// The spare keycodes one keyboard session has bound, per display (a session's
// connections all go to one display).
struct SpareBindings {
  std::mutex mutex;
  std::condition_variable activity;
  std::map<std::string, DisplayBindings> displays;  // by display name
  // Set as the process ends: a typing call that binds keycodes after that
  // empties them itself as it ends, since no restorer would outlive the process.
  bool ending = false;
};

std::shared_ptr<SpareBindings> make_spare_bindings() { return std::make_shared<SpareBindings>(); }

namespace {

// Whether keys sent to a window that answers pings may still be unread.
bool unread_by_target(const DisplayBindings& state) {
  if (state.target == None || !state.target_pings) return false;
  return std::any_of(state.slots.begin(), state.slots.end(), [&](const Slot& s) {
    return s.last_sent != Clock::time_point{} && s.last_sent >= state.target_since && s.last_sent >= state.read_before;
  });
}

// Leaves on the display what the spare keycodes carry now, and what they carried
// before: a later run empties them should this one be killed before it does.
void mark_bindings(Display* d, const DisplayBindings& state) {
  std::map<KeyCode, MarkedKeycode> marks;
  for (const auto& [kc, content] : state.bound) {
    MarkedKeycode& mark = marks[kc];
    mark.bound = content.syms;
    if (auto original = state.original.find(kc); original != state.original.end()) {
      mark.original_types = original->second.types;
      mark.original_group_info = original->second.group_info;
      mark.original_width = original->second.width;
    }
  }
  mark_spare_keycodes(d, marks);
}

// Gives every spare keycode of `name` that this process bound (and nobody has
// changed since) what it carried before, and forgets the bindings.
void empty_spare_keycodes(const std::string& name, DisplayBindings& state) {
  XDisplay display(name);
  if (Display* d = display.get()) {
    XkbDesc xkb(d);
    if (xkb.usable()) {
      std::map<KeyCode, KeyContent> empty;
      for (const auto& [kc, content] : state.bound)
        if (content_of(xkb.desc, kc) == content) empty[kc] = state.original[kc];  // untouched by anyone else since
      if (!empty.empty() && change_keys(d, xkb.desc, empty)) announce_keyboard_state(d);
    }
    mark_spare_keycodes(d, {});
    (void)display.sync();  // a refused change leaves the keycodes as they are
  }
  state.slots.clear();
  state.bound.clear();
  state.original.clear();
  state.levels = 0;
  state.target = None;
}

// Waits until the keys sent at `unread` can no longer be unread: the window that
// takes pings answers one (within `ping_limit`), the others are given
// kRebindAfter after the last key. Called with the bindings' lock held.
void wait_until_read(const std::string& name, DisplayBindings& state, const std::vector<Clock::time_point>& unread,
                     std::chrono::milliseconds ping_limit) {
  // Keys sent to the window that takes pings are vouched for by its answer; the
  // others (a window before it, one without pings) by time alone.
  Clock::time_point asked_for{}, timed{};
  for (auto sent : unread) {
    auto& newest = state.target_pings && sent >= state.target_since ? asked_for : timed;
    newest = std::max(newest, sent);
  }
  if (asked_for != Clock::time_point{}) {
    const auto asked = Clock::now();
    if (window_has_read(name, state.target, ping_limit))
      state.read_before = asked;
    else
      timed = std::max(timed, asked_for);
  }
  if (timed != Clock::time_point{}) std::this_thread::sleep_until(timed + kRebindAfter);
}

// Empties the spare keycodes of `name` now, once the window typed into has read
// its keys. Called with the bindings' lock held.
void restore_now(const std::string& name, DisplayBindings& state) {
  std::vector<Clock::time_point> unread;
  const auto now = Clock::now();
  for (const auto& s : state.slots)
    if (!state.read(s, now)) unread.push_back(s.last_sent);
  if (!unread.empty()) wait_until_read(name, state, unread, kReadLimitAtExit);
  empty_spare_keycodes(name, state);
}

// Empties the spare keycodes of `name` once it has been idle for kRestoreAfter
// and the window typed into has read its keys; sooner when the end of the
// process has emptied them meanwhile.
// Holds the bindings: the thread may outlive the session that started it.
void restore_when_idle(std::shared_ptr<SpareBindings> bindings, std::string name) {
  auto& all = *bindings;
  std::unique_lock lock(all.mutex);
  auto& state = all.displays[name];
  while (!state.bound.empty()) {
    while (Clock::now() < state.last_activity + kRestoreAfter && !state.bound.empty())
      all.activity.wait_until(lock, state.last_activity + kRestoreAfter);
    if (state.bound.empty() || !unread_by_target(state)) break;
    // Asked without the lock: typing may start again meanwhile, and the wait with it.
    const auto activity = state.last_activity;
    const Window target = state.target;
    const auto asked = Clock::now();
    lock.unlock();
    const bool read = window_has_read(name, target, kReadLimit);
    lock.lock();
    if (state.last_activity != activity) continue;
    if (!read) break;  // gone, or not responding
    state.read_before = asked;
  }
  if (!state.bound.empty()) empty_spare_keycodes(name, state);
  state.restorer_running = false;
}

}  // namespace

void announce_keyboard_state(Display* d) {
  unsigned spare_modifier = Mod3Mask;
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int mod = Mod5MapIndex; mod >= Mod1MapIndex; --mod) {
      const KeyCode* keys = map->modifiermap + mod * map->max_keypermod;
      if (std::all_of(keys, keys + map->max_keypermod, [](KeyCode kc) { return kc == 0; })) spare_modifier = 1u << mod;
    }
    XFreeModifiermap(map);
  }
  XkbLatchModifiers(d, XkbUseCoreKbd, spare_modifier, spare_modifier);
  XkbLatchModifiers(d, XkbUseCoreKbd, spare_modifier, 0);
  XSync(d, False);
}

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

KeymapLease::KeymapLease(Display* display, std::shared_ptr<SpareBindings> bindings)
    : display_(display), name_(DisplayString(display)), bindings_(std::move(bindings)), lock_(bindings_->mutex) {
  state_ = &bindings_->displays[name_];
  map_ = std::make_unique<Map>(display);
  auto& slots = state_->slots;
  if (!map_->usable()) {
    slots.clear();
    return;
  }
  XkbDescPtr desc = map_->xkb.desc;
  // A keycode that carries something else now than this process put on it is no longer its own.
  for (auto it = state_->bound.begin(); it != state_->bound.end();) {
    if (content_of(desc, it->first) == it->second) {
      ++it;
      continue;
    }
    std::erase_if(slots, [kc = it->first](const Slot& s) { return s.keycode == kc; });
    state_->original.erase(it->first);
    it = state_->bound.erase(it);
  }
  // This process's keycodes and every empty one are places for characters.
  std::set<KeyCode> spare;
  for (int kc = map_->min; kc <= map_->max; ++kc)
    if (state_->bound.contains(static_cast<KeyCode>(kc)) || content_of(desc, kc).empty())
      spare.insert(static_cast<KeyCode>(kc));
  map_->read_layout(spare);
  // The last empty keycode is kept empty for the lease: a client may read the map
  // only after the binding that follows a key of it, which must still give nothing.
  for (auto it = spare.rbegin(); it != spare.rend(); ++it) {
    if (state_->bound.contains(*it)) continue;
    silent_ = *it;
    spare.erase(silent_);
    std::erase_if(slots, [this](const Slot& s) { return s.keycode == silent_; });
    break;
  }

  std::map<KeyCode, Clock::time_point> last_sent;
  for (const auto& s : slots) last_sent[s.keycode] = std::max(last_sent[s.keycode], s.last_sent);
  // Another layout may give another number of levels: the places are laid out
  // again, and what the keycodes still carry stays until it is rebound or emptied.
  if (state_->levels != map_->levels || state_->type_index != map_->type_index) {
    slots.clear();
    state_->levels = map_->levels;
    state_->type_index = map_->type_index;
  }
  std::set<KeyCode> placed;
  for (const auto& s : slots) placed.insert(s.keycode);
  for (KeyCode kc : spare) {
    if (placed.contains(kc)) continue;
    for (int g = 0; g < kSpareGroups; ++g)
      for (int level = 0; level < state_->levels; ++level) slots.push_back({kc, g, level, 0, last_sent[kc]});
  }
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    return std::tie(a.keycode, a.group, a.level) < std::tie(b.keycode, b.group, b.level);
  });
}

KeymapLease::~KeymapLease() {
  auto& all = *bindings_;
  state_->last_activity = Clock::now();
  all.activity.notify_all();
  if (state_->bound.empty()) {
    if (!state_->restorer_running) state_->slots.clear();
    return;
  }
  if (all.ending) {
    restore_now(name_, *state_);
    return;
  }
  if (!state_->restorer_running) {
    try {
      std::thread(restore_when_idle, bindings_, name_).detach();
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
    if (s.character == c) return TypingKey{s.keycode, map_->level_modifiers(s.level), true, s.group - map_->group};
  return std::nullopt;
}

void KeymapLease::note_target() {
  if (target_noted_) return;
  target_noted_ = true;
  // Looked at through a connection of its own: the window may go away while it is looked at.
  Window target = None;
  bool pings = false;
  {
    XDisplay side(name_);
    if (side.get()) std::tie(target, pings) = focused_client(side.get());
    if (side.sync()) target = None;
  }
  if (target != state_->target || pings != state_->target_pings) {
    state_->target = target;
    state_->target_pings = target != None && pings;
    state_->target_since = Clock::now();
    state_->read_before = {};
  }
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
  if (keep.empty() && want.empty()) return end;
  // Keys with spare keycodes go out after this: where to.
  note_target();
  // The map changes only for a character that is not bound yet; then it binds
  // for as far ahead as the spare keycodes reach.
  for (std::size_t i = from; i < end; ++i)
    if (needs_spare(text[i]) && want.contains(text[i])) {
      if (i > from) return i;
      break;
    }
  if (want.empty()) return end;

  // The places not kept, the longest unused first, and of those first the ones
  // typed without a latch (the group in force, the first level).
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (!keep.contains(slots[i].character)) free.push_back(i);
  auto cost = [&](const Slot& s) { return (s.group != map_->group ? 2 : 0) + (s.level != 0 ? 1 : 0); };
  std::stable_sort(free.begin(), free.end(), [&](std::size_t a, std::size_t b) {
    const Slot &x = slots[a], &y = slots[b];
    return std::make_pair(x.last_sent, cost(x)) < std::make_pair(y.last_sent, cost(y));
  });
  free.resize(order.size());
  std::vector<Slot> next = slots;
  std::set<KeyCode> keycodes;
  for (std::size_t i = 0; i < order.size(); ++i) {
    next[free[i]].character = order[i];
    keycodes.insert(next[free[i]].keycode);
  }
  // Every place whose keysym changes, a replaced character's or a repeated one's,
  // must have had its last key read.
  const int levels = state_->levels, type_index = state_->type_index;
  std::map<KeyCode, KeyContent> changed;
  std::vector<Clock::time_point> unread;
  const auto now = Clock::now();
  for (KeyCode kc : keycodes) {
    const KeyContent before = content_for(slots, kc, levels, type_index);
    KeyContent after = content_for(next, kc, levels, type_index);
    if (!state_->original.contains(kc)) state_->original[kc] = content_of(map_->xkb.desc, kc);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      if (s.keycode != kc || before.at(s.group, s.level) == after.at(s.group, s.level)) continue;
      if (!state_->read(s, now)) unread.push_back(s.last_sent);
      next[i].last_sent = {};
    }
    changed.emplace(kc, std::move(after));
  }
  if (!unread.empty()) wait_until_read(name_, *state_, unread, kReadLimit);
  {
    // Marked before the change reaches the server, in the same stream of requests.
    DisplayBindings marked = *state_;
    for (const auto& [kc, content] : changed) marked.bound[kc] = content;
    mark_bindings(display_, marked);
  }
  if (!change_keys(display_, map_->xkb.desc, changed)) return Error("cannot change the keyboard map");
  XSync(display_, False);
  if (auto refused = XErrorTrap::instance().take_error(display_)) return Error(*refused);
  slots = std::move(next);
  for (auto& [kc, content] : changed) state_->bound[kc] = std::move(content);
  announce_keyboard_state(display_);
  std::this_thread::sleep_for(kMappingSettle);
  return end;
}

void KeymapLease::used(char32_t c) {
  if (!needs_spare(c)) return;
  auto& slots = state_->slots;
  auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.character == c; });
  if (it == slots.end()) return;
  // Every place that shows the character: a free place of its key may repeat it.
  const KeyCode kc = it->keycode;
  const KeyContent content = content_for(slots, kc, state_->levels, state_->type_index);
  const KeySym sym = keysym_for_character(c);
  const auto now = Clock::now();
  for (auto& s : slots)
    if (s.keycode == kc && content.at(s.group, s.level) == sym) s.last_sent = now;
}

KeyCode KeymapLease::shift_keycode() const { return map_->shift; }
KeyCode KeymapLease::level3_keycode() const { return map_->level3; }

void restore_spare_keycodes(SpareBindings& all) {
  // Waits for a typing call underway: its keys go out with their bindings.
  std::lock_guard lock(all.mutex);
  all.ending = true;
  for (auto& [name, state] : all.displays)
    if (!state.bound.empty()) restore_now(name, state);
  all.activity.notify_all();
}

}  // namespace tessaroune::platform::linux_detail
