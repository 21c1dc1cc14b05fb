#include "services/dictation_controller.h"

#include <algorithm>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "services/debug_log.h"
#include "support/utf8.h"
#include "types/event_payloads.h"

namespace tessaroune::services {

namespace dictation_controller {

bool has_meaningful_text(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // an invalid byte is no letter
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t category = u_charType(c);
    if (category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER)
      return true;
  }
  return false;
}

audio::LevelCallback audio_level_callback(std::shared_ptr<support::EventSink> sink) {
  return [sink = std::move(sink)](float level, const audio::Waveform& waveform) {
    types::events::emit_level(*sink, level);
    types::events::emit_waveform(*sink, waveform);
  };
}

std::uint64_t silence_hold_ms_for(const types::Settings& settings) {
  if (settings.trigger_mode == types::TriggerMode::Toggle)
    return std::max<std::uint64_t>(settings.silence_timeout_ms, 5000);
  return settings.silence_timeout_ms;
}

}  // namespace dictation_controller

DictationController::DictationController()
    : status_(std::make_shared<StatusPart>()),
      recording_(std::make_shared<RecordingPart>()),
      rolling_transcript_(std::make_shared<TranscriptPart>()),
      background_transcribing_(std::make_shared<BackgroundPart>()),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

types::DictationStatus DictationController::status() const {
  std::lock_guard lock(status_->mutex);
  return status_->value;
}

bool DictationController::is_listening() const {
  std::lock_guard lock(status_->mutex);
  return status_->value.phase == types::DictationPhase::Listening;
}

bool DictationController::is_processing() const {
  std::lock_guard lock(status_->mutex);
  return status_->value.phase == types::DictationPhase::Processing;
}

support::Status DictationController::start(const std::shared_ptr<support::EventSink>& sink,
                                           const AudioService& audio, const types::Settings& settings) {
  if (!begin_start(*sink, settings)) return {};
  auto session = open_recording(sink, audio, settings);
  if (!session) return std::move(session).error();
  store_recording(std::move(*session));
  return {};
}

bool DictationController::begin_start(support::EventSink& sink, const types::Settings& settings) {
  const types::DictationPhase phase = status().phase;
  if (phase == types::DictationPhase::Listening || phase == types::DictationPhase::Processing) return false;

  services::emit_debug_log(sink, debug_lines::starting_dictation(settings.trigger_mode));
  set_status(sink, types::DictationPhase::Listening, "Listening");
  generation_->fetch_add(1);
  {
    std::lock_guard lock(rolling_transcript_->mutex);
    rolling_transcript_->text.clear();
  }
  {
    std::lock_guard lock(background_transcribing_->mutex);
    background_transcribing_->busy = false;
  }
  return true;
}

support::Result<RecordingSession> DictationController::open_recording(const std::shared_ptr<support::EventSink>& sink,
                                                                      const AudioService& audio,
                                                                      const types::Settings& settings) const {
  RecordingOptions options{settings.mic_device_id, dictation_controller::silence_hold_ms_for(settings)};
  return audio.start_recording(options, dictation_controller::audio_level_callback(sink));
}

void DictationController::store_recording(RecordingSession session) {
  std::optional<RecordingSession> previous;
  {
    std::lock_guard lock(recording_->mutex);
    previous = std::move(recording_->session);
    recording_->session = std::move(session);
  }
  // `previous` closes its stream here (it holds no capture lock).
}

bool DictationController::has_heard_speech() const {
  std::lock_guard lock(recording_->mutex);
  return recording_->session && recording_->session->has_heard_speech();
}

bool DictationController::speaking_now() const {
  std::lock_guard lock(recording_->mutex);
  return recording_->session && recording_->session->speaking_now();
}

std::uint64_t DictationController::silence_elapsed_ms() const {
  std::lock_guard lock(recording_->mutex);
  return recording_->session ? recording_->session->silence_elapsed_ms() : 0;
}

std::optional<CapturedAudio> DictationController::take_silent_background_segment(
    std::uint64_t min_ms, std::optional<audio::QualityGate> gate) {
  std::lock_guard lock(recording_->mutex);
  if (!recording_->session) return std::nullopt;
  return recording_->session->take_silent_segment(min_ms, gate);
}

std::optional<CapturedAudio> DictationController::take_elapsed_background_segment(
    std::uint64_t min_ms, std::optional<audio::QualityGate> gate) {
  std::lock_guard lock(recording_->mutex);
  if (!recording_->session) return std::nullopt;
  return recording_->session->take_elapsed_segment(min_ms, gate);
}

bool DictationController::begin_background_transcription() {
  std::lock_guard lock(background_transcribing_->mutex);
  if (background_transcribing_->busy) return false;
  background_transcribing_->busy = true;
  return true;
}

void DictationController::finish_background_transcription() {
  std::lock_guard lock(background_transcribing_->mutex);
  background_transcribing_->busy = false;
}

bool DictationController::is_background_transcribing() const {
  std::lock_guard lock(background_transcribing_->mutex);
  return background_transcribing_->busy;
}

void DictationController::append_background_transcript(std::string_view text) {
  // Text from outside may carry broken UTF-8; keep what can be read.
  std::string repaired;
  if (!support::is_valid_utf8(text)) {
    repaired = support::utf8_lossy(text);
    text = repaired;
  }
  const std::string_view trimmed = support::trim_white_space(text);
  if (trimmed.empty()) return;
  std::lock_guard lock(rolling_transcript_->mutex);
  if (!rolling_transcript_->text.empty()) rolling_transcript_->text.push_back(' ');
  rolling_transcript_->text.append(trimmed);
}

std::string DictationController::rolling_transcript() const {
  std::lock_guard lock(rolling_transcript_->mutex);
  return rolling_transcript_->text;
}

std::uint64_t DictationController::generation() const { return generation_->load(); }

std::optional<RecordingSession> DictationController::take_recording() {
  std::lock_guard lock(recording_->mutex);
  std::optional<RecordingSession> session = std::move(recording_->session);
  recording_->session.reset();
  return session;
}

bool DictationController::has_recording() const {
  std::lock_guard lock(recording_->mutex);
  return recording_->session.has_value();
}

void DictationController::set_status(support::EventSink& sink, types::DictationPhase phase, std::string message) {
  types::DictationStatus status{phase, std::move(message)};
  {
    std::lock_guard lock(status_->mutex);
    status_->value = status;
  }
  types::events::emit_state_changed(sink, status);
  services::emit_debug_log(sink, debug_lines::status_changed(phase, status.message));
}

void DictationController::set_error(support::EventSink& sink, std::string message) {
  services::emit_debug_log(sink, debug_lines::dictation_error(message));
  set_status(sink, types::DictationPhase::Error, std::move(message));
}

}  // namespace tessaroune::services
