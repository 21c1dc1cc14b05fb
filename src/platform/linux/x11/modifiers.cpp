// The portable headers before Xlib's, whose Status macro they would meet;
// XInput before the project's display header, which undefines that macro.
#include "platform/keyboard_session.h"

#include <X11/extensions/XInput.h>

#include "platform/linux/x11/modifiers.h"

#include "platform/linux/x11/keymap.h"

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


// The first keyboard device besides XTest's that has one of `keys` down (the
// user's, holding a modifier); else the first besides XTest's at all.
XDevice* users_keyboard(Display* d, const std::vector<KeyCode>& keys) {
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  XDevice* first = nullptr;
  XDevice* holding = nullptr;
  for (int i = 0; i < count && !holding; ++i) {
    if (devices[i].use != IsXExtensionKeyboard) continue;
    XDevice* device = XOpenDevice(d, devices[i].id);
    if (!device) continue;
    bool keep = false;
    if (!is_xtest_device(d, device)) {
      if (XDeviceState* state = XQueryDeviceState(d, device)) {
        const XInputClass* c = state->data;
        for (int k = 0; k < state->num_classes; ++k) {
          if (c->c_class == KeyClass) {
            const auto* down = reinterpret_cast<const XKeyState*>(c);
            for (KeyCode kc : keys)
              if (kc < down->num_keys && down_in(down->keys, kc)) holding = device;
          }
          c = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(c) + c->length);
        }
        XFreeDeviceState(state);
      }
      keep = holding == device || !first;
      if (!first && holding != device) first = device;
    }
    if (!keep) XCloseDevice(d, device);
  }
  if (devices) XFreeDeviceList(devices);
  if (holding && first) XCloseDevice(d, first);
  return holding ? holding : first;
}

}  // namespace

XKeyboardLink::XKeyboardLink(Display* display, KeyCode silent)
    : display_(display), silent_(silent ? silent : empty_keycode(display)) {}

std::vector<KeyCode> XKeyboardLink::modifier_keys() { return linux_detail::modifier_keys(display_); }

std::vector<KeyCode> XKeyboardLink::core_down(const std::vector<KeyCode>& keys) {
  return linux_detail::core_down(display_, keys);
}

DeviceKeys XKeyboardLink::device_keys() { return linux_detail::device_keys(display_); }

bool XKeyboardLink::taps(KeyCode key) {
  switch (XkbKeycodeToKeysym(display_, key, 0, 0)) {
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R: return true;
    default: return false;
  }
}

void XKeyboardLink::press(KeyCode key) { XTestFakeKeyEvent(display_, key, True, CurrentTime); }

void XKeyboardLink::release(KeyCode key) { XTestFakeKeyEvent(display_, key, False, CurrentTime); }

void XKeyboardLink::interpose() {
  // Windows get the key, with nothing to act on; the window manager's grab of a
  // lone modifier sees another key come.
  if (!silent_) return;
  XTestFakeKeyEvent(display_, silent_, True, CurrentTime);
  XTestFakeKeyEvent(display_, silent_, False, CurrentTime);
}

void XKeyboardLink::unlatch() {
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
  if (state.latched_mods) XkbLatchModifiers(display_, XkbUseCoreKbd, state.latched_mods, 0);
  // Spare keycodes latch their group relative to the group in force.
  if (state.latched_group) XkbLatchGroup(display_, XkbUseCoreKbd, 0);
}

void XKeyboardLink::announce_users_keyboard() {
  // The release of a key that is not down on the user's keyboard: the server
  // takes that keyboard as the one keys come from (and tells the clients), and
  // passes the release to no window. The state announced after it is the one
  // the user's next key comes with.
  if (XDevice* device = silent_ ? users_keyboard(display_, modifier_keys()) : nullptr) {
    XTestFakeDeviceKeyEvent(display_, device, silent_, False, nullptr, 0, CurrentTime);
    XCloseDevice(display_, device);
  }
  announce_keyboard_state(display_);
}

bool XKeyboardLink::watch_until_let_go(const std::vector<KeyCode>& keys) {
  try {
    std::thread(release_once_let_go, std::string(DisplayString(display_)), keys).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void XKeyboardLink::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void XKeyboardLink::sync() { XSync(display_, False); }

KeyCode empty_keycode(Display* d, const std::vector<KeyCode>& taken) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!syms) return 0;
  KeyCode found = 0;
  for (int kc = max; kc >= min && !found; --kc) {
    if (std::find(taken.begin(), taken.end(), kc) != taken.end()) continue;
    bool empty = true;
    for (int i = 0; i < per && empty; ++i) empty = syms[(kc - min) * per + i] == NoSymbol;
    if (empty) found = static_cast<KeyCode>(kc);
  }
  XFree(syms);
  return found;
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
