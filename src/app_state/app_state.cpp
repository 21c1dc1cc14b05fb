#include "app_state/app_state.h"

#include <algorithm>
#include <utility>

#include "app_state/settings_access.h"
#include "services/debug_log.h"

namespace tessaroune::app_state {

using support::Error;
using support::Result;
using support::Status;

AppState::AppState(services::AppPaths paths, services::SettingsStore settings_store,
                   std::shared_ptr<LiveSettings> settings, services::HistoryStore history_store,
                   services::ModelManager model_manager, services::TranscriptionService transcription,
                   services::AudioService audio, services::InsertionService insertion,
                   services::PermissionsService permissions, std::shared_ptr<platform::GlobalShortcuts> shortcuts,
                   std::shared_ptr<support::EventSink> events, std::shared_ptr<support::Runtime> runtime)
    : paths_(std::move(paths)),
      settings_store_(std::move(settings_store)),
      settings_(std::move(settings)),
      history_store_(std::move(history_store)),
      model_manager_(std::move(model_manager)),
      transcription_(std::move(transcription)),
      dictation_(),
      registered_shortcut_(std::make_shared<RegisteredShortcut>()),
      audio_(std::move(audio)),
      insertion_(std::move(insertion)),
      permissions_(std::move(permissions)),
      shortcuts_(std::move(shortcuts)),
      events_(std::move(events)),
      runtime_(std::move(runtime)),
      flow_guards_(std::make_shared<services::DictationFlowGuards>()),
      settings_changes_(std::make_shared<support::SerialQueue>(runtime_)) {}

Result<AppState> AppState::create(AppStateOptions options) {
  if (!options.events) options.events = std::make_shared<support::NullEventSink>();
  if (!options.runtime) options.runtime = std::make_shared<support::Runtime>();

  auto paths = options.data_dir ? services::AppPaths::create_in(*options.data_dir) : services::AppPaths::create();
  if (!paths) return std::move(paths).error();

  services::SettingsStore settings_store(paths->settings_path);
  auto loaded = settings_store.load();
  if (!loaded) return std::move(loaded).error();
  types::Settings settings = std::move(loaded).value();

  // Only a missing history file is created; whatever an existing one holds
  // stays untouched until the next write.
  services::HistoryStore history_store(paths->history_path, services::kMaxHistoryEntries, options.history_now);
  if (auto created = history_store.create_if_missing(); !created) return std::move(created).error();

  services::ModelManager model_manager(paths->models_dir, paths->models_state_path,
                                       services::models::ModelManagerOptions{options.runtime, options.https,
                                                                             options.model_host_base_url,
                                                                             options.model_publisher});
  if (const auto& unknown = model_manager.unknown_active_model_id())
    services::emit_debug_log(*options.events,
                             services::debug_lines::unknown_active_model("models_state.json", *unknown));
  if (auto ensured = model_manager.ensure_active_model_default(); !ensured)
    return Error(std::move(ensured).error()).context("failed to initialize model state");

  // A model named in the settings that can be made active wins; otherwise the
  // models state's active model, when there is one, goes into the settings.
  bool changed = false;
  bool settings_followed = false;
  if (settings.active_model_id) {
    const auto catalogue = model_manager.catalogue();
    const bool known = std::any_of(catalogue.begin(), catalogue.end(),
                                   [&](const types::RecommendedModel& m) { return m.id == *settings.active_model_id; });
    // An id outside the catalogue is as good as none: the models state decides.
    if (known)
      settings_followed = model_manager.set_active_model(*settings.active_model_id).ok();
    else
      services::emit_debug_log(*options.events,
                               services::debug_lines::unknown_active_model("settings.json", *settings.active_model_id));
  }
  if (!settings_followed) {
    auto active = model_manager.get_active_model_id();
    if (active && settings.active_model_id != active) {
      settings.active_model_id = std::move(active);
      changed = true;
    }
  }
  if (changed) {
    if (auto saved = settings_store.save(settings); !saved) return std::move(saved).error();
  }

  auto live = std::make_shared<LiveSettings>();
  live->value = std::move(settings);

  services::TranscriptionService transcription =
      services::TranscriptionService(options.transcription_platform ? std::move(*options.transcription_platform)
                                                                    : services::TranscriptionPlatform::system(),
                                     options.events);
  // Runs of an earlier process that was killed mid-way left the user's speech behind.
  transcription.remove_stale_run_folders();
  services::AudioService audio(options.audio_host, options.audio_clock ? options.audio_clock : support::system_clock());
  services::InsertionService insertion(std::move(options.insertion));
  services::PermissionsService permissions(options.permissions, options.settings_opener);

  return AppState(std::move(paths).value(), std::move(settings_store), std::move(live), std::move(history_store),
                  std::move(model_manager), std::move(transcription), std::move(audio), std::move(insertion),
                  std::move(permissions), std::move(options.shortcuts), std::move(options.events),
                  std::move(options.runtime));
}

types::Settings AppState::current_settings() const {
  std::shared_lock lock(settings_->lock);
  return settings_->value;
}

Result<types::Settings> AppState::update_settings(const types::SettingsPatch& patch) const {
  // Updates run one at a time from copy to replacement, so two patches sent
  // together both take effect.
  std::lock_guard changes(settings_->changes);
  types::Settings current = current_settings();

  auto updated = settings_store_.apply_patch(current, patch);
  if (!updated) return std::move(updated).error();

  auto pruned = history_store_.load_pruned(updated->transcript_retention);
  if (!pruned) {
    // The update failed, so settings.json goes back to the record that stays
    // live; otherwise the failed patch would come back at the next start.
    (void)settings_store_.save(current);
    return std::move(pruned).error();
  }

  // Keeps the models state in step with the settings; a model that cannot be
  // made active (deleted, unknown) is not this update's failure.
  if (updated->active_model_id) (void)model_manager_.set_active_model(*updated->active_model_id);

  {
    std::unique_lock lock(settings_->lock);
    settings_->value = *updated;
  }
  return updated;
}

Result<types::Settings> AppState::change_settings(const std::function<void(types::Settings&)>& change) const {
  std::lock_guard changes(settings_->changes);
  types::Settings next = current_settings();
  change(next);
  if (auto saved = settings_store_.save(next); !saved) return std::move(saved).error();
  {
    std::unique_lock lock(settings_->lock);
    settings_->value = next;
  }
  return next;
}

services::DictationFlowContext AppState::flow_context() const {
  auto live = settings_;
  services::DictationFlowContext ctx{
      dictation_,
      audio_,
      transcription_,
      model_manager_,
      insertion_,
      permissions_,
      history_store_,
      [live] {
        std::shared_lock lock(live->lock);
        return live->value;
      },
      events_,
      runtime_,
      flow_guards_,
  };
  return ctx;
}

Status AppState::start_dictation() const { return services::start_dictation(flow_context()); }

void AppState::stop_dictation() const { services::stop_dictation(flow_context()); }

Result<types::BootstrapState> AppState::bootstrap_state() const {
  types::BootstrapState state;
  state.settings = current_settings();
  state.status = dictation_.status();
  state.permissions = permissions_.status();
  state.recommended_models = model_manager_.catalogue();
  state.installed_models = model_manager_.list_installed();
  auto microphones = audio_.list_microphones();
  if (!microphones) return std::move(microphones).error();
  state.microphones = std::move(microphones).value();
  auto history = history_store_.load_pruned(state.settings.transcript_retention);
  if (!history) return std::move(history).error();
  state.history = std::move(history).value();
  return state;
}

std::optional<std::string> AppState::registered_shortcut() const {
  std::lock_guard lock(registered_shortcut_->mutex);
  return registered_shortcut_->canonical;
}

std::shared_ptr<services::models::ModelSettingsAccess> AppState::model_settings_access() const {
  return std::make_shared<AppSettingsAccess>(settings_store_, settings_);
}

}  // namespace tessaroune::app_state
