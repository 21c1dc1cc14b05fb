#include "fakes/fake_insertion_platform.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace tessaroune::fakes {

struct FakeInsertionPlatform::State {
  mutable std::mutex mutex;
  std::vector<std::string> log;
  std::string delivered;
  std::vector<std::string> announced;
  // Each selection's content, and this process's hold on it (0: another client's, or none).
  platform::SelectionContent clipboard, primary;
  platform::SelectionClaim clipboard_claim = 0, primary_claim = 0, last_claim = 0;
  bool paste_primary = false;
  bool typing_fails = false, paste_fails = false, clipboard_writes_fail = false;
  std::function<void()> on_delivery;
  std::function<void()> on_hand_over;
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  bool thread_start_fails = false;
  bool saves_held = false;
  int saves_waiting = 0;
  std::condition_variable saves_released;
  std::deque<support::Status> unicode, key;
  std::deque<support::Result<platform::HelperRun>> script, clipboard_write, clipboard_read, primary_write,
      primary_read;
  std::deque<support::Result<platform::SelectionContent>> clipboard_save, primary_save;
  std::deque<support::Result<platform::SelectionClaim>> clipboard_own, primary_own;
  std::deque<std::function<void()>> detached;
  std::chrono::steady_clock::time_point now{};

  void note(std::string line) { log.push_back(std::move(line)); }

  platform::SelectionContent& content(platform::Selection selection) {
    return selection == platform::Selection::Primary ? primary : clipboard;
  }
  platform::SelectionClaim& claim(platform::Selection selection) {
    return selection == platform::Selection::Primary ? primary_claim : clipboard_claim;
  }
  static std::optional<std::string> text_of(const platform::SelectionContent& content) {
    for (const auto& target : content.targets)
      if (target.name == "UTF8_STRING") return target.data;
    return std::nullopt;
  }

  // A planned result first; else the switch `fails` gives `refused`; else success.
  template <class T>
  static T result_of(std::deque<T>& planned, bool fails, const T& refused, const T& fine) {
    if (auto front = take(planned)) return std::move(*front);
    return fails ? refused : fine;
  }
  // Runs the delivery hook, outside the lock, when something arrived.
  void delivered_since(std::size_t before, std::unique_lock<std::mutex>& lock) {
    if (delivered.size() == before || !on_delivery) return;
    auto hook = on_delivery;
    lock.unlock();
    hook();
  }

  template <class T>
  static std::optional<T> take(std::deque<T>& queue) {
    std::optional<T> front;
    if (queue.empty()) return front;
    front.emplace(std::move(queue.front()));
    queue.pop_front();
    return front;
  }
};

namespace {

using State = FakeInsertionPlatform::State;

class Clock final : public support::Clock {
 public:
  explicit Clock(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(s_->mutex);
    return s_->now;
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(s_->mutex);
    s_->now += duration;
    s_->note("pause " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + "ms");
  }

 private:
  std::shared_ptr<State> s_;
};

class Clipboard final : public platform::Clipboard {
 public:
  explicit Clipboard(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::string program_name() const override { return "xclip"; }
  support::Result<platform::HelperRun> write_text(platform::Selection selection, std::string_view text) override {
    std::lock_guard lock(s_->mutex);
    const bool primary = selection == platform::Selection::Primary;
    s_->note(std::string(primary ? "set_primary" : "set_clipboard") + " «" + std::string(text) + "»");
    support::Result<platform::HelperRun> result =
        State::result_of(primary ? s_->primary_write : s_->clipboard_write, s_->clipboard_writes_fail,
                         support::Result<platform::HelperRun>(failed_run("clipboard refused")),
                         support::Result<platform::HelperRun>(succeeded_run()));
    if (result.ok() && result->success) {
      // xclip's own process owns the selection now.
      s_->content(selection) = text_content(std::string(text));
      s_->claim(selection) = 0;
    }
    return result;
  }
  support::Result<platform::HelperRun> read_text(platform::Selection selection) override {
    std::lock_guard lock(s_->mutex);
    const bool primary = selection == platform::Selection::Primary;
    s_->note(primary ? "read_primary" : "read_clipboard");
    if (auto planned = State::take(primary ? s_->primary_read : s_->clipboard_read)) return *planned;
    return succeeded_run(State::text_of(s_->content(selection)).value_or(""));
  }
  support::Result<platform::SelectionContent> save(platform::Selection selection) override {
    std::unique_lock lock(s_->mutex);
    const bool primary = selection == platform::Selection::Primary;
    s_->note(primary ? "save_primary" : "save_clipboard");
    ++s_->saves_waiting;
    s_->saves_released.wait(lock, [this] { return !s_->saves_held; });
    --s_->saves_waiting;
    if (auto planned = State::take(primary ? s_->primary_save : s_->clipboard_save)) return *planned;
    return s_->content(selection);
  }
  support::Result<platform::SelectionClaim> own_text(platform::Selection selection, std::string_view text) override {
    std::lock_guard lock(s_->mutex);
    const bool primary = selection == platform::Selection::Primary;
    s_->note(std::string(primary ? "own_primary" : "own_clipboard") + " «" + std::string(text) + "»");
    support::Result<platform::SelectionClaim> result =
        State::result_of(primary ? s_->primary_own : s_->clipboard_own, s_->clipboard_writes_fail,
                         support::Result<platform::SelectionClaim>(support::Error("clipboard refused")),
                         support::Result<platform::SelectionClaim>(++s_->last_claim));
    if (result.ok()) {
      s_->content(selection) = text_content(std::string(text));
      s_->claim(selection) = *result;
    }
    return result;
  }
  bool put_back(platform::Selection selection, platform::SelectionClaim claim,
                platform::SelectionContent content) override {
    std::lock_guard lock(s_->mutex);
    const bool primary = selection == platform::Selection::Primary;
    s_->note(std::string(primary ? "put_back_primary " : "put_back_clipboard ") + content_name(content));
    if (claim == 0 || s_->claim(selection) != claim) return false;
    if (!content.owned) s_->claim(selection) = 0;
    s_->content(selection) = std::move(content);
    return true;
  }
  void hand_over() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(s_->mutex);
      s_->note("hand_over");
      hook = s_->on_hand_over;
    }
    if (hook) hook();
  }

 private:
  std::shared_ptr<State> s_;
};

bool fails(const State& s, platform::KeyChord chord) {
  return chord == platform::kPasteKey ? s.paste_fails : s.typing_fails;
}
const char* refusal(platform::KeyChord chord) {
  return chord == platform::kPasteKey ? "paste refused" : "typing refused";
}

// What a key delivers: a line feed for Return; for the paste key the selection the
// focused application pastes from.
void deliver_key(State& s, platform::KeyChord chord) {
  if (chord == platform::kReturnKey) s.delivered += "\n";
  if (chord == platform::kPasteKey) s.delivered += State::text_of(s.paste_primary ? s.primary : s.clipboard).value_or("");
}

class ScriptedKeys final : public platform::ScriptedKeys {
 public:
  explicit ScriptedKeys(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::string program_name() const override { return "xdotool"; }
  support::Result<platform::HelperRun> press(platform::KeyChord chord) override {
    std::unique_lock lock(s_->mutex);
    const std::size_t before = s_->delivered.size();
    s_->note("script " + chord_name(chord));
    auto result = State::result_of(s_->script, fails(*s_, chord),
                                   support::Result<platform::HelperRun>(failed_run(refusal(chord))),
                                   support::Result<platform::HelperRun>(succeeded_run()));
    if (result.ok() && result->success) deliver_key(*s_, chord);
    s_->delivered_since(before, lock);
    return result;
  }
  support::Result<platform::HelperRun> type_text(std::string_view text) override {
    std::unique_lock lock(s_->mutex);
    const std::size_t before = s_->delivered.size();
    s_->note("script type «" + std::string(text) + "»");
    auto result = State::result_of(s_->script, s_->typing_fails,
                                   support::Result<platform::HelperRun>(failed_run("typing refused")),
                                   support::Result<platform::HelperRun>(succeeded_run()));
    if (result.ok() && result->success) s_->delivered += text;
    s_->delivered_since(before, lock);
    return result;
  }

 private:
  std::shared_ptr<State> s_;
};

class PostedKeys final : public platform::PostedKeys {
 public:
  explicit PostedKeys(std::shared_ptr<State> s) : s_(std::move(s)) {}
  support::Status press(platform::KeyChord chord) override {
    std::unique_lock lock(s_->mutex);
    const std::size_t before = s_->delivered.size();
    s_->note("post_key " + chord_name(chord));
    support::Status result = State::result_of(s_->key, fails(*s_, chord), support::Status(support::Error(refusal(chord))),
                                              support::Status());
    if (result.ok()) deliver_key(*s_, chord);
    s_->delivered_since(before, lock);
    return result;
  }
  void expect_text(std::string_view text) override {
    std::lock_guard lock(s_->mutex);
    s_->announced.emplace_back(text);
  }
  support::Status type_text(std::string_view chunk) override {
    std::unique_lock lock(s_->mutex);
    const std::size_t before = s_->delivered.size();
    s_->note("post_unicode «" + std::string(chunk) + "»");
    support::Status result = State::result_of(s_->unicode, s_->typing_fails,
                                              support::Status(support::Error("typing refused")), support::Status());
    if (result.ok()) s_->delivered += chunk;
    s_->delivered_since(before, lock);
    return result;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

FakeInsertionPlatform::FakeInsertionPlatform() : state_(std::make_shared<State>()) {
  state_->permissions->trusted = true;
  // The accessibility query goes into the ordered log with everything else.
  state_->permissions->on_call = [s = std::weak_ptr<State>(state_)](const std::string& call) {
    if (call != "accessibility?") return;
    if (auto state = s.lock()) {
      std::lock_guard lock(state->mutex);
      state->note(call);
    }
  };
}

services::InsertionPlatform FakeInsertionPlatform::platform() {
  services::InsertionPlatform p;
  p.clipboard = std::make_shared<Clipboard>(state_);
  p.scripted_keys = std::make_shared<ScriptedKeys>(state_);
  p.posted_keys = std::make_shared<PostedKeys>(state_);
  p.permissions = state_->permissions;
  p.clock = std::make_shared<Clock>(state_);
  p.start_detached = [s = state_](std::function<void()> work) {
    std::lock_guard lock(s->mutex);
    if (s->thread_start_fails)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    s->note("start detached");
    s->detached.push_back(std::move(work));
  };
  return p;
}

std::vector<std::string> FakeInsertionPlatform::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

void FakeInsertionPlatform::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

std::string FakeInsertionPlatform::delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

std::vector<std::string> FakeInsertionPlatform::announced() const {
  std::lock_guard lock(state_->mutex);
  return state_->announced;
}

std::optional<std::string> FakeInsertionPlatform::clipboard() const {
  std::lock_guard lock(state_->mutex);
  return State::text_of(state_->clipboard);
}

void FakeInsertionPlatform::set_clipboard_content(std::optional<std::string> content) {
  set_content(platform::Selection::Clipboard, content ? text_content(std::move(*content)) : platform::SelectionContent{});
}

std::optional<std::string> FakeInsertionPlatform::primary() const {
  std::lock_guard lock(state_->mutex);
  return State::text_of(state_->primary);
}

void FakeInsertionPlatform::set_primary_content(std::optional<std::string> content) {
  set_content(platform::Selection::Primary, content ? text_content(std::move(*content)) : platform::SelectionContent{});
}

platform::SelectionContent FakeInsertionPlatform::content(platform::Selection selection) const {
  std::lock_guard lock(state_->mutex);
  return state_->content(selection);
}

void FakeInsertionPlatform::set_content(platform::Selection selection, platform::SelectionContent content) {
  std::lock_guard lock(state_->mutex);
  state_->content(selection) = std::move(content);
  state_->claim(selection) = 0;
}

bool FakeInsertionPlatform::held(platform::Selection selection) const {
  std::lock_guard lock(state_->mutex);
  return state_->claim(selection) != 0;
}

void FakeInsertionPlatform::paste_from_primary(bool primary) {
  std::lock_guard lock(state_->mutex);
  state_->paste_primary = primary;
}

void FakeInsertionPlatform::fail_typing(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->typing_fails = fails;
}

void FakeInsertionPlatform::fail_paste(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->paste_fails = fails;
}

void FakeInsertionPlatform::fail_clipboard_writes(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->clipboard_writes_fail = fails;
}

void FakeInsertionPlatform::on_hand_over(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->on_hand_over = std::move(hook);
}

void FakeInsertionPlatform::on_delivery(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->on_delivery = std::move(hook);
}

void FakeInsertionPlatform::set_trusted(bool trusted) { state_->permissions->trusted = trusted; }
void FakeInsertionPlatform::set_missing(std::vector<std::string> missing) {
  state_->permissions->missing = std::move(missing);
}

void FakeInsertionPlatform::plan_unicode(std::vector<support::Status> results) {
  std::lock_guard lock(state_->mutex);
  state_->unicode.assign(results.begin(), results.end());
}

void FakeInsertionPlatform::plan_key(std::vector<support::Status> results) {
  std::lock_guard lock(state_->mutex);
  state_->key.assign(results.begin(), results.end());
}

void FakeInsertionPlatform::plan_script(std::vector<support::Result<platform::HelperRun>> results) {
  std::lock_guard lock(state_->mutex);
  state_->script.assign(results.begin(), results.end());
}

void FakeInsertionPlatform::plan_clipboard_write(std::vector<support::Result<platform::HelperRun>> results) {
  std::lock_guard lock(state_->mutex);
  state_->clipboard_write.assign(results.begin(), results.end());
}

void FakeInsertionPlatform::plan_primary_write(std::vector<support::Result<platform::HelperRun>> results) {
  std::lock_guard lock(state_->mutex);
  state_->primary_write.assign(results.begin(), results.end());
}

void FakeInsertionPlatform::plan_primary_read(std::vector<support::Result<platform::HelperRun>> results) {
  std::lock_guard lock(state_->mutex);
  state_->primary_read.assign(results.begin(), results.end());
}

void FakeInsertionPlatform::plan_clipboard_read(std::vector<support::Result<platform::HelperRun>> results) {
  std::lock_guard lock(state_->mutex);
  state_->clipboard_read.assign(results.begin(), results.end());
}

void FakeInsertionPlatform::plan_save(platform::Selection selection,
                                      std::vector<support::Result<platform::SelectionContent>> results) {
  std::lock_guard lock(state_->mutex);
  auto& queue = selection == platform::Selection::Primary ? state_->primary_save : state_->clipboard_save;
  queue.assign(results.begin(), results.end());
}

void FakeInsertionPlatform::plan_own(platform::Selection selection,
                                     std::vector<support::Result<platform::SelectionClaim>> results) {
  std::lock_guard lock(state_->mutex);
  auto& queue = selection == platform::Selection::Primary ? state_->primary_own : state_->clipboard_own;
  queue.assign(results.begin(), results.end());
}

void FakeInsertionPlatform::fail_thread_start() {
  std::lock_guard lock(state_->mutex);
  state_->thread_start_fails = true;
}

void FakeInsertionPlatform::hold_saves() {
  std::lock_guard lock(state_->mutex);
  state_->saves_held = true;
}

void FakeInsertionPlatform::release_saves() {
  {
    std::lock_guard lock(state_->mutex);
    state_->saves_held = false;
  }
  state_->saves_released.notify_all();
}

int FakeInsertionPlatform::saves_waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->saves_waiting;
}

void FakeInsertionPlatform::run_detached() {
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->detached.empty()) return;
      work = std::move(state_->detached.front());
      state_->detached.pop_front();
    }
    work();
  }
}

std::size_t FakeInsertionPlatform::pending_detached() const {
  std::lock_guard lock(state_->mutex);
  return state_->detached.size();
}

std::string chord_name(platform::KeyChord chord) {
  std::string name;
  if (chord.modifiers & platform::kControlMask) name += "ctrl+";
  if (chord.modifiers & platform::kShiftMask) name += "shift+";
  switch (chord.key) {
    case platform::Key::Return: name += "Return"; break;
    case platform::Key::Insert: name += "Insert"; break;
  }
  return name;
}

platform::SelectionContent text_content(std::string text) {
  platform::SelectionContent content;
  content.owned = true;
  content.targets.push_back({"UTF8_STRING", "UTF8_STRING", 8, std::move(text)});
  return content;
}

std::string content_name(const platform::SelectionContent& content) {
  if (!content.owned) return "(no owner)";
  if (content.targets.size() == 1 && content.targets[0].name == "UTF8_STRING") return "«" + content.targets[0].data + "»";
  std::string names;
  for (const auto& target : content.targets) names += (names.empty() ? "" : ", ") + target.name;
  return "[" + names + "]";
}

platform::HelperRun failed_run(std::string stderr_text, std::string stdout_text, bool timed_out) {
  platform::HelperRun run;
  run.success = false;
  run.timed_out = timed_out;
  run.time_limit = std::chrono::milliseconds(timed_out ? 10000 : 0);
  run.stderr_text = std::move(stderr_text);
  run.stdout_text = std::move(stdout_text);
  return run;
}

platform::HelperRun succeeded_run(std::string stdout_text) {
  platform::HelperRun run;
  run.success = true;
  run.stdout_text = std::move(stdout_text);
  return run;
}

bool FakePermissions::accessibility_trusted() {
  note("accessibility?");
  return trusted;
}

void FakePermissions::prompt_accessibility() {
  note("prompt_accessibility");
  if (on_prompt_accessibility) on_prompt_accessibility(*this);
}

bool FakePermissions::microphone_granted() {
  note("microphone?");
  {
    std::unique_lock lock(gate_mutex_);
    ++waiting_;
    gate_changed_.wait(lock, [&] { return !gate_closed_; });
    --waiting_;
  }
  return microphone;
}

void FakePermissions::request_microphone() {
  note("request_microphone");
  if (on_request_microphone) on_request_microphone(*this);
}

void FakePermissions::note(std::string call) {
  {
    std::lock_guard lock(calls_mutex_);
    calls.push_back(call);
  }
  if (on_call) on_call(call);
}

void FakePermissions::close_gate() {
  std::lock_guard lock(gate_mutex_);
  gate_closed_ = true;
}

void FakePermissions::open_gate() {
  std::lock_guard lock(gate_mutex_);
  gate_closed_ = false;
  gate_changed_.notify_all();
}

bool FakePermissions::waiting() {
  std::lock_guard lock(gate_mutex_);
  return waiting_ > 0;
}

support::Status FakeSettingsOpener::open(types::PermissionKind kind) {
  opened.push_back(kind);
  return result;
}

}  // namespace tessaroune::fakes
