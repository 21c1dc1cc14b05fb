#pragma once
// The modifier state typing starts from: the user's held modifier keys let go,
// latches undone, and Caps Lock let go while typing and locked again afterwards,
// so that none of them can change what is typed.

#include <chrono>

#include "platform/linux/x11/display.h"

namespace tessaroune::platform::linux_detail {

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

}  // namespace tessaroune::platform::linux_detail
