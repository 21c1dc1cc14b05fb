#include "services/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace tessaroune::services {

namespace audio {

// ---------------------------------------------------------------------------
// Capture state and the per-buffer step

namespace {

// The hold as a clock duration. A window longer than the clock can measure
// (settings.json takes any 64-bit timeout as stored) is the longest one, not
// a wrapped-around, negative one that would make every pause silent.
std::chrono::nanoseconds hold_duration(std::uint64_t ms) {
  constexpr auto longest_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count());
  if (ms > longest_ms) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

}  // namespace

CaptureHandle make_capture(std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t silence_hold_ms,
                           std::shared_ptr<support::Clock> clock) {
  auto cell = std::make_shared<CaptureCell>();
  cell->clock = clock ? std::move(clock) : support::system_clock();
  SharedCapture& s = cell->state;
  s.silence_hold = hold_duration(std::max(silence_hold_ms, kMinSilenceHoldMs));
  s.last_voice_at = cell->clock->now();
  s.input.last_buffer_at = s.last_voice_at;
  s.sample_rate = sample_rate;
  s.channels = channels;
  const std::size_t frame = std::max<std::uint16_t>(channels, 1);
  s.unsent_limit = static_cast<std::size_t>(static_cast<std::uint64_t>(sample_rate) * kUnsentLimitMs / 1000) * frame;
  const auto samples_of = [&](std::uint64_t ms) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(sample_rate) * ms / 1000) * frame;
  };
  const OnsetRule onset{samples_of(kOnsetWindowMs), samples_of(kOnsetBridgeMs), samples_of(kOnsetLeadMs)};
  // Room for a piece of the longest unsent audio at 16 kHz, and the minute of
  // it the stream lets go of at a time past that.
  const std::size_t reserve = static_cast<std::size_t>(kUnsentLimitMs / 1000 + 62) * kTargetRate;
  s.samples = SampleStore(sample_rate, channels, onset, reserve);
  return cell;
}

bool passes(const QualityGate& gate, const CapturedAudio& audio) {
  const float share = gate.share_over_speech ? audio.speech_span_ratio : audio.speech_ratio;
  return audio.duration_ms >= gate.min_duration_ms && audio.peak >= gate.min_peak && share >= gate.min_speech_ratio;
}

float shape_bar(float raw, float noise_floor, float range) {
  float v = (raw - 0.85f * noise_floor) / range;
  v = std::clamp(v, 0.0f, 1.0f);
  v = std::pow(v, kBarExponent);
  return v < kBarCutoff ? 0.0f : v;
}

namespace {

struct BufferMeasure {
  float rms = 0.0f;
  Waveform raw{};           // the raw bars
  bool all_finite = true;   // no NaN or infinity in the buffer
  float peak = 0.0f;        // largest |x|
  std::size_t speech_samples = 0;  // samples with |x| >= kSpeechThreshold
};

// Level and raw bars depend on the buffer alone, so they are measured before
// the capture lock is taken; the result is the same as measuring under it.
BufferMeasure measure(std::span<const float> buffer) {
  BufferMeasure m;
  const std::size_t n = buffer.size();
  if (n == 0) return m;

  // One pass: the running sum over the whole buffer and the sums and peaks of
  // the chunks are independent chains, so they overlap; each keeps the order
  // of a plain left-to-right sum.
  const std::size_t chunk = std::max<std::size_t>(1, (n + kWaveformBars - 1) / kWaveformBars);
  const float* x = buffer.data();
  float sum = 0.0f;
  bool finite = true;
  float buffer_peak = 0.0f;
  std::size_t speech = 0;
  for (std::size_t i = 0, start = 0; start < n; ++i, start += chunk) {
    const std::size_t end = std::min(n, start + chunk);
    float sq = 0.0f;
    float peak = 0.0f;
    for (std::size_t k = start; k < end; ++k) {
      const float xk = counted(x[k]);
      finite = finite && xk == x[k];
      const float v = xk * xk;
      sum += v;
      sq += v;
      const float a = std::fabs(xk);
      peak = std::max(peak, a);
      speech += a >= kSpeechThreshold ? 1 : 0;
    }
    const float chunk_rms = std::sqrt(sq / static_cast<float>(end - start));
    m.raw[i] = 0.65f * chunk_rms + 0.35f * peak;
    buffer_peak = std::max(buffer_peak, peak);
  }
  m.rms = std::sqrt(sum / static_cast<float>(n));
  m.all_finite = finite;
  m.peak = buffer_peak;
  m.speech_samples = speech;
  return m;
}

// One converted copy per buffer, reused across buffers of the same audio thread.
std::vector<float>& conversion_buffer(std::size_t n) {
  thread_local std::vector<float> buffer;
  buffer.resize(n);
  return buffer;
}

// Past kUnsentLimitMs of unsent audio the oldest goes, a block of whole
// buffers at a time (so this costs nothing per buffer); whatever is handed out
// next starts at the first buffer still held.
void bound_unsent(SharedCapture& s) {
  if (s.unsent_limit == 0 || s.samples.held() <= s.unsent_limit) return;
  s.samples.let_go_oldest(s.unsent_limit);
  s.sent_until = s.samples.first_held();
}

}  // namespace

void process_input_f32(std::span<const float> buffer, const CaptureHandle& capture, const LevelCallback& on_level) {
  const BufferMeasure m = measure(buffer);

  std::lock_guard lock(capture->mutex);
  SharedCapture& s = capture->state;

  float largest = 0.0f;
  float total = 0.0f;
  for (float bar : m.raw) {
    largest = std::max(largest, bar);
    total += bar;
  }
  s.envelope = largest > s.envelope ? largest : s.envelope * kEnvelopeDecay;
  s.envelope = std::max(s.envelope, kEnvelopeMin);
  s.noise_floor = 0.08f * (total / static_cast<float>(kWaveformBars)) + 0.92f * s.noise_floor;
  s.noise_floor = std::clamp(s.noise_floor, kNoiseFloorMin, kNoiseFloorMax);
  const float range = std::max(s.envelope - s.noise_floor, kMinRange);

  Waveform waveform;
  for (std::size_t i = 0; i < kWaveformBars; ++i) waveform[i] = shape_bar(m.raw[i], s.noise_floor, range);

  const bool speech = m.rms >= s.speech_threshold;
  const BufferFigures figures{m.peak, m.speech_samples, speech};
  if (m.all_finite) {
    s.samples.append(buffer, figures);
  } else {
    // Stored as counted, so the cuts and the conversion see the same 0.
    std::vector<float>& clean = conversion_buffer(buffer.size());
    std::transform(buffer.begin(), buffer.end(), clean.begin(), counted);
    s.samples.append(clean, figures);
  }
  s.level = m.rms;

  const TimePoint now = capture->clock->now();
  s.input.last_buffer_at = now;
  s.input.started = true;
  s.input.samples += buffer.size();
  if (speech) {
    s.last_voice_at = now;
    s.heard_speech = true;
    s.in_silence = false;
  } else if (s.heard_speech) {
    s.in_silence = now - s.last_voice_at >= s.silence_hold;
  } else {
    s.in_silence = false;
  }

  bound_unsent(s);

  if (on_level) on_level(m.rms, waveform);
}

void process_input_i16(std::span<const std::int16_t> buffer, const CaptureHandle& capture,
                       const LevelCallback& on_level) {
  std::vector<float>& converted = conversion_buffer(buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i) converted[i] = static_cast<float>(buffer[i]) / 32767.0f;
  process_input_f32(converted, capture, on_level);
}

void process_input_u16(std::span<const std::uint16_t> buffer, const CaptureHandle& capture,
                       const LevelCallback& on_level) {
  std::vector<float>& converted = conversion_buffer(buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i)
    converted[i] = (static_cast<float>(buffer[i]) - 32768.0f) / 32768.0f;
  process_input_f32(converted, capture, on_level);
}

}  // namespace audio

// ---------------------------------------------------------------------------
// RecordingSession

namespace {

// A piece of the store's audio with the recording's rate and channels; the
// audio of a piece held back before it goes first.
CapturedAudio captured(audio::StoredPiece stored, std::uint32_t rate, std::uint16_t channels) {
  CapturedAudio piece;
  if (stored.lead.empty()) {
    piece.samples = std::move(stored.mono_16k);
  } else {
    piece.lead_samples = stored.lead.size();
    piece.samples = std::move(stored.lead);
    piece.samples.insert(piece.samples.end(), stored.mono_16k.begin(), stored.mono_16k.end());
  }
  piece.recorded_samples = stored.samples;
  piece.duration_ms = audio::duration_ms(stored.samples, rate, channels);
  piece.sample_rate = rate;
  piece.channels = channels;
  piece.peak = stored.peak;
  if (stored.samples > 0) {
    piece.speech_ratio =
        static_cast<float>(static_cast<double>(stored.speech_samples) / static_cast<double>(stored.samples));
    piece.speech_span_ratio =
        audio::speech_span_ratio(stored.speech_samples, stored.speech_span, stored.samples, rate, channels);
  }
  return piece;
}

// The newest kHeldBackMs of a piece's audio (16 kHz mono).
std::vector<float> newest_part(const std::vector<float>& mono_16k) {
  const std::size_t keep = static_cast<std::size_t>(audio::kTargetRate * audio::kHeldBackMs / 1000);
  const std::size_t from = mono_16k.size() > keep ? mono_16k.size() - keep : 0;
  return {mono_16k.begin() + static_cast<std::ptrdiff_t>(from), mono_16k.end()};
}

// Whether a cut takes a start of speech among the newest buffers (the silent
// cut and the stop take everything) or leaves it to the next piece.
enum class Onset { Taken, Left };

// The unsent audio as a piece, advancing sent_until, when `allowed` holds for
// the capture and the audio lasts at least `min_ms`. The store hands its
// converted audio over without a copy, so the capture lock is held only for
// the newest buffers' conversion (a held-back lead is joined after it). A
// piece below `gate` goes no further; its newest part leads the next one.
template <class Allowed>
std::optional<CapturedAudio> cut_unsent(audio::CaptureCell& cell, std::uint64_t min_ms, Onset onset,
                                        const std::optional<audio::QualityGate>& gate, Allowed allowed) {
  audio::StoredPiece stored;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  {
    std::lock_guard lock(cell.mutex);
    audio::SharedCapture& s = cell.state;
    if (!allowed(s)) return std::nullopt;
    const std::size_t len = s.samples.size();
    if (s.sent_until >= len) return std::nullopt;
    if (audio::duration_ms(len - s.sent_until, s.sample_rate, s.channels) < min_ms) return std::nullopt;
    std::size_t end = len;
    if (onset == Onset::Left) end = s.samples.recent_onset().value_or(len);
    stored = s.samples.take(end);
    s.sent_until = s.samples.first_held();
    rate = s.sample_rate;
    channels = s.channels;
    if (gate) {
      CapturedAudio figures = captured({{}, {}, stored.samples, stored.peak, stored.speech_samples,
                                        stored.speech_span},
                                       rate, channels);
      if (!audio::passes(*gate, figures)) {
        // Its own audio only: what led it has had its turn.
        s.samples.lead_next_piece(newest_part(stored.mono_16k));
        return std::nullopt;
      }
    }
  }
  return captured(std::move(stored), rate, channels);
}

}  // namespace

namespace audio {

void LiveStream::install(std::unique_ptr<platform::AudioInputStream> stream,
                         std::shared_ptr<std::atomic<bool>> ended) {
  std::unique_ptr<platform::AudioInputStream> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(stream_, std::move(stream));
    ended_ = std::move(ended);
  }
}

bool LiveStream::lost() const {
  std::lock_guard lock(mutex_);
  return !closed_ && ended_ && ended_->load();
}

support::Status LiveStream::reopen() {
  if (!reopen_ || !lost()) return {};
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto opened = reopen_(ended);
  if (!opened) return std::move(opened).error();
  std::unique_ptr<platform::AudioInputStream> fresh = std::move(*opened);
  std::unique_ptr<platform::AudioInputStream> previous;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      previous = std::move(fresh);  // the recording was stopped meanwhile
    } else {
      previous = std::exchange(stream_, std::move(fresh));
      ended_ = std::move(ended);
    }
  }
  // The ended stream's silence stops before the new stream's sound starts.
  previous.reset();
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !stream_) return {};
    if (auto played = stream_->play(); !played) {
      ended_->store(true);  // tried again at the next call
      return support::Error(std::move(played).error()).context("failed to start microphone stream");
    }
  }
  // The new stream's first buffer is awaited from now on.
  if (capture_) {
    std::lock_guard lock(capture_->mutex);
    capture_->state.input.last_buffer_at = capture_->clock->now();
    capture_->state.input.started = false;
  }
  return {};
}

void LiveStream::pause() {
  std::lock_guard lock(mutex_);
  if (stream_) (void)stream_->pause();  // a failure to pause changes nothing here
}

namespace {

const char* hold_text(InputHold hold) {
  switch (hold) {
    case InputHold::ServerSilent:
      return "no sound for a second: the sound server does not answer";
    case InputHold::Suspended:
      return "no sound for a second: the sound server has suspended the microphone";
    case InputHold::Muted:
      return "the microphone is muted";
  }
  return "";
}

}  // namespace

std::optional<InputHold> LiveStream::check_input() {
  if (!capture_ || lost()) return std::nullopt;
  std::optional<InputHold> hold;
  std::optional<InputHold> before;
  std::chrono::nanoseconds held{};
  bool caught_up = false;
  {
    std::lock_guard lock(capture_->mutex);
    SharedCapture& s = capture_->state;
    InputWatch& w = s.input;
    const TimePoint now = capture_->clock->now();
    const bool gap = now - w.last_buffer_at >= std::chrono::milliseconds(w.started ? kInputStallMs : kInputStartMs);
    if (w.source.muted) {
      hold = InputHold::Muted;
    } else if (gap) {
      hold = w.source.suspended ? InputHold::Suspended : InputHold::ServerSilent;
    }
    if (w.gap && !gap) {
      // Sound again after a gap: as long as the time since it began, or the gap's sound is missing.
      const double rate = static_cast<double>(s.sample_rate) * std::max<std::uint16_t>(s.channels, 1);
      const double came_s = rate > 0 ? static_cast<double>(w.samples - w.samples_at_gap) / rate : 0.0;
      const double passed_s = std::chrono::duration<double>(now - w.gap_began).count();
      caught_up = passed_s - came_s < static_cast<double>(kGapToleranceMs) / 1000.0;
      if (!caught_up && !w.lost) w.lost = w.gap;
      w.gap.reset();
    }
    if (gap && !w.gap) {
      w.gap = w.source.suspended ? InputHold::Suspended : InputHold::ServerSilent;
      w.gap_began = w.last_buffer_at;
      w.samples_at_gap = w.samples;
    }
    if (hold == InputHold::Muted && !w.lost) w.lost = hold;
    if (hold == w.hold) return hold;
    before = w.hold;
    if (!before) w.hold_since = gap ? w.last_buffer_at : now;
    held = now - w.hold_since;
    w.hold = hold;
  }
  if (hold) {
    std::fprintf(stderr, "audio stream error: %s\n", hold_text(*hold));
  } else {
    std::fprintf(stderr, "audio stream: sound again after %.1f s%s\n", std::chrono::duration<double>(held).count(),
                 caught_up ? ", with what the server held back" : "");
  }
  return hold;
}

void LiveStream::close() {
  std::unique_ptr<platform::AudioInputStream> stream;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    stream = std::move(stream_);
  }
}

}  // namespace audio

RecordingSession::RecordingSession(std::unique_ptr<platform::AudioInputStream> stream, audio::CaptureHandle capture)
    : stream_(std::make_shared<audio::LiveStream>()), capture_(std::move(capture)) {
  stream_->install(std::move(stream), nullptr);
}

RecordingSession::RecordingSession(audio::CaptureHandle capture, std::shared_ptr<audio::LiveStream> stream)
    : stream_(std::move(stream)), capture_(std::move(capture)) {}

RecordingSession& RecordingSession::operator=(RecordingSession&& other) noexcept {
  if (this != &other) {
    close();
    stream_ = std::move(other.stream_);
    capture_ = std::move(other.capture_);
  }
  return *this;
}

RecordingSession::~RecordingSession() { close(); }

void RecordingSession::close() {
  // Never under the capture lock: closing waits for a running data callback.
  if (stream_) stream_->close();
  stream_.reset();
}

std::optional<CapturedAudio> RecordingSession::take_silent_segment(std::uint64_t min_ms,
                                                                  std::optional<audio::QualityGate> gate) {
  return cut_unsent(*capture_, min_ms, Onset::Taken, gate,
                    [](const audio::SharedCapture& s) { return s.in_silence; });
}

std::optional<CapturedAudio> RecordingSession::take_elapsed_segment(std::uint64_t min_ms,
                                                                   std::optional<audio::QualityGate> gate) {
  return cut_unsent(*capture_, min_ms, Onset::Left, gate, [](const audio::SharedCapture&) { return true; });
}

CapturedAudio RecordingSession::stop() && {
  if (stream_) stream_->pause();
  audio::StoredPiece stored;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  {
    std::lock_guard lock(capture_->mutex);
    audio::SharedCapture& s = capture_->state;
    rate = s.sample_rate;
    channels = s.channels;
    if (s.sent_until < s.samples.size()) stored = s.samples.take(s.samples.size());
    // The tail is taken: nothing is read from the recording any more.
    s.samples.clear();
  }
  close();
  {
    // A buffer that came between the pause and the close.
    std::lock_guard lock(capture_->mutex);
    capture_->state.samples.clear();
  }
  return captured(std::move(stored), rate, channels);
}

std::optional<audio::InputHold> RecordingSession::lost_input() const {
  std::lock_guard lock(capture_->mutex);
  const audio::InputWatch& w = capture_->state.input;
  return w.lost ? w.lost : w.gap;  // a gap still open at the stop is missing
}

bool RecordingSession::has_heard_speech() const {
  std::lock_guard lock(capture_->mutex);
  return capture_->state.heard_speech;
}

bool RecordingSession::speaking_now() const {
  std::lock_guard lock(capture_->mutex);
  return capture_->state.level >= audio::kSpeechThreshold;
}

std::uint64_t RecordingSession::silence_elapsed_ms() const {
  std::lock_guard lock(capture_->mutex);
  const audio::SharedCapture& s = capture_->state;
  if (!s.heard_speech || !s.in_silence) return 0;
  const auto elapsed = capture_->clock->now() - s.last_voice_at;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// ---------------------------------------------------------------------------
// AudioService

AudioService::AudioService(std::shared_ptr<platform::AudioHost> host, std::shared_ptr<support::Clock> clock)
    : host_(std::move(host)), clock_(clock ? std::move(clock) : support::system_clock()) {}

namespace {

std::string numbered_name(std::size_t position) { return fmt::format("Microphone {}", position + 1); }

std::string device_id(std::size_t position, const std::string& name) {
  return fmt::format("mic:{}:{}", position, name);
}

// The callbacks of a recording's stream in `format` (not Other): each buffer
// goes through the per-buffer step; the end of the stream sets `ended`.
platform::AudioStreamCallbacks stream_callbacks(platform::SampleFormat format, const audio::CaptureHandle& capture,
                                                const audio::LevelCallback& on_level,
                                                std::shared_ptr<std::atomic<bool>> ended) {
  platform::AudioStreamCallbacks callbacks;
  switch (format) {
    case platform::SampleFormat::S16:
      callbacks.on_i16 = [capture, on_level](const std::int16_t* data, std::size_t n) {
        audio::process_input_i16({data, n}, capture, on_level);
      };
      break;
    case platform::SampleFormat::U16:
      callbacks.on_u16 = [capture, on_level](const std::uint16_t* data, std::size_t n) {
        audio::process_input_u16({data, n}, capture, on_level);
      };
      break;
    case platform::SampleFormat::F32:
    case platform::SampleFormat::Other:
      callbacks.on_f32 = [capture, on_level](const float* data, std::size_t n) {
        audio::process_input_f32({data, n}, capture, on_level);
      };
      break;
  }
  callbacks.on_error = [](const std::string& error) {
    std::fprintf(stderr, "audio stream error: %s\n", error.c_str());
  };
  callbacks.on_state = [capture](const platform::InputState& state) {
    std::lock_guard lock(capture->mutex);
    capture->state.input.source = state;
  };
  // An ended stream's source says nothing any more; the next one tells its own.
  callbacks.on_lost = [ended = std::move(ended), capture] {
    {
      std::lock_guard lock(capture->mutex);
      capture->state.input.source = {};
    }
    ended->store(true);
  };
  return callbacks;
}

}  // namespace

support::Result<std::vector<types::MicrophoneDevice>> AudioService::list_microphones() const {
  const auto default_device = host_->default_input_device();
  if (!default_device) return support::Error(default_device.error()).context("failed to list microphones");
  // The reference name of the default input: an unnamed default is
  // "Microphone 1" whatever its position; without a default it is empty.
  const std::string reference =
      *default_device ? (*default_device)->name.value_or(numbered_name(0)) : std::string();

  auto devices = host_->input_devices();
  if (!devices) return support::Error(std::move(devices).error()).context("failed to list microphones");

  std::vector<types::MicrophoneDevice> out;
  out.reserve(devices->size());
  for (std::size_t i = 0; i < devices->size(); ++i) {
    std::string name = (*devices)[i].name.value_or(numbered_name(i));
    const bool is_default = name == reference;
    out.push_back({device_id(i, name), std::move(name), is_default});
  }
  return out;
}

support::Result<platform::AudioInputDevice> AudioService::resolve_device(
    const std::optional<std::string>& wanted) const {
  if (wanted) {
    auto devices = host_->input_devices();
    if (!devices) return support::Error(std::move(devices).error()).context("failed to list microphones");
    for (std::size_t i = 0; i < devices->size(); ++i) {
      const platform::AudioInputDevice& device = (*devices)[i];
      if (device_id(i, device.name.value_or(numbered_name(i))) == *wanted) return device;
    }
    // An id that no longer matches (unplugged, renamed, moved) falls back to
    // the default input without a word.
  }
  auto default_device = host_->default_input_device();
  if (!default_device) return std::move(default_device).error();  // the host cannot tell
  if (!*default_device) return support::Error("no microphone found on this computer");
  return std::move(**default_device);
}

support::Result<RecordingSession> AudioService::start_recording(const RecordingOptions& options,
                                                                audio::LevelCallback on_level) const {
  auto device = resolve_device(options.device_id);
  if (!device) return std::move(device).error();

  auto config = host_->default_input_config(*device);
  if (!config) return support::Error(std::move(config).error()).context("failed to get mic config");

  audio::CaptureHandle capture =
      audio::make_capture(config->sample_rate, config->channels, options.silence_hold_ms, clock_);
  if (config->format == platform::SampleFormat::Other) return support::Error("unsupported microphone sample format");

  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto stream = host_->open_input_stream(*device, *config, stream_callbacks(config->format, capture, on_level, ended));
  if (!stream) return std::move(stream).error();

  if (auto played = (*stream)->play(); !played)
    return support::Error(std::move(played).error()).context("failed to start microphone stream");

  // A stream that ends is opened again on the default input, in the same
  // format, so the capture state carries on as it was.
  auto live = std::make_shared<audio::LiveStream>(
      [host = host_, format = *config, capture, on_level](std::shared_ptr<std::atomic<bool>> ended)
          -> support::Result<std::unique_ptr<platform::AudioInputStream>> {
        auto device = host->default_input_device();
        if (!device) return std::move(device).error();
        if (!*device) return support::Error("no microphone found on this computer");
        return host->open_input_stream(**device, format,
                                       stream_callbacks(format.format, capture, on_level, std::move(ended)));
      },
      capture);
  live->install(std::move(*stream), std::move(ended));
  return RecordingSession(std::move(capture), std::move(live));
}

bool AudioService::has_default_input() const { return host_->has_default_input(); }

bool AudioService::server_answers() const { return host_->default_input_device().ok(); }

platform::ServerState AudioService::server_state() const { return host_->server_state(); }

}  // namespace tessaroune::services
