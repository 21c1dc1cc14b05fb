#include "app_state/shortcut.h"

#include <condition_variable>
#include <exception>
#include <set>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "app_state/app_state.h"
#include "platform/global_shortcuts.h"
#include "services/debug_log.h"
#include "support/utf8.h"

namespace tessaroune::app_state {

namespace {

using support::ascii_upper;

// Spellings replaced before parsing; every other part stays exactly as typed.
std::string_view alias_of(std::string_view part) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"CMD", "CommandOrControl"}, {"META", "CommandOrControl"}, {"SUPER", "CommandOrControl"},
      {"COMMAND", "CommandOrControl"}, {"CTRL", "Control"},     {"CONTROL", "Control"},
      {"ALT", "Alt"},              {"OPTION", "Alt"},           {"SHIFT", "Shift"},
      {"ESC", "Escape"},           {"UP", "ArrowUp"},           {"ARROWUP", "ArrowUp"},
      {"DOWN", "ArrowDown"},       {"ARROWDOWN", "ArrowDown"},  {"LEFT", "ArrowLeft"},
      {"ARROWLEFT", "ArrowLeft"},  {"RIGHT", "ArrowRight"},     {"ARROWRIGHT", "ArrowRight"},
  };
  const std::string upper = ascii_upper(part);
  for (const auto& [from, to] : kAliases)
    if (upper == from) return to;
  return part;
}

bool is_modifier_word(std::string_view part) {
  static constexpr std::string_view kWords[] = {
      "ALT",     "CMD",     "META",      "CTRL",         "SUPER",         "SHIFT",           "OPTION",
      "COMMAND", "CONTROL", "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL", "COMMANDORCONTROL",
  };
  const std::string upper = ascii_upper(part);
  for (auto word : kWords)
    if (upper == word) return true;
  return false;
}

}  // namespace

support::Result<std::string> canonical_shortcut_for_registration(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const auto piece = support::trim_white_space(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!piece.empty()) parts.push_back(alias_of(piece));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty()) return support::Error("shortcut cannot be empty");
  bool only_modifiers = true;
  for (auto part : parts) only_modifiers = only_modifiers && is_modifier_word(part);
  if (only_modifiers) return support::Error("shortcut requires at least one non-modifier key");

  std::string joined;
  for (auto part : parts) {
    if (!joined.empty()) joined += '+';
    joined += part;
  }
  auto parsed = platform::parse_shortcut(joined);
  if (!parsed)
    return support::Error("invalid shortcut `" + std::string(text) + "`: " + format_error_chain(parsed.error()));
  return platform::canonical_text(*parsed);
}

namespace {

using platform::ShortcutState;
using support::Error;
using support::Status;

// Key events of one registration are acted on in the order they arrived. Each
// event's task runs on the runtime, so without this a quick tap's release could
// be looked at before its press had started the dictation, find nothing
// listening, and leave a push-to-talk dictation running until the next release.
// An event waits only until the one before it has decided what to do and, when
// that was a start, has finished starting; a stop runs on while the next event
// is handled (it lasts until the dictation is done), so a press during the
// processing is refused by the start as it would be without the ordering.
class HotkeyOrder {
 public:
  std::uint64_t take_ticket() {
    std::lock_guard lock(mutex_);
    return next_ticket_++;
  }
  void wait_turn(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    turn_changed_.wait(lock, [&] { return turn_ == ticket; });
  }
  void end_turn() {
    {
      std::lock_guard lock(mutex_);
      ++turn_;
      skip_abandoned();
    }
    turn_changed_.notify_all();
  }
  // The event of `ticket` will never act (its task could not be started):
  // its turn passes at once when it comes.
  void abandon(std::uint64_t ticket) {
    {
      std::lock_guard lock(mutex_);
      abandoned_.insert(ticket);
      skip_abandoned();
    }
    turn_changed_.notify_all();
  }

 private:
  void skip_abandoned() {
    while (abandoned_.erase(turn_) != 0) ++turn_;
  }

  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t turn_ = 0;
  std::set<std::uint64_t> abandoned_;
};

// Ends the turn once, when told or at the latest when it goes out of scope.
class Turn {
 public:
  explicit Turn(std::function<void()> end) : end_(std::move(end)) {}
  ~Turn() { end(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  void end() {
    if (end_) std::exchange(end_, nullptr)();
  }

 private:
  std::function<void()> end_;
};

// What a key event does under the trigger mode in force; `turn` ends once the
// action that the next event depends on has happened.
Status act_on_hotkey(const AppState& state, ShortcutState event, Turn& turn) {
  const types::TriggerMode mode = state.current_settings().trigger_mode;
  if (state.events())
    services::emit_debug_log(*state.events(),
                             services::debug_lines::hotkey_event(event == ShortcutState::Pressed, mode));
  const bool listening = state.dictation().is_listening();
  const bool start = event == ShortcutState::Pressed && (mode == types::TriggerMode::PushToTalk || !listening);
  const bool stop = listening && (mode == types::TriggerMode::PushToTalk ? event == ShortcutState::Released
                                                                         : event == ShortcutState::Pressed);
  if (start) {
    Status started = state.start_dictation();
    turn.end();
    return started;
  }
  turn.end();
  if (stop) state.stop_dictation();
  return {};
}

// The task of one key event. Its result is dropped: a start or stop that fails
// shows the failure in the dictation status.
void shortcut_event_task(AppState state, ShortcutState event, std::shared_ptr<HotkeyOrder> order,
                         std::uint64_t ticket) {
  order->wait_turn(ticket);
  Turn turn([order] { order->end_turn(); });
  (void)act_on_hotkey(state, event, turn);
}

// Called by the shortcut service on its own thread for every key event: starts
// the event's task and returns at once. It holds a copy of the state, which
// holds the service: the two stay alive together while the shortcut is
// registered, which for the application is until it ends.
platform::GlobalShortcuts::Handler shortcut_event_handler(const AppState& state) {
  auto order = std::make_shared<HotkeyOrder>();
  return [state, order](ShortcutState event) {
    const std::uint64_t ticket = order->take_ticket();
    try {
      state.runtime()->spawn([state, event, order, ticket] { shortcut_event_task(state, event, order, ticket); });
    } catch (const std::exception& e) {
      // No thread for this event: it is dropped, and the events after it still act.
      order->abandon(ticket);
      if (state.events())
        services::emit_debug_log(*state.events(), services::debug_lines::key_event_failed(e.what()));
    }
  };
}

}  // namespace

Status AppState::register_shortcut(const std::string& shortcut) const {
  auto canonical = canonical_shortcut_for_registration(shortcut);
  if (!canonical) return std::move(canonical).error();

  // Held from reading the registered shortcut to storing the new one, so that of
  // two registrations at once the second starts from what the first left: the
  // shortcut of neither can stay registered without being recorded here.
  {
    std::lock_guard lock(registered_shortcut_->mutex);
    const std::optional<std::string> previous = registered_shortcut_->canonical;
    if (previous == *canonical) return {};
    if (!shortcuts_) return Error("no global shortcut service");

    // The new shortcut first, so that a refusal leaves the old one working.
    if (Status registered = shortcuts_->register_shortcut(*canonical, shortcut_event_handler(*this)); !registered)
      return registered;
    // While suspended, the keys stay free: the new one, known now to be free to
    // take, is let go again until resume_shortcut (the old one went at the suspend).
    if (registered_shortcut_->suspended) (void)shortcuts_->unregister_shortcut(*canonical);
    else if (previous) (void)shortcuts_->unregister_shortcut(*previous);
    registered_shortcut_->canonical = *canonical;
  }
  if (events_) services::emit_debug_log(*events_, services::debug_lines::registered_global_shortcut(shortcut));
  return {};
}

void AppState::suspend_shortcut() const {
  std::lock_guard lock(registered_shortcut_->mutex);
  if (registered_shortcut_->suspended) return;
  registered_shortcut_->suspended = true;
  if (registered_shortcut_->canonical && shortcuts_) (void)shortcuts_->unregister_shortcut(*registered_shortcut_->canonical);
}

Status AppState::resume_shortcut() const {
  std::lock_guard lock(registered_shortcut_->mutex);
  if (!registered_shortcut_->suspended) return {};
  registered_shortcut_->suspended = false;
  if (!registered_shortcut_->canonical || !shortcuts_) return {};
  Status again = shortcuts_->register_shortcut(*registered_shortcut_->canonical, shortcut_event_handler(*this));
  // Another program took the keys meanwhile: no shortcut is registered now.
  if (!again) registered_shortcut_->canonical.reset();
  return again;
}

Status AppState::handle_hotkey_state(platform::ShortcutState state) const {
  Turn turn(nullptr);
  return act_on_hotkey(*this, state, turn);
}

}  // namespace tessaroune::app_state
