#include "platform/linux/x11/modifiers.h"

#include <thread>
#include <vector>

namespace tessaroune::platform::linux_detail {

using Clock = std::chrono::steady_clock;

void release_held_modifiers(Display* d, std::chrono::milliseconds wait) {
  std::vector<KeyCode> modifier_keys;
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int mod = 0; mod < 8; ++mod) {
      if (mod == LockMapIndex) continue;
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
        if (kc == 0) continue;
        const KeySym sym = XkbKeycodeToKeysym(d, kc, 0, 0);
        // Locking keys held down change nothing more; their release must not toggle anything.
        if (sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock) continue;
        modifier_keys.push_back(kc);
      }
    }
    XFreeModifiermap(map);
  }
  auto held = [&] {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    std::vector<KeyCode> down;
    for (KeyCode kc : modifier_keys)
      if (keys[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
    return down;
  };
  const auto deadline = Clock::now() + wait;
  for (auto down = held(); !down.empty(); down = held()) {
    if (Clock::now() >= deadline) {
      for (KeyCode kc : down) XTestFakeKeyEvent(d, kc, False, CurrentTime);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
    if (state.latched_mods) XkbLatchModifiers(d, XkbUseCoreKbd, state.latched_mods, 0);
    // Spare keycodes latch their group relative to the group in force.
    if (state.latched_group) XkbLatchGroup(d, XkbUseCoreKbd, 0);
  }
  XSync(d, False);
}

CapsLockPause::CapsLockPause(Display* display) : display_(display) {
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
  was_locked_ = state.locked_mods & LockMask;
  if (was_locked_) {
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
    XSync(display_, False);
  }
}

CapsLockPause::~CapsLockPause() {
  if (!was_locked_) return;
  // Every key sent before is at the server with the state it had then.
  XSync(display_, False);
  XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
  XSync(display_, False);
}

}  // namespace tessaroune::platform::linux_detail
