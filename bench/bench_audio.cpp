// The per-buffer step and the 16 kHz conversion, in multiples of real time on
// one core (counter "x_realtime": seconds of audio handled per second), and the
// memory of an hour of listening without speech.
//
//   scripts/bench bench_audio
//
// The per-buffer step runs with a callback that does nothing ("bare") and with
// the real one that writes both events to a sink that drops them ("events").
// The capture is cut every 15 s of audio, as the dictation monitor does; the
// "uncut" runs let the recording grow for two minutes before starting afresh.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "fakes/fake_audio_host.h"
#include "services/audio.h"
#include "services/dictation_controller.h"
#include "support/events.h"

using namespace tessaroune;
using namespace tessaroune::services;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;

std::vector<float> speech_like(std::size_t frames) {
  std::vector<float> out(frames * kChannels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i) / kRate;
    const float v = 0.3f * std::sin(2 * 3.14159265f * 220 * t) * (0.6f + 0.4f * std::sin(2 * 3.14159265f * 3 * t));
    out[2 * i] = v;
    out[2 * i + 1] = 0.8f * v;
  }
  return out;
}

std::vector<std::int16_t> to_s16(const std::vector<float>& in) {
  std::vector<std::int16_t> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<std::int16_t>(in[i] * 32767.0f);
  return out;
}

enum class Callback { Bare, Events };
enum class Format { F32, S16 };

audio::LevelCallback make_callback(Callback kind) {
  if (kind == Callback::Bare) return [](float, const audio::Waveform&) {};
  return dictation_controller::audio_level_callback(std::make_shared<support::NullEventSink>());
}

void per_buffer_step(benchmark::State& state, Format format, Callback kind, bool cut) {
  const auto ms = static_cast<std::size_t>(state.range(0));
  const std::size_t frames = kRate * ms / 1000;
  const std::vector<float> f32 = speech_like(frames);
  const std::vector<std::int16_t> s16 = to_s16(f32);
  const audio::LevelCallback callback = make_callback(kind);
  // Cut every 15 s of audio, or start afresh every two minutes when uncut.
  const std::size_t buffers_per_round = (cut ? 15000 : 120000) / ms;

  auto capture = audio::make_capture(kRate, kChannels, 1200);
  auto session = std::make_unique<RecordingSession>(nullptr, capture);
  std::size_t in_round = 0;
  for (auto _ : state) {
    if (format == Format::F32)
      audio::process_input_f32(f32, capture, callback);
    else
      audio::process_input_i16(s16, capture, callback);
    if (++in_round == buffers_per_round) {
      state.PauseTiming();
      if (cut) {
        benchmark::DoNotOptimize(session->take_elapsed_segment(15000));
      } else {
        session.reset();
        capture = audio::make_capture(kRate, kChannels, 1200);
        session = std::make_unique<RecordingSession>(nullptr, capture);
      }
      in_round = 0;
      state.ResumeTiming();
    }
  }
  const double seconds_per_buffer = static_cast<double>(ms) / 1000.0;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds_per_buffer * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Step_F32_Bare(benchmark::State& s) { per_buffer_step(s, Format::F32, Callback::Bare, true); }
void BM_Step_S16_Bare(benchmark::State& s) { per_buffer_step(s, Format::S16, Callback::Bare, true); }
void BM_Step_F32_Events(benchmark::State& s) { per_buffer_step(s, Format::F32, Callback::Events, true); }
void BM_Step_S16_Events(benchmark::State& s) { per_buffer_step(s, Format::S16, Callback::Events, true); }
void BM_Step_F32_Bare_Uncut(benchmark::State& s) { per_buffer_step(s, Format::F32, Callback::Bare, false); }

BENCHMARK(BM_Step_F32_Bare)->Arg(10)->Arg(46);
BENCHMARK(BM_Step_S16_Bare)->Arg(10)->Arg(46);
BENCHMARK(BM_Step_F32_Events)->Arg(10)->Arg(46);
BENCHMARK(BM_Step_S16_Events)->Arg(10)->Arg(46);
BENCHMARK(BM_Step_F32_Bare_Uncut)->Arg(10)->Arg(46);

// The conversion of a whole piece in one go (a recording converts as its
// buffers come, within the per-buffer step).
void BM_ToMono16k_15s_48kStereo(benchmark::State& state) {
  const std::vector<float> samples = speech_like(15 * kRate);
  for (auto _ : state) {
    std::vector<float> mono = audio::convert_to_mono_16k(samples, kRate, kChannels);
    benchmark::DoNotOptimize(mono.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(15.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToMono16k_15s_48kStereo)->Unit(benchmark::kMillisecond);

// A 15 s cut: the newest buffers converted and the piece moved out under the
// capture lock, its figures summed from the store's blocks.
void BM_Cut_15s_48kStereo(benchmark::State& state) {
  const std::vector<float> buffer = speech_like(480);
  for (auto _ : state) {
    state.PauseTiming();
    auto capture = audio::make_capture(kRate, kChannels, 1200);
    for (int i = 0; i < 1500; ++i) audio::process_input_f32(buffer, capture, nullptr);
    RecordingSession session(nullptr, capture);
    state.ResumeTiming();
    benchmark::DoNotOptimize(session.take_elapsed_segment(15000));
  }
  state.counters["x_realtime"] =
      benchmark::Counter(15.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Cut_15s_48kStereo)->Unit(benchmark::kMillisecond);

// An hour of room noise below the speech threshold, fed through a recording
// as fast as the step runs (10 ms buffers of 48 kHz stereo), then the stop and
// the conversion of its tail. Counters: resident memory above the start, in
// MB, at the end of the hour and once the stop's pieces are gone.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_HourOfSilentListening(benchmark::State& state) {
  std::minstd_rand noise(7);
  std::uniform_real_distribution<float> uniform(-0.006f, 0.006f);
  std::vector<std::vector<float>> buffers(64, std::vector<float>(960));
  for (auto& b : buffers)
    for (float& x : b) x = uniform(noise);
  const audio::LevelCallback callback = make_callback(Callback::Events);
  for (auto _ : state) {
    auto host = fakes::FakeAudioHost::with_microphone("Mic", {kChannels, kRate, platform::SampleFormat::F32});
    AudioService audio(host);
    const double start = resident_mb();
    auto session = audio.start_recording({std::nullopt, 1200}, callback);
    if (!session) {
      state.SkipWithError("no recording");
      return;
    }
    for (std::size_t i = 0; i < 360000; ++i) host->deliver_f32(buffers[i % buffers.size()]);
    const double listening = resident_mb() - start;
    {
      CapturedAudio tail = std::move(*session).stop();
      std::vector<float> mono = audio::to_mono_16k(tail);
      benchmark::DoNotOptimize(mono.data());
    }
    session = support::Error("stopped");
    state.counters["rss_listening_mb"] = listening;
    state.counters["rss_after_stop_mb"] = resident_mb() - start;
  }
}
BENCHMARK(BM_HourOfSilentListening)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
