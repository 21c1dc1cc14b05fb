// Global shortcuts on X11: passive grabs of one key with its modifiers on every
// root window, served by a display connection and a thread of their own.
//
// A grab matches the modifier state exactly, so each combination is grabbed four
// times: plain, with Caps Lock, with Num Lock and with both, or the shortcut would
// stop working whenever a lock is on. Which modifier bit Super, Alt and Num Lock
// sit on is read from the server's modifier map.
//
// A passive grab that another client holds already is refused asynchronously
// (BadAccess), so every registration waits for the server (XSync) and reads the
// error caught on this connection; a refused combination is released again in
// full, leaving nothing half grabbed.
//
// With detectable auto-repeat a held key gives repeated presses and a single
// release; only changes of the pressed state reach the handler. A release is
// matched by keycode alone: when the modifier is let go first, the key's release
// comes with no modifier in its state.
//
// Every X call runs on the service's thread. Registrations are handed to it and
// waited for; a registration made by a handler, which runs on that thread, is
// carried out directly.

#include "platform/linux/x11/shortcuts.h"

#include <linux/input-event-codes.h>

#include "platform/linux/x11/worker.h"
// x11/display.h undefines Xlib's Status macro; no Xlib header may follow.

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "platform/global_shortcuts.h"

namespace tessaroune::platform {

namespace linux_detail {

std::optional<unsigned> x11_keycode_for_code(std::string_view code) {
  struct Entry {
    std::string_view code;
    unsigned evdev;
  };
  static constexpr Entry kKeys[] = {
      {"KeyA", KEY_A}, {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E}, {"KeyF", KEY_F},
      {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J}, {"KeyK", KEY_K}, {"KeyL", KEY_L},
      {"KeyM", KEY_M}, {"KeyN", KEY_N}, {"KeyO", KEY_O}, {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R},
      {"KeyS", KEY_S}, {"KeyT", KEY_T}, {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X},
      {"KeyY", KEY_Y}, {"KeyZ", KEY_Z},
      {"Digit0", KEY_0}, {"Digit1", KEY_1}, {"Digit2", KEY_2}, {"Digit3", KEY_3}, {"Digit4", KEY_4},
      {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7}, {"Digit8", KEY_8}, {"Digit9", KEY_9},
      {"Backquote", KEY_GRAVE}, {"Backslash", KEY_BACKSLASH}, {"BracketLeft", KEY_LEFTBRACE},
      {"BracketRight", KEY_RIGHTBRACE}, {"Comma", KEY_COMMA}, {"Equal", KEY_EQUAL}, {"Minus", KEY_MINUS},
      {"Period", KEY_DOT}, {"Quote", KEY_APOSTROPHE}, {"Semicolon", KEY_SEMICOLON}, {"Slash", KEY_SLASH},
      {"Backspace", KEY_BACKSPACE}, {"CapsLock", KEY_CAPSLOCK}, {"Enter", KEY_ENTER}, {"Space", KEY_SPACE},
      {"Tab", KEY_TAB}, {"Delete", KEY_DELETE}, {"End", KEY_END}, {"Home", KEY_HOME}, {"Insert", KEY_INSERT},
      {"PageDown", KEY_PAGEDOWN}, {"PageUp", KEY_PAGEUP}, {"NumLock", KEY_NUMLOCK},
      {"PrintScreen", KEY_SYSRQ}, {"ScrollLock", KEY_SCROLLLOCK},
      {"ArrowUp", KEY_UP}, {"ArrowDown", KEY_DOWN}, {"ArrowLeft", KEY_LEFT}, {"ArrowRight", KEY_RIGHT},
      {"Escape", KEY_ESC}, {"Pause", KEY_PAUSE},
      {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5}, {"F6", KEY_F6},
      {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10}, {"F11", KEY_F11}, {"F12", KEY_F12},
      {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15}, {"F16", KEY_F16}, {"F17", KEY_F17},
      {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20}, {"F21", KEY_F21}, {"F22", KEY_F22},
      {"F23", KEY_F23}, {"F24", KEY_F24},
      {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3},
      {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6}, {"Numpad7", KEY_KP7},
      {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9},
      {"NumpadAdd", KEY_KPPLUS}, {"NumpadDecimal", KEY_KPDOT}, {"NumpadDivide", KEY_KPSLASH},
      {"NumpadEnter", KEY_KPENTER}, {"NumpadEqual", KEY_KPEQUAL}, {"NumpadMultiply", KEY_KPASTERISK},
      {"NumpadSubtract", KEY_KPMINUS},
      {"MediaPlayPause", KEY_PLAYPAUSE}, {"MediaPlay", KEY_PLAYCD}, {"MediaPause", KEY_PAUSECD},
      {"MediaStop", KEY_STOPCD}, {"MediaTrackNext", KEY_NEXTSONG}, {"MediaTrackPrevious", KEY_PREVIOUSSONG},
      {"AudioVolumeUp", KEY_VOLUMEUP}, {"AudioVolumeDown", KEY_VOLUMEDOWN}, {"AudioVolumeMute", KEY_MUTE},
  };
  for (const auto& entry : kKeys)
    if (entry.code == code) return entry.evdev + 8;
  return std::nullopt;
}

}  // namespace linux_detail

namespace {

using support::Error;
using support::Status;

// The grabs served by the thread. They outlive the service object when the last
// reference to the service goes away on the thread itself (inside a handler).
class ShortcutThread final : public linux_detail::XWorker {
 public:
  explicit ShortcutThread(std::optional<std::string> display_name)
      : XWorker(std::move(display_name), "shortcut") {}

  // Runs `work` on the thread and gives its result; directly when already there.
  Status run_for_result(std::function<Status()> work) {
    Status result = Error("the shortcut service has stopped");
    (void)run([&] { result = work(); });
    return result;
  }

  // On the thread only.
  Status grab(const Shortcut& shortcut, GlobalShortcuts::Handler handler) {
    Display* d = display();
    const auto keycode = linux_detail::x11_keycode_for_code(shortcut.code);
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(d, &min_keycode, &max_keycode);
    if (!keycode || static_cast<int>(*keycode) < min_keycode || static_cast<int>(*keycode) > max_keycode)
      return Error("the key " + shortcut.code + " has no keycode on this X display");
    const unsigned mask = x_mask(shortcut.modifiers);
    for (auto& grab : grabs_) {
      if (grab.keycode == *keycode && grab.mask == mask) {
        grab.handler = std::move(handler);
        return {};
      }
    }
    set_grabs(*keycode, mask, true);
    if (auto error = connection().sync()) {
      set_grabs(*keycode, mask, false);
      (void)connection().sync();
      const bool taken = error->display().find("BadAccess") != std::string::npos;
      return Error(error->display())
          .context(taken ? "the shortcut " + canonical_text(shortcut) + " is taken by another program"
                         : "the X server refused the shortcut " + canonical_text(shortcut));
    }
    grabs_.push_back({*keycode, mask, std::move(handler), false});
    return {};
  }

  // On the thread only.
  Status ungrab(const Shortcut& shortcut) {
    const auto keycode = linux_detail::x11_keycode_for_code(shortcut.code);
    const unsigned mask = x_mask(shortcut.modifiers);
    auto it = std::find_if(grabs_.begin(), grabs_.end(),
                           [&](const Grab& g) { return keycode && g.keycode == *keycode && g.mask == mask; });
    if (it == grabs_.end()) return Error("the shortcut " + canonical_text(shortcut) + " is not registered");
    const unsigned released_keycode = it->keycode;
    // The handler (and what it holds) goes away here, on this thread.
    grabs_.erase(it);
    set_grabs(released_keycode, mask, false);
    (void)connection().sync();
    return {};
  }

 private:
  struct Grab {
    unsigned keycode;
    unsigned mask;
    GlobalShortcuts::Handler handler;
    bool pressed;
  };

  Status set_up() override {
    read_modifier_masks();
    Bool supported = False;
    detectable_repeat_ = XkbSetDetectableAutoRepeat(display(), True, &supported) && supported;
    return {};
  }

  void read_modifier_masks() {
    Display* d = display();
    XModifierKeymap* map = XGetModifierMapping(d);
    auto mask_of = [&](std::initializer_list<KeySym> keysyms) -> unsigned {
      if (!map) return 0;
      for (KeySym keysym : keysyms) {
        const KeyCode keycode = XKeysymToKeycode(d, keysym);
        if (!keycode) continue;
        for (int modifier = 0; modifier < 8; ++modifier)
          for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[modifier * map->max_keypermod + k] == keycode) return 1u << modifier;
      }
      return 0;
    };
    super_mask_ = mask_of({XK_Super_L, XK_Super_R});
    if (!super_mask_) super_mask_ = Mod4Mask;
    alt_mask_ = mask_of({XK_Alt_L, XK_Alt_R, XK_Meta_L});
    if (!alt_mask_) alt_mask_ = Mod1Mask;
    // No Num Lock key means Num Lock is never on: no variants for it.
    num_lock_mask_ = mask_of({XK_Num_Lock});
    if (map) XFreeModifiermap(map);
  }

  unsigned x_mask(std::uint8_t modifiers) const {
    unsigned mask = 0;
    if (modifiers & kShortcutShift) mask |= ShiftMask;
    if (modifiers & kShortcutControl) mask |= ControlMask;
    if (modifiers & kShortcutAlt) mask |= alt_mask_;
    if (modifiers & kShortcutSuper) mask |= super_mask_;
    return mask;
  }

  unsigned relevant_mask() const { return ShiftMask | ControlMask | alt_mask_ | super_mask_; }

  void set_grabs(unsigned keycode, unsigned mask, bool on) {
    Display* d = display();
    std::vector<unsigned> variants;
    for (unsigned locks : {0u, static_cast<unsigned>(LockMask), num_lock_mask_, LockMask | num_lock_mask_})
      if (std::find(variants.begin(), variants.end(), locks) == variants.end()) variants.push_back(locks);
    for (int screen = 0; screen < ScreenCount(d); ++screen) {
      const Window root = RootWindow(d, screen);
      for (unsigned locks : variants) {
        if (on)
          XGrabKey(d, static_cast<int>(keycode), mask | locks, root, True, GrabModeAsync, GrabModeAsync);
        else
          XUngrabKey(d, static_cast<int>(keycode), mask | locks, root);
      }
    }
  }

  void handle(XEvent& event) override {
    Display* d = display();
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const unsigned keycode = event.xkey.keycode;
    if (event.type == KeyRelease && !detectable_repeat_ && XEventsQueued(d, QueuedAfterReading)) {
      // Without detectable auto-repeat a held key sends release-press pairs with
      // one time stamp: such a release is no release.
      XEvent next;
      XPeekEvent(d, &next);
      if (next.type == KeyPress && next.xkey.keycode == keycode && next.xkey.time == event.xkey.time) return;
    }
    if (event.type == KeyPress) {
      // While the key is down, a press is its auto-repeat, whatever modifiers are
      // held by now: it neither repeats nor starts a combination of the same key,
      // which would then never see its release.
      for (const auto& grab : grabs_)
        if (grab.keycode == keycode && grab.pressed) return;
    }
    for (auto& grab : grabs_) {
      if (grab.keycode != keycode) continue;
      if (event.type == KeyPress) {
        if ((event.xkey.state & relevant_mask()) != grab.mask) continue;
        grab.pressed = true;
        auto handler = grab.handler;  // the handler may change the registrations
        if (handler) handler(ShortcutState::Pressed);
        return;
      }
      if (!grab.pressed) continue;
      grab.pressed = false;
      auto handler = grab.handler;
      if (handler) handler(ShortcutState::Released);
      return;
    }
  }

  void tear_down() override {
    for (const auto& grab : grabs_) set_grabs(grab.keycode, grab.mask, false);
    grabs_.clear();
    (void)connection().sync();
  }

  // Used on the thread only, once started.
  std::vector<Grab> grabs_;
  unsigned super_mask_ = Mod4Mask;
  unsigned alt_mask_ = Mod1Mask;
  unsigned num_lock_mask_ = Mod2Mask;
  bool detectable_repeat_ = false;
};

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(std::optional<std::string> display)
      : thread_(std::make_shared<ShortcutThread>(std::move(display))) {}
  ~X11GlobalShortcuts() override { thread_->stop(); }

  Status register_shortcut(const std::string& text, Handler handler) override {
    auto shortcut = parse_shortcut(text);
    if (!shortcut) return std::move(shortcut).error();
    if (auto started = thread_->start(); !started) return started;
    auto* thread = thread_.get();
    return thread->run_for_result([thread, parsed = *shortcut, handler = std::move(handler)]() mutable {
      return thread->grab(parsed, std::move(handler));
    });
  }

  Status unregister_shortcut(const std::string& text) override {
    auto shortcut = parse_shortcut(text);
    if (!shortcut) return std::move(shortcut).error();
    if (auto started = thread_->start(); !started) return started;
    auto* thread = thread_.get();
    return thread->run_for_result([thread, parsed = *shortcut] { return thread->ungrab(parsed); });
  }

 private:
  std::shared_ptr<ShortcutThread> thread_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::optional<std::string> display) {
  return std::make_shared<X11GlobalShortcuts>(std::move(display));
}

}  // namespace tessaroune::platform
