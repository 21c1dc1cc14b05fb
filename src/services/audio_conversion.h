#pragma once
// Pieces of a recording and what whisper-cli is handed of them: the 16 kHz
// mono conversion and the WAV file.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "support/error.h"

struct soxr;  // libsoxr's resampler

namespace tessaroune::services {

// One piece cut out of a recording, owned by whoever took it. Its audio is
// kept as whisper-cli is given it (16 kHz mono); its figures are those of the
// recorded samples it was made of, at the recording's rate and channels.
struct CapturedAudio {
  std::vector<float> samples;     // 16 kHz mono: to_mono_16k of the recorded samples
  std::size_t recorded_samples = 0;  // how many recorded samples (interleaved, at sample_rate) it holds
  std::uint64_t duration_ms = 0;  // recorded_samples * 1000 / (rate * channels), truncated; 0 without rate or channels
  std::uint32_t sample_rate = 0;  // the recording's
  float speech_ratio = 0.0f;      // share of recorded samples with |x| >= 0.015, over all channels
  float peak = 0.0f;              // largest recorded |x|
  std::uint16_t channels = 0;     // the recording's
  // The share of speech samples over its speech, from its first buffer holding
  // one to its last (from the first such sample to the last for a piece made
  // in one go), taken over at least kTailGateMinMs: not diluted by the quiet
  // before and after it.
  float speech_span_ratio = 0.0f;
  // 16 kHz samples at the start of `samples` that come from a piece held back
  // before it (counted in none of the figures above).
  std::size_t lead_samples = 0;
};

namespace audio {

inline constexpr float kSpeechThreshold = 0.015f;  // buffer RMS that counts as speech
inline constexpr std::uint32_t kTargetRate = 16000;
// The shortest piece the stop's gate lets through.
inline constexpr std::uint64_t kTailGateMinMs = 350;

// A sample as every measure of the capture counts it: NaN and infinities are 0.
inline float counted(float x) { return std::isfinite(x) ? x : 0.0f; }

// A piece of the given recorded samples (interleaved, at sample_rate): its
// duration, speech ratios and peak, and its audio converted in one go.
CapturedAudio make_captured_audio(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels);

// The share of `speech` samples over `span` samples of a piece of `count`
// (interleaved, at sample_rate), taken over at least kTailGateMinMs of it.
float speech_span_ratio(std::size_t speech, std::size_t span, std::size_t count, std::uint32_t sample_rate,
                        std::uint16_t channels);

// Duration of `count` interleaved samples, truncated to whole milliseconds.
std::uint64_t duration_ms(std::size_t count, std::uint32_t sample_rate, std::uint16_t channels);

// The piece's audio as whisper-cli is given it: mono samples at 16 kHz.
std::vector<float> to_mono_16k(const CapturedAudio& audio);
std::vector<float> to_mono_16k(CapturedAudio&& audio);

// Recorded samples as mono samples at 16 kHz: channels averaged (a short last
// frame is still divided by the full channel count), then resampled to 16000 Hz
// unless they are already at 16 kHz, have no rate or make fewer than two mono
// samples (those come back as mixed down).
std::vector<float> convert_to_mono_16k(std::span<const float> samples, std::uint32_t sample_rate,
                                       std::uint16_t channels);

// The same conversion made as the samples come, a buffer at a time, so that a
// recording need not keep its own samples: pushing a piece's samples in any
// number of parts and finishing gives exactly what convert_to_mono_16k gives
// for the whole piece (the resampler's output does not depend on how its input
// is split). Output that lies before drop_before's index is let go as it comes.
class Mono16kStream {
 public:
  // `reserve`: output samples to make room for at once (address space only;
  // memory is taken as the output grows).
  Mono16kStream(std::uint32_t sample_rate, std::uint16_t channels, std::size_t reserve = 0);
  Mono16kStream(Mono16kStream&& other) noexcept;
  Mono16kStream& operator=(Mono16kStream&& other) noexcept;
  Mono16kStream(const Mono16kStream&) = delete;
  Mono16kStream& operator=(const Mono16kStream&) = delete;
  ~Mono16kStream();

  void push(std::span<const float> samples);
  // Mono samples made so far (a frame still short of its channels not counted).
  std::size_t frames() const { return frames_; }
  // The index in the output of the 16 kHz sample at mono sample `frame`.
  std::size_t output_index(std::size_t frame) const;
  // Output before `index` is not wanted: it is freed, and what the resampler
  // still makes of it is left out.
  void drop_before(std::size_t index);
  // The whole output from the first wanted index on, at its exact length.
  std::vector<float> finish() &&;

 private:
  void mono(const float* values, std::size_t count);
  void resampled(const float* values, std::size_t count);
  void keep(const float* values, std::size_t count);
  void compact();

  ::soxr* resampler_ = nullptr;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  bool direct_ = false;     // no resampling: already 16 kHz, or no rate
  bool failed_ = false;     // the resampler failed: the piece converts to nothing
  float partial_sum_ = 0.0f;  // the frame being mixed down
  std::size_t partial_count_ = 0;
  std::size_t frames_ = 0;
  std::vector<float> lead_;   // the first mono sample, until a second one decides on resampling
  std::vector<float> out_;    // output from index out_base_ on
  std::size_t out_base_ = 0;
  std::size_t made_ = 0;      // output samples made so far, kept or not
  std::size_t front_ = 0;     // first wanted output index
  std::size_t reserve_ = 0;
};

// Mono samples at `sample_rate` resampled to 16 kHz: what lies above 8 kHz is
// filtered out first (libsoxr, high quality), and the result has exactly
// length_at_16k(mono.size(), sample_rate) samples. Empty if the resampler fails.
std::vector<float> resample_to_16k(std::span<const float> mono, std::uint32_t sample_rate);

// The number of 16 kHz samples for `length` samples at `sample_rate`: the
// nearest whole number to length * 16000 / rate, halves up.
std::size_t length_at_16k(std::size_t length, std::uint32_t sample_rate);

// Writes a PCM WAV file: one channel, 16000 Hz, 16-bit little-endian samples.
// Each sample: not a number -> 0, clamp to [-1, 1], times 32767, truncated.
support::Status write_wav_16k_mono(const std::filesystem::path& path, const std::vector<float>& samples);

// The 16-bit value written for one sample.
std::int16_t wav_sample_from_float(float sample);

}  // namespace audio

// The transcription run writes its input through these.
namespace transcription {
using audio::wav_sample_from_float;
using audio::write_wav_16k_mono;
}  // namespace transcription

}  // namespace tessaroune::services
