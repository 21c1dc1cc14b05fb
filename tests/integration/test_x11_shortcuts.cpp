// Global shortcuts on a real X server (the Xvfb display of with-services): keys
// are sent with XTest from a connection of the test's own, as a keyboard would.
// The server repeats a held key after 100 ms here (660 ms by default), and the
// tests that hold one watch its repeats come through the RECORD extension.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/wait.h"
#include "platform/global_shortcuts.h"
#include "platform/linux/x11/shortcuts.h"

// Xlib last: its macros (None, Bool, Status) would rename names of the headers above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using tessaroune::platform::GlobalShortcuts;
using tessaroune::platform::make_x11_global_shortcuts;
using tessaroune::platform::ShortcutState;
using tessaroune::platform::linux_detail::x11_keycode_for_code;
using tessaroune::support::format_error_chain;

constexpr auto P = ShortcutState::Pressed;
constexpr auto R = ShortcutState::Released;

// What a handler was called with, in order.
class Recorder {
 public:
  GlobalShortcuts::Handler handler() {
    return [this](ShortcutState state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return states_.size() >= count; });
  }
  std::vector<ShortcutState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ShortcutState> states_;
};

// Another client of the display: the keyboard the test types on, and a program
// that may hold grabs of its own.
class Client {
 public:
  Client() : display_(XOpenDisplay(nullptr)) {}
  ~Client() {
    if (display_) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

  unsigned keycode(KeySym keysym) const { return XKeysymToKeycode(display_, keysym); }
  void key(unsigned keycode, bool down) {
    XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void press(KeySym keysym) { key(keycode(keysym), true); }
  void release(KeySym keysym) { key(keycode(keysym), false); }
  void tap(KeySym keysym) {
    press(keysym);
    release(keysym);
  }
  // Whether a passive grab of `keycode` with exactly `mask` is free to take; it is
  // taken and released again.
  bool can_grab(unsigned keycode, unsigned mask) {
    caught_ = false;
    XErrorHandler previous = XSetErrorHandler(&Client::on_error);
    XGrabKey(display_, static_cast<int>(keycode), mask, DefaultRootWindow(display_), True, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
    const bool ok = !caught_;
    XUngrabKey(display_, static_cast<int>(keycode), mask, DefaultRootWindow(display_));
    XSync(display_, False);
    XSetErrorHandler(previous);
    return ok;
  }
  void hold_grab(unsigned keycode, unsigned mask) {
    XGrabKey(display_, static_cast<int>(keycode), mask, DefaultRootWindow(display_), True, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
  }

 private:
  static int on_error(Display*, XErrorEvent*) {
    caught_ = true;
    return 0;
  }
  static inline bool caught_ = false;
  Display* display_;
};

// The presses of one key that the server delivers, its auto-repeats among
// them, seen through the RECORD extension: while a shortcut's grab is active
// no other client gets them.
class PressesOf {
 public:
  explicit PressesOf(unsigned keycode)
      : keycode_(keycode), control_(XOpenDisplay(nullptr)), data_(XOpenDisplay(nullptr)) {
    if (control_ == nullptr || data_ == nullptr) return;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) return;
    range->device_events.first = KeyPress;
    range->device_events.last = KeyPress;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    if (context_ == 0) return;
    // The data connection is the thread's alone: enabling blocks it until the
    // context is disabled from the control connection.
    thread_ = std::thread([this] {
      XRecordEnableContext(data_, context_, &PressesOf::on_data, reinterpret_cast<XPointer>(this));
    });
  }
  ~PressesOf() {
    if (thread_.joinable()) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      thread_.join();
    }
    if (context_ != 0) XRecordFreeContext(control_, context_);
    if (data_ != nullptr) XCloseDisplay(data_);
    if (control_ != nullptr) XCloseDisplay(control_);
  }
  PressesOf(const PressesOf&) = delete;
  PressesOf& operator=(const PressesOf&) = delete;

  // Recording, from the moment the server says it has begun.
  bool ok() {
    return thread_.joinable() && tessaroune::fakes::wait_until([&] { return started_.load(); }, 20s);
  }
  // Waits until the server has delivered `count` presses of the key.
  bool wait_for(int count) {
    return tessaroune::fakes::wait_until([&] { return presses_.load() >= count; }, 20s);
  }

 private:
  static void on_data(XPointer self, XRecordInterceptData* data) {
    auto* me = reinterpret_cast<PressesOf*>(self);
    if (data->category == XRecordStartOfData) me->started_ = true;
    if (data->category == XRecordFromServer && data->data_len > 0 && (data->data[0] & 0x7f) == KeyPress &&
        data->data[1] == me->keycode_)
      ++me->presses_;
    XRecordFreeData(data);
  }

  const unsigned keycode_;
  Display* control_;
  Display* data_;
  XRecordContext context_ = 0;
  std::atomic<bool> started_ = false;
  std::atomic<int> presses_ = 0;
  std::thread thread_;
};

class X11Shortcuts : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(keyboard_.get(), nullptr) << "no X display";
    // A held key repeats soon and often, so that a hold takes a moment.
    ASSERT_TRUE(XkbSetAutoRepeatRate(keyboard_.get(), XkbUseCoreKbd, 100, 20));
    XSync(keyboard_.get(), False);
    service_ = make_x11_global_shortcuts();
    // Key events of one connection are handled in order: once a tap of the
    // sentinel has been reported, everything sent before it has been seen.
    auto registered = service_->register_shortcut("shift+control+alt+F12", sentinel_.handler());
    ASSERT_TRUE(registered.ok()) << format_error_chain(registered.error());
  }

  // Waits until every key sent so far has reached the service.
  void settle() {
    const std::size_t seen = sentinel_.states().size();
    keyboard_.press(XK_Shift_L);
    keyboard_.press(XK_Control_L);
    keyboard_.press(XK_Alt_L);
    keyboard_.tap(XK_F12);
    keyboard_.release(XK_Alt_L);
    keyboard_.release(XK_Control_L);
    keyboard_.release(XK_Shift_L);
    ASSERT_TRUE(sentinel_.wait_for(seen + 2));
  }

  void super_tap(KeySym key) {
    keyboard_.press(XK_Super_L);
    keyboard_.tap(key);
    keyboard_.release(XK_Super_L);
  }

  Client keyboard_;
  Recorder sentinel_;
  std::shared_ptr<GlobalShortcuts> service_;
};

TEST_F(X11Shortcuts, PressAndReleaseReachTheHandlerOnceEach) {
  Recorder recorder;
  ASSERT_TRUE(service_->register_shortcut("super+KeyL", recorder.handler()).ok());
  super_tap(XK_l);
  ASSERT_TRUE(recorder.wait_for(2));
  settle();
  EXPECT_EQ(recorder.states(), (std::vector{P, R}));

  // Other modifiers, or none, are other combinations.
  keyboard_.tap(XK_l);
  keyboard_.press(XK_Shift_L);
  super_tap(XK_l);
  keyboard_.release(XK_Shift_L);
  keyboard_.press(XK_Control_L);
  keyboard_.tap(XK_l);
  keyboard_.release(XK_Control_L);
  super_tap(XK_k);
  settle();
  EXPECT_EQ(recorder.states(), (std::vector{P, R}));
}

TEST_F(X11Shortcuts, AHeldKeyGivesOnePressAndOneRelease) {
  Recorder recorder;
  ASSERT_TRUE(service_->register_shortcut("super+KeyL", recorder.handler()).ok());
  PressesOf presses(keyboard_.keycode(XK_l));
  ASSERT_TRUE(presses.ok()) << "the server records no key events";
  keyboard_.press(XK_Super_L);
  keyboard_.press(XK_l);
  // Held, the key repeats: the server delivers it pressed again and again.
  ASSERT_TRUE(presses.wait_for(3)) << "the held key did not repeat";
  keyboard_.release(XK_l);
  keyboard_.release(XK_Super_L);
  ASSERT_TRUE(recorder.wait_for(2));
  settle();
  EXPECT_EQ(recorder.states(), (std::vector{P, R}));
}

// Two combinations of one key: a modifier added while the key is held makes its
// auto-repeat look like a press of the other one, which is no press of it.
TEST_F(X11Shortcuts, AModifierAddedDuringTheHoldStartsNoOtherCombination) {
  Recorder plain, shifted;
  ASSERT_TRUE(service_->register_shortcut("super+KeyL", plain.handler()).ok());
  ASSERT_TRUE(service_->register_shortcut("shift+super+KeyL", shifted.handler()).ok());
  PressesOf presses(keyboard_.keycode(XK_l));
  ASSERT_TRUE(presses.ok()) << "the server records no key events";
  keyboard_.press(XK_Super_L);
  keyboard_.press(XK_l);
  keyboard_.press(XK_Shift_L);
  // The key repeats with Shift held too.
  ASSERT_TRUE(presses.wait_for(3)) << "the held key did not repeat";
  keyboard_.release(XK_l);
  keyboard_.release(XK_Shift_L);
  keyboard_.release(XK_Super_L);
  ASSERT_TRUE(plain.wait_for(2));
  settle();
  EXPECT_EQ(plain.states(), (std::vector{P, R}));
  EXPECT_TRUE(shifted.states().empty());

  // The other combination still reports its own press and release.
  keyboard_.press(XK_Shift_L);
  super_tap(XK_l);
  keyboard_.release(XK_Shift_L);
  ASSERT_TRUE(shifted.wait_for(2));
  settle();
  EXPECT_EQ(shifted.states(), (std::vector{P, R}));
  EXPECT_EQ(plain.states(), (std::vector{P, R}));
}

TEST_F(X11Shortcuts, TheReleaseCountsWhenTheModifierWasLetGoFirst) {
  Recorder recorder;
  ASSERT_TRUE(service_->register_shortcut("super+KeyL", recorder.handler()).ok());
  keyboard_.press(XK_Super_L);
  keyboard_.press(XK_l);
  keyboard_.release(XK_Super_L);
  keyboard_.release(XK_l);
  ASSERT_TRUE(recorder.wait_for(2));
  settle();
  EXPECT_EQ(recorder.states(), (std::vector{P, R}));
}

TEST_F(X11Shortcuts, LocksDoNotHideTheShortcut) {
  Recorder recorder;
  ASSERT_TRUE(service_->register_shortcut("alt+Digit1", recorder.handler()).ok());
  struct Locks {
    std::vector<KeySym> keys;
  };
  std::size_t expected = 0;
  for (const auto& locks : {Locks{{XK_Caps_Lock}}, Locks{{XK_Num_Lock}}, Locks{{XK_Caps_Lock, XK_Num_Lock}}}) {
    for (KeySym lock : locks.keys) keyboard_.tap(lock);  // on
    keyboard_.press(XK_Alt_L);
    keyboard_.tap(XK_1);
    keyboard_.release(XK_Alt_L);
    expected += 2;
    EXPECT_TRUE(recorder.wait_for(expected)) << "locks on: " << locks.keys.size();
    for (KeySym lock : locks.keys) keyboard_.tap(lock);  // off again
  }
  settle();
  EXPECT_EQ(recorder.states(), (std::vector{P, R, P, R, P, R}));
}

// Keys without a keysym on this server are grabbed by keycode all the same.
TEST_F(X11Shortcuts, KeysWithoutKeysymsWork) {
  Recorder recorder;
  ASSERT_TRUE(service_->register_shortcut("shift+F24", recorder.handler()).ok());
  const unsigned f24 = *x11_keycode_for_code("F24");
  keyboard_.press(XK_Shift_L);
  keyboard_.key(f24, true);
  keyboard_.key(f24, false);
  keyboard_.release(XK_Shift_L);
  ASSERT_TRUE(recorder.wait_for(2));
  settle();
  EXPECT_EQ(recorder.states(), (std::vector{P, R}));
}

TEST_F(X11Shortcuts, AGrabHeldByAnotherProgramFailsAndLeavesNothingBehind) {
  const unsigned l = keyboard_.keycode(XK_l);
  Client other;
  // The other program holds only the Caps Lock variant of the combination.
  other.hold_grab(l, Mod4Mask | LockMask);

  Recorder recorder;
  auto refused = service_->register_shortcut("super+KeyL", recorder.handler());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "the shortcut super+KeyL is taken by another program");
  EXPECT_NE(format_error_chain(refused.error()).find("BadAccess"), std::string::npos)
      << format_error_chain(refused.error());

  // The variants that could be grabbed were let go again.
  Client third;
  EXPECT_TRUE(third.can_grab(l, Mod4Mask));
  EXPECT_TRUE(third.can_grab(l, Mod4Mask | Mod2Mask));
  EXPECT_FALSE(third.can_grab(l, Mod4Mask | LockMask));

  // Not registered: nothing is reported, and it cannot be unregistered.
  super_tap(XK_l);
  settle();
  EXPECT_TRUE(recorder.states().empty());
  EXPECT_FALSE(service_->unregister_shortcut("super+KeyL").ok());

  XUngrabKey(other.get(), static_cast<int>(l), Mod4Mask | LockMask, DefaultRootWindow(other.get()));
  XSync(other.get(), False);
  ASSERT_TRUE(service_->register_shortcut("super+KeyL", recorder.handler()).ok());
  super_tap(XK_l);
  EXPECT_TRUE(recorder.wait_for(2));
}

TEST_F(X11Shortcuts, UnregisterStopsDeliveryAndReleasesTheKey) {
  Recorder recorder;
  ASSERT_TRUE(service_->register_shortcut("control+Space", recorder.handler()).ok());
  keyboard_.press(XK_Control_L);
  keyboard_.tap(XK_space);
  keyboard_.release(XK_Control_L);
  ASSERT_TRUE(recorder.wait_for(2));

  ASSERT_TRUE(service_->unregister_shortcut("Ctrl+Space").ok());  // any text of the combination
  keyboard_.press(XK_Control_L);
  keyboard_.tap(XK_space);
  keyboard_.release(XK_Control_L);
  settle();
  EXPECT_EQ(recorder.states(), (std::vector{P, R}));
  Client other;
  EXPECT_TRUE(other.can_grab(keyboard_.keycode(XK_space), ControlMask));

  auto again = service_->unregister_shortcut("control+Space");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "the shortcut control+Space is not registered");
  EXPECT_FALSE(service_->register_shortcut("control+Spaceship", recorder.handler()).ok());
}

// A handler runs on the service's thread; it may change the registrations there.
TEST_F(X11Shortcuts, AHandlerMayUnregisterItsOwnShortcut) {
  Recorder recorder;
  auto record = recorder.handler();
  auto service = service_;
  ASSERT_TRUE(service_
                  ->register_shortcut("super+KeyU",
                                      [record, service](ShortcutState state) {
                                        record(state);
                                        if (state == R) (void)service->unregister_shortcut("super+KeyU");
                                      })
                  .ok());
  super_tap(XK_u);
  ASSERT_TRUE(recorder.wait_for(2));
  super_tap(XK_u);
  settle();
  EXPECT_EQ(recorder.states(), (std::vector{P, R}));
}

// The service drops its grabs when it goes away.
TEST_F(X11Shortcuts, AServiceThatGoesAwayReleasesItsGrabs) {
  {
    auto other_service = make_x11_global_shortcuts();
    Recorder recorder;
    ASSERT_TRUE(other_service->register_shortcut("super+KeyJ", recorder.handler()).ok());
  }
  Client other;
  EXPECT_TRUE(other.can_grab(keyboard_.keycode(XK_j), Mod4Mask));
}

TEST(X11ShortcutsDisplay, ANamedDisplayThatDoesNotExistFailsTheRegistration) {
  auto service = make_x11_global_shortcuts(":4711");
  auto result = service->register_shortcut("super+KeyL", [](ShortcutState) {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "cannot open X display \":4711\"");
}

// The keycodes of the key table are the keys this server's keymap puts the
// expected symbols on (level 1 or 2).
TEST(X11Keycodes, MatchTheServersKeymap) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  struct Case {
    std::string code;
    KeySym keysym;
  };
  std::vector<Case> cases;
  for (char c = 'A'; c <= 'Z'; ++c) cases.push_back({std::string("Key") + c, static_cast<KeySym>(XK_a + (c - 'A'))});
  for (char c = '0'; c <= '9'; ++c) {
    cases.push_back({std::string("Digit") + c, static_cast<KeySym>(XK_0 + (c - '0'))});
    cases.push_back({std::string("Numpad") + c, static_cast<KeySym>(XK_KP_0 + (c - '0'))});
  }
  for (int n = 1; n <= 12; ++n) cases.push_back({"F" + std::to_string(n), static_cast<KeySym>(XK_F1 + n - 1)});
  for (const auto& c : std::vector<Case>{
           {"Backquote", XK_grave}, {"Backslash", XK_backslash}, {"BracketLeft", XK_bracketleft},
           {"BracketRight", XK_bracketright}, {"Comma", XK_comma}, {"Equal", XK_equal}, {"Minus", XK_minus},
           {"Period", XK_period}, {"Quote", XK_apostrophe}, {"Semicolon", XK_semicolon}, {"Slash", XK_slash},
           {"Backspace", XK_BackSpace}, {"CapsLock", XK_Caps_Lock}, {"Enter", XK_Return}, {"Space", XK_space},
           {"Tab", XK_Tab}, {"Delete", XK_Delete}, {"End", XK_End}, {"Home", XK_Home}, {"Insert", XK_Insert},
           {"PageDown", XK_Next}, {"PageUp", XK_Prior}, {"NumLock", XK_Num_Lock}, {"PrintScreen", XK_Print},
           {"ScrollLock", XK_Scroll_Lock}, {"ArrowUp", XK_Up}, {"ArrowDown", XK_Down}, {"ArrowLeft", XK_Left},
           {"ArrowRight", XK_Right}, {"Escape", XK_Escape}, {"Pause", XK_Pause}, {"NumpadAdd", XK_KP_Add},
           {"NumpadDecimal", XK_KP_Decimal}, {"NumpadDivide", XK_KP_Divide}, {"NumpadEnter", XK_KP_Enter},
           {"NumpadEqual", XK_KP_Equal}, {"NumpadMultiply", XK_KP_Multiply}, {"NumpadSubtract", XK_KP_Subtract},
           {"MediaPlayPause", XF86XK_AudioPlay}, {"MediaPlay", XF86XK_AudioPlay}, {"MediaPause", XF86XK_AudioPause},
           {"MediaStop", XF86XK_AudioStop}, {"MediaTrackNext", XF86XK_AudioNext},
           {"MediaTrackPrevious", XF86XK_AudioPrev}, {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
           {"AudioVolumeDown", XF86XK_AudioLowerVolume}, {"AudioVolumeMute", XF86XK_AudioMute}})
    cases.push_back(c);

  for (const auto& c : cases) {
    const auto keycode = x11_keycode_for_code(c.code);
    ASSERT_TRUE(keycode) << c.code;
    const KeySym level1 = XkbKeycodeToKeysym(d, static_cast<KeyCode>(*keycode), 0, 0);
    const KeySym level2 = XkbKeycodeToKeysym(d, static_cast<KeyCode>(*keycode), 0, 1);
    EXPECT_TRUE(level1 == c.keysym || level2 == c.keysym)
        << c.code << " -> keycode " << *keycode << " carries " << XKeysymToString(level1) << "/"
        << (level2 ? XKeysymToString(level2) : "-") << ", not " << XKeysymToString(c.keysym);
  }
  // Every key a shortcut can name has a keycode (F13 to F24 have no symbol here).
  for (const auto& code : tessaroune::platform::shortcut_key_codes()) EXPECT_TRUE(x11_keycode_for_code(code)) << code;
  XCloseDisplay(d);
}

}  // namespace
