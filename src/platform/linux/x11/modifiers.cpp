// XInput before the project's display header, which undefines Xlib's Status macro.
#include <X11/extensions/XInput.h>

#include "platform/linux/x11/modifiers.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaroune::platform::linux_detail {
namespace {

using Clock = std::chrono::steady_clock;

bool down_in(const char* keys, KeyCode kc) { return keys[kc / 8] & (1 << (kc % 8)); }

// The keys the core keyboard has down.
std::vector<KeyCode> core_down(Display* d, const std::vector<KeyCode>& among) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  std::vector<KeyCode> down;
  for (KeyCode kc : among)
    if (down_in(keys, kc)) down.push_back(kc);
  return down;
}

// The keys the keyboard devices behind the core keyboard have down, as each
// device's own state says: XTest's device apart from the others, the user's.
struct DeviceKeys {
  std::set<KeyCode> users, xtest;
};

bool is_xtest_device(Display* d, XDevice* device) {
  const Atom marker = XInternAtom(d, "XTEST Device", True);
  if (marker == None) return false;
  int count = 0;
  Atom* properties = XListDeviceProperties(d, device, &count);
  const bool found = properties && std::find(properties, properties + count, marker) != properties + count;
  if (properties) XFree(properties);
  return found;
}

DeviceKeys device_keys_on(Display* d) {
  DeviceKeys out;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return out;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != IsXExtensionKeyboard) continue;
    XDevice* device = XOpenDevice(d, devices[i].id);
    if (!device) continue;
    const bool xtest = is_xtest_device(d, device);
    if (XDeviceState* state = XQueryDeviceState(d, device)) {
      const XInputClass* c = state->data;
      for (int k = 0; k < state->num_classes; ++k) {
        if (c->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<const XKeyState*>(c);
          for (int kc = 0; kc < std::min<int>(keys->num_keys, 256); ++kc)
            if (down_in(keys->keys, static_cast<KeyCode>(kc))) (xtest ? out.xtest : out.users).insert(static_cast<KeyCode>(kc));
        }
        c = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(c) + c->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(d, device);
  }
  if (devices) XFreeDeviceList(devices);
  return out;
}

// Asked on a connection of its own: a device that goes away meanwhile is an
// error that must not count against the typing.
DeviceKeys device_keys(Display* typing) {
  XDisplay side(std::string(DisplayString(typing)));
  return side.get() ? device_keys_on(side.get()) : DeviceKeys{};
}

constexpr auto kLetGoPoll = std::chrono::milliseconds(30);

// Lets go on XTest's keyboard of `keys`, pressed again there for the user, once
// the user has let go of them on theirs (which lets go of them on the core
// keyboard): until then a press of one through XTest, by this process or by
// another program, would change nothing. A key pressed on the core keyboard
// again meanwhile is left to whoever pressed it.
void release_once_let_go(const std::string& name, std::vector<KeyCode> keys) {
  XDisplay display(name);
  Display* d = display.get();
  while (d && !keys.empty()) {
    std::this_thread::sleep_for(kLetGoPoll);
    const DeviceKeys devices = device_keys_on(d);
    char core[32] = {};
    XQueryKeymap(d, core);
    std::erase_if(keys, [&](KeyCode kc) {
      if (devices.users.contains(kc)) return false;
      if (devices.xtest.contains(kc) && !down_in(core, kc)) XTestFakeKeyEvent(d, kc, False, CurrentTime);
      return true;
    });
    if (display.sync()) break;
  }
}

// A key let go for typing, and whether the user's keyboard held it (else XTest's).
struct Released {
  KeyCode keycode;
  bool on_users_keyboard;
};

// The keys let go and not pressed again yet, per display (by name).
struct ReleasedKeys {
  std::mutex mutex;
  std::map<std::string, std::vector<Released>> displays;

  static ReleasedKeys& instance() {
    static auto* keys = new ReleasedKeys;
    return *keys;
  }
};

std::vector<KeyCode> modifier_keys(Display* d) {
  std::vector<KeyCode> keys;
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return keys;
  for (int mod = 0; mod < 8; ++mod) {
    if (mod == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
      if (kc == 0) continue;
      const KeySym sym = XkbKeycodeToKeysym(d, kc, 0, 0);
      // Locking keys held down change nothing more; their release must not toggle anything.
      if (sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock) continue;
      if (std::find(keys.begin(), keys.end(), kc) == keys.end()) keys.push_back(kc);
    }
  }
  XFreeModifiermap(map);
  return keys;
}

}  // namespace

void release_held_modifiers(Display* d, std::chrono::milliseconds wait) {
  const std::vector<KeyCode> keys = modifier_keys(d);
  // Left down on XTest's device by a press-back, and let go by the user since.
  {
    const DeviceKeys devices = device_keys(d);
    const auto core = core_down(d, keys);
    for (KeyCode kc : keys)
      if (devices.xtest.contains(kc) && std::find(core.begin(), core.end(), kc) == core.end())
        XTestFakeKeyEvent(d, kc, False, CurrentTime);
  }
  const auto deadline = Clock::now() + wait;
  for (auto down = core_down(d, keys); !down.empty(); down = core_down(d, keys)) {
    if (Clock::now() >= deadline) {
      const DeviceKeys devices = device_keys(d);
      std::vector<Released> released;
      for (KeyCode kc : down) {
        XTestFakeKeyEvent(d, kc, False, CurrentTime);
        released.push_back({kc, devices.users.contains(kc)});
      }
      auto& all = ReleasedKeys::instance();
      std::lock_guard lock(all.mutex);
      auto& noted = all.displays[DisplayString(d)];
      for (const auto& r : released)
        if (std::none_of(noted.begin(), noted.end(), [&](const Released& n) { return n.keycode == r.keycode; }))
          noted.push_back(r);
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

bool held_modifiers_released() {
  auto& all = ReleasedKeys::instance();
  std::lock_guard lock(all.mutex);
  return std::any_of(all.displays.begin(), all.displays.end(), [](const auto& noted) { return !noted.second.empty(); });
}

void press_back_held_modifiers(Display* d) {
  std::vector<Released> released;
  {
    auto& all = ReleasedKeys::instance();
    std::lock_guard lock(all.mutex);
    auto it = all.displays.find(DisplayString(d));
    if (it == all.displays.end()) return;
    released = std::move(it->second);
    all.displays.erase(it);
  }
  if (released.empty()) return;
  const DeviceKeys devices = device_keys(d);
  char keys[32] = {};
  XQueryKeymap(d, keys);
  std::vector<KeyCode> watched;
  for (const auto& r : released) {
    if (down_in(keys, r.keycode)) continue;  // pressed again meanwhile
    if (r.on_users_keyboard && !devices.users.contains(r.keycode)) continue;  // let go meanwhile
    XTestFakeKeyEvent(d, r.keycode, True, CurrentTime);
    if (r.on_users_keyboard) watched.push_back(r.keycode);
  }
  XSync(d, False);
  if (watched.empty()) return;
  try {
    std::thread(release_once_let_go, std::string(DisplayString(d)), std::move(watched)).detach();
  } catch (...) {
    // No thread: the next insertion lets go of them first.
  }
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
