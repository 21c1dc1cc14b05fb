// The stop of a dictation, from the stop call to the text arriving in the
// focused application, with the stand-in whisper-cli answering at once.
//
// The microphone is the flow's fake host at 48 kHz stereo (a 10-second
// dictation is 960 000 samples), the focused application a recording fake;
// the insertion's fixed pauses (360 ms after the permission test, 70 ms
// before the paste keystroke, the keystroke pauses) go through a clock that
// only adds them up, so they are left out of the time and shown as
// "pauses_ms" (with the 250 ms clipboard restore, which runs after the
// paste). The time includes the 16 kHz conversion, the WAV file, the
// stand-in's process, the rules and the insertion's own work.
//
//   scripts/bench bench_dictation_stop

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fakes/flow_fakes.h"
#include "services/dictation_flow.h"

namespace {

using namespace tessaroune;
using namespace std::chrono_literals;

void BM_StopToText(benchmark::State& state) {
  const auto seconds = static_cast<std::uint64_t>(state.range(0));
  fakes::FlowRigOptions options;
  options.audio = {2, 48000, platform::SampleFormat::F32};
  fakes::FlowRig rig(options);
  rig.update([](types::Settings& s) {
    s.trigger_mode = types::TriggerMode::PushToTalk;
    s.silence_timeout_ms = 60000;
    s.rules = types::RulesConfig{};
  });
  rig.plan(support::Json::object({{"default", "so this is what the benchmark said, and it goes on a while"}}));

  std::mutex m;
  std::condition_variable cv;
  bool arrived = false;
  std::chrono::steady_clock::time_point arrival;
  rig.target->on_arrival([&] {
    std::lock_guard lock(m);
    if (!arrived) arrival = std::chrono::steady_clock::now();
    arrived = true;
    cv.notify_all();
  });

  const auto speech = fakes::tone(48000, 2, seconds * 1000, 0.2f);
  const std::size_t step = 48000 * 2 / 100;
  double pauses_ms = 0;
  for (auto _ : state) {
    if (!services::start_dictation(rig.ctx).ok() || !rig.clock->settle(1)) {
      state.SkipWithError("start failed");
      break;
    }
    for (std::size_t at = 0; at < speech.size(); at += step) {
      rig.host->feed(std::vector<float>(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                        speech.begin() + static_cast<std::ptrdiff_t>(std::min(speech.size(), at + step))));
    }
    {
      std::lock_guard lock(m);
      arrived = false;
    }
    rig.insertion_clock->reset();

    const auto began = std::chrono::steady_clock::now();
    auto stop = rig.stop_async();
    {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, 30s, [&] { return arrived; })) {
        state.SkipWithError("the text did not arrive");
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(arrival - began).count());
    pauses_ms = std::chrono::duration<double, std::milli>(rig.insertion_clock->slept()).count();

    // Let the "Done" hold pass on the flow's clock before the next round.
    fakes::FlowRig::eventually([&] { return rig.status().message == "Done"; });
    rig.clock->settle(2);
    rig.advance(900, 0);
    (void)stop.get();
  }
  state.counters["pauses_ms"] = pauses_ms;
  state.counters["audio_s"] = static_cast<double>(seconds);
}

BENCHMARK(BM_StopToText)->Arg(2)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
