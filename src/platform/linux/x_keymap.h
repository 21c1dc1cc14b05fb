#pragma once
// The keys that type characters on an X display, shared by the XTest and the
// xdotool tiers.
//
// A character is typed by the key that carries it in the layout group in force,
// with the modifiers (Shift, the third-level shift) that select its level; the
// keyboard map is read through XKB, so every group and level counts, and a
// character matches a keysym of any kind (Latin-2, Cyrillic, Greek, the
// currency signs, Unicode keysyms). Caps Lock is let go while typing and locked
// again afterwards, so that it cannot change the case of what is typed. Keys of
// the keypad are never used: Num Lock decides what they give.
//
// Characters the layout does not carry are bound to spare keycodes, keycodes
// without any keysym, several characters on each (one per level), all spare
// keycodes in one change of the keyboard map: every change makes every X client
// (the window manager among them) read the map again.
//
// A client reads a changed keyboard map lazily, when it translates the next key
// event, so a binding must not change while keys sent with it may still be
// unread. Bindings therefore stay in place while typing goes on (a character
// that comes again needs no new one), the map is changed again only kRebindAfter
// after the last key sent with the bindings it replaces, and every spare keycode
// is emptied once nothing has been typed for kRestoreAfter, leaving the
// keyboard map as it was.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x_display.h"

namespace tessaroune::platform::linux_detail {

// The characters of `text` (invalid UTF-8 read as U+FFFD); a line feed or carriage
// return is typed as Return.
std::vector<char32_t> characters_of(std::string_view text);
// The keysym that names `c` (XK_Return for a line end).
KeySym keysym_for_character(char32_t c);

struct TypingKey {
  KeyCode keycode = 0;
  unsigned modifiers = 0;  // real modifier mask to hold: ShiftMask and the third-level shift's
};

// Waits up to `wait` for the user to let go of every modifier key (Shift, Ctrl,
// Alt, Super, AltGr, ...), then releases through XTest any still held, so that
// the keys sent next carry only their own modifiers. A latched modifier is
// unlatched. The keys are not pressed again afterwards.
inline constexpr std::chrono::milliseconds kModifierReleaseWait{500};
void release_held_modifiers(Display* display, std::chrono::milliseconds wait = kModifierReleaseWait);

// Lets go of Caps Lock while it lives (when it is on) and locks it again at the end.
class CapsLockPause {
 public:
  explicit CapsLockPause(Display* display);
  ~CapsLockPause();
  CapsLockPause(const CapsLockPause&) = delete;
  CapsLockPause& operator=(const CapsLockPause&) = delete;

 private:
  Display* display_;
  bool was_locked_ = false;
};

struct DisplayBindings;

// This process's spare-keycode bindings on one display, held for one typing call:
// every other typing call and the restore wait until it ends.
class KeymapLease {
 public:
  explicit KeymapLease(Display* display);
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
  // unless an error). May wait kRebindAfter for the keys sent with earlier
  // bindings to be read.
  support::Result<std::size_t> prepare(const std::vector<char32_t>& text, std::size_t from);
  // The key to press for `c`: in the layout, or bound by prepare().
  std::optional<TypingKey> key_for(char32_t c) const;
  // Notes that the key of `c` has just been sent (and reached the server).
  void used(char32_t c);
  // The keycodes of the modifiers of TypingKey::modifiers, to press them.
  KeyCode shift_keycode() const;
  KeyCode level3_keycode() const;

 private:
  Display* display_;
  std::string name_;
  std::unique_lock<std::mutex> lock_;
  DisplayBindings* state_;
  struct Map;
  std::unique_ptr<Map> map_;
};

}  // namespace tessaroune::platform::linux_detail
