#pragma once
// The keys that type characters on an X display, shared by the XTest and the
// xdotool tiers.
//
// A character is typed by the key that carries it in the layout group in force,
// with the modifiers (Shift, the third-level shift) that select its level; the
// keyboard map is read through XKB, so every group and level counts, and a
// character matches a keysym of any kind (Latin-2, Cyrillic, Greek, the
// currency signs, Unicode keysyms). Keys of the keypad are never used: Num Lock
// decides what they give. (Held modifiers and Caps Lock are let go before typing:
// x11/modifiers.h.)
//
// Characters the layout does not carry are bound to spare keycodes, keycodes
// without any keysym. Each spare keycode carries kSpareGroups groups of up to
// four levels (Shift and the third-level shift select them), sixteen characters
// per keycode. Such a key is typed with its group and its level's modifiers
// latched for that one key: no modifier key is pressed for it and the group
// the user locked stays locked. All of the bindings are made in as few changes
// of the keyboard map as possible, since every change makes every X client (the
// window manager among them) read the map again: a caller that knows the whole
// text binds ahead for as much of it as the spare keycodes carry.
//
// A client reads a changed keyboard map lazily, when it translates the next key
// event, so a binding must not change while keys sent with it may still be
// unread. Bindings therefore stay in place while typing goes on (a character
// that comes again needs no new one). Before a binding used by keys that may be
// unread is replaced, the window the keys went to is sent a _NET_WM_PING: a
// client answers it in the order of its events, so its answer says that it has
// translated every key sent before. A window that does not take pings is given
// kRebindAfter after the last key sent with the binding instead. Every spare
// keycode is emptied once nothing has been typed for kRestoreAfter (and the
// window has answered), leaving the keyboard map as it was, and at the latest
// as the process ends (restore_spare_keycodes).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x11/display.h"

namespace tessaroune::platform::linux_detail {

// The characters of `text` (invalid UTF-8 read as U+FFFD); a line feed or carriage
// return is typed as Return.
std::vector<char32_t> characters_of(std::string_view text);
// The keysym that names `c` (XK_Return for a line end).
KeySym keysym_for_character(char32_t c);

// Groups on each spare keycode (the most XKB has).
inline constexpr int kSpareGroups = 4;

struct TypingKey {
  KeyCode keycode = 0;
  unsigned modifiers = 0;  // real modifier mask of the level: ShiftMask and the third-level shift's
  // A key of a spare keycode: `modifiers` are latched rather than held, and
  // `group_latch` is latched onto the group in force, for the one key.
  bool latched = false;
  int group_latch = 0;
  bool operator==(const TypingKey&) const = default;
};

// What one keyboard session has put on spare keycodes, and the restorer that
// empties them once typing has stopped.
struct SpareBindings;
std::shared_ptr<SpareBindings> make_spare_bindings();

// Empties every spare keycode of `bindings`, without waiting for typing to stop:
// for the end of the process, which no restorer thread outlives. Waits for a
// typing call underway, then for the window typed into to have read its keys
// (bounded); a typing call after it empties the keycodes it binds as it ends.
void restore_spare_keycodes(SpareBindings& bindings);

struct DisplayBindings;

// A session's spare-keycode bindings on one display, held for one typing call:
// every other typing call of the session and the restore wait until it ends.
class KeymapLease {
 public:
  KeymapLease(Display* display, std::shared_ptr<SpareBindings> bindings);
  // Notes the typing activity and starts the restorer that empties the bindings later.
  ~KeymapLease();
  KeymapLease(const KeymapLease&) = delete;
  KeymapLease& operator=(const KeymapLease&) = delete;

  // Whether `c` needs a spare keycode (no key carries it in the group in force).
  bool needs_spare(char32_t c) const;
  // How many characters that need a spare keycode can be bound at the same time.
  std::size_t spare_capacity() const;
  // Binds what `text[from, end)` needs that no key carries, in one change of the
  // keyboard map, `end` as far as the spare keycodes reach; gives `end` (> from
  // unless an error). `text` may go on past what the caller types now: the
  // characters beyond are bound ahead. Before it replaces a binding that keys
  // still unread may use, it waits until they are read (see above).
  support::Result<std::size_t> prepare(const std::vector<char32_t>& text, std::size_t from);
  // The key to press for `c`: in the layout, or bound by prepare().
  std::optional<TypingKey> key_for(char32_t c) const;
  // Notes that the key of `c` has just been sent (and reached the server).
  void used(char32_t c);
  // The keycodes of the modifiers of TypingKey::modifiers, to press them.
  KeyCode shift_keycode() const;
  KeyCode level3_keycode() const;
  // A keycode without any keysym that no binding of the lease uses, for a key event
  // that must reach the server without giving anything (announce_keyboard_state);
  // 0 when there is none.
  KeyCode silent_keycode() const { return silent_; }

 private:
  void note_target();

  Display* display_;
  std::string name_;
  std::shared_ptr<SpareBindings> bindings_;
  std::unique_lock<std::mutex> lock_;
  DisplayBindings* state_;
  struct Map;
  std::unique_ptr<Map> map_;
  bool target_noted_ = false;
  KeyCode silent_ = 0;
};

// Has the server send every client the whole keyboard state again. A client
// built on xkbcommon (Qt 5) starts the state it keeps anew whenever it reads a
// keyboard map, without the group the user locked, and corrects it only from the
// next state event, which the server sends only when the state changes: until
// then the keys of a locked second group give the first group's symbols. It
// reads a map after each change of it, and when keys start coming from another
// keyboard than before (XTest's after the user's): the server then copies that
// keyboard's map to the core keyboard. A modifier that no key sets is latched
// and let go again, with no key in between, which changes nothing else.
void announce_keyboard_state(Display* display);

}  // namespace tessaroune::platform::linux_detail
