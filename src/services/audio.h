#pragma once
// Microphone capture, the per-buffer level test and segment cuts (the store
// of samples is services/sample_store.h, the 16 kHz mono conversion
// services/audio_conversion.h).
//
// A recording keeps its samples in a capture state shared between the audio
// thread (which appends every buffer and measures it) and the dictation
// controller (which polls the speech state and cuts segments out of it).
//
//   AudioService audio(platform::system_audio_host());
//   auto session = audio.start_recording({std::nullopt, 1200}, on_level);
//   ... session->take_silent_segment(1200) ...
//   CapturedAudio tail = std::move(*session).stop();
//   std::vector<float> mono = audio::to_mono_16k(tail);
//
// A stream that ends (the device went away, the sound server restarted) can
// be opened again on the default input through the session's LiveStream; the
// capture state, and so every sample before, stays.
//
// Locks: one mutex per capture (the capture lock). The audio thread holds it
// for the whole per-buffer step, including the level callback. Callers that
// also hold the controller's recording lock take that one first. A stream is
// never paused or closed while the capture lock is held: the host holds its
// own lock around the data callback, which takes the capture lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_host.h"
#include "services/audio_conversion.h"
#include "services/sample_store.h"
#include "support/error.h"
#include "support/runtime.h"
#include "types/records.h"

namespace tessaroune::services {

namespace audio {

inline constexpr std::size_t kWaveformBars = 20;
inline constexpr std::uint64_t kMinSilenceHoldMs = 300;
inline constexpr float kInitialNoiseFloor = 0.01f;
inline constexpr float kInitialEnvelope = 0.08f;
inline constexpr float kEnvelopeDecay = 0.986f;
inline constexpr float kEnvelopeMin = 0.045f;
inline constexpr float kNoiseFloorMin = 0.002f;
inline constexpr float kNoiseFloorMax = 0.06f;
inline constexpr float kMinRange = 0.02f;
inline constexpr float kBarExponent = 0.58f;
inline constexpr float kBarCutoff = 0.03f;
// The peak level below which a stretch of audio cannot pass the stop's
// quality gate (its tail needs a peak of at least this much).
inline constexpr float kTailGatePeak = 0.018f;
// How much audio not yet handed out a recording holds at most: every sample
// of its first ten minutes is kept; past that, while nothing is handed out
// (no speech heard, or a background transcription that never ends), the
// oldest unsent audio goes as new audio comes, so memory stays bounded.
inline constexpr std::uint64_t kUnsentLimitMs = 10 * 60 * 1000;
// Where an elapsed cut ends: speech under way (a speech buffer within the
// last kOnsetBridgeMs) that began within the newest kOnsetWindowMs goes whole
// into the next piece, with up to kOnsetLeadMs of the quiet before it (a soft
// first consonant); non-speech shorter than kOnsetBridgeMs inside speech is a
// dip, not its start. A word the tick of the cut falls in stays whole.
inline constexpr std::uint64_t kOnsetWindowMs = 1000;
inline constexpr std::uint64_t kOnsetBridgeMs = 250;
inline constexpr std::uint64_t kOnsetLeadMs = 150;
// The newest audio of a background piece below its gate that goes before the
// next piece, so that soft speech just before loud speech is heard with it.
inline constexpr std::uint64_t kHeldBackMs = 700;

// The quality gates: a piece passes when it is at least this long and loud
// and holds at least this share of speech samples; the stop's gate takes the
// share over the piece's speech (speech_span_ratio), not diluted by the quiet
// before and after it.
struct QualityGate {
  std::uint64_t min_duration_ms;
  float min_peak;
  float min_speech_ratio;
  bool share_over_speech = false;
};
inline constexpr QualityGate kBackgroundGate{1200, 0.012f, 0.01f};
inline constexpr QualityGate kTailGate{kTailGateMinMs, kTailGatePeak, 0.025f, true};

bool passes(const QualityGate& gate, const CapturedAudio& audio);

// How long a recording that gets no buffer at all waits before it counts
// as held up (a stalled sound server, a suspended source): 25 buffers.
inline constexpr std::uint64_t kInputStallMs = 1000;
// The same for a stream's first buffer: a source that resumes (from the
// server's idle suspend, a headset's profile switch) may take longer to start.
inline constexpr std::uint64_t kInputStartMs = 2000;
// A gap whose sound comes after it (a server that held it back) misses at
// most this much of it and counts as whole: a buffer or two of latency.
inline constexpr std::uint64_t kGapToleranceMs = 250;

using Waveform = std::array<float, kWaveformBars>;

// What keeps a listening recording from getting the microphone's sound.
enum class InputHold {
  ServerSilent,  // no buffer for kInputStallMs, nothing said why: the server does not answer
  Suspended,     // no buffer for kInputStallMs, the server suspended the source
  Muted,         // the source is muted: what comes is silence
};

// Called on the audio thread, with the capture lock held, once per buffer:
// the buffer's RMS level and the twenty shaped waveform bars (each in [0, 1]).
using LevelCallback = std::function<void(float level, const Waveform& waveform)>;

using TimePoint = std::chrono::steady_clock::time_point;

// Whether the sound keeps coming, for the recording's monitor.
struct InputWatch {
  TimePoint last_buffer_at{};       // the last buffer's arrival (the opening, before the first)
  bool started = false;             // a buffer came since the stream opened
  platform::InputState source;      // as the stream's host last said
  std::optional<InputHold> hold;    // what the monitor found last (none: sound comes)
  std::optional<InputHold> lost;    // the first hold found: that part of the recording is missing
  TimePoint hold_since{};           // when the hold began (a gap: at its last buffer)
  std::uint64_t samples = 0;        // every sample that came, all channels
  // A gap without buffers, from the last one before it, until the sound after
  // it shows whether the server held the gap's sound back and hands it on
  // (nothing missing) or not (then it is the loss).
  std::optional<InputHold> gap;
  TimePoint gap_began{};
  std::uint64_t samples_at_gap = 0;
};

// The state shared between the audio thread and the rest of the system.
struct SharedCapture {
  SampleStore samples;
  std::chrono::nanoseconds silence_hold{};  // max(silence_hold_ms, 300) ms
  TimePoint last_voice_at{};                // when the last speech buffer arrived
  float speech_threshold = kSpeechThreshold;
  bool in_silence = false;    // speech was heard and the hold has passed since
  bool heard_speech = false;  // a speech buffer arrived since the recording opened
  std::size_t sent_until = 0; // first sample not yet handed out as a segment (the store's first held)
  std::size_t unsent_limit = 0; // kUnsentLimitMs of whole frames, in samples
  std::uint32_t sample_rate = 0;
  float level = 0.0f;         // RMS of the last buffer
  float noise_floor = kInitialNoiseFloor;
  float envelope = kInitialEnvelope;
  std::uint16_t channels = 0;
  InputWatch input;
};

// The capture lock, the state it guards and the clock the speech test reads.
struct CaptureCell {
  std::mutex mutex;
  SharedCapture state;
  std::shared_ptr<support::Clock> clock;
};
using CaptureHandle = std::shared_ptr<CaptureCell>;

// A fresh capture state as a recording opens: the hold is max(silence_hold_ms,
// 300) ms and the last voice is "now" on `clock`.
CaptureHandle make_capture(std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t silence_hold_ms,
                           std::shared_ptr<support::Clock> clock = support::system_clock());

// The per-buffer step, run on the audio thread for every buffer: measures the
// level, updates envelope, noise floor and speech state, appends the samples
// and calls `on_level` with the capture lock held. A NaN or infinite sample
// counts as 0 in every measure and is stored as 0. Nothing is let go but
// the oldest unsent audio past kUnsentLimitMs, a block of the store at a time.
void process_input_f32(std::span<const float> buffer, const CaptureHandle& capture, const LevelCallback& on_level);
// 16-bit forms: x / 32767 (signed) and (x - 32768) / 32768 (unsigned), then the f32 step.
void process_input_i16(std::span<const std::int16_t> buffer, const CaptureHandle& capture,
                       const LevelCallback& on_level);
void process_input_u16(std::span<const std::uint16_t> buffer, const CaptureHandle& capture,
                       const LevelCallback& on_level);

// One waveform value: (raw - 0.85 * noise_floor) / range limited to [0, 1],
// raised to 0.58; below 0.03 it is 0.
float shape_bar(float raw, float noise_floor, float range);

}  // namespace audio

// What DictationController::start asks of a recording.
struct RecordingOptions {
  std::optional<std::string> device_id;  // "mic:{i}:{name}"; empty: the default input
  std::uint64_t silence_hold_ms = 0;
};

namespace audio {

// The stream of one recording, which can be opened again when it ends (its
// device went away, the sound server restarted): the capture state stays, so
// the samples before are kept and the silence the host hands on meanwhile
// fills the gap. Shared by the session and the monitor that restores it.
//
// Lock: its own stream lock, never taken by a stream callback, so a stream
// may be paused or closed while holding it (but never under the capture lock).
class LiveStream {
 public:
  // Opens a new stream, paused, whose lost callback sets `ended`.
  using Opener = std::function<support::Result<std::unique_ptr<platform::AudioInputStream>>(
      std::shared_ptr<std::atomic<bool>> ended)>;

  // `capture`, when given, is the recording's state that check_input reads.
  explicit LiveStream(Opener reopen = nullptr, CaptureHandle capture = nullptr)
      : reopen_(std::move(reopen)), capture_(std::move(capture)) {}

  // The running stream and its ended flag (set by its lost callback).
  void install(std::unique_ptr<platform::AudioInputStream> stream, std::shared_ptr<std::atomic<bool>> ended);
  // The stream has ended and no new one runs yet.
  bool lost() const;
  // While lost: opens a new stream with the opener (outside the stream lock:
  // the server may take its time), closes the ended one, then starts the new
  // one, so two never deliver at once. Nothing while not lost or once closed.
  support::Status reopen();
  // Pauses the running stream (the stop reads what the host still holds).
  void pause();
  // Closes the stream for good; a reopen after it opens nothing.
  void close();
  // What holds the sound up now, for a stream that has not ended (an ended
  // one is lost()): its source muted, or no buffer for kInputStallMs,
  // kInputStartMs before the stream's first (its source suspended, or else
  // a server that does not answer). A muted source,
  // or a gap whose sound does not come after it, is kept as the recording's
  // loss; standard error is told of each change.
  // Nothing without a capture.
  std::optional<InputHold> check_input();

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<platform::AudioInputStream> stream_;
  std::shared_ptr<std::atomic<bool>> ended_;
  bool closed_ = false;
  Opener reopen_;
  CaptureHandle capture_;
};

}  // namespace audio

// One open recording: its stream and its capture state. Move-only; destroying
// it closes the stream. Every operation takes the capture lock briefly.
// `stream` may be null for a capture that is fed by hand (tests, benchmarks).
class RecordingSession {
 public:
  RecordingSession(std::unique_ptr<platform::AudioInputStream> stream, audio::CaptureHandle capture);
  RecordingSession(audio::CaptureHandle capture, std::shared_ptr<audio::LiveStream> stream);
  RecordingSession(RecordingSession&&) noexcept = default;
  RecordingSession& operator=(RecordingSession&& other) noexcept;
  ~RecordingSession();

  // The whole unsent audio, once the recording is silent and that audio lasts
  // at least `min_ms`; nothing otherwise (and nothing is consumed).
  // With a gate, a piece below it is cut but not handed out: its newest
  // kHeldBackMs of audio goes before the next piece (figures unchanged).
  std::optional<CapturedAudio> take_silent_segment(std::uint64_t min_ms,
                                                   std::optional<audio::QualityGate> gate = std::nullopt);
  // The unsent audio once it lasts at least `min_ms`, speech or not; the
  // speech under way stays for the next piece (SampleStore::recent_onset with
  // the kOnset* figures). The gate as for take_silent_segment.
  std::optional<CapturedAudio> take_elapsed_segment(std::uint64_t min_ms,
                                                    std::optional<audio::QualityGate> gate = std::nullopt);
  // Pauses the stream, cuts the unsent audio (possibly empty) and closes the
  // stream. Consumes the session: std::move(session).stop().
  CapturedAudio stop() &&;

  bool has_heard_speech() const;
  // The first hold its monitor found (LiveStream::check_input): the sound
  // of that time is missing from the recording. None while nothing was.
  std::optional<audio::InputHold> lost_input() const;
  // The last buffer's RMS is at least 0.015.
  bool speaking_now() const;
  // Whole milliseconds since the last speech buffer while the recording counts
  // as silent; 0 otherwise (so it jumps from 0 to at least the silence hold).
  std::uint64_t silence_elapsed_ms() const;

  const audio::CaptureHandle& capture() const { return capture_; }
  // The stream, for whoever restores it when it ends.
  const std::shared_ptr<audio::LiveStream>& stream() const { return stream_; }

 private:
  void close();

  std::shared_ptr<audio::LiveStream> stream_;
  audio::CaptureHandle capture_;
};

// Lists microphones and opens recordings through an audio host. A small value:
// copies share the host.
class AudioService {
 public:
  explicit AudioService(std::shared_ptr<platform::AudioHost> host,
                        std::shared_ptr<support::Clock> clock = support::system_clock());

  // The input devices as {id "mic:{i}:{name}", name, isDefault}, in the host's order.
  support::Result<std::vector<types::MicrophoneDevice>> list_microphones() const;
  // The device whose id matches byte for byte; otherwise (or without an id)
  // the default input device.
  support::Result<platform::AudioInputDevice> resolve_device(const std::optional<std::string>& device_id) const;
  // Opens and starts a recording on the resolved device in its default format.
  support::Result<RecordingSession> start_recording(const RecordingOptions& options,
                                                    audio::LevelCallback on_level) const;
  // The host sees a default input device (the Linux microphone permission).
  bool has_default_input() const;
  // Whether the host can tell what the default input is now: false while its
  // sound server does not answer.
  bool server_answers() const;
  // Whether the host reaches its sound server now.
  platform::ServerState server_state() const;

  const std::shared_ptr<platform::AudioHost>& host() const { return host_; }

 private:
  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<support::Clock> clock_;
};

}  // namespace tessaroune::services
