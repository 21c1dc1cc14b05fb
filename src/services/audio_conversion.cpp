#include "services/audio_conversion.h"

#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/files.h"

namespace tessaroune::services::audio {

float speech_span_ratio(std::size_t speech, std::size_t span, std::size_t count, std::uint32_t sample_rate,
                        std::uint16_t channels) {
  // Over at least the stop gate's shortest piece, so a lone click is no share of 1.
  const auto shortest =
      static_cast<std::size_t>(static_cast<std::uint64_t>(sample_rate) * channels * kTailGateMinMs / 1000);
  const std::size_t over = std::min(count, std::max(span, shortest));
  if (over == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(speech) / static_cast<double>(over));
}

std::uint64_t duration_ms(std::size_t count, std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint64_t per_second = static_cast<std::uint64_t>(sample_rate) * channels;
  if (per_second == 0) return 0;
  return static_cast<std::uint64_t>(count) * 1000 / per_second;
}

CapturedAudio make_captured_audio(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels) {
  CapturedAudio piece;
  piece.sample_rate = sample_rate;
  piece.channels = channels;
  piece.recorded_samples = samples.size();
  piece.duration_ms = duration_ms(samples.size(), sample_rate, channels);
  if (!samples.empty()) {
    float peak = 0.0f;
    std::size_t speech = 0;
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const float a = std::fabs(counted(samples[i]));
      peak = std::max(peak, a);
      if (a >= kSpeechThreshold) {
        ++speech;
        if (!first) first = i;
        last = i + 1;
      }
    }
    piece.peak = peak;
    piece.speech_ratio = static_cast<float>(static_cast<double>(speech) / static_cast<double>(samples.size()));
    piece.speech_span_ratio =
        speech_span_ratio(speech, first ? last - *first : 0, samples.size(), sample_rate, channels);
  }
  piece.samples = convert_to_mono_16k(samples, sample_rate, channels);
  return piece;
}

std::vector<float> to_mono_16k(const CapturedAudio& audio) { return audio.samples; }

std::vector<float> to_mono_16k(CapturedAudio&& audio) { return std::move(audio.samples); }

std::vector<float> convert_to_mono_16k(std::span<const float> samples, std::uint32_t sample_rate,
                                       std::uint16_t channels) {
  std::vector<float> mono;
  if (channels > 1) {
    const std::size_t ch = channels;
    const float divisor = static_cast<float>(ch);
    const std::size_t n = samples.size();
    mono.resize((n + ch - 1) / ch);
    const float* in = samples.data();
    for (std::size_t frame = 0, i = 0; i < n; ++frame) {
      const std::size_t end = std::min(n, i + ch);
      float sum = 0.0f;
      for (; i < end; ++i) sum += in[i];
      mono[frame] = sum / divisor;
    }
  } else {
    mono.assign(samples.begin(), samples.end());
  }

  // Samples without a rate cannot be resampled; they are handed on as they are.
  if (sample_rate == kTargetRate || sample_rate == 0 || mono.size() < 2) return mono;
  return resample_to_16k(mono, sample_rate);
}

std::size_t length_at_16k(std::size_t length, std::uint32_t sample_rate) {
  if (sample_rate == 0) return length;
  // The nearest whole number to length * 16000 / rate, halves up.
  const auto n = static_cast<unsigned __int128>(length) * kTargetRate * 2 + sample_rate;
  return static_cast<std::size_t>(n / (static_cast<unsigned __int128>(sample_rate) * 2));
}

std::vector<float> resample_to_16k(std::span<const float> mono, std::uint32_t sample_rate) {
  const std::size_t out_length = length_at_16k(mono.size(), sample_rate);
  // A little room: the library may give one sample more than the rounded length.
  std::vector<float> out(out_length + 2);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // High quality: flat to 7.3 kHz, everything at and above 8 kHz removed before
  // the 16 kHz samples are taken.
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t written = 0;
  const soxr_error_t error = soxr_oneshot(sample_rate, kTargetRate, 1, mono.data(), mono.size(), nullptr, out.data(),
                                          out.size(), &written, &io, &quality, nullptr);
  if (error != nullptr) return {};
  // Exactly the rounded length: a short result ends in silence.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::min(written, out.size())), out.end(), 0.0f);
  out.resize(out_length);
  return out;
}

// ---------------------------------------------------------------------------
// Mono16kStream

namespace {

// Output already let go of is freed a minute of audio at a time, so letting
// go costs one move of the kept output per minute, not one per buffer.
constexpr std::size_t kCompactSamples = 60 * kTargetRate;

soxr_io_spec_t float_io() { return soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I); }
soxr_quality_spec_t high_quality() { return soxr_quality_spec(SOXR_HQ, 0); }

}  // namespace

Mono16kStream::Mono16kStream(std::uint32_t sample_rate, std::uint16_t channels, std::size_t reserve)
    : rate_(sample_rate),
      channels_(channels),
      direct_(sample_rate == kTargetRate || sample_rate == 0),
      reserve_(reserve) {}

Mono16kStream::Mono16kStream(Mono16kStream&& other) noexcept { *this = std::move(other); }

Mono16kStream& Mono16kStream::operator=(Mono16kStream&& other) noexcept {
  if (this != &other) {
    if (resampler_ != nullptr) soxr_delete(resampler_);
    resampler_ = std::exchange(other.resampler_, nullptr);
    rate_ = other.rate_;
    channels_ = other.channels_;
    direct_ = other.direct_;
    failed_ = other.failed_;
    partial_sum_ = other.partial_sum_;
    partial_count_ = other.partial_count_;
    frames_ = other.frames_;
    lead_ = std::move(other.lead_);
    out_ = std::move(other.out_);
    out_base_ = other.out_base_;
    made_ = other.made_;
    front_ = other.front_;
    reserve_ = other.reserve_;
  }
  return *this;
}

Mono16kStream::~Mono16kStream() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
}

void Mono16kStream::push(std::span<const float> samples) {
  if (channels_ <= 1) {
    mono(samples.data(), samples.size());
    return;
  }
  // Mixed down as convert_to_mono_16k does: the same sums in the same order,
  // a frame split between two buffers included.
  thread_local std::vector<float> mixed;
  mixed.clear();
  const float divisor = static_cast<float>(channels_);
  for (float x : samples) {
    partial_sum_ += x;
    if (++partial_count_ == channels_) {
      mixed.push_back(partial_sum_ / divisor);
      partial_sum_ = 0.0f;
      partial_count_ = 0;
    }
  }
  mono(mixed.data(), mixed.size());
}

void Mono16kStream::mono(const float* values, std::size_t count) {
  if (count == 0) return;
  if (direct_) {
    frames_ += count;
    keep(values, count);
    return;
  }
  if (failed_) {
    frames_ += count;
    return;
  }
  if (resampler_ == nullptr) {
    // Fewer than two mono samples are handed on unresampled: wait for a second.
    lead_.insert(lead_.end(), values, values + count);
    frames_ += count;
    if (lead_.size() < 2) return;
    const soxr_io_spec_t io = float_io();
    const soxr_quality_spec_t quality = high_quality();
    soxr_error_t error = nullptr;
    resampler_ = soxr_create(rate_, kTargetRate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr || resampler_ == nullptr) {
      failed_ = true;
      return;
    }
    std::vector<float> lead = std::move(lead_);
    lead_.clear();
    resampled(lead.data(), lead.size());
    return;
  }
  frames_ += count;
  resampled(values, count);
}

void Mono16kStream::resampled(const float* values, std::size_t count) {
  thread_local std::vector<float> made;
  made.resize(std::max<std::size_t>(count * kTargetRate / rate_ + 64, 4096));
  // A null input is the end of the piece: what the filter still holds comes out.
  const bool flushing = values == nullptr;
  while (flushing || count > 0) {
    std::size_t used = 0;
    std::size_t written = 0;
    if (soxr_process(resampler_, values, count, &used, made.data(), made.size(), &written) != nullptr) {
      failed_ = true;
      return;
    }
    keep(made.data(), written);
    if (flushing) {
      if (written == 0) return;
      continue;
    }
    if (used == 0 && written == 0) return;
    values += used;
    count -= used;
  }
}

void Mono16kStream::keep(const float* values, std::size_t count) {
  const std::size_t first = made_;
  made_ += count;
  if (made_ <= front_) {
    out_.clear();
    out_base_ = made_;
    return;
  }
  const std::size_t start = std::max(first, front_);
  if (out_.empty() || front_ >= first) {
    out_.clear();
    out_base_ = start;
  }
  if (out_.capacity() == 0 && reserve_ > 0) out_.reserve(reserve_);
  if (out_.size() + (made_ - start) > out_.capacity()) compact();
  out_.insert(out_.end(), values + (start - first), values + count);
  if (front_ - out_base_ >= kCompactSamples) compact();
}

void Mono16kStream::compact() {
  if (front_ <= out_base_) return;
  const std::size_t gone = std::min(front_ - out_base_, out_.size());
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(gone));
  out_base_ += gone;
}

std::size_t Mono16kStream::output_index(std::size_t frame) const {
  return direct_ ? frame : length_at_16k(frame, rate_);
}

void Mono16kStream::drop_before(std::size_t index) {
  front_ = std::max(front_, index);
  if (front_ > out_base_ && front_ - out_base_ >= kCompactSamples) compact();
}

std::vector<float> Mono16kStream::finish() && {
  if (partial_count_ > 0) {
    // A short last frame is still divided by the full channel count.
    const float last = partial_sum_ / static_cast<float>(channels_);
    partial_count_ = 0;
    mono(&last, 1);
  }
  if (failed_) return {};
  std::size_t length = frames_;
  if (!direct_) {
    if (resampler_ == nullptr) {
      keep(lead_.data(), lead_.size());  // fewer than two: as mixed down
    } else {
      resampled(nullptr, 0);
      if (failed_) return {};
      length = length_at_16k(frames_, rate_);
    }
  }
  // Exactly the rounded length: a short result ends in silence.
  compact();
  if (out_base_ < front_) out_base_ = front_;
  out_.resize(length > out_base_ ? length - out_base_ : 0, 0.0f);
  return std::move(out_);
}

std::int16_t wav_sample_from_float(float sample) {
  if (std::isnan(sample)) return 0;
  float clamped = std::clamp(sample, -1.0f, 1.0f);
  // Within [-32767, 32767] after the clamp, so the conversion cannot overflow.
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

namespace {

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string wav_header(std::uint32_t data_bytes) {
  std::string h;
  h += "RIFF";
  put_u32(h, 36 + data_bytes);
  h += "WAVE";
  h += "fmt ";
  put_u32(h, 16);     // size of the format chunk
  put_u16(h, 1);      // PCM
  put_u16(h, 1);      // channels
  put_u32(h, 16000);  // samples per second
  put_u32(h, 16000 * 2);
  put_u16(h, 2);   // bytes per frame
  put_u16(h, 16);  // bits per sample
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

support::Status write_wav_16k_mono(const std::filesystem::path& path, const std::vector<float>& samples) {
  // Declared before the file, so it outlives the stream that writes through it.
  std::vector<char> buffer(64 * 1024);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return support::os_error(errno).context("failed to create temp wav file");
  std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());
  // The header is written with a zero length first and completed at the end,
  // the way a streaming writer does.
  std::string header = wav_header(0);
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size())
    return support::os_error(errno).context("failed to create temp wav file");

  constexpr std::uint64_t kMaxSamples = (0xFFFFFFFFull - 36) / 2;
  if (samples.size() > kMaxSamples)
    return support::Error("audio too long for a WAV file").context("failed while writing wav sample");
  for (float sample : samples) {
    auto value = static_cast<std::uint16_t>(wav_sample_from_float(sample));
    char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
    if (std::fwrite(bytes, 1, 2, file.get()) != 2)
      return support::os_error(errno).context("failed while writing wav sample");
  }

  auto finalize_error = [](int err) { return support::os_error(err).context("failed to finalize wav writer"); };
  if (std::fflush(file.get()) != 0) return finalize_error(errno);
  header = wav_header(static_cast<std::uint32_t>(samples.size() * 2));
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return finalize_error(errno);
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) return finalize_error(errno);
  if (std::fflush(file.get()) != 0) return finalize_error(errno);
  if (std::fclose(file.release()) != 0) return finalize_error(errno);
  return {};
}

}  // namespace tessaroune::services::audio
