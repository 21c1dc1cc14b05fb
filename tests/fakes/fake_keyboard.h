#pragma once
// Stand-ins for the keyboard an insertion's keys go to:
// - FakeKeyboardLink: the X side of a keyboard session, a keyboard with Shift,
//   Control, Alt and Super held on the user's keyboard device or through XTest,
//   that logs what the session sends: "press Alt", "release Alt", "between" (a
//   key no window acts on), "watch Alt" (let go once its holder lets go),
//   "announce" (the user's keyboard's state announced);
// - FakeKeyboardSession: counts the calls of the portable keyboard session.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard_session.h"
#include "platform/linux/x11/keyboard_session.h"

namespace tessaroune::fakes {

class FakeKeyboardLink final : public platform::linux_detail::KeyboardLink {
 public:
  static constexpr KeyCode kShift = 50, kControl = 37, kAlt = 64, kSuper = 133;

  enum class Holder { UsersKeyboard, XTest };
  // A holder presses `key`, as the server sees it.
  void hold(KeyCode key, Holder holder) {
    (holder == Holder::UsersKeyboard ? users_ : xtest_).insert(key);
    core_.insert(key);
  }
  // The user lets go of `key` on their keyboard: the core keyboard lets go of it too.
  void let_go_on_users_keyboard(KeyCode key) {
    users_.erase(key);
    core_.erase(key);
  }
  // Another key of the core keyboard's down, pressed by someone else.
  void press_on_core(KeyCode key) { core_.insert(key); }
  void refuse_watch() { watch_refused_ = true; }
  // XTest's keyboard has `key` down.
  bool down_on_xtest(KeyCode key) const { return xtest_.contains(key); }

  std::vector<std::string> take_log() { return std::exchange(log_, {}); }

  std::vector<KeyCode> modifier_keys() override { return {kShift, kControl, kAlt, kSuper}; }
  std::vector<KeyCode> core_down(const std::vector<KeyCode>& keys) override {
    std::vector<KeyCode> down;
    for (KeyCode kc : keys)
      if (core_.contains(kc)) down.push_back(kc);
    return down;
  }
  platform::linux_detail::DeviceKeys device_keys() override { return {users_, xtest_}; }
  bool taps(KeyCode key) override { return key == kAlt || key == kSuper; }
  void press(KeyCode key) override {
    log_.push_back("press " + name(key));
    xtest_.insert(key);
    core_.insert(key);
  }
  void release(KeyCode key) override {
    log_.push_back("release " + name(key));
    xtest_.erase(key);
    core_.erase(key);
  }
  void interpose() override { log_.push_back("between"); }
  void unlatch() override {}
  void announce_users_keyboard() override { log_.push_back("announce"); }
  bool watch_until_let_go(const std::vector<KeyCode>& keys) override {
    if (watch_refused_) return false;
    for (KeyCode kc : keys) log_.push_back("watch " + name(kc));
    return true;
  }
  void pause(std::chrono::milliseconds) override {}
  void sync() override {}

  static std::string name(KeyCode key) {
    const std::map<KeyCode, std::string> names{{kShift, "Shift"}, {kControl, "Control"}, {kAlt, "Alt"}, {kSuper, "Super"}};
    auto it = names.find(key);
    return it == names.end() ? std::to_string(key) : it->second;
  }

 private:
  std::set<KeyCode> core_, users_, xtest_;
  bool watch_refused_ = false;
  std::vector<std::string> log_;
};

class FakeKeyboardSession final : public platform::KeyboardSession {
 public:
  void press_back_held_modifiers() override { ++press_backs; }
  void restore_keyboard_maps() override { ++restores; }
  void repair_keyboard_left_by_earlier_run() override { ++repairs; }

  std::atomic<int> press_backs{0}, restores{0}, repairs{0};
};

}  // namespace tessaroune::fakes
