// The per-buffer level test, the speech state, the segment cuts and the
// 16 kHz mono conversion, driven directly on a capture state.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <numeric>
#include <thread>
#include <vector>

#include "services/audio.h"
#include "support/runtime.h"
#include "fakes/manual_clock.h"

using namespace tessaroune;
using namespace tessaroune::services;
using namespace std::chrono_literals;
using audio::CaptureHandle;
using audio::Waveform;

namespace {

struct LevelLog {
  std::vector<float> levels;
  std::vector<Waveform> waveforms;
  audio::LevelCallback callback() {
    return [this](float level, const Waveform& waveform) {
      levels.push_back(level);
      waveforms.push_back(waveform);
    };
  }
};

struct Recorder {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  CaptureHandle capture;
  LevelLog log;

  explicit Recorder(std::uint64_t hold_ms = 1200, std::uint32_t rate = 48000, std::uint16_t channels = 2)
      : capture(audio::make_capture(rate, channels, hold_ms, clock)) {}

  void feed(const std::vector<float>& buffer) { audio::process_input_f32(buffer, capture, log.callback()); }
  void feed_after(std::chrono::milliseconds wait, const std::vector<float>& buffer) {
    clock->advance(wait);
    feed(buffer);
  }
  audio::SharedCapture& state() { return capture->state; }
};

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }
const std::vector<float> kLoud = constant(960, 0.2f);    // 10 ms of 48 kHz stereo speech
const std::vector<float> kQuiet = constant(960, 0.001f);  // 10 ms of room noise

// Samples whose values tell their position, so a piece shows exactly where it was cut.
std::vector<float> numbered(std::size_t from, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>((from + i) % 100003) / 100003.0f;
  return out;
}

// The same, never below the speech level in any buffer: no buffer starts
// speech after one that was not, so elapsed cuts take all there is.
std::vector<float> loud_numbered(std::size_t from, std::size_t count) {
  std::vector<float> out = numbered(from, count);
  for (float& x : out) x = 0.1f + 0.8f * x;
  return out;
}

// What whisper-cli is given of these recorded samples, converted in one go.
std::vector<float> converted(const std::vector<float>& samples, std::uint32_t rate = 48000,
                             std::uint16_t channels = 2) {
  return audio::convert_to_mono_16k(samples, rate, channels);
}

std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Level and waveform bars

TEST(PerBufferStep, EmptyBufferStillDecaysAndCallsBack) {
  Recorder r;
  r.feed({});
  ASSERT_EQ(r.log.levels.size(), 1u);
  EXPECT_EQ(r.log.levels[0], 0.0f);
  EXPECT_EQ(r.log.waveforms[0], Waveform{});
  EXPECT_FLOAT_EQ(r.state().envelope, 0.08f * 0.986f);
  EXPECT_FLOAT_EQ(r.state().noise_floor, 0.92f * 0.01f);
  EXPECT_EQ(r.state().samples.size(), 0u);

  // Floors: the envelope never drops below 0.045, the noise floor below 0.002.
  for (int i = 0; i < 1000; ++i) r.feed({});
  EXPECT_EQ(r.state().envelope, 0.045f);
  EXPECT_EQ(r.state().noise_floor, 0.002f);
  EXPECT_EQ(r.log.levels.size(), 1001u);
}

// One loud sample on a silent buffer lights exactly the bar whose chunk holds it:
// the chunk size is ceil(n / 20), at least 1, and bars past the buffer stay 0.
TEST(PerBufferStep, ChunksOfTheWaveform) {
  struct Case {
    std::size_t n;
    std::size_t loud_at;
    std::size_t lit_bar;
  };
  const Case cases[] = {
      {41, 38, 12},   // chunks of 3: 36..38
      {41, 39, 13},   // the last chunk holds 39 and 40 only
      {41, 40, 13},   //   and bars 14..19 cover nothing
      {7, 6, 6},      // fewer than 20 samples: chunks of one sample
      {1, 0, 0},
      {40, 39, 19},   // chunks of 2
      {960, 959, 19}, // 10 ms of 48 kHz stereo: chunks of 48
      {960, 48, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " loud_at=" << c.loud_at);
    Recorder r;
    std::vector<float> buffer(c.n, 0.0f);
    buffer[c.loud_at] = -0.9f;
    r.feed(buffer);
    EXPECT_FLOAT_EQ(r.log.levels[0], std::sqrt(0.81f / static_cast<float>(c.n)));
    const Waveform& bars = r.log.waveforms[0];
    for (std::size_t i = 0; i < audio::kWaveformBars; ++i) {
      if (i == c.lit_bar)
        EXPECT_GT(bars[i], 0.5f) << "bar " << i;
      else
        EXPECT_EQ(bars[i], 0.0f) << "bar " << i;
    }
  }
}

TEST(PerBufferStep, LoudToneFillsTheBarsAndSetsTheEnvelopeAtOnce) {
  Recorder r;
  r.feed(constant(41, 0.5f));
  // Every covered raw bar is 0.65 * 0.5 + 0.35 * 0.5 = 0.5.
  EXPECT_FLOAT_EQ(r.state().envelope, 0.5f);
  EXPECT_FLOAT_EQ(r.state().noise_floor, 0.08f * (14 * 0.5f / 20) + 0.92f * 0.01f);
  Waveform expected{};
  for (int i = 0; i < 14; ++i) expected[i] = 1.0f;
  EXPECT_EQ(r.log.waveforms[0], expected);

  // When the tone stops the envelope decays by 0.986 per buffer, down to 0.045.
  r.feed(constant(41, 0.0f));
  EXPECT_FLOAT_EQ(r.state().envelope, 0.5f * 0.986f);
  r.feed(constant(41, 0.0f));
  EXPECT_FLOAT_EQ(r.state().envelope, 0.5f * 0.986f * 0.986f);
  // A louder tone takes over at once.
  r.feed(constant(41, 0.7f));
  EXPECT_FLOAT_EQ(r.state().envelope, 0.7f);
  for (int i = 0; i < 400; ++i) r.feed(constant(41, 0.0f));
  EXPECT_EQ(r.state().envelope, 0.045f);
}

TEST(PerBufferStep, NoiseFloorIsClampedAbove) {
  Recorder r;
  r.feed(constant(20, 0.5f));
  EXPECT_FLOAT_EQ(r.state().noise_floor, 0.08f * 0.5f + 0.92f * 0.01f);
  r.feed(constant(20, 0.5f));
  EXPECT_EQ(r.state().noise_floor, 0.06f);
}

TEST(PerBufferStep, ShapingCutOffs) {
  struct Case {
    float raw, noise_floor, range, expected;
  };
  const Case cases[] = {
      {0.85f * 0.02f, 0.02f, 0.1f, 0.0f},   // exactly 0.85 x the noise floor
      {0.0f, 0.02f, 0.1f, 0.0f},            // below it
      {0.9f, 0.01f, 0.1f, 1.0f},            // above the range: limited to 1
      {0.5f, 0.0f, 1.0f, std::pow(0.5f, 0.58f)},
      // (0.0024)^0.58 is about 0.0303 and stays; (0.0023)^0.58 is about 0.0296 and goes.
      {0.0024f, 0.0f, 1.0f, std::pow(0.0024f, 0.58f)},
      {0.0023f, 0.0f, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "raw=" << c.raw);
    EXPECT_EQ(audio::shape_bar(c.raw, c.noise_floor, c.range), c.expected);
  }

  // A shaped value of exactly 0.03 stays: search the floats around its preimage.
  float x = std::pow(0.03f, 1.0f / 0.58f);
  for (int i = 0; i < 1000; ++i) x = std::nextafter(x, 0.0f);
  bool found = false;
  for (int i = 0; i < 2000 && !found; ++i, x = std::nextafter(x, 1.0f)) {
    if (std::pow(x, 0.58f) != 0.03f) continue;
    found = true;
    EXPECT_EQ(audio::shape_bar(x, 0.0f, 1.0f), 0.03f);
  }
  EXPECT_TRUE(found);
}

TEST(PerBufferStep, SixteenBitConversions) {
  // At 16 kHz mono a piece's audio is the stored samples themselves.
  {
    Recorder r(1200, 16000, 1);
    RecordingSession session(nullptr, r.capture);
    const std::vector<std::int16_t> in = {-32768, -32767, 0, 16384, 32767};
    audio::process_input_i16(in, r.capture, r.log.callback());
    const std::vector<float> expected = {-32768.0f / 32767.0f, -1.0f, 0.0f, 16384.0f / 32767.0f, 1.0f};
    EXPECT_EQ(session.take_elapsed_segment(0)->samples, expected);
    EXPECT_LT(expected[0], -1.0f);
    EXPECT_EQ(r.log.levels.size(), 1u);
  }
  {
    Recorder r(1200, 16000, 1);
    RecordingSession session(nullptr, r.capture);
    const std::vector<std::uint16_t> in = {0, 16384, 32768, 65535};
    audio::process_input_u16(in, r.capture, r.log.callback());
    const std::vector<float> expected = {-1.0f, -0.5f, 0.0f, 32767.0f / 32768.0f};
    EXPECT_EQ(session.take_elapsed_segment(0)->samples, expected);
  }
}

// ---------------------------------------------------------------------------
// Speech state on an injected clock

TEST(SpeechState, ThresholdIsInclusive) {
  struct Case {
    std::vector<float> buffer;
    bool speech;
  };
  const float just_below = std::nextafter(0.015f, 0.0f);
  const Case cases[] = {
      {{0.015f}, true},
      {{0.015f, -0.015f}, true},
      {{just_below}, false},
      {{-just_below, just_below}, false},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.feed(c.buffer);
    EXPECT_EQ(r.state().heard_speech, c.speech) << c.buffer[0];
    EXPECT_EQ(RecordingSession(nullptr, r.capture).speaking_now(), c.speech);
  }
}

TEST(SpeechState, QuietBeforeSpeechIsNeverSilent) {
  Recorder r(0);
  RecordingSession session(nullptr, r.capture);
  for (int i = 0; i < 100; ++i) r.feed_after(100ms, kQuiet);
  EXPECT_FALSE(r.state().heard_speech);
  EXPECT_FALSE(r.state().in_silence);
  EXPECT_FALSE(session.has_heard_speech());
  EXPECT_EQ(session.silence_elapsed_ms(), 0u);
  EXPECT_FALSE(session.take_silent_segment(0).has_value());
}

TEST(SpeechState, SilenceHoldHasA300MsFloor) {
  struct Case {
    std::uint64_t hold_ms;
    std::chrono::milliseconds effective;
  };
  const Case cases[] = {{0, 300ms}, {299, 300ms}, {300, 300ms}, {1200, 1200ms}, {5000, 5000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold_ms);
    Recorder r(c.hold_ms);
    EXPECT_EQ(r.state().silence_hold, c.effective);
    r.feed(kLoud);
    r.feed_after(c.effective - 1ms, kQuiet);
    EXPECT_FALSE(r.state().in_silence);
    r.feed_after(1ms, kQuiet);
    EXPECT_TRUE(r.state().in_silence);
  }
}

// Timeouts are read from settings.json as stored, so a hold can be longer than
// the clock can count: it must stay the longest hold, never wrap around.
TEST(SpeechState, HoldsBeyondTheClockNeverTurnSilent) {
  const std::uint64_t holds[] = {10'000'000'000'000ull, 18'446'744'073'709'551'615ull};
  for (std::uint64_t hold_ms : holds) {
    SCOPED_TRACE(hold_ms);
    Recorder r(hold_ms);
    RecordingSession session(nullptr, r.capture);
    EXPECT_GE(r.state().silence_hold, std::chrono::hours(24 * 365 * 200));
    r.feed(kLoud);
    r.feed_after(std::chrono::hours(24), kQuiet);
    EXPECT_FALSE(r.state().in_silence);
    EXPECT_EQ(session.silence_elapsed_ms(), 0u);
    EXPECT_FALSE(session.take_silent_segment(0).has_value());
  }
}

TEST(SpeechState, SilenceElapsedJumpsOnceTheHoldHasPassed) {
  Recorder r(1200);
  RecordingSession session(nullptr, r.capture);
  EXPECT_FALSE(session.speaking_now());

  r.feed_after(50ms, kLoud);
  EXPECT_TRUE(session.has_heard_speech());
  EXPECT_TRUE(session.speaking_now());
  EXPECT_EQ(session.silence_elapsed_ms(), 0u);

  r.feed_after(1100ms, kQuiet);  // pausing
  EXPECT_FALSE(session.speaking_now());
  EXPECT_EQ(session.silence_elapsed_ms(), 0u);

  // Time alone does not make the recording silent: a buffer has to arrive.
  r.clock->advance(500ms);
  EXPECT_EQ(session.silence_elapsed_ms(), 0u);
  r.feed(kQuiet);
  EXPECT_EQ(session.silence_elapsed_ms(), 1600u);
  // Between buffers the value follows the clock, truncated to whole ms.
  r.clock->advance(std::chrono::microseconds(250900));
  EXPECT_EQ(session.silence_elapsed_ms(), 1850u);

  // Speech ends the silence; heard_speech stays.
  r.feed(kLoud);
  EXPECT_EQ(session.silence_elapsed_ms(), 0u);
  EXPECT_FALSE(r.state().in_silence);
  EXPECT_TRUE(session.speaking_now());
  r.feed_after(10ms, kQuiet);
  EXPECT_TRUE(session.has_heard_speech());
  EXPECT_EQ(session.silence_elapsed_ms(), 0u);
}

// ---------------------------------------------------------------------------
// Cuts

TEST(Segments, ElapsedCutNeedsTheWholeMinimum) {
  Recorder r;  // 48 kHz stereo: 96 samples per ms
  RecordingSession session(nullptr, r.capture);
  r.feed(numbered(0, 115190));  // 1199.9 ms
  EXPECT_FALSE(session.take_elapsed_segment(1200).has_value());
  EXPECT_EQ(r.state().sent_until, 0u);

  r.feed(numbered(115190, 10));  // now exactly 1.2 s
  auto piece = session.take_elapsed_segment(1200);
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->duration_ms, 1200u);
  EXPECT_EQ(piece->sample_rate, 48000u);
  EXPECT_EQ(piece->channels, 2u);
  EXPECT_EQ(piece->recorded_samples, 115200u);
  EXPECT_EQ(piece->samples, converted(numbered(0, 115200)));
  EXPECT_EQ(r.state().sent_until, 115200u);

  // Nothing unsent: nothing, even with a minimum of 0.
  EXPECT_FALSE(session.take_elapsed_segment(0).has_value());
}

TEST(Segments, DurationOfUnsentAudio) {
  struct Case {
    std::size_t n;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {115190, 48000, 2, 1199}, {115200, 48000, 2, 1200}, {16000, 16000, 1, 1000},
      {441, 44100, 1, 10},      {100, 0, 2, 0},           {100, 48000, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(audio::duration_ms(c.n, c.rate, c.channels), c.ms) << c.n << " at " << c.rate;
}

TEST(Segments, SilentCutOnlyWhileSilent) {
  Recorder r(300);
  RecordingSession session(nullptr, r.capture);
  // Before any speech.
  for (int i = 0; i < 150; ++i) r.feed_after(10ms, kQuiet);
  EXPECT_FALSE(session.take_silent_segment(1200).has_value());
  // While speaking (and while pausing, within the hold).
  r.feed_after(10ms, kLoud);
  EXPECT_FALSE(session.take_silent_segment(0).has_value());
  r.feed_after(290ms, kQuiet);
  EXPECT_FALSE(session.take_silent_segment(0).has_value());
  EXPECT_EQ(r.state().sent_until, 0u);
  // Once silent, the whole unsent audio goes, speech and the time before it included.
  r.feed_after(10ms, kQuiet);
  const std::size_t len = r.state().samples.size();
  auto piece = session.take_silent_segment(1200);
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->recorded_samples, len);
  EXPECT_EQ(r.state().sent_until, len);
  // A cut leaves the speech state alone: still silent, but the next silent
  // cut needs the minimum duration of new audio again.
  EXPECT_TRUE(r.state().in_silence);
  EXPECT_GT(session.silence_elapsed_ms(), 0u);
  for (int i = 0; i < 119; ++i) r.feed_after(10ms, kQuiet);  // 1190 ms
  EXPECT_FALSE(session.take_silent_segment(1200).has_value());
  r.feed_after(10ms, kQuiet);
  auto next = session.take_silent_segment(1200);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->duration_ms, 1200u);
}

TEST(Segments, ElapsedCutIgnoresSpeech) {
  Recorder r;
  RecordingSession session(nullptr, r.capture);
  for (int i = 0; i < 1500; ++i) r.feed_after(10ms, kLoud);  // 15 s of talking
  auto piece = session.take_elapsed_segment(15000);
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->duration_ms, 15000u);
  EXPECT_FLOAT_EQ(piece->speech_ratio, 1.0f);
  EXPECT_FLOAT_EQ(piece->peak, 0.2f);
}

TEST(Segments, StopGivesOnlyWhatCameAfterTheLastCut) {
  {
    Recorder r(1200, 44100, 1);
    RecordingSession session(nullptr, r.capture);
    r.feed(numbered(0, 44100));
    ASSERT_TRUE(session.take_elapsed_segment(1000).has_value());
    CapturedAudio tail = std::move(session).stop();
    EXPECT_TRUE(tail.samples.empty());
    EXPECT_EQ(tail.duration_ms, 0u);
    EXPECT_EQ(tail.peak, 0.0f);
    EXPECT_EQ(tail.speech_ratio, 0.0f);
    EXPECT_EQ(tail.sample_rate, 44100u);
    EXPECT_EQ(tail.channels, 1u);
  }
  {
    Recorder r;
    RecordingSession session(nullptr, r.capture);
    r.feed(numbered(0, 96000));
    ASSERT_TRUE(session.take_elapsed_segment(1000).has_value());
    r.feed(numbered(96000, 4800));
    CapturedAudio tail = std::move(session).stop();
    EXPECT_EQ(tail.samples, converted(numbered(96000, 4800)));
    EXPECT_EQ(tail.duration_ms, 50u);
    EXPECT_EQ(r.state().sent_until, 96000u);  // the stop does not advance it
  }
}

TEST(Segments, PeakAndSpeechRatio) {
  struct Case {
    std::vector<float> samples;
    float peak;
    float ratio;
  };
  const Case cases[] = {
      {{}, 0.0f, 0.0f},
      {{0.015f, -0.015f, 0.0149f, 0.0f}, 0.015f, 0.5f},
      {{-0.7f, 0.2f, 0.01f, -0.001f, 0.0f}, 0.7f, 0.4f},
  };
  for (const Case& c : cases) {
    CapturedAudio piece = audio::make_captured_audio(c.samples, 48000, 1);
    EXPECT_EQ(piece.peak, c.peak);
    EXPECT_FLOAT_EQ(piece.speech_ratio, c.ratio);
  }
}

// Samples handed out are released, but every cut still gives exactly the
// samples that arrived since the previous one, across chunk boundaries.
TEST(Segments, ReleasedStorageKeepsCutsExact) {
  Recorder r(300, 48000, 1);
  RecordingSession session(nullptr, r.capture);
  std::size_t written = 0;
  std::size_t cut_until = 0;
  std::size_t most_held = 0;
  for (int round = 0; round < 60; ++round) {
    const std::size_t buffers = 3 + static_cast<std::size_t>(round % 7);
    for (std::size_t b = 0; b < buffers; ++b) {
      const std::size_t n = 997 + 13 * ((round + b) % 5);
      r.feed(loud_numbered(written, n));
      written += n;
    }
    most_held = std::max(most_held, r.state().samples.held());
    auto piece = session.take_elapsed_segment(0);
    ASSERT_TRUE(piece.has_value());
    ASSERT_EQ(piece->recorded_samples, written - cut_until) << "round " << round;
    ASSERT_EQ(piece->samples, converted(loud_numbered(cut_until, written - cut_until), 48000, 1)) << "round " << round;
    cut_until = written;
    EXPECT_LT(r.state().samples.held(), audio::SampleStore::kChunkSamples);
  }
  EXPECT_LT(most_held, 2 * audio::SampleStore::kChunkSamples);
  r.feed(loud_numbered(written, 5000));
  EXPECT_EQ(std::move(session).stop().samples, converted(loud_numbered(written, 5000), 48000, 1));
}

// The audio thread keeps appending while another thread cuts: together the
// pieces and the tail hold every sample once, in order, each piece's audio the
// conversion of exactly its own samples.
TEST(Segments, ConcurrentCutsLoseNothing) {
  auto capture = audio::make_capture(48000, 1, 300);
  RecordingSession session(nullptr, capture);
  std::atomic<bool> done{false};
  const std::size_t total_buffers = 3000;
  const std::size_t per_buffer = 480;
  std::thread audio_thread([&] {
    for (std::size_t i = 0; i < total_buffers; ++i)
      audio::process_input_f32(numbered(i * per_buffer, per_buffer), capture, nullptr);
    done = true;
  });
  std::vector<CapturedAudio> pieces;
  while (!done) {
    if (auto piece = session.take_elapsed_segment(1)) pieces.push_back(std::move(*piece));
    std::this_thread::yield();
  }
  audio_thread.join();
  pieces.push_back(std::move(session).stop());
  std::size_t at = 0;
  for (const CapturedAudio& piece : pieces) {
    EXPECT_EQ(piece.recorded_samples % per_buffer, 0u);  // whole buffers only
    ASSERT_TRUE(piece.samples == converted(numbered(at, piece.recorded_samples), 48000, 1)) << "from " << at;
    at += piece.recorded_samples;
  }
  EXPECT_EQ(at, total_buffers * per_buffer);
}

// A NaN or an infinity counts as 0: in the level, the bars, the envelope and
// noise floor that later buffers are shaped with, the stored samples and the
// pieces cut from them.
TEST(PerBufferStep, NonFiniteSamplesCountAsZero) {
  const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  for (float bad : bad_values) {
    Recorder with_bad;
    Recorder with_zero;
    RecordingSession session(nullptr, with_bad.capture);
    std::vector<float> buffer = numbered(0, 960);
    std::vector<float> zeroed = buffer;
    buffer[100] = bad;
    zeroed[100] = 0.0f;
    with_bad.feed(buffer);
    with_zero.feed(zeroed);
    for (int i = 0; i < 3; ++i) {
      with_bad.feed(kQuiet);
      with_zero.feed(kQuiet);
    }
    EXPECT_EQ(with_bad.log.levels, with_zero.log.levels) << bad;
    EXPECT_EQ(with_bad.log.waveforms, with_zero.log.waveforms) << bad;
    EXPECT_EQ(with_bad.state().noise_floor, with_zero.state().noise_floor) << bad;
    EXPECT_EQ(with_bad.state().envelope, with_zero.state().envelope) << bad;
    auto piece = session.take_elapsed_segment(0);
    ASSERT_TRUE(piece.has_value());
    EXPECT_EQ(piece->samples, converted(joined(joined(zeroed, kQuiet), joined(kQuiet, kQuiet)))) << bad;
    EXPECT_TRUE(std::isfinite(piece->peak)) << bad;
  }
  // A piece made from raw samples counts them the same way.
  const CapturedAudio piece =
      audio::make_captured_audio({std::numeric_limits<float>::infinity(), 0.5f, std::nanf(""), 0.0f}, 48000, 1);
  EXPECT_EQ(piece.peak, 0.5f);
  EXPECT_FLOAT_EQ(piece.speech_ratio, 0.25f);
}

// Quiet samples (never speech) whose values tell their position.
std::vector<float> quiet_numbered(std::size_t from, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = 0.01f * static_cast<float>((from + i) % 997) / 997.0f;
  return out;
}

// Nothing unsent is let go for ten minutes, speech or not; past that the
// oldest goes by whole chunks, cuts start on a whole frame, and the stop
// releases every sample of the recording.
TEST(Segments, UnsentAudioIsKeptForTenMinutesThenBounded) {
  constexpr std::size_t kChannels = 3;  // a chunk is no whole number of frames
  Recorder r(1200, 1000, kChannels);    // 3 samples per ms, 300 per buffer
  RecordingSession session(nullptr, r.capture);
  const std::size_t limit = 600000 * kChannels;
  std::size_t written = 0;
  auto quiet_for = [&](int buffers) {
    for (int i = 0; i < buffers; ++i, written += 300) r.feed_after(100ms, quiet_numbered(written, 300));
  };
  quiet_for(6000);  // ten minutes
  EXPECT_FALSE(session.has_heard_speech());
  EXPECT_EQ(r.state().samples.first_held(), 0u);
  EXPECT_EQ(r.state().samples.held(), written);
  EXPECT_EQ(r.state().sent_until, 0u);

  quiet_for(300);  // thirty seconds more
  const std::size_t unsent = written - r.state().sent_until;
  EXPECT_GE(unsent, limit - kChannels);
  EXPECT_LE(unsent, limit + audio::SampleStore::kChunkSamples);
  EXPECT_LE(r.state().samples.held(), limit + audio::SampleStore::kChunkSamples);
  EXPECT_EQ(r.state().sent_until % kChannels, 0u);

  const std::vector<float> loud = constant(300, 0.2f);
  r.feed_after(100ms, loud);
  EXPECT_TRUE(session.has_heard_speech());
  CapturedAudio tail = std::move(session).stop();
  ASSERT_EQ(tail.recorded_samples, unsent + loud.size());
  EXPECT_FLOAT_EQ(tail.peak, 0.2f);
  // Its audio is the newest part of the whole stretch converted as one: the
  // same samples as a conversion of it alone, but for the first few ms, where
  // the resampler's filter still hears the audio let go.
  const std::vector<float> whole = converted(joined(quiet_numbered(0, written), loud), 1000, kChannels);
  const std::size_t from = audio::length_at_16k((written - unsent) / kChannels, 1000);
  ASSERT_EQ(tail.samples.size(), whole.size() - from);
  EXPECT_TRUE(std::equal(tail.samples.begin(), tail.samples.end(), whole.begin() + static_cast<std::ptrdiff_t>(from)));
  EXPECT_EQ(r.state().samples.held(), 0u);
}

// An elapsed cut ends where the speech under way began, so that all of it
// starts the next piece: a dip inside a word is no start, a word that began
// well before the tick of the cut stays whole, and the quiet just before it (a
// soft first consonant) goes with it. Buffers of 40 ms (window, bridge and
// lead are 25, 6.25 and 3.75 of them) and of 30 ms, which do not divide the
// window (33.3 of them), so that a start just past the window is told apart.
TEST(Segments, ElapsedCutLeavesTheSpeechUnderWayToTheNextPiece) {
  struct Case {
    const char* name;
    std::size_t buffer_ms;
    std::size_t quiet_buffers;  // before the pattern
    const char* pattern;        // the buffers heard since: S speech, q not
    std::size_t piece_buffers;  // buffers the cut takes
    std::uint64_t min_ms = 15000;
  };
  const Case cases[] = {
      {"one buffer of speech after 15 s of quiet", 40, 375, "S", 372},
      {"a word whose level dips inside it", 40, 375, "SSSSqSSSSSSSSSS", 372},
      {"a word that began 0.5 s before the cut", 40, 375, "SSSSSSSSSSSSS", 372},
      {"a dip of 240 ms is no pause", 40, 375, "SSSqqqqqqSSS", 372},
      {"a pause of 280 ms is one", 40, 375, "SSSqqqqqqqSSS", 382},
      {"speech that paused 240 ms ago is still under way", 40, 375, "SSSqqqqqq", 372},
      {"speech that ended 280 ms ago is over", 40, 375, "SSSqqqqqqq", 385},
      {"speech of 1.2 s ends the cut at its oldest dip in the window", 40, 375,
       "SSSSSSqSSSSSSSSSSSSSqSSSSSSSSS", 382},
      {"speech of 1.2 s without a dip is cut where it is", 40, 375, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", 405},
      {"30 ms buffers: speech that began 990 ms before", 30, 500, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", 495},
      {"30 ms buffers: speech that began 1020 ms before", 30, 500, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", 534},
      {"30 ms buffers: speech after a dip 1020 ms before the cut", 30, 500,
       "SSSSSSSSSSSSqSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", 547},
      // A piece shorter than the newest audio kept as recorded: the start of
      // the held audio is the only pause before the speech.
      {"30 ms buffers, a short piece: speech that began 990 ms before", 30, 6, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", 1,
       0},
      {"30 ms buffers, a short piece: speech that began 1020 ms before", 30, 6, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS",
       40, 0},
      {"30 ms buffers: speech after a dip 990 ms before the cut", 30, 500,
       "SSSSSSSSSSSSSqSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", 514},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = 96 * c.buffer_ms;  // 48 kHz stereo
    auto buffer_at = [&](bool speech, std::size_t index) {
      std::vector<float> b = numbered(index * n, n);
      for (float& x : b) x = speech ? 0.2f + 0.1f * x : 0.005f * x;
      return b;
    };
    Recorder r;
    RecordingSession session(nullptr, r.capture);
    std::vector<float> input;
    std::size_t index = 0;
    auto feed = [&](bool speech) {
      const std::vector<float> b = buffer_at(speech, index++);
      input.insert(input.end(), b.begin(), b.end());
      r.feed_after(std::chrono::milliseconds(c.buffer_ms), b);
    };
    for (std::size_t i = 0; i < c.quiet_buffers; ++i) feed(false);
    for (const char* p = c.pattern; *p; ++p) feed(*p == 'S');
    auto piece = session.take_elapsed_segment(c.min_ms);
    ASSERT_TRUE(piece.has_value());
    const std::size_t cut = c.piece_buffers * n;
    EXPECT_EQ(piece->recorded_samples, cut);
    EXPECT_EQ(piece->samples, converted({input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut)}));
    EXPECT_EQ(r.state().sent_until, cut);
    for (int i = 0; i < 10; ++i) feed(true);
    CapturedAudio tail = std::move(session).stop();
    EXPECT_EQ(tail.recorded_samples, input.size() - cut);
    EXPECT_EQ(tail.samples, converted({input.begin() + static_cast<std::ptrdiff_t>(cut), input.end()}));
    EXPECT_GE(tail.peak, 0.2f);
  }
}

// A background piece below its gate is cut but not handed out; its newest
// 700 ms of audio go before the next piece, which is judged on its own audio
// alone: soft speech cut just before loud speech reaches whisper-cli with it,
// the tail included, and no quiet piece is handed out by itself.
TEST(Segments, APieceBelowTheGateLeadsTheNextOne) {
  Recorder r(300, 48000, 1);
  RecordingSession session(nullptr, r.capture);
  const std::size_t n = 480;  // 10 ms
  std::size_t written = 0;
  auto feed = [&](std::size_t ms, float low, float high) {
    std::vector<float> out;
    for (std::size_t b = 0; b < ms / 10; ++b, written += n) {
      std::vector<float> buffer = numbered(written, n);
      for (float& x : buffer) x = low + (high - low) * x;
      out.insert(out.end(), buffer.begin(), buffer.end());
      r.feed_after(10ms, buffer);
    }
    return out;
  };
  const std::size_t lead = 16 * audio::kHeldBackMs;
  auto newest = [&](const std::vector<float>& mono) {
    return std::vector<float>(mono.end() - static_cast<std::ptrdiff_t>(lead), mono.end());
  };

  // Loud speech and a pause pass, and lead nothing.
  std::vector<float> first = feed(500, 0.1f, 0.3f);
  first = joined(first, feed(1500, 0.0f, 0.001f));
  auto passed = session.take_silent_segment(1200, audio::kBackgroundGate);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->samples, converted(first, 48000, 1));
  EXPECT_EQ(passed->lead_samples, 0u);

  // Soft speech under the background gate's peak, heard as silence: cut, not handed out.
  const std::vector<float> soft = feed(1500, 0.0f, 0.0115f);
  EXPECT_FALSE(session.take_silent_segment(1200, audio::kBackgroundGate).has_value());
  EXPECT_EQ(r.state().sent_until, written);

  // The loud speech after it begins with the newest of it; its figures are its own.
  std::vector<float> loud = feed(500, 0.1f, 0.3f);
  loud = joined(loud, feed(800, 0.0f, 0.001f));
  auto next = session.take_silent_segment(1200, audio::kBackgroundGate);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->lead_samples, lead);
  EXPECT_EQ(next->samples, joined(newest(converted(soft, 48000, 1)), converted(loud, 48000, 1)));
  EXPECT_EQ(next->recorded_samples, loud.size());
  EXPECT_EQ(next->duration_ms, 1300u);
  EXPECT_EQ(next->peak, audio::make_captured_audio(loud, 48000, 1).peak);
  EXPECT_EQ(next->speech_ratio, audio::make_captured_audio(loud, 48000, 1).speech_ratio);

  // A pause is held back in its turn: the tail begins with its newest part.
  const std::vector<float> pause = feed(1500, 0.0f, 0.001f);
  EXPECT_FALSE(session.take_silent_segment(1200, audio::kBackgroundGate).has_value());
  const std::vector<float> word = feed(200, 0.1f, 0.3f);
  CapturedAudio tail = std::move(session).stop();
  EXPECT_EQ(tail.lead_samples, lead);
  EXPECT_EQ(tail.samples, joined(newest(converted(pause, 48000, 1)), converted(word, 48000, 1)));
  EXPECT_EQ(tail.duration_ms, 200u);
}

// The stop's gate judges a tail on its speech: a word with seconds of quiet
// before or after it passes as the word alone does; a click with quiet after
// it, or room noise alone, does not.
TEST(Segments, TheStopGateJudgesATailOnItsSpeech) {
  struct Case {
    const char* name;
    std::size_t quiet_before_ms;
    std::size_t word_ms;  // 10 % of its samples at 0.1
    std::size_t click_ms;
    std::size_t quiet_after_ms;
    bool passes;
  };
  const Case cases[] = {
      {"a word alone", 0, 400, 0, 0, true},
      {"a word and 10 s of quiet after it", 0, 400, 0, 10000, true},
      {"10 s of quiet and a word", 10000, 400, 0, 0, true},
      {"a 5 ms click and 5 s of quiet", 0, 0, 5, 5000, false},
      {"room noise alone", 0, 0, 0, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r(1200, 48000, 1);
    RecordingSession session(nullptr, r.capture);
    unsigned seed = 7;
    auto noise = [&](std::size_t ms) {
      // About sigma 0.0015, as a quiet room on a real microphone.
      for (std::size_t b = 0; b < ms / 10; ++b) {
        std::vector<float> buffer(480);
        for (float& x : buffer) {
          seed = seed * 1103515245u + 12345u;
          x = 0.0026f * (static_cast<float>((seed >> 8) & 0xffff) / 65535.0f - 0.5f) * 2.0f;
        }
        r.feed_after(10ms, buffer);
      }
    };
    noise(c.quiet_before_ms);
    for (std::size_t b = 0; b < c.word_ms / 10; ++b) {
      std::vector<float> buffer(480, 0.001f);
      for (std::size_t i = 0; i < buffer.size(); i += 10) buffer[i] = 0.1f;
      r.feed_after(10ms, buffer);
    }
    if (c.click_ms > 0) {
      std::vector<float> buffer(480, 0.0f);
      std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(48 * c.click_ms), 0.3f);
      r.feed_after(10ms, buffer);
    }
    noise(c.quiet_after_ms);
    CapturedAudio tail = std::move(session).stop();
    EXPECT_EQ(audio::passes(audio::kTailGate, tail), c.passes) << "share " << tail.speech_span_ratio;
    if (c.quiet_before_ms + c.quiet_after_ms > 0 && c.word_ms > 0) {
      EXPECT_LT(tail.speech_ratio, audio::kTailGate.min_speech_ratio) << "the quiet dilutes the plain share";
    }
  }
}

// What whisper-cli is given: for every piece a recording hands out, the WAV
// file written from it holds the same bytes as one written from that piece's
// recorded samples converted in one go, whatever the rate, channels, buffers
// and cuts.
TEST(Segments, WavOfEveryPieceIsTheWholePieceConverted) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t buffer;  // samples
  };
  const Case cases[] = {{48000, 2, 3840}, {44100, 2, 3528}, {48000, 1, 1000}, {16000, 1, 640},
                        {22050, 1, 882},  {8000, 2, 317},   {96000, 1, 7680}};
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("tessaroune-wav-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto wav_bytes = [&](const std::vector<float>& mono) {
    const std::filesystem::path path = folder / "piece.wav";
    EXPECT_TRUE(audio::write_wav_16k_mono(path, mono).ok());
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    Recorder r(300, c.rate, c.channels);
    RecordingSession session(nullptr, r.capture);
    std::vector<float> input;
    std::vector<CapturedAudio> pieces;
    // Speech (a tone whose level rises and falls) and pauses, with every kind
    // of cut: elapsed ones that hold back a start of speech, silent ones, the stop.
    const std::size_t frames = c.buffer / c.channels;
    for (std::size_t b = 0; b < 1200; ++b) {
      std::vector<float> buffer(c.buffer);
      const bool pause = (b / 40) % 3 == 2;
      for (std::size_t i = 0; i < buffer.size(); ++i) {
        const double t = static_cast<double>(b * frames + i / c.channels) / c.rate;
        const double level = pause ? 0.002 : 0.3 * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t));
        buffer[i] = static_cast<float>(level * std::sin(2 * M_PI * (180 + 40 * (i % c.channels)) * t));
      }
      input.insert(input.end(), buffer.begin(), buffer.end());
      r.feed_after(std::chrono::milliseconds(1000 * frames / c.rate), buffer);
      if (b % 50 == 49)
        if (auto piece = session.take_elapsed_segment(1000)) pieces.push_back(std::move(*piece));
      if (b % 7 == 6)
        if (auto piece = session.take_silent_segment(500)) pieces.push_back(std::move(*piece));
    }
    pieces.push_back(std::move(session).stop());
    ASSERT_GT(pieces.size(), 5u);
    std::size_t at = 0;
    for (const CapturedAudio& piece : pieces) {
      const std::vector<float> own(input.begin() + static_cast<std::ptrdiff_t>(at),
                                   input.begin() + static_cast<std::ptrdiff_t>(at + piece.recorded_samples));
      const CapturedAudio whole = audio::make_captured_audio(own, c.rate, c.channels);
      ASSERT_EQ(wav_bytes(piece.samples), wav_bytes(whole.samples)) << "piece from " << at;
      EXPECT_EQ(piece.peak, whole.peak);
      EXPECT_EQ(piece.speech_ratio, whole.speech_ratio);
      EXPECT_EQ(piece.duration_ms, whole.duration_ms);
      at += piece.recorded_samples;
    }
    EXPECT_EQ(at, input.size());
  }
  std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------------------
// 16 kHz mono

TEST(ToMono16k, OutputLengths) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t n;
    std::size_t expected;
  };
  const Case cases[] = {
      {48000, 2, 9600, 1600},  // 100 ms of 48 kHz stereo
      {44100, 1, 441, 160},
      {8000, 1, 100, 200},
      {16000, 1, 5, 5},
      {48000, 1, 1, 1},        // one sample: unchanged
      {48000, 2, 2, 1},        // one frame: unchanged after the mix-down
      {32000, 1, 5, 3},        // 2.5 rounds away from zero
      {32000, 1, 3, 2},        // 1.5 too
      {48000, 2, 0, 0},
      {22050, 1, 22050, 16000},
  };
  for (const Case& c : cases) {
    CapturedAudio piece = audio::make_captured_audio(numbered(1, c.n), c.rate, c.channels);
    EXPECT_EQ(audio::to_mono_16k(piece).size(), c.expected) << c.n << " samples at " << c.rate;
  }
}

TEST(ToMono16k, MixDown) {
  // Five stereo samples: two full frames and a short one, still divided by 2.
  CapturedAudio stereo = audio::make_captured_audio({0.2f, 0.4f, -1.0f, 0.5f, 0.8f}, 16000, 2);
  const std::vector<float> mixed_stereo = audio::to_mono_16k(stereo);
  ASSERT_EQ(mixed_stereo.size(), 3u);
  EXPECT_FLOAT_EQ(mixed_stereo[0], 0.3f);
  EXPECT_EQ(mixed_stereo[1], -0.25f);
  EXPECT_EQ(mixed_stereo[2], 0.4f);
  CapturedAudio three = audio::make_captured_audio({0.3f, 0.6f, 0.9f, 0.3f}, 16000, 3);
  const std::vector<float> mixed = audio::to_mono_16k(three);
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_FLOAT_EQ(mixed[0], 0.6f);
  EXPECT_FLOAT_EQ(mixed[1], 0.1f);
  // 16 kHz mono comes back as it is.
  CapturedAudio mono = audio::make_captured_audio(numbered(7, 300), 16000, 1);
  EXPECT_EQ(audio::to_mono_16k(mono), numbered(7, 300));
}

// What lies above 8 kHz is removed before the 16 kHz samples are taken, what
// lies well below passes at its level, and the length is exact.
TEST(ToMono16k, ResamplingFiltersAndKeepsLevels) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double hz;
    double most_db;   // output level relative to the input, at most
    double least_db;  // and at least
  };
  const Case cases[] = {
      {44100, 1, 1000, 0.2, -0.2},   {48000, 1, 1000, 0.2, -0.2},  {96000, 1, 1000, 0.2, -0.2},
      {48000, 2, 1000, 0.2, -0.2},   {22050, 1, 1000, 0.2, -0.2},  {48000, 1, 12000, -50, -400},
      {96000, 1, 20000, -50, -400},  {44100, 2, 15000, -50, -400}, {48000, 1, 9000, -50, -400},
  };
  constexpr double kAmplitude = 0.5;
  for (const Case& c : cases) {
    // A second and a bit, so the length does not divide evenly.
    const std::size_t frames = c.rate + 7;
    std::vector<float> in(frames * c.channels);
    for (std::size_t i = 0; i < frames; ++i)
      for (std::size_t ch = 0; ch < c.channels; ++ch)
        in[i * c.channels + ch] =
            static_cast<float>(kAmplitude * std::sin(2 * M_PI * c.hz * static_cast<double>(i) / c.rate));
    const std::vector<float> out = audio::to_mono_16k(audio::make_captured_audio(in, c.rate, c.channels));
    const auto expected_length = static_cast<std::size_t>(std::llround(frames * 16000.0 / c.rate));
    ASSERT_EQ(out.size(), expected_length) << c.hz << " Hz at " << c.rate;
    // The level away from both ends.
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 1600; i + 1600 < out.size(); ++i, ++n) sum += static_cast<double>(out[i]) * out[i];
    const double db = 10 * std::log10(std::max(sum / static_cast<double>(n), 1e-40) / (kAmplitude * kAmplitude / 2));
    EXPECT_LE(db, c.most_db) << c.hz << " Hz at " << c.rate;
    EXPECT_GE(db, c.least_db) << c.hz << " Hz at " << c.rate;
  }
}

// A stream that keeps only its newest 30 s (what lies before is let go and
// freed a minute at a time) ends with exactly that part of the whole
// conversion, however long it ran.
TEST(ToMono16k, StreamLettingGoOfItsStartKeepsTheRestExact) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
  };
  for (const Case& c : {Case{8000, 1}, Case{48000, 2}, Case{16000, 1}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    const std::size_t buffer = c.rate / 25 * c.channels;  // 40 ms
    const std::vector<float> all = numbered(11, 150 * c.rate * c.channels);
    audio::Mono16kStream stream(c.rate, c.channels);
    std::size_t front = 0;
    for (std::size_t at = 0; at < all.size(); at += buffer) {
      stream.push(std::span<const float>(all.data() + at, std::min(buffer, all.size() - at)));
      const std::size_t now = stream.output_index(stream.frames());
      if (now > 30 * 16000) stream.drop_before(front = now - 30 * 16000);
    }
    const std::vector<float> whole = converted(all, c.rate, c.channels);
    ASSERT_GT(front, 100u * 16000);
    const std::vector<float> kept = std::move(stream).finish();
    ASSERT_EQ(kept.size(), whole.size() - front);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), whole.begin() + static_cast<std::ptrdiff_t>(front)));
  }
}

TEST(ToMono16k, LengthIsTheRoundedRatio) {
  struct Case {
    std::size_t n;
    std::uint32_t rate;
    std::size_t expected;
  };
  const Case cases[] = {{720000, 48000, 240000}, {44100, 44100, 16000}, {1, 44100, 0},   {3, 48000, 1},
                        {5, 32000, 3},           {100, 8000, 200},     {7, 96000, 1},   {2, 96000, 0}};
  for (const Case& c : cases) EXPECT_EQ(audio::length_at_16k(c.n, c.rate), c.expected) << c.n << " at " << c.rate;
  // Upsampling keeps the level too: 8 kHz doubles in length.
  std::vector<float> in(8000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 500 * i / 8000.0));
  const std::vector<float> out = audio::to_mono_16k(audio::make_captured_audio(in, 8000, 1));
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_NEAR(*std::max_element(out.begin() + 1000, out.end() - 1000), 0.5f, 0.01f);
}
