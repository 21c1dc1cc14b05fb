#include <chrono>
#include <future>
#include <thread>

#include "commands/dispatcher.h"
#include "fakes/app_rig.h"

namespace tessaroune::fakes {

std::string CommandAnswer::error() const {
  if (!answer || answer->ok()) return "";
  return answer->error().display();
}

support::Json CommandAnswer::value() const {
  if (!answer || !answer->ok()) return support::Json("<no value: " + error() + ">");
  return answer->value();
}

CommandAnswer invoke(const app_state::AppState& state, std::string_view name, const support::Json& args) {
  CommandAnswer out;
  auto promise = std::make_shared<std::promise<support::Result<support::Json>>>();
  auto future = promise->get_future();
  auto answered_on = std::make_shared<std::thread::id>();
  out.handled = commands::command_dispatcher(state, name, args, [promise, answered_on](auto answer) {
    *answered_on = std::this_thread::get_id();
    promise->set_value(std::move(answer));
  });
  if (!out.handled) return out;
  if (future.wait_for(std::chrono::minutes(1)) == std::future_status::ready) out.answer = future.get();
  out.answered_on_caller_thread = *answered_on == std::this_thread::get_id();
  return out;
}

}  // namespace tessaroune::fakes
