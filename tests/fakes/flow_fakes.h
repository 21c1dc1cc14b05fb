#pragma once
// Fakes for the dictation flow tests and the stop benchmark:
//   FlowClock        a clock that moves only when told, and knows who sleeps
//   (FakePermissions of fake_insertion_platform.h: both granted at first)
//   FlowTarget       clipboard, scripted and posted keys (the insertion fakes) that record what arrived
//   FlowRig          a whole DictationFlowContext over these, in a temporary folder,
//                    with the stand-in whisper-cli (tests/tools/flow_whisper_cli)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_audio_host.h"
#include "fakes/fake_insertion_platform.h"
#include "platform/audio_host.h"
#include "platform/clipboard.h"
#include "platform/permissions.h"
#include "platform/posted_keys.h"
#include "platform/scripted_keys.h"
#include "services/dictation_flow.h"
#include "support/events.h"
#include "support/json_io.h"
#include "support/runtime.h"
#include "types/records.h"

namespace tessaroune::fakes {

// Time moves only through advance(). advance() returns once every sleeper
// whose wake-up time has come has actually woken, so a test that then waits
// for the sleeper count knows the woken threads have done their step.
class FlowClock final : public support::Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  void advance(std::chrono::nanoseconds duration);
  std::size_t sleepers();
  // Waits (real time) until exactly `count` threads sleep; false on time-out.
  bool settle(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every sleep from now on returns at once (tear-down).
  void release_all();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> sleeping_;
  std::uint64_t next_ticket_ = 0;
  bool released_ = false;
};

// A clock whose sleeps return at once and are added up.
class InstantClock final : public support::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { slept_ += duration.count(); }
  std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_.load()); }
  void reset() { slept_ = 0; }

 private:
  std::atomic<std::int64_t> slept_{0};
};

// The focused application and the clipboard: what was typed and what was
// pasted, in order of arrival, through the insertion fakes.
class FlowTarget {
 public:
  std::string received() { return fake.delivered(); }  // everything that arrived, typed and pasted
  std::string clipboard() { return fake.clipboard().value_or(""); }
  void set_clipboard(std::string text) { fake.set_clipboard_content(std::move(text)); }
  void fail_typing(bool fails) { fake.fail_typing(fails); }
  void fail_paste(bool fails) { fake.fail_paste(fails); }
  void fail_clipboard(bool fails) { fake.fail_clipboard_writes(fails); }
  // Called with each piece of text as it arrives (the stop benchmark's finish line).
  void on_arrival(std::function<void()> hook) { fake.on_delivery(std::move(hook)); }

  FakeInsertionPlatform fake;
};

std::shared_ptr<platform::Clipboard> make_flow_clipboard(std::shared_ptr<FlowTarget> target);
std::shared_ptr<platform::ScriptedKeys> make_flow_scripted_keys(std::shared_ptr<FlowTarget> target);
std::shared_ptr<platform::PostedKeys> make_flow_posted_keys(std::shared_ptr<FlowTarget> target);
// Insertion into `target`, asking `permissions`, pausing on `clock`, with
// detached work run at once.
services::InsertionPlatform flow_insertion_platform(std::shared_ptr<FlowTarget> target,
                                                    std::shared_ptr<platform::Permissions> permissions,
                                                    std::shared_ptr<support::Clock> clock);

// Records every event with the clock time of its emission, and checks the
// flow's invariants at every status change: no live stream while the status
// is ready.
class FlowEvents final : public support::EventSink {
 public:
  FlowEvents(std::shared_ptr<support::Clock> clock, std::shared_ptr<FakeAudioHost> host)
      : clock_(std::move(clock)), host_(std::move(host)) {}
  void emit(std::string_view name, std::string payload) override;

  struct Event {
    std::string name;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Event> all();
  std::vector<Event> named(std::string_view name);
  // The payloads of "dictation://state-changed", as "phase:message".
  std::vector<std::string> statuses();
  // Messages of "debug://log" as "level scope message".
  std::vector<std::string> debug_lines();
  // Names of the events other than level, waveform, vad and debug lines.
  std::vector<std::string> milestones();
  std::size_t count(std::string_view name);
  int ready_with_live_stream() { return ready_with_live_stream_; }
  // The largest number of "dictation://vad" events sent at one clock time.
  int max_vad_per_tick();
  void clear();

 private:
  std::mutex mutex_;
  std::shared_ptr<support::Clock> clock_;
  std::shared_ptr<FakeAudioHost> host_;
  std::vector<Event> events_;
  std::atomic<int> ready_with_live_stream_{0};
};

// Samples: a 440 Hz tone of the given peak, or silence, `ms` long at the host's rate.
std::vector<float> tone(std::uint32_t rate, std::uint16_t channels, std::uint64_t ms, float peak);
std::vector<float> silence(std::uint32_t rate, std::uint16_t channels, std::uint64_t ms);

struct FlowRigOptions {
  platform::AudioInputConfig audio{1, 16000, platform::SampleFormat::F32};
  bool model_installed = true;
  bool whisper_installed = true;
  // The clock of the flow and the capture; null: a FlowClock.
  std::shared_ptr<support::Clock> clock;
  // How long one run of the stand-in may take (real time); unset: the application's limit.
  std::optional<std::chrono::milliseconds> whisper_time_limit;
};

class FlowRig {
 public:
  explicit FlowRig(FlowRigOptions options = {});
  ~FlowRig();

  std::filesystem::path dir;
  std::shared_ptr<FlowClock> clock;  // null when the options gave another clock
  std::shared_ptr<support::Runtime> runtime;
  std::shared_ptr<FakeAudioHost> host;  // one microphone, "FlowMic", in the options' format
  std::shared_ptr<FakePermissions> permissions;
  std::shared_ptr<FlowTarget> target;
  std::shared_ptr<InstantClock> insertion_clock;
  std::shared_ptr<FlowEvents> events;
  std::filesystem::path whisper_dir;
  services::DictationFlowContext ctx;

  types::Settings settings();
  void update(const std::function<void(types::Settings&)>& change);
  // Called (outside any rig lock) each time the flow reads the settings.
  void on_settings_read(std::function<void()> hook);

  // The stand-in's plan and what it was called with.
  void plan(const support::Json& plan);
  std::vector<support::Json> calls();
  void release(std::size_t call);
  bool call_active(std::size_t call);

  types::DictationStatus status() { return ctx.dictation.status(); }

  // Plays `samples` into the microphone while the clock moves with them, in
  // 10 ms buffers; after each step waits until `sleepers` threads sleep.
  void play(const std::vector<float>& samples, std::size_t sleepers = 1);
  // The clock moves by `ms` in 10 ms steps with silence in the microphone
  // (nothing when no stream plays).
  void wait(std::uint64_t ms, std::size_t sleepers = 1);
  // Moves the clock without feeding the microphone.
  void advance(std::uint64_t ms, std::size_t sleepers);

  std::future<void> stop_async();

  // Blocks (real time) until `condition` holds; false after 20 s.
  static bool eventually(const std::function<bool()>& condition);

 private:
  struct LiveSettings {
    std::mutex mutex;
    types::Settings value;
    std::function<void()> hook;
  };
  std::shared_ptr<LiveSettings> settings_ = std::make_shared<LiveSettings>();
  std::shared_ptr<std::atomic<int>> stops_running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tessaroune::fakes
