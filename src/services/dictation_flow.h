#pragma once
// The road of one dictation: start, the monitor that watches it while it
// records, the background segments, and the stop that turns it into text in
// the focused application.
//
// The operations work over a DictationFlowContext: the controller, the
// services and the shared handles that the application state holds. The
// application state only forwards to them.
//
//   DictationFlowContext ctx{controller, audio, transcription, models, insertion,
//                            permissions, history, current_settings, events, runtime};
//   start_dictation(ctx);   // checks, opens the microphone, spawns the monitor
//   ...                     // the monitor cuts background segments every 180 ms
//   stop_dictation(ctx);    // returns once the status is back to ready (or the hold ended)
//
// Races the flow closes (each check and the change it leads to happen under
// the flow's transition lock, which every status change of the flow takes):
//   - the move from listening to processing is one step, so of two stops at
//     once exactly one proceeds and the other returns showing nothing;
//   - a start, up to storing its recording, and a stop, up to showing
//     "Transcribing", exclude each other, so a stop never misses a recording
//     that is being opened;
//   - a monitor ends as soon as the generation it was started for is gone,
//     and checks that again under the lock before it cuts, so it never takes
//     the slot and the audio of a dictation that started after its own;
//   - a background result is appended and its slot released only while its
//     generation is current;
//   - the end of a hold returns to ready only when neither the status it
//     showed nor the generation changed, so a start that lands meanwhile
//     keeps its status (also the error of a start refused by its checks).
//
// Lock order: the transition lock before the settings lock and before any
// controller lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/audio.h"
#include "services/dictation_controller.h"
#include "services/history.h"
#include "services/insertion.h"
#include "services/models.h"
#include "services/permissions.h"
#include "services/transcription.h"
#include "support/error.h"
#include "support/events.h"
#include "support/runtime.h"
#include "types/event_payloads.h"
#include "types/records.h"

namespace tessaroune::services {

namespace dictation_flow {

inline constexpr support::Millis kMonitorTick{180};
inline constexpr std::uint64_t kElapsedCutMs = 15000;
inline constexpr std::uint64_t kSilentCutMinMs = 1200;
// How often a stop looks whether the background piece it waits for has ended.
// It waits for as long as that piece runs: the transcription's own time limit
// ends a whisper-cli that takes too long, and the piece's text must not go
// missing because it was slow.
inline constexpr support::Millis kBackgroundWaitPoll{45};
inline constexpr support::Millis kDoneHold{900};
inline constexpr support::Millis kNoSpeechHold{800};
inline constexpr support::Millis kErrorHold{1200};
// A microphone whose stream ended is opened again at every monitor tick; the
// dictation stops (processing what it has) when none comes back within this.
inline constexpr support::Millis kMicrophoneLostLimit{5000};
// How often a start refused for want of a microphone or a sound server looks
// whether the cause is gone.
inline constexpr support::Millis kServerWatchTick{500};
inline constexpr int kServerWatchTicks = 1200;  // ten minutes, then the status stays

inline constexpr char kNoMicrophoneMessage[] = "No microphone found";
inline constexpr char kServerSilentMessage[] = "The sound server does not answer";
inline constexpr char kNoServerMessage[] = "The sound server is not running";
// Listening statuses while the sound does not come (kServerSilentMessage when
// nothing says why).
inline constexpr char kMicrophoneMutedMessage[] = "The microphone is muted";
inline constexpr char kMicrophoneSuspendedMessage[] = "The sound server has suspended the microphone";
// The listening status while the microphone is gone and being looked for.
inline constexpr char kMicrophoneLostMessage[] = "Microphone lost, waiting for it";
// Put before the closing status of a dictation the lost microphone ended.
inline constexpr char kMicrophoneLostPrefix[] = "Microphone lost: ";
// Put after "Done" or "Copied" when a piece of the dictation could not be
// transcribed and the rest was delivered.
inline constexpr char kPartlyTranscribedSuffix[] = ", but part of it could not be transcribed";
// The message a press gets while the last dictation is still being
// transcribed: nothing records until that one has ended.
inline constexpr char kStillTranscribingMessage[] = "Still transcribing the last dictation";
// Put after "Done" or "Copied" when the sound stopped coming for a while
// during the dictation (a stalled server, a muted or suspended source).
inline constexpr char kRecordingLostSuffix[] = ", but part of the recording was lost";

// The quality gates (services/audio.h). A background piece below its gate is
// held back by the cut itself, its newest part going before the next piece.
using audio::kBackgroundGate;
using audio::kTailGate;
using audio::passes;
using audio::QualityGate;

// The status text of a start whose speech-to-text program cannot be found:
// "Transcription runtime missing. Run `scripts/fetch-speech-runtime` ({chain})";
// or of one whose program was found but cannot be run:
// "Transcription runtime unusable: {chain}" (the chain names the path and why).
std::string runtime_missing_message(const support::Error& lookup_error);

// The "dictation://vad" payload of one monitor tick.
types::events::VadPayload vad_for(bool heard, bool speaking, std::uint64_t silence_ms,
                                  std::uint64_t silence_timeout_ms);

// What the stop produced, for the bench and the tests: the tail after the last
// background cut as whisper-cli is given it (16 kHz mono), its audio moved.
CapturedAudio tail_16k(CapturedAudio tail);

}  // namespace dictation_flow

// The flow's own lock, shared by every copy of a context. Held only for the
// short check-and-change steps, never across a wait, a transcription or an
// insertion. Order: the transition lock before any controller lock.
struct DictationFlowGuards {
  std::mutex transition;
  // The generation of a start that is opening the microphone, outside the
  // transition lock (the sound server may take its time); guarded by it.
  std::optional<std::uint64_t> opening;
  // The first background segment of a dictation whose transcription failed
  // (an empty transcript is no failure); guarded by the transition lock.
  struct SegmentFailure {
    std::uint64_t generation = 0;
    support::Error error;
  };
  std::optional<SegmentFailure> segment_failure;
};

// Everything the dictation operations are handed. A copy shares all state.
struct DictationFlowContext {
  // Shared state behind handles: changing it through a const context is fine.
  mutable DictationController dictation;
  AudioService audio;
  TranscriptionService transcription;
  ModelManager models;
  InsertionService insertion;
  PermissionsService permissions;
  HistoryStore history;
  // A copy of the current settings (read at every use, so changes apply at once).
  std::function<types::Settings()> current_settings;
  std::shared_ptr<support::EventSink> events;
  std::shared_ptr<support::Runtime> runtime;
  std::shared_ptr<DictationFlowGuards> guards = std::make_shared<DictationFlowGuards>();
};

// Starts a dictation: nothing while listening; while processing, the status
// says that the last dictation is still being transcribed
// (kStillTranscribingMessage, phase processing) and nothing records; an error status
// without a default input device ("No microphone found", or "The sound server
// is not running" or "The sound server does not answer", which turn to ready
// by itself once there is a microphone, or to the text of the cause left) or without
// the speech-to-text program (the runtime-missing text); otherwise the
// controller opens the recording and a monitor is spawned. The error of a
// microphone that cannot be opened is returned (the phase stays listening).
// The microphone is opened without the flow's lock: a stop that comes
// meanwhile ends this start (ready "Ready"), and the recording, once open,
// is closed again.
support::Status start_dictation(const DictationFlowContext& ctx);

// The monitor of the dictation of `generation`: every 180 ms the VAD event,
// a background cut when one is due, and in toggle mode the auto-stop. When
// `stream` has ended it is opened again on the default input (the status says
// the microphone is lost meanwhile); after kMicrophoneLostLimit without one
// the dictation stops. While its sound is held up (LiveStream::check_input)
// the status says why, and "Listening" again once the sound comes. Ends when the phase is no longer listening or the
// generation has moved on.
void dictation_monitor_task(DictationFlowContext ctx, std::uint64_t generation,
                            std::shared_ptr<audio::LiveStream> stream);

// Transcribes one background segment cut for the dictation of `generation`
// and appends its text to that dictation's rolling transcript; a failed
// transcription is kept for that dictation's stop (the first one only).
void background_segment_task(DictationFlowContext ctx, CapturedAudio segment, std::uint64_t generation);

// Stops a listening dictation and delivers its text, holds included: returns
// once the outcome has been shown for its time. Nothing while not listening
// or already processing. Failures end in the error status, and go to
// standard error. A dictation whose microphone is lost when it stops says so
// in its closing status (kMicrophoneLostPrefix), whoever stopped it.
void stop_dictation(const DictationFlowContext& ctx);

// The work of a stop after it has taken the recording and shown
// "Transcribing": the wait for the background piece that still runs (until it
// ends, so that its text keeps its place before the tail's), the tail, the text, its
// delivery, the history entry, the events and the closing hold. Its error
// (no usable model, history not stored, or a transcription that failed where
// no text came at all) is shown by stop_dictation. When a background segment
// or the tail failed but other pieces gave text, that text is delivered and
// the closing status ends with kPartlyTranscribedSuffix. When the sound was
// held up while listening, the closing status ends with kRecordingLostSuffix,
// or, with no text at all, the dictation fails saying so. After a lost
// microphone the closing status begins with kMicrophoneLostPrefix.
support::Status stop_and_process(const DictationFlowContext& ctx, const types::Settings& settings,
                                 RecordingSession session, bool microphone_lost = false);

}  // namespace tessaroune::services
