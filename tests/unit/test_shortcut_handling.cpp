// Registering the global shortcut in place of the one before, and what its key
// events do to the dictation, through the application state over fakes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/process_state.h"
#include "fakes/shortcut_fakes.h"

namespace {

using namespace std::chrono_literals;
using tessaroune::fakes::FlowRig;
using tessaroune::fakes::ShortcutAppRig;
using tessaroune::platform::ShortcutState;
using tessaroune::types::DictationPhase;
using tessaroune::types::TriggerMode;

using Strings = std::vector<std::string>;

bool eventually(const std::function<bool()>& condition) { return FlowRig::eventually(condition); }

class ShortcutRegistration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.state->register_shortcut("Cmd+L").ok()); }
  ShortcutAppRig rig;
};

TEST_F(ShortcutRegistration, TheFirstRegistrationIsStoredAndLogged) {
  EXPECT_EQ(rig.shortcuts->calls(), Strings{"register super+KeyL"});
  EXPECT_EQ(rig.state->registered_shortcut(), "super+KeyL");
  EXPECT_EQ(rig.shortcut_lines(), Strings{"registered global shortcut Cmd+L"});
}

TEST_F(ShortcutRegistration, AnotherSpellingOfTheSameShortcutDoesNothing) {
  for (const char* text : {"Cmd+L", "cmd+l", " Cmd + L ", "Command+L", "Super+L", "Meta+L", "CmdOrCtrl+L"}) {
    ASSERT_TRUE(rig.state->register_shortcut(text).ok()) << text;
  }
  EXPECT_EQ(rig.shortcuts->calls(), Strings{"register super+KeyL"});
  EXPECT_EQ(rig.shortcut_lines(), Strings{"registered global shortcut Cmd+L"});
}

TEST_F(ShortcutRegistration, ANewShortcutIsRegisteredBeforeTheOldOneIsReleased) {
  ASSERT_TRUE(rig.state->register_shortcut("Cmd + k").ok());
  EXPECT_EQ(rig.shortcuts->calls(),
            (Strings{"register super+KeyL", "register super+KeyK", "unregister super+KeyL"}));
  EXPECT_EQ(rig.shortcuts->registered(), std::set<std::string>{"super+KeyK"});
  EXPECT_EQ(rig.state->registered_shortcut(), "super+KeyK");
  // The text as the caller gave it, not the canonical one.
  EXPECT_EQ(rig.shortcut_lines(), (Strings{"registered global shortcut Cmd+L", "registered global shortcut Cmd + k"}));
}

// While the recorder has the keys the shortcut is let go; one registered
// meanwhile is checked, let go too, and taken at the resume.
TEST_F(ShortcutRegistration, ASuspendedShortcutIsLetGoUntilResumed) {
  rig.state->suspend_shortcut();
  rig.state->suspend_shortcut();
  EXPECT_TRUE(rig.shortcuts->registered().empty());
  rig.shortcuts->refuse("super+KeyJ");
  EXPECT_FALSE(rig.state->register_shortcut("Cmd+J").ok());
  ASSERT_TRUE(rig.state->register_shortcut("Cmd+K").ok());
  EXPECT_TRUE(rig.shortcuts->registered().empty());
  EXPECT_EQ(rig.state->registered_shortcut(), "super+KeyK");
  ASSERT_TRUE(rig.state->resume_shortcut().ok());
  ASSERT_TRUE(rig.state->resume_shortcut().ok());
  EXPECT_EQ(rig.shortcuts->calls(),
            (Strings{"register super+KeyL", "unregister super+KeyL", "register super+KeyJ", "register super+KeyK",
                     "unregister super+KeyK", "register super+KeyK"}));
  EXPECT_EQ(rig.shortcuts->registered(), std::set<std::string>{"super+KeyK"});

  // Keys taken by another program meanwhile: no shortcut is registered after the resume.
  rig.state->suspend_shortcut();
  rig.shortcuts->refuse("super+KeyK");
  EXPECT_FALSE(rig.state->resume_shortcut().ok());
  EXPECT_EQ(rig.state->registered_shortcut(), std::nullopt);
  EXPECT_TRUE(rig.shortcuts->registered().empty());
}

TEST_F(ShortcutRegistration, ARefusalKeepsTheOldShortcut) {
  rig.shortcuts->refuse("super+KeyK", "the shortcut super+KeyK is taken by another program");
  auto refused = rig.state->register_shortcut("Cmd+K");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "the shortcut super+KeyK is taken by another program");
  EXPECT_EQ(rig.shortcuts->calls(), (Strings{"register super+KeyL", "register super+KeyK"}));
  EXPECT_EQ(rig.shortcuts->registered(), std::set<std::string>{"super+KeyL"});
  EXPECT_EQ(rig.state->registered_shortcut(), "super+KeyL");
  EXPECT_EQ(rig.shortcut_lines(), Strings{"registered global shortcut Cmd+L"});
  // The old shortcut still works.
  ASSERT_TRUE(rig.shortcuts->press("super+KeyL"));
  EXPECT_TRUE(eventually([&] { return rig.phase() == DictationPhase::Listening; }));
}

TEST_F(ShortcutRegistration, AnUnusableTextChangesNothing) {
  for (const char* text : {"", "Cmd+Shift", "Cmd+L+K"}) {
    EXPECT_FALSE(rig.state->register_shortcut(text).ok()) << text;
  }
  EXPECT_EQ(rig.state->register_shortcut("Cmd+Shift").error().display(),
            "shortcut requires at least one non-modifier key");
  EXPECT_EQ(rig.shortcuts->calls(), Strings{"register super+KeyL"});
  EXPECT_EQ(rig.state->registered_shortcut(), "super+KeyL");
}

TEST_F(ShortcutRegistration, AFailedUnregisterIsIgnored) {
  rig.shortcuts->fail_unregister();
  ASSERT_TRUE(rig.state->register_shortcut("Ctrl+Alt+K").ok());
  EXPECT_EQ(rig.state->registered_shortcut(), "control+alt+KeyK");
  EXPECT_EQ(rig.shortcut_lines().back(), "registered global shortcut Ctrl+Alt+K");
}

// Two registrations at once: the one that comes second starts from what the
// first left, so exactly the shortcut recorded stays registered.
TEST_F(ShortcutRegistration, RegistrationsAtOnceLeaveOneShortcutRegistered) {
  std::atomic<int> inside{0};
  std::atomic<bool> second_called{false};
  rig.shortcuts->on_register([&](const std::string&) {
    // Give a second registration the chance to run alongside this one: one that
    // can overlap arrives here; one that waits its turn is blocked once called,
    // as every other thread is then.
    ++inside;
    eventually([&] { return inside >= 2 || (second_called && tessaroune::fakes::other_threads_blocked()); });
  });
  auto k = std::async(std::launch::async, [&] { return rig.state->register_shortcut("Cmd+K"); });
  ASSERT_TRUE(eventually([&] { return inside >= 1; }));
  auto j = std::async(std::launch::async, [&] {
    second_called = true;
    return rig.state->register_shortcut("Cmd+J");
  });
  ASSERT_TRUE(k.get().ok());
  ASSERT_TRUE(j.get().ok());
  ASSERT_EQ(rig.shortcuts->registered().size(), 1u);
  EXPECT_EQ(*rig.shortcuts->registered().begin(), rig.state->registered_shortcut());
}

// What a key event does, by trigger mode, event and whether a dictation listens.
class HotkeyHandling : public ::testing::Test {
 protected:
  tessaroune::support::Status key(ShortcutState state) { return rig.state->handle_hotkey_state(state); }
  void start_listening() {
    ASSERT_TRUE(rig.state->start_dictation().ok());
    ASSERT_EQ(rig.phase(), DictationPhase::Listening);
  }
  ShortcutAppRig rig;
};

TEST_F(HotkeyHandling, ActsByTheTable) {
  struct Case {
    TriggerMode mode;
    ShortcutState event;
    bool listening;
    DictationPhase after;  // when handle_hotkey_state has returned
    int opens;             // microphone opened, in all
  };
  const Case cases[] = {
      {TriggerMode::PushToTalk, ShortcutState::Pressed, false, DictationPhase::Listening, 1},
      {TriggerMode::PushToTalk, ShortcutState::Pressed, true, DictationPhase::Listening, 1},
      {TriggerMode::PushToTalk, ShortcutState::Released, true, DictationPhase::Ready, 1},
      {TriggerMode::PushToTalk, ShortcutState::Released, false, DictationPhase::Ready, 0},
      {TriggerMode::Toggle, ShortcutState::Pressed, true, DictationPhase::Ready, 1},
      {TriggerMode::Toggle, ShortcutState::Pressed, false, DictationPhase::Listening, 1},
      {TriggerMode::Toggle, ShortcutState::Released, true, DictationPhase::Listening, 1},
      {TriggerMode::Toggle, ShortcutState::Released, false, DictationPhase::Ready, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tessaroune::types::debug_text(c.mode)) + " " +
                 tessaroune::platform::debug_text(c.event) + (c.listening ? " listening" : " idle"));
    // On a manual clock: the holds of a stop pass at once.
    ShortcutAppRig fresh(nullptr, ShortcutAppRig::Time::Manual);
    fresh.set_mode(c.mode);
    if (c.listening) {
      ASSERT_TRUE(fresh.state->start_dictation().ok());
    }
    tessaroune::support::Status handled;
    fresh.drive([&] { handled = fresh.state->handle_hotkey_state(c.event); });
    ASSERT_TRUE(handled.ok());
    // A stop returns once its outcome has been shown: "No speech detected", then ready.
    EXPECT_EQ(fresh.phase(), c.after);
    EXPECT_EQ(fresh.host->opens(), c.opens);
    EXPECT_EQ(fresh.shortcut_lines(), Strings{std::string("hotkey event ") + tessaroune::platform::debug_text(c.event) +
                                              " in mode " + tessaroune::types::debug_text(c.mode)});
  }
}

TEST_F(HotkeyHandling, APressWhileProcessingStartsNothing) {
  for (TriggerMode mode : {TriggerMode::PushToTalk, TriggerMode::Toggle}) {
    SCOPED_TRACE(tessaroune::types::debug_text(mode));
    ShortcutAppRig fresh;
    fresh.set_mode(mode);
    ASSERT_TRUE(fresh.state->handle_hotkey_state(ShortcutState::Pressed).ok());
    fresh.speak(1000);
    fresh.hold_transcriptions();
    const ShortcutState stop = mode == TriggerMode::PushToTalk ? ShortcutState::Released : ShortcutState::Pressed;
    auto stopping = std::async(std::launch::async, [&] { return fresh.state->handle_hotkey_state(stop); });
    ASSERT_TRUE(eventually([&] { return fresh.transcribing(); }));
    ASSERT_EQ(fresh.phase(), DictationPhase::Processing);

    EXPECT_TRUE(fresh.state->handle_hotkey_state(ShortcutState::Pressed).ok());
    EXPECT_EQ(fresh.phase(), DictationPhase::Processing);
    EXPECT_EQ(fresh.host->opens(), 1);
    // A release during the processing does not cut it short either.
    EXPECT_TRUE(fresh.state->handle_hotkey_state(ShortcutState::Released).ok());
    EXPECT_EQ(fresh.phase(), DictationPhase::Processing);

    fresh.release_transcriptions();
    EXPECT_TRUE(stopping.get().ok());
    EXPECT_EQ(fresh.phase(), DictationPhase::Ready);
    EXPECT_EQ(fresh.target->received(), "hello there");
    EXPECT_EQ(fresh.host->opens(), 1);
  }
}

TEST_F(HotkeyHandling, ATriggerModeChangeCountsFromTheNextEvent) {
  ASSERT_TRUE(rig.state->register_shortcut("Cmd+L").ok());
  rig.set_mode(TriggerMode::Toggle);
  ASSERT_TRUE(key(ShortcutState::Pressed).ok());
  ASSERT_TRUE(key(ShortcutState::Released).ok());
  ASSERT_EQ(rig.phase(), DictationPhase::Listening);
  rig.set_mode(TriggerMode::PushToTalk);
  ASSERT_TRUE(key(ShortcutState::Released).ok());
  EXPECT_EQ(rig.phase(), DictationPhase::Ready);
  EXPECT_EQ(rig.shortcuts->calls(), Strings{"register super+KeyL"});
}

// The service's handler only hands the event to a task; the tasks of one
// shortcut act in the order the events came.
class ShortcutEvents : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.state->register_shortcut("Cmd+L").ok()); }
  ShortcutAppRig rig;
};

TEST_F(ShortcutEvents, PushToTalkStartsOnPressAndStopsOnRelease) {
  rig.set_mode(TriggerMode::PushToTalk);
  ASSERT_TRUE(rig.shortcuts->press("super+KeyL"));
  ASSERT_TRUE(eventually([&] { return rig.phase() == DictationPhase::Listening; }));
  rig.speak(1000);
  ASSERT_TRUE(rig.shortcuts->release("super+KeyL"));
  EXPECT_TRUE(eventually([&] { return rig.target->received() == "hello there"; }));
  EXPECT_TRUE(eventually([&] { return rig.phase() == DictationPhase::Ready; }));
}

TEST_F(ShortcutEvents, TheHandlerReturnsAtOnce) {
  rig.permissions->close_gate();  // a start now waits on the permission check
  auto pressed = std::async(std::launch::async, [&] { return rig.shortcuts->press("super+KeyL"); });
  EXPECT_TRUE(eventually([&] { return rig.permissions->waiting(); }));
  ASSERT_EQ(pressed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(pressed.get());
  rig.permissions->open_gate();
  EXPECT_TRUE(eventually([&] { return rig.phase() == DictationPhase::Listening; }));
}

// A quick tap: the release arrives while the press is still starting. It must
// stop that dictation, not find nothing listening and leave it running.
TEST_F(ShortcutEvents, AReleaseDuringTheStartStopsThatDictation) {
  rig.set_mode(TriggerMode::PushToTalk);
  rig.permissions->close_gate();
  ASSERT_TRUE(rig.shortcuts->press("super+KeyL"));
  ASSERT_TRUE(eventually([&] { return rig.permissions->waiting(); }));
  ASSERT_TRUE(rig.shortcuts->release("super+KeyL"));
  // Both tasks run and neither can go on: the release's waits for its turn. One
  // that acted too early would have ended by now, finding nothing listening.
  ASSERT_TRUE(eventually([&] {
    return rig.runtime->running_tasks() == 2 && tessaroune::fakes::other_threads_blocked();
  })) << rig.runtime->running_tasks() << " tasks run";
  rig.permissions->open_gate();
  ASSERT_TRUE(eventually([&] { return rig.host->opens() == 1; }));
  EXPECT_TRUE(eventually([&] { return rig.phase() == DictationPhase::Ready && rig.host->open_streams() == 0; }));
}

}  // namespace
