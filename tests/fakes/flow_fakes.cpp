#include "fakes/flow_fakes.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/wait.h"
#include "fakes/whisper_stand_in.h"
#include "support/files.h"

namespace tessaroune::fakes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- FlowClock

std::chrono::steady_clock::time_point FlowClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FlowClock::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  if (released_) return;
  const auto wake = now_ + duration;
  const auto ticket = next_ticket_++;
  sleeping_[ticket] = wake;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= wake || released_; });
  sleeping_.erase(ticket);
  changed_.notify_all();
}

void FlowClock::advance(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  now_ += duration;
  changed_.notify_all();
  changed_.wait_for(lock, 20s, [&] {
    for (const auto& [ticket, wake] : sleeping_)
      if (wake <= now_) return false;
    return true;
  });
}

std::size_t FlowClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleeping_.size();
}

bool FlowClock::settle(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleeping_.size() == count; });
}

void FlowClock::release_all() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

// ---- FlowTarget's platform pieces

services::InsertionPlatform flow_insertion_platform(std::shared_ptr<FlowTarget> target,
                                                    std::shared_ptr<platform::Permissions> permissions,
                                                    std::shared_ptr<support::Clock> clock) {
  services::InsertionPlatform ip;
  ip.clipboard = make_flow_clipboard(target);
  ip.scripted_keys = make_flow_scripted_keys(target);
  ip.posted_keys = make_flow_posted_keys(target);
  ip.permissions = std::move(permissions);
  ip.clock = std::move(clock);
  ip.start_detached = [](std::function<void()> work) { work(); };
  return ip;
}

// The handles keep the target's fake state alive, not the target.
std::shared_ptr<platform::Clipboard> make_flow_clipboard(std::shared_ptr<FlowTarget> target) {
  return target->fake.platform().clipboard;
}
std::shared_ptr<platform::ScriptedKeys> make_flow_scripted_keys(std::shared_ptr<FlowTarget> target) {
  return target->fake.platform().scripted_keys;
}
std::shared_ptr<platform::PostedKeys> make_flow_posted_keys(std::shared_ptr<FlowTarget> target) {
  return target->fake.platform().posted_keys;
}

// ---- FlowEvents

void FlowEvents::emit(std::string_view name, std::string payload) {
  if (name == types::events::kDictationStateChanged && payload.find("\"ready\"") != std::string::npos &&
      host_ && host_->open_streams() > 0) {
    ++ready_with_live_stream_;
  }
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), std::move(payload), clock_->now()});
}

std::vector<FlowEvents::Event> FlowEvents::all() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FlowEvents::Event> FlowEvents::named(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> FlowEvents::statuses() {
  std::vector<std::string> out;
  for (const auto& e : named(types::events::kDictationStateChanged)) {
    auto json = support::Json::parse(e.payload);
    out.push_back(json["phase"].get<std::string>() + ":" + json["message"].get<std::string>());
  }
  return out;
}

std::vector<std::string> FlowEvents::debug_lines() {
  std::vector<std::string> out;
  for (const auto& e : named(types::events::kDebugLog)) {
    auto json = support::Json::parse(e.payload);
    out.push_back(json["level"].get<std::string>() + " " + json["scope"].get<std::string>() + " " +
                  json["message"].get<std::string>());
  }
  return out;
}

std::vector<std::string> FlowEvents::milestones() {
  std::vector<std::string> out;
  for (const auto& e : all()) {
    if (e.name == types::events::kDictationLevel || e.name == types::events::kDictationWaveform ||
        e.name == types::events::kDictationVad || e.name == types::events::kDebugLog)
      continue;
    if (e.name == types::events::kDictationStateChanged) {
      auto json = support::Json::parse(e.payload);
      out.push_back(json["phase"].get<std::string>() + ":" + json["message"].get<std::string>());
    } else {
      out.push_back(e.name);
    }
  }
  return out;
}

std::size_t FlowEvents::count(std::string_view name) { return named(name).size(); }

int FlowEvents::max_vad_per_tick() {
  std::map<std::chrono::steady_clock::time_point, int> per_time;
  int most = 0;
  for (const auto& e : named(types::events::kDictationVad)) most = std::max(most, ++per_time[e.at]);
  return most;
}

void FlowEvents::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// ---- samples

std::vector<float> tone(std::uint32_t rate, std::uint16_t channels, std::uint64_t ms, float peak) {
  const std::size_t frames = static_cast<std::size_t>(rate) * ms / 1000;
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    // A square-ish wave: every sample is loud, so level, peak and speech
    // ratio are exactly the peak, the peak and 1.
    float v = (i % 36 < 18) ? peak : -peak;
    for (std::uint16_t c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

std::vector<float> silence(std::uint32_t rate, std::uint16_t channels, std::uint64_t ms) {
  return std::vector<float>(static_cast<std::size_t>(rate) * ms / 1000 * channels, 0.0f);
}

// ---- FlowRig

namespace {

fs::path make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (fs::path(base && *base ? base : "/tmp") / "tessaroune-flow-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace

FlowRig::FlowRig(FlowRigOptions options)
    : dir(make_temp_dir()),
      clock(options.clock ? nullptr : std::make_shared<FlowClock>()),
      ctx{services::DictationController(),
          services::AudioService(nullptr),
          services::TranscriptionService(),
          services::ModelManager(dir / "models", dir / "models_state.json", {}),
          services::InsertionService({}),
          services::PermissionsService(nullptr, nullptr),
          services::HistoryStore(dir / "history.json"),
          {},
          nullptr,
          nullptr} {
  std::shared_ptr<support::Clock> flow_clock = options.clock ? options.clock : clock;
  runtime = std::make_shared<support::Runtime>(flow_clock);
  host = FakeAudioHost::with_microphone("FlowMic", options.audio);
  permissions = std::make_shared<FakePermissions>();
  permissions->trusted = true;
  permissions->microphone = true;
  target = std::make_shared<FlowTarget>();
  insertion_clock = std::make_shared<InstantClock>();
  events = std::make_shared<FlowEvents>(flow_clock, host);

  fs::create_directories(dir / "models");
  if (options.model_installed) install_placeholder_model(dir / "models");

  whisper_dir = install_flow_whisper_cli(dir, options.whisper_installed);
  services::TranscriptionPlatform tp = stand_in_transcription_platform(whisper_dir / "whisper-cli", dir);
  if (options.whisper_time_limit)
    tp.run_time_limit = [limit = *options.whisper_time_limit](std::chrono::milliseconds) { return limit; };

  ctx.audio = services::AudioService(host, flow_clock);
  ctx.transcription = services::TranscriptionService(std::move(tp));
  ctx.insertion = services::InsertionService(flow_insertion_platform(target, permissions, insertion_clock));
  ctx.permissions = services::PermissionsService(permissions, std::make_shared<FakeSettingsOpener>());
  ctx.current_settings = [live = settings_] {
    std::function<void()> hook;
    {
      std::lock_guard lock(live->mutex);
      hook = live->hook;
    }
    if (hook) hook();
    std::lock_guard lock(live->mutex);
    return live->value;
  };
  ctx.events = events;
  ctx.runtime = runtime;

  // Defaults for the tests: no rules (the text arrives as transcribed).
  update([](types::Settings& s) {
    s.rules = types::RulesConfig{false, false, false, false, false, false, false, false};
  });
  plan(support::Json::object({{"default", "text"}}));
}

FlowRig::~FlowRig() {
  if (clock) clock->release_all();
  std::ofstream(whisper_dir / "release-all") << "1";
  host->release_open();
  if (ctx.dictation.is_listening()) services::stop_dictation(ctx);
  eventually([&] { return *stops_running_ == 0; });
  runtime->wait_idle();
  runtime.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

types::Settings FlowRig::settings() {
  std::lock_guard lock(settings_->mutex);
  return settings_->value;
}

void FlowRig::update(const std::function<void(types::Settings&)>& change) {
  std::lock_guard lock(settings_->mutex);
  change(settings_->value);
}

void FlowRig::on_settings_read(std::function<void()> hook) {
  std::lock_guard lock(settings_->mutex);
  settings_->hook = std::move(hook);
}

void FlowRig::plan(const support::Json& plan) {
  std::ofstream(whisper_dir / "flow-whisper-plan.json") << support::to_compact_json(plan);
}

std::vector<support::Json> FlowRig::calls() {
  std::vector<support::Json> out;
  std::ifstream in(whisper_dir / "flow-whisper-calls.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(support::Json::parse(line));
  return out;
}

void FlowRig::release(std::size_t call) {
  std::ofstream(whisper_dir / ("release-" + std::to_string(call))) << "1";
}

bool FlowRig::call_active(std::size_t call) {
  return fs::exists(whisper_dir / ("flow-whisper-active-" + std::to_string(call)));
}

void FlowRig::play(const std::vector<float>& samples, std::size_t sleepers) {
  const std::size_t step = static_cast<std::size_t>(host->default_config().sample_rate) * host->default_config().channels / 100;
  for (std::size_t at = 0; at < samples.size(); at += step) {
    std::vector<float> buffer(samples.begin() + static_cast<std::ptrdiff_t>(at),
                              samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + step)));
    host->feed(buffer);
    advance(10, sleepers);
  }
}

void FlowRig::wait(std::uint64_t ms, std::size_t sleepers) {
  play(silence(host->default_config().sample_rate, host->default_config().channels, ms), sleepers);
}

void FlowRig::advance(std::uint64_t ms, std::size_t sleepers) {
  clock->advance(std::chrono::milliseconds(ms));
  if (!clock->settle(sleepers)) {
    throw std::runtime_error("flow rig: expected " + std::to_string(sleepers) + " sleepers, have " +
                             std::to_string(clock->sleepers()));
  }
}

std::future<void> FlowRig::stop_async() {
  // A detached thread, so a test that fails early does not block on the
  // future; the rig waits for it when it is torn down.
  std::packaged_task<void()> task([c = ctx] { services::stop_dictation(c); });
  auto future = task.get_future();
  ++*stops_running_;
  std::thread([task = std::move(task), running = stops_running_]() mutable {
    task();
    --*running;
  }).detach();
  return future;
}

bool FlowRig::eventually(const std::function<bool()>& condition) {
  return wait_until(condition, std::chrono::seconds(20), std::chrono::milliseconds(1));
}

}  // namespace tessaroune::fakes
