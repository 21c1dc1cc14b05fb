#pragma once
// The modifier keys of an X display as a keyboard session sees them
// (x11/keyboard_session.h): what the core keyboard and each keyboard device have
// down, and the XTest events that let go of them, press them back and watch
// their holders; and Caps Lock, let go while typing and locked again afterwards.

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/x11/display.h"
#include "platform/linux/x11/keyboard_session.h"

namespace tessaroune::platform::linux_detail {

class XKeyboardLink final : public KeyboardLink {
 public:
  // `silent` is a keycode without keysyms for the events no window acts on
  // (0: one is looked for).
  explicit XKeyboardLink(Display* display, KeyCode silent = 0);

  std::vector<KeyCode> modifier_keys() override;
  std::vector<KeyCode> core_down(const std::vector<KeyCode>& keys) override;
  DeviceKeys device_keys() override;
  bool taps(KeyCode key) override;
  void press(KeyCode key) override;
  void release(KeyCode key) override;
  void interpose() override;
  void unlatch() override;
  void announce_users_keyboard() override;
  bool watch_until_let_go(const std::vector<KeyCode>& keys) override;
  void pause(std::chrono::milliseconds duration) override;
  void sync() override;

 private:
  Display* display_;
  KeyCode silent_;
};

// The highest keycode that carries no keysym and that `taken` does not name; 0 when none.
KeyCode empty_keycode(Display* display, const std::vector<KeyCode>& taken = {});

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
