#pragma once
// The state of the one dictation that can run at a time.
//
// DictationController is a small value of five shared parts; every copy (each
// task gets one) shares them:
//   status                  DictationStatus      its own mutex (the status lock)
//   recording               RecordingSession?    its own mutex (the recording lock)
//   rolling transcript      text                 its own mutex
//   background slot         bool                 its own mutex
//   generation              counter              atomic
//
// It opens the recording, answers the speech queries of the dictation monitor,
// hands out background segments, collects their text, and is the only place
// that changes the status: every change is broadcast as
// "dictation://state-changed" and then written as a debug line.
//
// Lock order: the recording lock before the capture lock (the RecordingSession
// queries take the capture lock inside). No lock is held while broadcasting a
// status change, and no operation holds two controller locks at once.
//
// A typical dictation, as the flow drives it:
//   controller.start(sink, audio, settings);            // phase listening
//   // monitor, every 180 ms:
//   controller.has_heard_speech(); controller.speaking_now(); controller.silence_elapsed_ms();
//   if (controller.begin_background_transcription()) {
//     auto seg = controller.take_elapsed_background_segment(15000);
//     ...; auto g = controller.generation();            // saved with the segment
//     // later, by the segment task, when controller.generation() == g:
//     controller.append_background_transcript(text); controller.finish_background_transcription();
//   }
//   // stop:
//   auto session = controller.take_recording();          // none: "no active recording"
//   controller.set_status(*sink, DictationPhase::Processing, "Transcribing");
//   ... while (controller.is_background_transcribing()) wait ...
//   std::string joined = controller.rolling_transcript();
//   CapturedAudio tail = std::move(*session).stop();

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/audio.h"
#include "support/error.h"
#include "support/events.h"
#include "types/records.h"

namespace tessaroune::services {

namespace dictation_controller {

// True when the text holds a letter or digit in the Unicode sense: a character
// with the Alphabetic property or of general category Nd, Nl or No. False for
// the empty text and for text of white space, punctuation and symbols only.
bool has_meaningful_text(std::string_view text);

// The level callback of a recording: broadcasts "dictation://level" (the level
// as a JSON number), then "dictation://waveform" (the twenty bars as a JSON
// array). Runs on the audio thread; keeps the sink alive.
audio::LevelCallback audio_level_callback(std::shared_ptr<support::EventSink> sink);

// The silence window asked of the recording: max(timeout, 5000) in toggle
// mode, the timeout itself in push-to-talk mode (the capture raises it to at
// least 300 ms).
std::uint64_t silence_hold_ms_for(const types::Settings& settings);

}  // namespace dictation_controller

class DictationController {
 public:
  // Phase ready with message "Ready", no recording, empty rolling transcript,
  // free background slot, generation 0.
  DictationController();

  // A copy of the current status.
  types::DictationStatus status() const;
  bool is_listening() const;   // phase is listening
  bool is_processing() const;  // phase is processing

  // Starts a dictation. While listening or processing: success, nothing
  // changes (no debug line, no event, same generation). Otherwise, in order:
  // debug line "starting dictation with trigger mode PushToTalk|Toggle"
  // (info, dictation); status listening "Listening"; generation + 1; rolling
  // transcript emptied; background slot freed; then the recording opens on the
  // settings' micDeviceId with the silence window of silence_hold_ms_for(). A
  // failure to open is returned unchanged: the phase stays listening with no
  // recording stored. On success any recording still stored is dropped (its
  // stream closes) and the new one is stored. `sink` also feeds the level
  // callback for as long as the recording runs.
  support::Status start(const std::shared_ptr<support::EventSink>& sink, const AudioService& audio,
                        const types::Settings& settings);
  // The three steps of start(), for a caller that opens the microphone
  // outside a lock of its own. begin_start: false (nothing changes) while
  // listening or processing, otherwise the debug line, status, generation and
  // resets. open_recording: the recording on the settings' microphone, not
  // stored. store_recording: replaces any stored recording with it.
  bool begin_start(support::EventSink& sink, const types::Settings& settings);
  support::Result<RecordingSession> open_recording(const std::shared_ptr<support::EventSink>& sink,
                                                   const AudioService& audio, const types::Settings& settings) const;
  void store_recording(RecordingSession session);

  // Speech queries of the monitor: false, false and 0 without a recording.
  bool has_heard_speech() const;
  bool speaking_now() const;
  std::uint64_t silence_elapsed_ms() const;

  // Background cuts (nothing without a recording): the unsent audio while the
  // recording is silent, or once it lasts `min_ms`, whatever the speaker does.
  // With a gate, a piece below it is held back (RecordingSession's cuts).
  std::optional<CapturedAudio> take_silent_background_segment(std::uint64_t min_ms,
                                                              std::optional<audio::QualityGate> gate = std::nullopt);
  std::optional<CapturedAudio> take_elapsed_background_segment(
      std::uint64_t min_ms, std::optional<audio::QualityGate> gate = std::nullopt);

  // The background slot, a test-and-set: true when it was free and is now
  // taken; false while another transcription holds it.
  bool begin_background_transcription();
  void finish_background_transcription();
  // Whether the slot is taken (the stop flow waits for it to be freed).
  bool is_background_transcribing() const;

  // Appends the text trimmed of Unicode white space, after one space when the
  // transcript is not empty; a blank text changes nothing.
  void append_background_transcript(std::string_view text);
  // A copy of the rolling transcript (kept after a dictation until the next start).
  std::string rolling_transcript() const;

  // The current generation: rises by one at every start that passes the
  // phase check. A background result belongs to this dictation only while
  // the value saved with its segment still equals it.
  std::uint64_t generation() const;

  // Takes the recording out, leaving none (the stop flow; only one caller can
  // get it). Empty when no recording is stored.
  std::optional<RecordingSession> take_recording();
  // Whether a recording is stored.
  bool has_recording() const;

  // Sets the status, then broadcasts "dictation://state-changed" with it
  // (after the status lock is released), then the debug line
  // "phase={Ready|Listening|Processing|Done|Error} message={message}" (debug,
  // status). Also when the status already has that value.
  void set_status(support::EventSink& sink, types::DictationPhase phase, std::string message);
  // The debug line with the message itself (error, dictation), then
  // set_status(Error, message).
  void set_error(support::EventSink& sink, std::string message);

 private:
  struct StatusPart {
    mutable std::mutex mutex;
    types::DictationStatus value;
  };
  struct RecordingPart {
    mutable std::mutex mutex;
    std::optional<RecordingSession> session;
  };
  struct TranscriptPart {
    mutable std::mutex mutex;
    std::string text;
  };
  struct BackgroundPart {
    mutable std::mutex mutex;
    bool busy = false;
  };

  std::shared_ptr<StatusPart> status_;
  std::shared_ptr<RecordingPart> recording_;
  std::shared_ptr<TranscriptPart> rolling_transcript_;
  std::shared_ptr<BackgroundPart> background_transcribing_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
};

}  // namespace tessaroune::services
