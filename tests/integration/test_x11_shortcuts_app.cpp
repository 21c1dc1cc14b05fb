// The global shortcut of the application state on a real X server: keys sent
// with XTest start and stop the dictation.

#include <gtest/gtest.h>

#include <string>

#include "fakes/shortcut_fakes.h"
#include "platform/global_shortcuts.h"

// Xlib last: its macros would rename names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

using tessaroune::fakes::FlowRig;
using tessaroune::fakes::ShortcutAppRig;
using tessaroune::types::DictationPhase;
using tessaroune::types::TriggerMode;

class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class X11AppShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(keyboard.get(), nullptr);
    ASSERT_TRUE(rig.state->register_shortcut("Cmd+L").ok());
  }
  bool phase_becomes(DictationPhase phase) {
    return FlowRig::eventually([&] { return rig.phase() == phase; });
  }
  Keyboard keyboard;
  ShortcutAppRig rig{tessaroune::platform::make_x11_global_shortcuts()};
};

TEST_F(X11AppShortcut, PushToTalkRecordsWhileTheKeysAreHeld) {
  rig.set_mode(TriggerMode::PushToTalk);
  keyboard.key(XK_Super_L, true);
  keyboard.key(XK_l, true);
  ASSERT_TRUE(phase_becomes(DictationPhase::Listening));
  rig.speak(1000);
  keyboard.key(XK_Super_L, false);  // the modifier first: the key's release still counts
  keyboard.key(XK_l, false);
  EXPECT_TRUE(FlowRig::eventually([&] { return rig.target->received() == "hello there"; }));
  EXPECT_TRUE(phase_becomes(DictationPhase::Ready));
}

TEST_F(X11AppShortcut, ToggleStartsOnOnePressAndStopsOnTheNext) {
  rig.set_mode(TriggerMode::Toggle);
  for (int i = 0; i < 2; ++i) {
    keyboard.key(XK_Super_L, true);
    keyboard.key(XK_l, true);
    keyboard.key(XK_l, false);
    keyboard.key(XK_Super_L, false);
    if (i == 0) {
      ASSERT_TRUE(phase_becomes(DictationPhase::Listening));
      rig.speak(1000);
    }
  }
  EXPECT_TRUE(FlowRig::eventually([&] { return rig.target->received() == "hello there"; }));
  EXPECT_TRUE(phase_becomes(DictationPhase::Ready));
  EXPECT_EQ(rig.host->opens(), 1);
}

TEST_F(X11AppShortcut, AShortcutTakenByAnotherProgramKeepsTheOldOne) {
  Keyboard other;
  XGrabKey(other.get(), XKeysymToKeycode(other.get(), XK_k), Mod4Mask, DefaultRootWindow(other.get()), True,
           GrabModeAsync, GrabModeAsync);
  XSync(other.get(), False);
  auto refused = rig.state->register_shortcut("Cmd+K");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "the shortcut super+KeyK is taken by another program");
  EXPECT_EQ(rig.state->registered_shortcut(), "super+KeyL");

  rig.set_mode(TriggerMode::Toggle);
  keyboard.key(XK_Super_L, true);
  keyboard.key(XK_l, true);
  keyboard.key(XK_l, false);
  keyboard.key(XK_Super_L, false);
  EXPECT_TRUE(phase_becomes(DictationPhase::Listening));
}

}  // namespace
