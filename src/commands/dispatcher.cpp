#include "commands/dispatcher.h"

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "commands/args.h"
#include "commands/commands.h"
#include "types/json.h"

namespace tessaroune::commands {

using app_state::AppState;
using support::Error;
using support::Json;
using support::Result;
using support::Status;

namespace {

// MainThread: answered before the call returns. Task: a task of its own.
// SettingsQueue: a task on the state's settings queue, behind the settings
// changes sent before it.
enum class RunsOn { MainThread, Task, SettingsQueue };

using Body = Result<Json> (*)(const AppState& state, const Json& args);

struct Command {
  std::string_view name;
  RunsOn runs_on;
  Body body;
};

Result<Json> answer(Status status) {
  if (!status) return std::move(status).error();
  return Json(nullptr);
}

template <class T>
Result<Json> answer(Result<T> result) {
  if (!result) return std::move(result).error();
  return types::to_json(*result);
}

template <class T>
Result<Json> answer_list(Result<std::vector<T>> result) {
  if (!result) return std::move(result).error();
  return types::to_json_list(*result);
}

constexpr std::array<Command, 20> kCommands{{
    {"bootstrap_state", RunsOn::Task,
     [](const AppState& s, const Json&) { return answer(bootstrap_state(s)); }},
    {"get_settings", RunsOn::Task,
     [](const AppState& s, const Json&) -> Result<Json> { return types::to_json(get_settings(s)); }},
    {"update_settings", RunsOn::SettingsQueue,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto patch = args::patch(a, "update_settings");
       if (!patch) return std::move(patch).error();
       return answer(update_settings(s, *patch));
     }},
    {"start_dictation", RunsOn::Task,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto trigger = args::trigger(a, "start_dictation");
       if (!trigger) return std::move(trigger).error();
       return answer(start_dictation(s, *trigger));
     }},
    {"stop_dictation", RunsOn::Task,
     [](const AppState& s, const Json&) {
       stop_dictation(s);
       return answer(Status{});
     }},
    {"list_microphones", RunsOn::Task,
     [](const AppState& s, const Json&) { return answer_list(list_microphones(s)); }},
    {"get_history", RunsOn::Task,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto limit = args::limit(a, "get_history");
       if (!limit) return std::move(limit).error();
       return answer_list(get_history(s, *limit));
     }},
    {"clear_history", RunsOn::MainThread, [](const AppState& s, const Json&) { return answer(clear_history(s)); }},
    {"delete_history_entry", RunsOn::MainThread,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto id = args::text(a, "id", "delete_history_entry");
       if (!id) return std::move(id).error();
       return answer(delete_history_entry(s, *id));
     }},
    {"copy_history_entry", RunsOn::MainThread,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto id = args::text(a, "id", "copy_history_entry");
       if (!id) return std::move(id).error();
       return answer(copy_history_entry(s, *id));
     }},
    {"list_recommended_models", RunsOn::MainThread,
     [](const AppState& s, const Json&) -> Result<Json> { return types::to_json_list(list_recommended_models(s)); }},
    {"list_installed_models", RunsOn::Task,
     [](const AppState& s, const Json&) -> Result<Json> { return types::to_json_list(list_installed_models(s)); }},
    {"set_active_model", RunsOn::SettingsQueue,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto id = args::text(a, "modelId", "set_active_model");
       if (!id) return std::move(id).error();
       return answer(set_active_model(s, *id));
     }},
    {"download_model", RunsOn::Task,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto id = args::text(a, "modelId", "download_model");
       if (!id) return std::move(id).error();
       download_model(s, *id);
       return Json(nullptr);
     }},
    {"delete_model", RunsOn::Task,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto id = args::text(a, "modelId", "delete_model");
       if (!id) return std::move(id).error();
       return answer(delete_model(s, *id));
     }},
    {"cancel_model_download", RunsOn::Task,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto id = args::text(a, "modelId", "cancel_model_download");
       if (!id) return std::move(id).error();
       cancel_model_download(s, *id);
       return Json(nullptr);
     }},
    // The microphone answer asks the sound server, which may be slow to
    // answer: never on the main thread.
    {"get_permissions_status", RunsOn::Task,
     [](const AppState& s, const Json&) -> Result<Json> { return types::to_json(get_permissions_status(s)); }},
    {"request_permission", RunsOn::Task,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto kind = args::kind(a, "request_permission");
       if (!kind) return std::move(kind).error();
       return types::to_json(request_permission(s, *kind));
     }},
    {"open_permission_settings", RunsOn::MainThread,
     [](const AppState& s, const Json& a) -> Result<Json> {
       auto kind = args::kind(a, "open_permission_settings");
       if (!kind) return std::move(kind).error();
       return answer(open_permission_settings(s, *kind));
     }},
    {"is_debug_build", RunsOn::MainThread, [](const AppState&, const Json&) -> Result<Json> {
       return Json(is_debug_build());
     }},
}};

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

bool command_dispatcher(const AppState& state, std::string_view name, const Json& args, Responder respond) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (command->runs_on == RunsOn::MainThread) {
    respond(command->body(state, args));
    return true;
  }
  // The task keeps its own copies: the request's arguments and the state
  // outlive the call that handed them over. The responder is shared so that
  // either the task or a failed start answers, never both.
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  auto task = [state, body = command->body, args, shared_respond] {
    Result<Json> result = Error("the command failed");
    try {
      result = body(state, args);
    } catch (const std::exception& e) {
      result = Error(e.what()).context("the command failed");
    } catch (...) {
    }
    (*shared_respond)(std::move(result));
  };
  try {
    if (command->runs_on == RunsOn::SettingsQueue) {
      state.settings_changes().post(std::move(task));
    } else {
      state.runtime()->spawn(std::move(task));
    }
  } catch (const std::exception& e) {
    // No thread for it: this command fails, the application goes on.
    (*shared_respond)(Error(std::string("failed to start the command: ") + e.what()));
  }
  return true;
}

}  // namespace tessaroune::commands
