// "update_settings" and the global shortcut: a changed shortcut is registered
// in place of the old one, and a refused one rolls the settings back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/app_rig.h"
#include "types/events.h"
#include "types/json.h"

namespace fs = std::filesystem;
using tessaroune::app_state::AppState;
using tessaroune::fakes::AppRig;
using tessaroune::fakes::invoke;
using tessaroune::support::Json;
namespace events = tessaroune::types::events;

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
}

TEST(ShortcutSettings, TheSameShortcutWrittenDifferentlyRegistersNothingButIsAnnounced) {
  Started s;
  const auto calls_before = s.rig.shortcuts->calls();
  auto answer = invoke(s.state, "update_settings", Json{{"patch", {{"shortcut", "Cmd + L"}}}});
  ASSERT_EQ(answer.error(), "");
  EXPECT_EQ(s.rig.shortcuts->calls(), calls_before);
  EXPECT_EQ(s.shortcut_events(), "\"Cmd + L\";");
  EXPECT_EQ(s.state.current_settings().shortcut, "Cmd + L");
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
  s.rig.shortcuts->on_register = [&](const std::string&) {
    fs::remove(s.rig.settings_path());
    fs::create_directories(s.rig.settings_path());
  };
  auto answer = invoke(s.state, "update_settings", Json{{"patch", {{"shortcut", "Ctrl+K"}}}});
  EXPECT_EQ(answer.error(), "failed to rollback settings after shortcut error: failed to write settings");
  // Nothing more is undone: the live settings keep the update.
  EXPECT_EQ(s.state.current_settings().shortcut, "Ctrl+K");
  s.rig.shortcuts->on_register = nullptr;
}
