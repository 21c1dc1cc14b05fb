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

namespace tessaroune::services {

// One piece cut out of a recording, owned by whoever took it.
struct CapturedAudio {
  std::vector<float> samples;     // interleaved, at sample_rate
  std::uint64_t duration_ms = 0;  // samples * 1000 / (rate * channels), truncated; 0 without rate or channels
  std::uint32_t sample_rate = 0;
  float speech_ratio = 0.0f;      // share of samples with |x| >= 0.015, over all channels
  float peak = 0.0f;              // largest |x|
  std::uint16_t channels = 0;
};

namespace audio {

inline constexpr float kSpeechThreshold = 0.015f;  // buffer RMS that counts as speech
inline constexpr std::uint32_t kTargetRate = 16000;

// A sample as every measure of the capture counts it: NaN and infinities are 0.
inline float counted(float x) { return std::isfinite(x) ? x : 0.0f; }

// A piece of the given samples with its duration, speech ratio and peak.
CapturedAudio make_captured_audio(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels);

// Duration of `count` interleaved samples, truncated to whole milliseconds.
std::uint64_t duration_ms(std::size_t count, std::uint32_t sample_rate, std::uint16_t channels);

// The piece as mono samples at 16 kHz: channels averaged (a short last frame is
// still divided by the full channel count), then resampled to 16000 Hz unless
// the piece is already at 16 kHz, has no rate or has fewer than two mono
// samples (those come back as mixed down).
std::vector<float> to_mono_16k(const CapturedAudio& audio);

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
