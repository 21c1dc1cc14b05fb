#include "fakes/manual_clock.h"
#include "fakes/shortcut_fakes.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fakes/app_rig.h"
#include "fakes/wait.h"
#include "fakes/whisper_stand_in.h"
#include "support/json_io.h"

namespace tessaroune::fakes {

namespace fs = std::filesystem;
using support::Error;
using support::Status;

ShortcutAppRig::ShortcutAppRig(std::shared_ptr<platform::GlobalShortcuts> service, Time time)
    : clock(time == Time::Manual ? std::make_shared<support::ManualClock>() : nullptr),
      runtime(clock ? std::make_shared<support::Runtime>(clock) : std::make_shared<support::Runtime>()) {
  permissions->trusted = true;
  permissions->microphone = true;
  whisper_dir = install_flow_whisper_cli(dir.path());
  std::ofstream(whisper_dir / "flow-whisper-plan.json") << R"({"default": "hello there"})";
  const fs::path data = dir.path() / "data";
  install_placeholder_model(data / "models");

  services::TranscriptionPlatform tp = stand_in_transcription_platform(whisper_dir / "whisper-cli", dir.path());

  app_state::AppStateOptions options;
  options.data_dir = data;
  options.audio_host = host;
  options.audio_clock = clock;
  options.insertion = flow_insertion_platform(target, permissions, std::make_shared<InstantClock>());
  options.permissions = permissions;
  options.settings_opener = std::make_shared<FakeSettingsOpener>();
  options.shortcuts = service ? std::move(service) : shortcuts;
  options.events = events;
  options.runtime = runtime;
  options.transcription_platform = std::move(tp);
  state.emplace(create_app_state(std::move(options)));
  // No rules: the text arrives as transcribed.
  (void)state->change_settings([](types::Settings& s) {
    s.rules = types::RulesConfig{false, false, false, false, false, false, false, false};
  });
}

ShortcutAppRig::~ShortcutAppRig() {
  permissions->open_gate();
  release_transcriptions();
  host->release_open();
  drive([&] {
    if (state && state->dictation().is_listening()) state->stop_dictation();
    FlowRig::eventually([&] { return phase() == types::DictationPhase::Ready; });
    runtime->wait_idle();
  });
  // The registered handler holds a copy of the state, which holds the service:
  // unregistering drops it, so that a real service lets its grab go with the state.
  if (state) {
    if (auto registered = state->registered_shortcut()) (void)state->shortcuts()->unregister_shortcut(*registered);
  }
  shortcuts->clear();
  state.reset();
  runtime.reset();
}

void ShortcutAppRig::drive(const std::function<void()>& work) {
  if (!clock) {
    work();
    return;
  }
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  const bool finished = wait_until(
      [&] {
        if (done) return true;
        if (clock->sleepers() > 0) clock->advance(std::chrono::milliseconds(10));
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(1));
  if (!finished) std::fprintf(stderr, "shortcut rig: the work did not end within a minute\n");
  worker.join();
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
