#include "commands/commands.h"

#include <algorithm>
#include <utility>

#include "app_state/shortcut.h"
#include "services/debug_log.h"
#include "services/model_downloads.h"
#include "types/event_payloads.h"

namespace tessaroune::commands {

using app_state::AppState;
using support::Error;
using support::Result;
using support::Status;

types::Settings get_settings(const AppState& state) { return state.current_settings(); }

Result<types::Settings> update_settings(const AppState& state, const types::SettingsPatch& patch) {
  types::Settings previous = state.current_settings();
  auto updated = state.update_settings(patch);
  if (!updated) return std::move(updated).error();

  // Without a global shortcut (the saved one was taken at start-up) a change
  // of another setting does not try the taken key again; a shortcut sent,
  // changed or not, is registered.
  const bool had_shortcut = state.registered_shortcut().has_value();
  bool shortcut_wanted = patch.shortcut.has_value() || updated->shortcut != previous.shortcut || had_shortcut;
  Status registered = shortcut_wanted ? state.register_shortcut(updated->shortcut) : Status{};
  if (!registered) {
    // The shortcut was refused: put the settings back as they were, and keep
    // the shortcut that is registered now.
    auto restored = state.change_settings([&previous](types::Settings& s) { s = previous; });
    if (!restored)
      return Error("failed to rollback settings after shortcut error: " + restored.error().display());
    (void)state.register_shortcut(previous.shortcut);
    return std::move(registered).error();
  }

  const bool now_registered = !had_shortcut && state.registered_shortcut().has_value();
  if (updated->shortcut != previous.shortcut || now_registered)
    types::events::emit_shortcut_changed(*state.events(), updated->shortcut);
  if (now_registered) {
    // The status said there was no shortcut; there is one now.
    auto status = state.dictation().status();
    if (status.phase == types::DictationPhase::Error &&
        status.message.rfind(app_state::kNoShortcutStatusPrefix, 0) == 0)
      state.dictation().set_status(*state.events(), types::DictationPhase::Ready, "Ready");
  }
  if (patch.transcript_retention) {
    auto history = state.history_store().load_pruned(updated->transcript_retention);
    if (!history) return std::move(history).error();
    types::events::emit_history_updated(*state.events(), *history);
  }
  return updated;
}

Status start_dictation(const AppState& state, std::optional<types::TriggerSource> /*trigger*/) {
  return state.start_dictation();
}

void stop_dictation(const AppState& state) { state.stop_dictation(); }

Result<std::vector<types::TranscriptEntry>> get_history(const AppState& state, std::optional<std::uint64_t> limit) {
  types::Settings settings = state.current_settings();
  auto entries = state.history_store().load_pruned(settings.transcript_retention);
  if (!entries) return std::move(entries).error();
  if (limit && *limit < entries->size()) entries->resize(static_cast<std::size_t>(*limit));
  return entries;
}

Status clear_history(const AppState& state) {
  if (auto cleared = state.history_store().clear(); !cleared) return cleared;
  services::emit_debug_log(*state.events(), services::debug_lines::cleared_history());
  types::events::emit_history_updated(*state.events(), {});
  return {};
}

Status delete_history_entry(const AppState& state, const std::string& id) {
  auto remaining = state.history_store().delete_entry(id);
  if (!remaining) return std::move(remaining).error();
  services::emit_debug_log(*state.events(), services::debug_lines::deleted_history_entry(id));
  types::events::emit_history_updated(*state.events(), *remaining);
  return {};
}

Status copy_history_entry(const AppState& state, const std::string& id) {
  auto entries = state.history_store().load();
  if (!entries) return std::move(entries).error();
  auto it = std::find_if(entries->begin(), entries->end(), [&id](const auto& e) { return e.id == id; });
  if (it == entries->end()) return Error("history item not found");
  if (auto copied = state.insertion().copy_text(it->text); !copied) return copied;
  services::emit_debug_log(*state.events(), services::debug_lines::copied_history_entry(id));
  return {};
}

Result<types::BootstrapState> bootstrap_state(const AppState& state) { return state.bootstrap_state(); }

Result<std::vector<types::MicrophoneDevice>> list_microphones(const AppState& state) {
  return state.audio().list_microphones();
}

std::vector<types::RecommendedModel> list_recommended_models(const AppState& state) {
  return state.model_manager().catalogue();
}

std::vector<types::InstalledModel> list_installed_models(const AppState& state) {
  return state.model_manager().list_installed();
}

Status set_active_model(const AppState& state, const std::string& model_id) {
  if (auto activated = state.model_manager().set_active_model(model_id); !activated) return activated;
  auto saved = state.change_settings([&model_id](types::Settings& s) { s.active_model_id = model_id; });
  if (!saved) return std::move(saved).error();
  return {};
}

void download_model(const AppState& state, const std::string& model_id) {
  auto sink = state.events();
  auto manager = state.model_manager().clone();
  auto settings = state.model_settings_access();
  state.runtime()->spawn([sink, manager, settings, model_id] {
    services::models::model_download_task(sink, manager, settings, model_id);
  });
}

Status delete_model(const AppState& state, const std::string& model_id) {
  return state.model_manager().delete_model(model_id);
}

void cancel_model_download(const AppState& state, const std::string& model_id) {
  state.model_manager().cancel_download(model_id);
}

types::PermissionsStatus get_permissions_status(const AppState& state) { return state.permissions().status(); }

types::PermissionRequestResult request_permission(const AppState& state, types::PermissionKind kind) {
  return state.permissions().request(kind);
}

Status open_permission_settings(const AppState& state, types::PermissionKind kind) {
  // The page shows only the outermost message of a refusal: the reason (no
  // settings program installed, say) goes into it, or the user learns nothing.
  auto opened = state.permissions().open_settings(kind);
  if (!opened) return Error(support::format_error_chain(opened.error()));
  return {};
}

bool is_debug_build() {
#ifdef TESSAROUNE_DEBUG_BUILD
  return true;
#else
  return false;
#endif
}

}  // namespace tessaroune::commands
