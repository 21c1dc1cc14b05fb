#pragma once
// The keys that type characters on an X display, shared by the XTest and the
// xdotool tiers.
//
// A character is typed by the key that carries its keysym, with Shift when the
// keysym is on the key's second level. Characters no key carries (accented
// letters of other layouts, symbols, characters outside the Basic Multilingual
// Plane) are bound to spare keycodes, keycodes without any keysym.
//
// A client reads a changed keyboard map lazily, when it translates the next key
// event, so a binding must not change while keys sent with it may still be
// unread: GTK translates one event at a time between its handlers, and under
// load it falls behind by hundreds of milliseconds. Bindings therefore stay in
// place while typing goes on (a character that comes again needs no new one), a
// binding is moved to another character only after it has gone unused for
// kRebindAfter, and every spare keycode is emptied again once nothing has been
// typed for kRestoreAfter, leaving the keyboard map as it was.

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/x_display.h"

namespace tessaroune::platform::linux_detail {

KeySym keysym_for_character(char32_t c);
// The keysyms of the characters of `text` (invalid UTF-8 read as U+FFFD).
std::vector<KeySym> keysyms_of(std::string_view text);

struct TypingKey {
  KeyCode keycode;
  bool shift;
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

  // Whether `keysym` needs a spare keycode (no key carries it on level 0 or 1).
  bool needs_spare(KeySym keysym) const;
  // How many keysyms that need a spare keycode can be bound at the same time.
  std::size_t spare_capacity() const;
  // The key to press for `keysym`; binds a spare keycode when no key carries it,
  // never moving the binding of a keysym in `keep`. May wait kRebindAfter for a
  // binding to become free.
  support::Result<TypingKey> key_for(KeySym keysym, const std::set<KeySym>& keep = {});
  // Marks the binding of `keycode`, if it is one, as used now.
  void used(KeyCode keycode);

 private:
  Display* display_;
  std::string name_;
  std::unique_lock<std::mutex> lock_;
  DisplayBindings* state_;
  struct Map;
  std::unique_ptr<Map> map_;
};

}  // namespace tessaroune::platform::linux_detail
