// The application state: building it on a data folder (the active model
// reconciled between the models state and the settings), the settings
// operations, the settings access of model downloads and the start-up snapshot.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.h"
#include "fakes/app_rig.h"
#include "fakes/process_state.h"
#include "fakes/refused_sync.h"
#include "fakes/wait.h"
#include "services/history.h"
#include "services/paths.h"
#include "types/json.h"

namespace fs = std::filesystem;
using tessaroune::app_state::AppState;
using tessaroune::fakes::AppRig;
using tessaroune::support::Json;
using tessaroune::types::Settings;
using tessaroune::types::SettingsPatch;
using tessaroune::types::TranscriptRetention;

namespace {

std::string pretty(const Settings& settings) { return tessaroune::support::to_pretty_json(tessaroune::types::to_json(settings)); }

std::optional<std::string> models_state_active(const AppRig& rig) {
  if (!fs::exists(rig.models_state_path())) return std::nullopt;
  Json state = rig.read_json(rig.models_state_path());
  if (state["activeModelId"].is_null()) return std::nullopt;
  return state["activeModelId"].get<std::string>();
}

std::vector<std::string> history_ids(const AppRig& rig) {
  std::vector<std::string> ids;
  for (const auto& e : rig.read_json(rig.history_path())) ids.push_back(e["id"].get<std::string>());
  return ids;
}

}  // namespace

TEST(AppStateCreate, FirstStartWritesDefaultsAndAnEmptyHistory) {
  AppRig rig;
  AppState state = rig.create();

  EXPECT_EQ(state.current_settings(), Settings{});
  EXPECT_EQ(rig.read(rig.settings_path()), pretty(Settings{}));
  EXPECT_EQ(rig.read(rig.history_path()), "[]");
  EXPECT_TRUE(fs::is_directory(rig.data / "models"));
  // Without the default model's file nothing becomes active, and the
  // settings keep naming it.
  EXPECT_FALSE(fs::exists(rig.models_state_path()));
  EXPECT_EQ(state.model_manager().get_active_model_id(), std::nullopt);
  EXPECT_EQ(state.current_settings().active_model_id, "base.en");
  EXPECT_EQ(state.registered_shortcut(), std::nullopt);
}

// Which model ends up active, in the models state and in the settings.
struct ReconcileCase {
  const char* name;
  const char* settings_json;              // settings.json before the start; null: none
  std::optional<std::string> state_active;  // models_state.json before the start; none: no file
  std::vector<std::string> installed;
  std::optional<std::string> want_manager;
  std::optional<std::string> want_settings;
};

class AppStateReconcile : public ::testing::TestWithParam<ReconcileCase> {};

TEST_P(AppStateReconcile, MirrorsTheActiveModel) {
  const ReconcileCase& c = GetParam();
  AppRig rig;
  if (c.settings_json) rig.write(rig.settings_path(), c.settings_json);
  if (c.state_active) rig.write(rig.models_state_path(), "{\"activeModelId\": \"" + *c.state_active + "\"}");
  for (const auto& id : c.installed) rig.install_model(id);

  AppState state = rig.create();

  EXPECT_EQ(state.model_manager().get_active_model_id(), c.want_manager);
  EXPECT_EQ(state.current_settings().active_model_id, c.want_settings);
  // The live settings are what settings.json holds.
  EXPECT_EQ(rig.read(rig.settings_path()), pretty(state.current_settings()));
  if (c.want_manager) {
    EXPECT_EQ(models_state_active(rig), c.want_manager);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppStateReconcile,
    ::testing::Values(
        ReconcileCase{"SettingsModelPresentWinsOverTheModelsState", R"({"activeModelId": "small.en"})", "base.en",
                      {"small.en", "base.en"}, "small.en", "small.en"},
        ReconcileCase{"SettingsModelMissingTakesTheModelsState", R"({"activeModelId": "small.en"})", "base.en",
                      {"base.en"}, "base.en", "base.en"},
        ReconcileCase{"NoModelNamedTakesTheDefaultWhenPresent", R"({"activeModelId": null})", std::nullopt,
                      {"base.en"}, "base.en", "base.en"},
        ReconcileCase{"NoModelAnywhereStaysEmpty", R"({"activeModelId": null})", std::nullopt, {}, std::nullopt,
                      std::nullopt},
        ReconcileCase{"UnknownModelKeptWhenNothingIsActive", R"({"activeModelId": "huge.xx"})", std::nullopt, {},
                      std::nullopt, "huge.xx"},
        ReconcileCase{"SettingsModelPresentWithoutModelsState", R"({"activeModelId": "tiny.en"})", std::nullopt,
                      {"tiny.en"}, "tiny.en", "tiny.en"},
        ReconcileCase{"ModelsStateFileMissingTakesPresentDefault", nullptr, std::nullopt, {"base.en"}, "base.en",
                      "base.en"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppStateCreate, ExistingHistoryIsLeftUntouched) {
  for (std::string content : {"", "   ", "{not json", "[{\"id\": 1}]"}) {
    AppRig rig;
    rig.write(rig.history_path(), content);
    rig.create();
    EXPECT_EQ(rig.read(rig.history_path()), content);
  }
}

TEST(AppStateCreate, FailuresEndTheConstruction) {
  {
    SCOPED_TRACE("settings that are not UTF-8 text");
    AppRig rig;
    rig.write(rig.settings_path(), "{\"shortcut\": \"\xff\xfe\"}");
    auto state = AppState::create(rig.options());
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().display(), "failed to read settings");
  }
  {
    SCOPED_TRACE("the default model present but the models state not writable");
    AppRig rig;
    rig.install_model("base.en");
    tessaroune::fakes::RefusedSync refused("models_state.json");
    auto state = AppState::create(rig.options());
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().display(), "failed to initialize model state");
    ASSERT_GE(state.error().chain().size(), 2u);
    EXPECT_EQ(state.error().chain()[1], "failed to write models state");
  }
  {
    SCOPED_TRACE("the data folder cannot hold the models folder");
    AppRig rig;
    rig.write(rig.data / "models", "a file, not a folder");
    auto state = AppState::create(rig.options());
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().display(), "failed to create models directory");
  }
}

TEST(AppStateCopy, CopiesShareTheLiveState) {
  AppRig rig;
  AppState state = rig.create();
  AppState copy = state;
  SettingsPatch patch;
  patch.overlay_enabled = false;
  ASSERT_TRUE(copy.update_settings(patch).ok());
  EXPECT_FALSE(state.current_settings().overlay_enabled);
  EXPECT_EQ(state.settings(), copy.settings());
  EXPECT_EQ(state.registered_shortcut_cell(), copy.registered_shortcut_cell());
}

TEST(AppStateUpdate, EmptyPatchRewritesEverythingAndChangesNothing) {
  AppRig rig;
  rig.install_model("base.en");
  AppState state = rig.create();
  Settings before = state.current_settings();
  rig.write(rig.settings_path(), "{}");
  fs::remove(rig.models_state_path());

  auto updated = state.update_settings(SettingsPatch{});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(*updated, before);
  EXPECT_EQ(state.current_settings(), before);
  EXPECT_EQ(rig.read(rig.settings_path()), pretty(before));
  // The settings' model is made active again, so models_state.json is back.
  EXPECT_EQ(models_state_active(rig), "base.en");
}

TEST(AppStateUpdate, ModelThatCannotBeActivatedIsNoFailure) {
  AppRig rig;
  rig.install_model("base.en");
  AppState state = rig.create();
  fs::remove(rig.model_file("base.en"));  // deleted outside the application

  SettingsPatch patch;
  patch.overlay_enabled = false;
  auto updated = state.update_settings(patch);
  ASSERT_TRUE(updated.ok());
  EXPECT_FALSE(updated->overlay_enabled);
  EXPECT_EQ(updated->active_model_id, "base.en");
  EXPECT_EQ(state.current_settings(), *updated);
  EXPECT_EQ(state.model_manager().get_active_model_id(), "base.en");
}

TEST(AppStateUpdate, ShorterRetentionPrunesTheHistoryBeforeReturning) {
  AppRig rig;
  rig.write_history({AppRig::entry("new", "today", 0), AppRig::entry("week", "eight days ago", 8),
                     AppRig::entry("old", "a month ago", 31)});
  AppState state = rig.create();

  SettingsPatch patch;
  patch.transcript_retention = TranscriptRetention::SevenDays;
  ASSERT_TRUE(state.update_settings(patch).ok());
  EXPECT_EQ(history_ids(rig), std::vector<std::string>{"new"});
  EXPECT_EQ(state.current_settings().transcript_retention, TranscriptRetention::SevenDays);
}

TEST(AppStateUpdate, FailuresLeaveTheLiveSettings) {
  {
    SCOPED_TRACE("settings.json cannot be written");
    AppRig rig;
    AppState state = rig.create();
    tessaroune::fakes::RefusedSync refused("settings.json");
    SettingsPatch patch;
    patch.silence_timeout_ms = 2000;
    auto updated = state.update_settings(patch);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().display(), "failed to write settings");
    EXPECT_EQ(state.current_settings(), Settings{});
  }
  {
    SCOPED_TRACE("history.json cannot be read");
    AppRig rig;
    rig.write(rig.history_path(), "[\"\xff\"]");
    AppState state = rig.create();
    SettingsPatch patch;
    patch.silence_timeout_ms = 2000;
    auto updated = state.update_settings(patch);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().display(), "failed to read history");
    EXPECT_EQ(state.current_settings(), Settings{});
    // settings.json goes back to the live record, so the failed patch does not
    // come back at the next start.
    EXPECT_EQ(rig.read(rig.settings_path()), pretty(Settings{}));
  }
}

TEST(AppStateUpdate, OverlappingUpdatesAreNotLost) {
  AppRig rig;
  AppState state = rig.create();
  for (int round = 0; round < 20; ++round) {
    const bool overlay = round % 2 == 0;
    const std::uint64_t timeout = 1000 + static_cast<std::uint64_t>(round);
    std::thread a([&] {
      SettingsPatch p;
      p.overlay_enabled = overlay;
      ASSERT_TRUE(state.update_settings(p).ok());
    });
    std::thread b([&] {
      SettingsPatch p;
      p.silence_timeout_ms = timeout;
      ASSERT_TRUE(state.update_settings(p).ok());
    });
    a.join();
    b.join();
    Settings live = state.current_settings();
    ASSERT_EQ(live.overlay_enabled, overlay) << "round " << round;
    ASSERT_EQ(live.silence_timeout_ms, timeout) << "round " << round;
    ASSERT_EQ(rig.read(rig.settings_path()), pretty(live)) << "round " << round;
  }
}

TEST(AppStateSettingsAccess, SavesUnderTheWriteLockAndKeepsTheLiveRecordOnFailure) {
  AppRig rig;
  AppState state = rig.create();
  auto access = state.model_settings_access();
  {
    auto lock = access->lock_for_write();
    Settings next = lock->settings();
    next.active_model_id = "small.en";
    ASSERT_TRUE(lock->save_and_replace(next).ok());
  }
  EXPECT_EQ(state.current_settings().active_model_id, "small.en");
  EXPECT_EQ(rig.read_json(rig.settings_path())["activeModelId"], "small.en");

  {
    tessaroune::fakes::RefusedSync refused("settings.json");
    auto lock = access->lock_for_write();
    Settings next = lock->settings();
    next.active_model_id = "tiny.en";
    EXPECT_FALSE(lock->save_and_replace(next).ok());
  }
  EXPECT_EQ(state.current_settings().active_model_id, "small.en");
}

TEST(AppStateSettingsAccess, AnUpdateWaitsForTheDownloadsLock) {
  AppRig rig;
  AppState state = rig.create();
  auto access = state.model_settings_access();
  auto lock = access->lock_for_write();
  std::atomic<bool> updated{false};
  std::thread updater([&] {
    SettingsPatch p;
    p.overlay_enabled = false;
    ASSERT_TRUE(state.update_settings(p).ok());
    updated = true;
  });
  // The update has gone as far as it can: it waits for the lock, or is done.
  tessaroune::fakes::wait_until([&] { return updated || tessaroune::fakes::other_threads_blocked(); });
  EXPECT_FALSE(updated.load());
  Settings next = lock->settings();
  next.active_model_id = "small.en";
  ASSERT_TRUE(lock->save_and_replace(next).ok());
  lock.reset();
  updater.join();
  // The update started from the download's record, so both changes stay.
  Settings live = state.current_settings();
  EXPECT_EQ(live.active_model_id, "small.en");
  EXPECT_FALSE(live.overlay_enabled);
}

TEST(AppStateBootstrap, GathersTheSnapshotWithThePrunedHistory) {
  AppRig rig;
  rig.install_model("tiny.en");
  rig.write(rig.settings_path(), R"({"activeModelId": "tiny.en", "transcriptRetention": "thirtyDays"})");
  rig.write_history({AppRig::entry("a", "recent", 1), AppRig::entry("b", "too old", 40)});
  AppState state = rig.create();

  auto snapshot = state.bootstrap_state();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().display();
  EXPECT_EQ(snapshot->settings, state.current_settings());
  EXPECT_EQ(snapshot->status, tessaroune::types::DictationStatus{});
  EXPECT_EQ(snapshot->permissions, (tessaroune::types::PermissionsStatus{true, true, {}}));
  ASSERT_EQ(snapshot->recommended_models.size(), 4u);
  EXPECT_EQ(snapshot->recommended_models[0].url, "https://models.test/publisher/whisper.cpp/resolve/main/ggml-tiny.en.bin");
  ASSERT_EQ(snapshot->installed_models.size(), 1u);
  EXPECT_EQ(snapshot->installed_models[0].id, "tiny.en");
  EXPECT_TRUE(snapshot->installed_models[0].is_active);
  ASSERT_EQ(snapshot->microphones.size(), 1u);
  EXPECT_EQ(snapshot->microphones[0].name, "TestMic");
  ASSERT_EQ(snapshot->history.size(), 1u);
  EXPECT_EQ(snapshot->history[0].id, "a");
  EXPECT_EQ(history_ids(rig), std::vector<std::string>{"a"});
  EXPECT_TRUE(rig.events->events().empty());
}

TEST(AppStateBootstrap, HistoryWithinTheRetentionIsNotRewritten) {
  AppRig rig;
  rig.write_history({AppRig::entry("a", "recent", 1)});
  std::string before = rig.read(rig.history_path());
  AppState state = rig.create();
  rig.write(rig.history_path(), before + "\n");  // a byte the store would not write
  ASSERT_TRUE(state.bootstrap_state().ok());
  EXPECT_EQ(rig.read(rig.history_path()), before + "\n");
}

TEST(AppStateBootstrap, AnyFailureFailsTheWholeSnapshot) {
  {
    AppRig rig;
    AppState state = rig.create();
    rig.audio->fail_enumeration("no sound server");
    auto snapshot = state.bootstrap_state();
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error().display(), "failed to list microphones");
  }
  {
    AppRig rig;
    AppState state = rig.create();
    rig.write(rig.history_path(), "[\"\xff\"]");
    auto snapshot = state.bootstrap_state();
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error().display(), "failed to read history");
  }
}

TEST(AppStateUpdate, ReadersSeeThePreviousRecordUntilTheUpdateEnds) {
  AppRig rig;
  AppState state = rig.create();
  // Holding the history file's lock stops the update between its write of
  // settings.json and its replacement of the live record.
  auto history_lock = tessaroune::services::file_lock_for(rig.history_path());
  std::unique_lock held(*history_lock);
  std::thread updater([&] {
    SettingsPatch p;
    p.overlay_enabled = false;
    ASSERT_TRUE(state.update_settings(p).ok());
  });
  tessaroune::fakes::wait_until([&] { return rig.read_json(rig.settings_path())["overlayEnabled"] == false; },
                                std::chrono::seconds(5));
  ASSERT_EQ(rig.read_json(rig.settings_path())["overlayEnabled"], false);
  EXPECT_TRUE(state.current_settings().overlay_enabled);
  held.unlock();
  updater.join();
  EXPECT_FALSE(state.current_settings().overlay_enabled);
}
