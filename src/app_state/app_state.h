#pragma once
// The application state: the stores, the services and the shared handles that
// every command, the shortcut handler, the menus and the background tasks
// work over. Built once at start-up; a copy is cheap and every copy sees the
// same live settings, the same registered shortcut and the same service state.
//
//   AppStateOptions options;           // data folder, platform pieces, sink, runtime
//   auto state = AppState::create(options);
//   state->current_settings();         // a copy of the live settings
//   state->update_settings(patch);     // patch, prune the history, re-activate the model
//
// Lock order: the settings-change lock, then the settings lock, then the
// models-state lock. The settings lock is held only to copy or to replace the
// whole record, except by a model download's final settings synchronisation,
// which keeps the write lock across its write of settings.json.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/audio_host.h"
#include "platform/global_shortcuts.h"
#include "platform/https.h"
#include "platform/permissions.h"
#include "platform/settings_opener.h"
#include "services/audio.h"
#include "services/dictation_controller.h"
#include "services/dictation_flow.h"
#include "services/history.h"
#include "services/insertion.h"
#include "services/model_downloads.h"
#include "services/models.h"
#include "services/paths.h"
#include "services/permissions.h"
#include "services/settings.h"
#include "services/transcription.h"
#include "support/error.h"
#include "support/events.h"
#include "support/runtime.h"
#include "types/records.h"

namespace tessaroune::app_state {

// Everything AppState::create needs from outside. The shell fills it with the
// Linux pieces; tests fill it with fakes.
struct AppStateOptions {
  // The data folder. Unset: resolved from this process's environment
  // ($XDG_DATA_HOME, else ~/.local/share, joined with the app identifier).
  std::optional<std::filesystem::path> data_dir;

  std::shared_ptr<platform::AudioHost> audio_host;
  services::InsertionPlatform insertion;
  std::shared_ptr<platform::Permissions> permissions;
  std::shared_ptr<platform::SettingsOpener> settings_opener;
  std::shared_ptr<platform::HttpsClient> https;
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;

  std::shared_ptr<support::EventSink> events;
  std::shared_ptr<support::Runtime> runtime;

  // Where the speech-to-text program is looked for and how it runs. Unset:
  // this system (TranscriptionPlatform::system()).
  std::optional<services::TranscriptionPlatform> transcription_platform;
  // The model-hosting address of the catalogue; the build settings by default.
  std::string model_host_base_url = std::string(services::models::kModelHostBaseUrl);
  std::string model_publisher = std::string(services::models::kModelPublisher);
  // The clock of the microphone's silence test; the system clock by default.
  std::shared_ptr<support::Clock> audio_clock;
  // The current UTC time for the history's retention; the system clock by default.
  services::HistoryStore::Now history_now;
};

// The live settings and the lock that guards them.
struct LiveSettings {
  mutable std::shared_mutex lock;
  types::Settings value;
  // Serialises the read-copy-write changes of the settings (an update, the
  // rollback after a refused shortcut, a new active model, a download's
  // synchronisation), so that no change is lost to another one running at
  // the same time. Taken before `lock`.
  std::mutex changes;
};

// The canonical text of the global shortcut registered now; empty until the
// first successful registration. Held only to copy or to replace the text.
struct RegisteredShortcut {
  std::mutex mutex;
  std::optional<std::string> canonical;
  // Let go for a while (the shortcut recorder wants every key): `canonical`
  // is what comes back at resume_shortcut, and nothing is grabbed meanwhile.
  bool suspended = false;
};

class AppState {
 public:
  // Builds the state: paths, settings (loaded, migrated and written back),
  // the history file (created holding "[]" when missing), the model manager
  // with the active model reconciled between the models state and the
  // settings, the transcription service and the dictation controller.
  // Any failure ends the construction with its error.
  static support::Result<AppState> create(AppStateOptions options);

  // A copy of the live settings. Never fails.
  types::Settings current_settings() const;

  // Patches the settings (written to settings.json), prunes the history by
  // the new retention, makes the settings' model active again (a failure of
  // that is ignored) and makes the new record live. Gives the new record.
  support::Result<types::Settings> update_settings(const types::SettingsPatch& patch) const;

  // Under the settings-change lock: a copy of the live settings is given to
  // `change`, the result saved to settings.json and, only when that worked,
  // made live. Gives the saved record.
  support::Result<types::Settings> change_settings(
      const std::function<void(types::Settings&)>& change) const;

  // The dictation flow over this state's members.
  support::Status start_dictation() const;
  void stop_dictation() const;

  // The start-up snapshot of the main window: settings, status, permissions,
  // the catalogue, the installed models, the microphones and the pruned
  // history. "failed to list microphones" or the history's error.
  support::Result<types::BootstrapState> bootstrap_state() const;

  // Registers `shortcut` as the global shortcut in place of the one
  // registered now (the new one first, so a refusal leaves the old one
  // working). Defined with the shortcut handling in shortcut.cpp.
  support::Status register_shortcut(const std::string& shortcut) const;
  // Lets go of the registered shortcut's keys until resume_shortcut, which
  // takes them again (a shortcut registered meanwhile is checked, then let go
  // too until then). Defined in shortcut.cpp.
  void suspend_shortcut() const;
  support::Status resume_shortcut() const;
  // What a press or release of the registered shortcut does under the
  // trigger mode in force. Defined in shortcut.cpp.
  support::Status handle_hotkey_state(platform::ShortcutState state) const;

  // The canonical text of the registered shortcut (a copy), if any.
  std::optional<std::string> registered_shortcut() const;

  // Members. The stores are copies of paths; every other member shares its state.
  const services::AppPaths& paths() const { return paths_; }
  const services::SettingsStore& settings_store() const { return settings_store_; }
  const std::shared_ptr<LiveSettings>& settings() const { return settings_; }
  const services::HistoryStore& history_store() const { return history_store_; }
  const services::ModelManager& model_manager() const { return model_manager_; }
  const services::TranscriptionService& transcription() const { return transcription_; }
  services::DictationController& dictation() const { return dictation_; }
  const std::shared_ptr<RegisteredShortcut>& registered_shortcut_cell() const { return registered_shortcut_; }
  const services::AudioService& audio() const { return audio_; }
  const services::InsertionService& insertion() const { return insertion_; }
  const services::PermissionsService& permissions() const { return permissions_; }
  const std::shared_ptr<platform::GlobalShortcuts>& shortcuts() const { return shortcuts_; }
  const std::shared_ptr<support::EventSink>& events() const { return events_; }
  const std::shared_ptr<support::Runtime>& runtime() const { return runtime_; }
  // The commands that change the settings run here one after another, in the
  // order the pages sent them, so the value sent last is the value kept.
  support::SerialQueue& settings_changes() const { return *settings_changes_; }

  // The context the dictation operations run over (shares this state).
  services::DictationFlowContext flow_context() const;
  // The settings access of a model download: the settings write lock and
  // saving settings.json under it.
  std::shared_ptr<services::models::ModelSettingsAccess> model_settings_access() const;

 private:
  AppState(services::AppPaths paths, services::SettingsStore settings_store, std::shared_ptr<LiveSettings> settings,
           services::HistoryStore history_store, services::ModelManager model_manager,
           services::TranscriptionService transcription, services::AudioService audio,
           services::InsertionService insertion, services::PermissionsService permissions,
           std::shared_ptr<platform::GlobalShortcuts> shortcuts, std::shared_ptr<support::EventSink> events,
           std::shared_ptr<support::Runtime> runtime);

  services::AppPaths paths_;
  services::SettingsStore settings_store_;
  std::shared_ptr<LiveSettings> settings_;
  services::HistoryStore history_store_;
  services::ModelManager model_manager_;
  services::TranscriptionService transcription_;
  mutable services::DictationController dictation_;
  std::shared_ptr<RegisteredShortcut> registered_shortcut_;
  services::AudioService audio_;
  services::InsertionService insertion_;
  services::PermissionsService permissions_;
  std::shared_ptr<platform::GlobalShortcuts> shortcuts_;
  std::shared_ptr<support::EventSink> events_;
  std::shared_ptr<support::Runtime> runtime_;
  std::shared_ptr<services::DictationFlowGuards> flow_guards_;
  std::shared_ptr<support::SerialQueue> settings_changes_;
};

}  // namespace tessaroune::app_state
