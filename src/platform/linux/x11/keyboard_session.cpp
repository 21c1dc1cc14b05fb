#include "platform/linux/x11/keyboard_session.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/linux/x11/keyboard_marks.h"
#include "platform/linux/x11/keymap.h"
#include "platform/linux/x11/modifiers.h"

namespace tessaroune::platform::linux_detail {
namespace {

using Clock = std::chrono::steady_clock;

bool among(const std::vector<KeyCode>& keys, KeyCode key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

}  // namespace

void HeldModifiers::let_go(KeyboardLink& link, std::chrono::milliseconds wait) {
  const std::vector<KeyCode> keys = link.modifier_keys();
  // Left down on XTest's keyboard by a press-back, and let go by its holder since.
  {
    const DeviceKeys devices = link.device_keys();
    const auto core = link.core_down(keys);
    for (KeyCode kc : keys)
      if (devices.xtest.contains(kc) && !among(core, kc)) link.release(kc);
  }
  const auto deadline = Clock::now() + wait;
  for (auto down = link.core_down(keys); !down.empty(); down = link.core_down(keys)) {
    if (Clock::now() < deadline) {
      link.pause(std::chrono::milliseconds(10));
      continue;
    }
    const DeviceKeys devices = link.device_keys();
    if (std::any_of(down.begin(), down.end(), [&](KeyCode kc) { return link.taps(kc); })) link.interpose();
    std::lock_guard lock(mutex_);
    for (KeyCode kc : down) {
      link.release(kc);
      if (std::none_of(released_.begin(), released_.end(), [&](const Released& r) { return r.keycode == kc; }))
        released_.push_back({kc, devices.users.contains(kc)});
    }
    break;
  }
  link.unlatch();
  link.sync();
}

bool HeldModifiers::press_back_pending() const {
  std::lock_guard lock(mutex_);
  return std::any_of(released_.begin(), released_.end(), [](const Released& r) { return r.on_users_keyboard; });
}

void HeldModifiers::press_back(KeyboardLink& link) {
  std::vector<Released> released;
  {
    std::lock_guard lock(mutex_);
    released = std::exchange(released_, {});
  }
  // A key held through XTest by another program is not pressed back: should its
  // holder have let go meanwhile, that release found the key up and changed
  // nothing, and the key would stay down for good.
  std::erase_if(released, [](const Released& r) { return !r.on_users_keyboard; });
  if (released.empty()) return;
  std::vector<KeyCode> keys;
  for (const auto& r : released) keys.push_back(r.keycode);
  const DeviceKeys devices = link.device_keys();
  const auto core = link.core_down(keys);
  std::vector<KeyCode> pressed;
  for (KeyCode kc : keys) {
    if (among(core, kc)) continue;                // pressed again meanwhile
    if (!devices.users.contains(kc)) continue;  // let go meanwhile
    link.press(kc);
    pressed.push_back(kc);
  }
  if (pressed.empty()) return link.sync();
  if (std::any_of(pressed.begin(), pressed.end(), [&](KeyCode kc) { return link.taps(kc); })) link.interpose();
  link.announce_users_keyboard();
  if (!link.watch_until_let_go(pressed)) {
    // Its letting go could not be followed: up again, with a key between.
    for (KeyCode kc : pressed) link.release(kc);
  }
  link.sync();
}

KeySend::Mark::Mark(Display* display, const std::vector<KeyCode>& keycodes)
    : display_(display), keys_(std::make_unique<KeysUnderWay>(display, keycodes)) {}

KeySend::Mark::~Mark() {
  keys_.reset();
  XFlush(display_);
}

X11KeyboardSession::X11KeyboardSession(std::optional<std::string> display)
    : display_(std::move(display)), bindings_(make_spare_bindings()) {}

// What it bound goes with it: another session of the display would find those
// keycodes taken until its restorer emptied them.
X11KeyboardSession::~X11KeyboardSession() { restore_spare_keycodes(*bindings_); }

support::Status X11KeyboardSession::send(const std::function<support::Status(KeySend&)>& send, bool pause_caps_lock) {
  XDisplay display(display_);
  if (auto why = display.xtest_unavailable()) return std::move(*why).context("cannot post keys through XTest");
  Display* d = display.get();
  {
    XKeyboardLink link(d);
    held_.let_go(link);
  }
  std::optional<CapsLockPause> caps_lock;
  if (pause_caps_lock) caps_lock.emplace(d);
  KeySend keys(display);
  return send(keys);
}

void X11KeyboardSession::press_back_held_modifiers() {
  if (!held_.press_back_pending()) return;
  XDisplay display(display_);
  if (display.xtest_unavailable()) return;
  XKeyboardLink link(display.get());
  held_.press_back(link);
}

void X11KeyboardSession::restore_keyboard_maps() { restore_spare_keycodes(*bindings_); }

void X11KeyboardSession::repair_keyboard_left_by_earlier_run() {
  XDisplay display(display_);
  Display* d = display.get();
  if (!d) return;
  const auto done = linux_detail::repair_keyboard_left_by_earlier_run(d);
  // Clients read the map again; Qt 5's keeps the locked group only after a state event.
  if (!done.emptied.empty()) announce_keyboard_state(d);
  if (!done.released.empty() || !done.emptied.empty())
    std::fprintf(stderr, "Tessaroune: an earlier run left %zu key(s) held and %zu spare keycode(s) bound; undone\n",
                 done.released.size(), done.emptied.size());
}

}  // namespace tessaroune::platform::linux_detail

namespace tessaroune::platform {

X11Keys make_x11_keys(XdotoolOptions xdotool) {
  auto session = std::make_shared<linux_detail::X11KeyboardSession>(xdotool.display);
  X11Keys keys;
  keys.keyboard = session;
  keys.posted_keys = linux_detail::make_xtest_posted_keys(session);
  keys.scripted_keys = linux_detail::make_xdotool_scripted_keys(std::move(xdotool), session);
  return keys;
}

}  // namespace tessaroune::platform
