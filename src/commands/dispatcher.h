#pragma once
// The one command handler the shell is given: it recognises the twenty
// command names, reads each command's arguments and answers exactly once.
//
// The six short commands ("clear_history", "delete_history_entry",
// "copy_history_entry", "list_recommended_models", "open_permission_settings",
// "is_debug_build") run on the calling (main) thread and answer before the
// call returns; the others are spawned on the state's runtime and answer from
// a worker thread ("get_permissions_status" and "request_permission" among
// them: their microphone answer asks the sound server).
//
// An answer is compact-ready JSON (null for commands without a result) or an
// error whose display() is the text the page sees: the outermost message of
// the body's error, or "invalid args `{key}` for command `{name}`: {reason}".

#include <functional>
#include <string_view>

#include "app_state/app_state.h"
#include "support/error.h"
#include "support/json_io.h"

namespace tessaroune::commands {

using Responder = std::function<void(support::Result<support::Json>)>;

// Whether `name` is one of the twenty commands (exact bytes, whole name).
bool is_command(std::string_view name);

// Handles the request and gives true when `name` is a command; gives false
// and leaves `respond` uncalled otherwise (the shell answers
// "Command {name} not found").
bool command_dispatcher(const app_state::AppState& state, std::string_view name, const support::Json& args,
                        Responder respond);

}  // namespace tessaroune::commands
