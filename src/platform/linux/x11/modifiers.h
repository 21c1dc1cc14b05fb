#pragma once
// The modifier state typing starts from: the user's held modifier keys let go,
// latches undone, and Caps Lock let go while typing and locked again afterwards,
// so that none of them can change what is typed. The modifier keys the user
// still holds once the insertion is over are pressed again, so that the user's
// next keys come with them.

#include <chrono>

#include "platform/linux/x11/display.h"

namespace tessaroune::platform::linux_detail {

// Waits up to `wait` for the user to let go of every modifier key (Shift, Ctrl,
// Alt, Super, AltGr, ...), then releases through XTest any still held, so that
// the keys sent next carry only their own modifiers. A latched modifier is
// unlatched. The keys released are noted for press_back_held_modifiers().
//
// A modifier key pressed again through XTest stays down on XTest's keyboard
// device after the user has let go of it on theirs, and XTest's next press of it
// would then be a repeat that changes nothing: such a key is released first.
inline constexpr std::chrono::milliseconds kModifierReleaseWait{500};
void release_held_modifiers(Display* display, std::chrono::milliseconds wait = kModifierReleaseWait);

// Presses again through XTest each key release_held_modifiers() let go of on
// `display` that is still held, and forgets them. A key held on a keyboard is
// still held when that keyboard's own state says so (the core keyboard's state
// no longer does, since XTest let go of it); one held through XTest by another
// program cannot be seen let go, and is pressed again. A key pressed again for
// the user's keyboard is let go on XTest's as soon as the user lets go of it
// (watched on a thread of its own until then).
void press_back_held_modifiers(Display* display);
// Whether a release above noted any key that waits to be pressed back: when
// none does, there is nothing to open the display for.
bool held_modifiers_released();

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

}  // namespace tessaroune::platform::linux_detail
