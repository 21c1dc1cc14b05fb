#pragma once
// AppRig: the application state over fakes, in a temporary data folder, with
// helpers to build the state and to send commands through the dispatcher.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "fakes/fake_audio_host.h"
#include "fakes/fake_global_shortcuts.h"
#include "fakes/fake_https_client.h"
#include "fakes/fake_insertion_platform.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_folder.h"
#include "support/events.h"
#include "support/json_io.h"
#include "support/runtime.h"

namespace tessaroune::fakes {

class AppRig {
 public:
  AppRig();
  ~AppRig();

  testing::TempFolder folder;
  std::filesystem::path data;  // the data folder (created by the state)
  std::shared_ptr<FakeAudioHost> audio = std::make_shared<FakeAudioHost>();
  FakeInsertionPlatform insertion;
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FakeSettingsOpener> opener = std::make_shared<FakeSettingsOpener>();
  std::shared_ptr<FakeHttpsClient> https = std::make_shared<FakeHttpsClient>();
  std::shared_ptr<FakeGlobalShortcuts> shortcuts = std::make_shared<FakeGlobalShortcuts>();
  std::shared_ptr<support::RecordingEventSink> events = std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<support::Runtime> runtime = std::make_shared<support::Runtime>();

  app_state::AppStateOptions options();
  // Builds the state; fails the test (and throws) when that fails.
  app_state::AppState create();

  std::filesystem::path settings_path() const { return data / "settings.json"; }
  std::filesystem::path history_path() const { return data / "history.json"; }
  std::filesystem::path models_state_path() const { return data / "models_state.json"; }
  std::filesystem::path model_file(const std::string& id) const { return data / "models" / ("ggml-" + id + ".bin"); }

  // Files of the data folder before the state exists.
  void write(const std::filesystem::path& path, std::string_view bytes);
  void install_model(const std::string& id);
  std::string read(const std::filesystem::path& path) const;
  support::Json read_json(const std::filesystem::path& path) const;

  // A history entry created `days_ago` days before now.
  static support::Json entry(const std::string& id, const std::string& text, int days_ago);
  void write_history(const std::vector<support::Json>& entries);
};

// Sends one request through the dispatcher and waits for its answer (up to a
// minute). `handled` is false when the dispatcher did not take the name.
struct CommandAnswer {
  bool handled = false;
  std::optional<support::Result<support::Json>> answer;
  // Main-thread commands answer on the caller's thread, tasks on a worker.
  bool answered_on_caller_thread = false;
  // The answer's error text, or "" on success.
  std::string error() const;
  support::Json value() const;
};
// AppState::create that fails the test (and throws) when the state cannot be made.
app_state::AppState create_app_state(app_state::AppStateOptions options);

CommandAnswer invoke(const app_state::AppState& state, std::string_view name,
                     const support::Json& args = support::Json::object());

}  // namespace tessaroune::fakes
