#pragma once
// The bodies of the twenty commands the web interface sends. Each takes the
// application state (a copy shares it) and its already read arguments, and
// gives its answer or an error whose outermost message is what the page sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.h"
#include "support/error.h"
#include "support/events.h"
#include "types/records.h"

namespace tessaroune::commands {

// Settings, dictation and history.
types::Settings get_settings(const app_state::AppState& state);
// Patches the settings, re-registers a changed shortcut (rolling the settings
// back when it is refused) and emits "settings://shortcut-changed" and, when
// the patch names a retention, "history://updated".
support::Result<types::Settings> update_settings(const app_state::AppState& state, const types::SettingsPatch& patch);
// The trigger is accepted and not used further.
support::Status start_dictation(const app_state::AppState& state, std::optional<types::TriggerSource> trigger);
void stop_dictation(const app_state::AppState& state);
support::Result<std::vector<types::TranscriptEntry>> get_history(const app_state::AppState& state,
                                                                 std::optional<std::uint64_t> limit);
support::Status clear_history(const app_state::AppState& state);
support::Status delete_history_entry(const app_state::AppState& state, const std::string& id);
support::Status copy_history_entry(const app_state::AppState& state, const std::string& id);

// Models, permissions and the start-up snapshot.
support::Result<types::BootstrapState> bootstrap_state(const app_state::AppState& state);
support::Result<std::vector<types::MicrophoneDevice>> list_microphones(const app_state::AppState& state);
std::vector<types::RecommendedModel> list_recommended_models(const app_state::AppState& state);
std::vector<types::InstalledModel> list_installed_models(const app_state::AppState& state);
support::Status set_active_model(const app_state::AppState& state, const std::string& model_id);
// Starts the download as a detached task and returns at once; the download
// reports through "models://download-progress" events.
void download_model(const app_state::AppState& state, const std::string& model_id);
support::Status delete_model(const app_state::AppState& state, const std::string& model_id);
void cancel_model_download(const app_state::AppState& state, const std::string& model_id);
types::PermissionsStatus get_permissions_status(const app_state::AppState& state);
types::PermissionRequestResult request_permission(const app_state::AppState& state, types::PermissionKind kind);
support::Status open_permission_settings(const app_state::AppState& state, types::PermissionKind kind);
bool is_debug_build();

}  // namespace tessaroune::commands
