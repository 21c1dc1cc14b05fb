#include "types/event_payloads.h"

#include "support/json_io.h"
#include "types/json.h"

namespace tessaroune::types::events {

using support::to_compact_json;

std::string state_changed_payload(const DictationStatus& status) { return to_compact_json(to_json(status)); }

std::string vad_payload(const VadPayload& vad) {
  Json j = Json::object();
  j["autoStopInMs"] = vad.auto_stop_in_ms;
  j["heardSpeech"] = vad.heard_speech;
  j["silenceMs"] = vad.silence_ms;
  j["speakingNow"] = vad.speaking_now;
  return to_compact_json(j);
}

std::string waveform_payload(std::span<const float> levels) {
  Json j = Json::array();
  for (float v : levels) j.push_back(support::json_from_f32(v));
  return to_compact_json(j);
}

std::string level_payload(float level) { return to_compact_json(support::json_from_f32(level)); }

std::string partial_text_payload(std::string_view text) { return to_compact_json(Json(std::string(text))); }

std::string final_text_payload(const FinalTextEvent& event) { return to_compact_json(to_json(event)); }

std::string history_updated_payload(const std::vector<TranscriptEntry>& entries) {
  return to_compact_json(to_json(entries));
}

std::string download_progress_payload(const DownloadProgressEvent& event) {
  return to_compact_json(to_json(event));
}

std::string shortcut_changed_payload(std::string_view shortcut) {
  return to_compact_json(Json(std::string(shortcut)));
}

std::string debug_log_payload(const DebugLogEvent& event) { return to_compact_json(to_json(event)); }

void emit_state_changed(support::EventSink& sink, const DictationStatus& status) {
  sink.emit(kDictationStateChanged, state_changed_payload(status));
}
void emit_vad(support::EventSink& sink, const VadPayload& vad) { sink.emit(kDictationVad, vad_payload(vad)); }
void emit_waveform(support::EventSink& sink, std::span<const float> levels) {
  sink.emit(kDictationWaveform, waveform_payload(levels));
}
void emit_level(support::EventSink& sink, float level) { sink.emit(kDictationLevel, level_payload(level)); }
void emit_partial_text(support::EventSink& sink, std::string_view text) {
  sink.emit(kDictationPartialText, partial_text_payload(text));
}
void emit_final_text(support::EventSink& sink, const FinalTextEvent& event) {
  sink.emit(kDictationFinalText, final_text_payload(event));
}
void emit_history_updated(support::EventSink& sink, const std::vector<TranscriptEntry>& entries) {
  sink.emit(kHistoryUpdated, history_updated_payload(entries));
}
void emit_download_progress(support::EventSink& sink, const DownloadProgressEvent& event) {
  sink.emit(kModelsDownloadProgress, download_progress_payload(event));
}
void emit_shortcut_changed(support::EventSink& sink, std::string_view shortcut) {
  sink.emit(kSettingsShortcutChanged, shortcut_changed_payload(shortcut));
}

}  // namespace tessaroune::types::events
