#pragma once
// The keyboard as the user leaves it when an insertion starts, for the insertion
// tests: keys held on the display's own keyboard device or through XTest, layouts
// and locks, and the keys the server has down.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posted_keys.h"

// Before the display header, which undoes Xlib's Status macro.
#include <X11/extensions/XInput.h>

#include "platform/linux/x11/display.h"  // Xlib, with its Status macro undone

namespace tessaroune::insertion_x11 {

// The keyboard as a user may have left it when the insertion starts, and set back
// afterwards: a modifier held down, a second layout group locked, Caps Lock on.
struct KeyboardState {
  const char* name;
  KeySym held = NoSymbol;         // pressed through XTest and kept down
  const char* layouts = nullptr;  // setxkbmap -layout
  int group = 0;                  // locked group
  bool caps_lock = false;
  std::string text;
};

inline void set_layouts(const char* layouts) {
  const std::string command = std::string("setxkbmap -layout ") + layouts;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Sets the keyboard state up on this process's display; undoes it when it ends.
class HeldKeyboard {
 public:
  explicit HeldKeyboard(const KeyboardState& state) : state_(state), d_(XOpenDisplay(nullptr)) {
    if (state_.layouts) set_layouts(state_.layouts);
    if (state_.group) XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(state_.group));
    if (state_.caps_lock) XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, LockMask);
    XSync(d_, False);
  }
  ~HeldKeyboard() {
    if (state_.held) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, state_.held), False, CurrentTime);
    XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, 0);
    XkbLockGroup(d_, XkbUseCoreKbd, 0);
    XSync(d_, False);
    XCloseDisplay(d_);
    if (state_.layouts) set_layouts("us");
  }
  // Presses the held key again (before each insertion).
  void hold() {
    if (!state_.held) return;
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, state_.held), True, CurrentTime);
    XSync(d_, False);
  }
  bool held_down() const {
    if (!state_.held) return false;
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    const KeyCode kc = XKeysymToKeycode(d_, state_.held);
    return keys[kc / 8] & (1 << (kc % 8));
  }
  XkbStateRec state() const {
    XkbStateRec s{};
    XkbGetState(d_, XkbUseCoreKbd, &s);
    return s;
  }

 private:
  const KeyboardState& state_;
  Display* d_;
};

// A key the user holds: on the display's own keyboard device, as the user's
// keyboard holds it, or through XTest's, as another program holds it.
class HeldKey {
 public:
  HeldKey(KeySym sym, bool on_users_keyboard) : d_(XOpenDisplay(nullptr)), keycode_(XKeysymToKeycode(d_, sym)) {
    if (!on_users_keyboard) return;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(d_, &count);
    for (int i = 0; i < count && !device_; ++i)
      if (devices[i].use == IsXExtensionKeyboard && !std::strstr(devices[i].name, "XTEST"))
        device_ = XOpenDevice(d_, devices[i].id);
    if (devices) XFreeDeviceList(devices);
    wants_device_ = true;
  }
  ~HeldKey() {
    let_go();
    if (device_) XCloseDevice(d_, device_);
    XCloseDisplay(d_);
  }
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;

  bool usable() const { return keycode_ != 0 && (device_ || !wants_device_); }
  void press() { send(true); }
  void let_go() { send(false); }
  // Whether the core keyboard, which the windows' keys come from, has it down.
  bool down() const {
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    return keys[keycode_ / 8] & (1 << (keycode_ % 8));
  }
  // Whether XTest's keyboard device has it down, as its own state says.
  bool down_on_xtest() const {
    bool down = false;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(d_, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use != IsXExtensionKeyboard || !std::strstr(devices[i].name, "XTEST")) continue;
      XDevice* device = XOpenDevice(d_, devices[i].id);
      XDeviceState* state = device ? XQueryDeviceState(d_, device) : nullptr;
      const XInputClass* c = state ? state->data : nullptr;
      for (int k = 0; state && k < state->num_classes; ++k) {
        if (c->c_class == KeyClass) down = reinterpret_cast<const XKeyState*>(c)->keys[keycode_ / 8] & (1 << (keycode_ % 8));
        c = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(c) + c->length);
      }
      if (state) XFreeDeviceState(state);
      if (device) XCloseDevice(d_, device);
    }
    if (devices) XFreeDeviceList(devices);
    return down;
  }

 private:
  void send(bool press) {
    if (device_)
      XTestFakeDeviceKeyEvent(d_, device_, keycode_, press, nullptr, 0, CurrentTime);
    else
      XTestFakeKeyEvent(d_, keycode_, press, CurrentTime);
    XSync(d_, False);
  }

  Display* d_;
  KeyCode keycode_;
  XDevice* device_ = nullptr;
  bool wants_device_ = false;
};

inline void tap_on_users_keyboard(KeySym sym) {
  HeldKey key(sym, true);
  ASSERT_TRUE(key.usable()) << "no keyboard device but XTest's";
  key.press();
  key.let_go();
}

// Taps the key of `sym` through XTest, as a key the user types next.
inline void tap(KeySym sym) {
  Display* d = XOpenDisplay(nullptr);
  const KeyCode kc = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, kc, True, CurrentTime);
  XTestFakeKeyEvent(d, kc, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// Posted keys that, after the first piece of text, do what `then` says: the user
// letting go of a key while the insertion goes on.
class PostedKeysThen final : public platform::PostedKeys {
 public:
  PostedKeysThen(std::shared_ptr<platform::PostedKeys> keys, std::function<void()> then)
      : keys_(std::move(keys)), then_(std::move(then)) {}
  support::Status press(platform::KeyChord chord) override { return keys_->press(chord); }
  support::Status type_text(std::string_view text) override {
    auto typed = keys_->type_text(text);
    if (then_) std::exchange(then_, {})();
    return typed;
  }
  void expect_text(std::string_view text) override { keys_->expect_text(text); }

 private:
  std::shared_ptr<platform::PostedKeys> keys_;
  std::function<void()> then_;
};

// The keycodes the X server has down now.
inline std::vector<int> keys_down() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {-1};
  char map[32] = {};
  XQueryKeymap(d, map);
  XCloseDisplay(d);
  std::vector<int> down;
  for (int kc = 0; kc < 256; ++kc)
    if (map[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
  return down;
}

}  // namespace tessaroune::insertion_x11
