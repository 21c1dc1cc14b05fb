// "update_settings" and the global shortcut: a changed shortcut is registered
// in place of the old one, and a refused one rolls the settings back.

#include <gtest/gtest.h>

#include <optional>
#include <atomic>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "fakes/refused_sync.h"
#include "fakes/command_tests.h"

namespace {

// A state with the saved shortcut registered, as after start-up.
struct Started {
  AppRig rig;
  AppState state = rig.create();
  std::string settings_before;
  Started() {
    EXPECT_TRUE(state.register_shortcut("Cmd+L").ok());
    settings_before = rig.read(rig.settings_path());
    rig.events->clear();
  }
  std::string shortcut_events() {
    std::string out;
    for (const auto& e : rig.events->named(events::kSettingsShortcutChanged)) out += e.payload + ";";
    return out;
  }
};

}  // namespace

TEST(ShortcutSettings, ANewShortcutReplacesTheRegisteredOne) {
  Started s;
  auto answer = invoke(s.state, "update_settings", Json{{"patch", {{"shortcut", "Ctrl+K"}}}});
  ASSERT_EQ(answer.error(), "");
  EXPECT_EQ(answer.value()["shortcut"], "Ctrl+K");
  EXPECT_EQ(s.rig.shortcuts->registered(), std::set<std::string>{"control+KeyK"});
  EXPECT_EQ(s.state.registered_shortcut(), "control+KeyK");
  EXPECT_EQ(s.shortcut_events(), "\"Ctrl+K\";");
  EXPECT_TRUE(s.rig.events->named(events::kHistoryUpdated).empty());
}

TEST(ShortcutSettings, AShortcutAndARetentionAreAnnouncedInThatOrder) {
  Started s;
  auto answer = invoke(s.state, "update_settings",
                       Json{{"patch", {{"transcriptRetention", "sevenDays"}, {"shortcut", "Ctrl+K"}}}});
  ASSERT_EQ(answer.error(), "");
  std::vector<std::string> names;
  for (const auto& e : s.rig.events->events()) names.push_back(e.name);
  // The registration's debug line, then the new shortcut, then the pruned history.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(events::kDebugLog),
                                             std::string(events::kSettingsShortcutChanged),
                                             std::string(events::kHistoryUpdated)}));
}

TEST(ShortcutSettings, TheSameShortcutWrittenDifferentlyRegistersNothingButIsAnnounced) {
  for (const std::string text : {"Cmd + L", "cmd+l"}) {
    SCOPED_TRACE(text);
    Started s;
    const auto calls_before = s.rig.shortcuts->calls();
    auto answer = invoke(s.state, "update_settings", Json{{"patch", {{"shortcut", text}}}});
    ASSERT_EQ(answer.error(), "");
    EXPECT_EQ(s.rig.shortcuts->calls(), calls_before);
    EXPECT_EQ(s.shortcut_events(), "\"" + text + "\";");
    EXPECT_EQ(s.state.current_settings().shortcut, text);
  }
}

TEST(ShortcutSettings, AnUnchangedShortcutIsNotAnnounced) {
  Started s;
  auto answer = invoke(s.state, "update_settings", Json{{"patch", {{"overlayEnabled", false}}}});
  ASSERT_EQ(answer.error(), "");
  EXPECT_EQ(s.shortcut_events(), "");
}

TEST(ShortcutSettings, ARefusedShortcutRollsTheSettingsBack) {
  struct Case {
    const char* shortcut;
    const char* refused_by_service;  // canonical text the service refuses, or null
    const char* want;
  };
  for (const Case& c : {Case{"Shift", nullptr, "shortcut requires at least one non-modifier key"},
                        Case{"", nullptr, "shortcut cannot be empty"},
                        Case{"Ctrl+K", "control+KeyK", "shortcut is taken"}}) {
    SCOPED_TRACE(c.shortcut);
    Started s;
    if (c.refused_by_service) s.rig.shortcuts->refuse(c.refused_by_service);
    auto answer = invoke(s.state, "update_settings",
                         Json{{"patch", {{"shortcut", c.shortcut}, {"overlayEnabled", false}}}});
    EXPECT_EQ(answer.error(), c.want);
    EXPECT_EQ(s.state.current_settings(), tessaroune::types::Settings{});
    EXPECT_EQ(s.rig.read(s.rig.settings_path()), s.settings_before);
    EXPECT_EQ(s.rig.shortcuts->registered(), std::set<std::string>{"super+KeyL"});
    EXPECT_EQ(s.state.registered_shortcut(), "super+KeyL");
    EXPECT_TRUE(s.rig.events->named(events::kSettingsShortcutChanged).empty());
    EXPECT_TRUE(s.rig.events->named(events::kHistoryUpdated).empty());
  }
}

TEST(ShortcutSettings, ARollbackThatCannotBeWrittenSaysSo) {
  Started s;
  s.rig.shortcuts->refuse("control+KeyK");
  std::optional<tessaroune::fakes::RefusedSync> refused;
  s.rig.shortcuts->on_register([&](const std::string&) { refused.emplace("settings.json"); });
  auto answer = invoke(s.state, "update_settings", Json{{"patch", {{"shortcut", "Ctrl+K"}}}});
  EXPECT_EQ(answer.error(), "failed to rollback settings after shortcut error: failed to write settings");
  // Nothing more is undone: the live settings keep the update.
  EXPECT_EQ(s.state.current_settings().shortcut, "Ctrl+K");
  s.rig.shortcuts->on_register(nullptr);
}

// A key event for which no thread can be made is dropped with a debug line;
// the events after it are still handled (none waits for the dropped one).
TEST(ShortcutEvents, AnEventWithoutAThreadIsDroppedAndTheNextOnesAct) {
  Started s;
  ASSERT_EQ(s.rig.shortcuts->registered().size(), 1u);
  const std::string shortcut = *s.rig.shortcuts->registered().begin();
  std::atomic<bool> refuse{true};
  s.rig.runtime->set_thread_starter([&](std::function<void()> body) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  auto lines_with = [&](const std::string& text) {
    int n = 0;
    for (const auto& e : s.rig.events->named(events::kDebugLog))
      if (e.payload.find(text) != std::string::npos) n++;
    return n;
  };
  ASSERT_TRUE(s.rig.shortcuts->press(shortcut));
  EXPECT_EQ(lines_with("failed to handle a key event: "), 1);
  refuse = false;
  ASSERT_TRUE(s.rig.shortcuts->release(shortcut));
  ASSERT_TRUE(s.rig.shortcuts->release(shortcut));
  s.rig.runtime->wait_idle();
  EXPECT_EQ(lines_with("hotkey event Released"), 2);
  EXPECT_EQ(lines_with("hotkey event Pressed"), 0);
}
