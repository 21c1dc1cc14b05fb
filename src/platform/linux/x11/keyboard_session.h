#pragma once
// The keyboard session of one X display: the one place where every key tier of
// an insertion (XTest's posted keys, xdotool's scripted keys) gets the keyboard
// ready for its keys and gives it back. Each send of keys runs
//   let go of the held modifiers, pause Caps Lock, [mark, send, unmark]..., lock Caps Lock again
// and once the whole insertion is over the session presses back the modifiers
// it let go of that their holder still holds. It keeps what lasts between the
// sends: the keys let go and not pressed back yet, and the spare-keycode
// bindings (x11/keymap.h).
//
// The decisions about held keys are taken by HeldModifiers over a KeyboardLink,
// the X side (XKeyboardLink in x11/modifiers.h, a fake in the unit tests):
// - A modifier is let go through XTest. Before an Alt, Super, Meta or Hyper key
//   is let go, and after one is pressed back, a key event no window acts on goes
//   between, so that neither its press and our release, nor our press and its
//   holder's release, read as a lone tap (which opens a browser's menu bar, or a
//   window manager's overview).
// - It is pressed back only when its holder's release can be seen: a key held on
//   a keyboard device is, as that device's own state tells; a key held through
//   XTest by another program is not (its release while the key is up changes
//   nothing the server shows), so it stays up. A key pressed back is let go on
//   XTest's keyboard as soon as its holder lets go (watched until then); when no
//   watch can be kept it is let go at once.
// - After a press-back the server is told that keys come from the user's
//   keyboard again, and the keyboard state is announced: toolkits built on
//   xkbcommon (Qt 5) start their state anew when keys switch keyboards and would
//   lose the modifier pressed back until the next change of state.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard_session.h"
#include "platform/linux/x11/display.h"
#include "support/error.h"

namespace tessaroune::platform::linux_detail {

struct SpareBindings;

// The keys down on the keyboard devices behind the core keyboard, as each
// device's own state says: XTest's apart from the others (the user's).
struct DeviceKeys {
  std::set<KeyCode> users, xtest;
};

// What the session reads of the keyboard and sends to it.
class KeyboardLink {
 public:
  virtual ~KeyboardLink() = default;
  // The modifier keys, locking keys (Caps Lock, Num Lock) left out.
  virtual std::vector<KeyCode> modifier_keys() = 0;
  // Those of `keys` the core keyboard has down, which windows' keys come from.
  virtual std::vector<KeyCode> core_down(const std::vector<KeyCode>& keys) = 0;
  virtual DeviceKeys device_keys() = 0;
  // Whether a press and release of the key with nothing between is a tap that
  // windows or a window manager act on (Alt, Super, Meta, Hyper).
  virtual bool taps(KeyCode key) = 0;
  // Through XTest.
  virtual void press(KeyCode key) = 0;
  virtual void release(KeyCode key) = 0;
  // A press and release of a key no window acts on (a keycode without keysyms).
  virtual void interpose() = 0;
  // Lets go of latched modifiers and a latched group.
  virtual void unlatch() = 0;
  // Has the server take the next keys as the user's keyboard's and announce the
  // keyboard state to every client.
  virtual void announce_users_keyboard() = 0;
  // Lets go of `keys` on XTest's keyboard once their holders let go of them on
  // theirs; false when they cannot be watched.
  virtual bool watch_until_let_go(const std::vector<KeyCode>& keys) = 0;
  virtual void pause(std::chrono::milliseconds duration) = 0;
  // Every request so far at the server.
  virtual void sync() = 0;
};

// How long the user is given to let go of held modifiers before they are let go.
inline constexpr std::chrono::milliseconds kModifierReleaseWait{500};

// The modifiers a session let go of, and whether each can be pressed back.
class HeldModifiers {
 public:
  // Waits up to `wait` for the holders to let go of every modifier key, then
  // lets go of those still down, so that the keys sent next carry only their own
  // modifiers; latches are undone. A key that an earlier press-back left down on
  // XTest's keyboard and its holder has let go of since is let go first.
  void let_go(KeyboardLink& link, std::chrono::milliseconds wait = kModifierReleaseWait);
  // Presses back what let_go() let go of and its holder still holds (see above), and forgets it.
  void press_back(KeyboardLink& link);
  // Whether let_go() noted keys that a press-back may press again.
  bool press_back_pending() const;

 private:
  struct Released {
    KeyCode keycode;
    bool on_users_keyboard;
  };
  mutable std::mutex mutex_;
  std::vector<Released> released_;
};

class KeysUnderWay;

// One send of keys under way: the display, ready for the keys.
class KeySend {
 public:
  explicit KeySend(const XDisplay& display) : connection_(display), display_(display.get()) {}
  Display* display() const { return display_; }
  // Every request so far at the server; the first X error since the last sync.
  std::optional<support::Error> sync() const { return connection_.sync(); }
  // Runs `send` with `keycodes` marked as possibly held (x11/keyboard_marks.h),
  // the mark's removal flushed after it.
  template <typename Send>
  auto marked(const std::vector<KeyCode>& keycodes, Send&& send) {
    Mark mark(display_, keycodes);
    return send();
  }

 private:
  class Mark {
   public:
    Mark(Display* display, const std::vector<KeyCode>& keycodes);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    Display* display_;
    std::unique_ptr<KeysUnderWay> keys_;
  };
  const XDisplay& connection_;
  Display* display_;
};

class X11KeyboardSession final : public KeyboardSession {
 public:
  // `display` nullopt: the display DISPLAY names.
  explicit X11KeyboardSession(std::optional<std::string> display);
  // Empties the spare keycodes it bound (restore_keyboard_maps).
  ~X11KeyboardSession() override;

  const std::optional<std::string>& display() const { return display_; }
  const std::shared_ptr<SpareBindings>& spare_bindings() const { return bindings_; }

  // Opens the display and gets it ready for one send of keys (held modifiers let
  // go, Caps Lock paused when `pause_caps_lock`), runs `send`, and locks Caps
  // Lock again. Fails without running it when the display or its XTEST cannot
  // be used (that error).
  support::Status send(const std::function<support::Status(KeySend&)>& send, bool pause_caps_lock = true);

  void press_back_held_modifiers() override;
  void restore_keyboard_maps() override;
  void repair_keyboard_left_by_earlier_run() override;

 private:
  std::optional<std::string> display_;
  std::shared_ptr<SpareBindings> bindings_;
  HeldModifiers held_;
};

// The tiers over a session (platform/keyboard_session.h's make_x11_keys).
std::shared_ptr<PostedKeys> make_xtest_posted_keys(std::shared_ptr<X11KeyboardSession> session);
std::shared_ptr<ScriptedKeys> make_xdotool_scripted_keys(XdotoolOptions options,
                                                         std::shared_ptr<X11KeyboardSession> session);

}  // namespace tessaroune::platform::linux_detail
