#include "fakes/shortcut_fakes.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "fakes/whisper_stand_in.h"
#include "support/json_io.h"

namespace tessaroune::fakes {

namespace fs = std::filesystem;
using support::Error;
using support::Status;

Status FakeGlobalShortcuts::register_shortcut(const std::string& shortcut, Handler handler) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_register_;
  }
  if (hook) hook(shortcut);
  std::lock_guard lock(mutex_);
  calls_.push_back("register " + shortcut);
  if (auto it = refusals_.find(shortcut); it != refusals_.end()) return it->second;
  handlers_[shortcut] = std::move(handler);
  return {};
}

Status FakeGlobalShortcuts::unregister_shortcut(const std::string& shortcut) {
  Handler dropped;  // destroyed outside the lock: it may hold the last state
  std::lock_guard lock(mutex_);
  calls_.push_back("unregister " + shortcut);
  if (fail_unregister_) return Error("cannot unregister " + shortcut);
  auto it = handlers_.find(shortcut);
  if (it == handlers_.end()) return Error(shortcut + " is not registered");
  dropped = std::move(it->second);
  handlers_.erase(it);
  return {};
}

void FakeGlobalShortcuts::refuse(const std::string& shortcut, std::string message) {
  refuse(shortcut, Error(std::move(message)));
}

void FakeGlobalShortcuts::refuse(const std::string& shortcut, support::Error error) {
  std::lock_guard lock(mutex_);
  refusals_.insert_or_assign(shortcut, std::move(error));
}

void FakeGlobalShortcuts::fail_unregister() {
  std::lock_guard lock(mutex_);
  fail_unregister_ = true;
}

std::vector<std::string> FakeGlobalShortcuts::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeGlobalShortcuts::registered() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [text, handler] : handlers_) out.push_back(text);
  return out;
}

bool FakeGlobalShortcuts::fire(const std::string& shortcut, platform::ShortcutState state) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(shortcut);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  handler(state);
  return true;
}

bool FakeGlobalShortcuts::press(const std::string& shortcut) { return fire(shortcut, platform::ShortcutState::Pressed); }
bool FakeGlobalShortcuts::release(const std::string& shortcut) {
  return fire(shortcut, platform::ShortcutState::Released);
}

void FakeGlobalShortcuts::clear() {
  std::map<std::string, Handler> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(handlers_);
}

void FakeGlobalShortcuts::on_register(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  on_register_ = std::move(hook);
}

bool GatedPermissions::microphone_granted() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !closed_; });
  --waiting_;
  return true;
}

void GatedPermissions::close_gate() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void GatedPermissions::open_gate() {
  std::lock_guard lock(mutex_);
  closed_ = false;
  changed_.notify_all();
}

bool GatedPermissions::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_ > 0;
}

namespace {

class NoSettingsOpener final : public platform::SettingsOpener {
 public:
  Status open(types::PermissionKind) override { return {}; }
};

}  // namespace

ShortcutAppRig::ShortcutAppRig(std::shared_ptr<platform::GlobalShortcuts> service) {
  whisper_dir = dir.path() / "whisper";
  fs::create_directories(whisper_dir);
  fs::copy_file(fs::path(TESSAROUNE_TEST_TOOLS_DIR) / "flow_whisper_cli", whisper_dir / "whisper-cli");
  std::ofstream(whisper_dir / "flow-whisper-plan.json") << R"({"default": "hello there"})";
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "ggml-base.en.bin") << "not a real model";

  services::TranscriptionPlatform tp = stand_in_transcription_platform(whisper_dir / "whisper-cli", dir.path());

  app_state::AppStateOptions options;
  options.data_dir = data;
  options.audio_host = host;
  options.insertion.clipboard = make_flow_clipboard(target);
  options.insertion.scripted_keys = make_flow_scripted_keys(target);
  options.insertion.posted_keys = make_flow_posted_keys(target);
  options.insertion.permissions = permissions;
  options.insertion.clock = std::make_shared<InstantClock>();
  options.insertion.start_detached = [](std::function<void()> work) { work(); };
  options.permissions = permissions;
  options.settings_opener = std::make_shared<NoSettingsOpener>();
  options.shortcuts = service ? std::move(service) : shortcuts;
  options.events = events;
  options.runtime = runtime;
  options.transcription_platform = std::move(tp);
  auto created = app_state::AppState::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "ShortcutAppRig: %s\n", support::format_error_chain(created.error()).c_str());
    std::abort();
  }
  state.emplace(std::move(created).value());
  // No rules: the text arrives as transcribed.
  (void)state->change_settings([](types::Settings& s) {
    s.rules = types::RulesConfig{false, false, false, false, false, false, false, false};
  });
}

ShortcutAppRig::~ShortcutAppRig() {
  permissions->open_gate();
  release_transcriptions();
  host->release_open();
  if (state && state->dictation().is_listening()) state->stop_dictation();
  FlowRig::eventually([&] { return phase() == types::DictationPhase::Ready; });
  runtime->wait_idle();
  // The registered handler holds a copy of the state, which holds the service:
  // unregistering drops it, so that a real service lets its grab go with the state.
  if (state) {
    if (auto registered = state->registered_shortcut()) (void)state->shortcuts()->unregister_shortcut(*registered);
  }
  shortcuts->clear();
  state.reset();
  runtime.reset();
}

void ShortcutAppRig::set_mode(types::TriggerMode mode) {
  (void)state->change_settings([mode](types::Settings& s) { s.trigger_mode = mode; });
}

types::DictationPhase ShortcutAppRig::phase() { return state->dictation().status().phase; }

std::vector<std::string> ShortcutAppRig::shortcut_lines() {
  std::vector<std::string> out;
  for (const auto& e : events->named("debug://log")) {
    auto json = support::Json::parse(e.payload);
    if (json.value("scope", "") == "shortcut") out.push_back(json.value("message", ""));
  }
  return out;
}

void ShortcutAppRig::speak(std::uint64_t ms) {
  const platform::AudioInputConfig config = host->default_config();
  const auto samples = tone(config.sample_rate, config.channels, ms, 0.5f);
  const std::size_t step = config.sample_rate * config.channels / 100;
  for (std::size_t at = 0; at < samples.size(); at += step) {
    std::vector<float> buffer(samples.begin() + static_cast<std::ptrdiff_t>(at),
                              samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + step)));
    // The phase turns to listening before the microphone is open: the first
    // buffer waits for the stream.
    if (at == 0)
      FlowRig::eventually([&] { return host->feed(buffer); });
    else
      host->feed(buffer);
  }
}

void ShortcutAppRig::hold_transcriptions() {
  std::error_code ec;
  fs::remove(whisper_dir / "release-all", ec);
  std::ofstream(whisper_dir / "flow-whisper-plan.json") << R"({"default": "hello there", "gate": true})";
}

void ShortcutAppRig::release_transcriptions() { std::ofstream(whisper_dir / "release-all") << "1"; }

bool ShortcutAppRig::transcribing() {
  for (int i = 0; i < 8; ++i)
    if (fs::exists(whisper_dir / ("flow-whisper-active-" + std::to_string(i)))) return true;
  return false;
}

}  // namespace tessaroune::fakes
