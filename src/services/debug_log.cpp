#include "services/debug_log.h"

#include <fmt/format.h>

#include "support/time.h"
#include "support/utf8.h"
#include "types/event_payloads.h"
#include "types/events.h"
#include "types/json.h"

namespace tessaroune::services {

void emit_debug_log(support::EventSink& sink, std::string_view level, std::string_view scope,
                    std::string_view message) {
  types::DebugLogEvent event{support::now_rfc3339_utc(), std::string(level), std::string(scope),
                             std::string(message)};
  sink.emit(types::events::kDebugLog, types::events::debug_log_payload(event));
}

void emit_debug_log(support::EventSink& sink, const DebugLine& line) {
  emit_debug_log(sink, line.level, line.scope, line.message);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

namespace debug_lines {

using support::format_error_chain;

DebugLine registered_global_shortcut(std::string_view shortcut) {
  return {kInfo, "shortcut", fmt::format("registered global shortcut {}", shortcut)};
}
DebugLine hotkey_event(bool pressed, types::TriggerMode mode) {
  return {kDebug, "shortcut",
          fmt::format("hotkey event {} in mode {}", pressed ? "Pressed" : "Released", types::debug_text(mode))};
}
DebugLine key_event_failed(std::string_view reason) {
  return {kError, "hotkey", fmt::format("failed to handle a key event: {}", reason)};
}
DebugLine start_ended_while_opening() {
  return {kInfo, "dictation", "start ended by a stop while the microphone was opening"};
}
DebugLine microphone_permission_missing() { return {kWarn, "permissions", "microphone permission missing"}; }
DebugLine whisper_runtime_unavailable(const support::Error& lookup_error) {
  return {kError, "runtime", fmt::format("whisper runtime unavailable: {}", format_error_chain(lookup_error))};
}
DebugLine library_folder_left_out(std::string_view folder, std::string_view why) {
  return {kDebug, "runtime", fmt::format("no libraries for whisper-cli from {}: {}", folder, why)};
}
DebugLine starting_dictation(types::TriggerMode mode) {
  return {kInfo, "dictation", fmt::format("starting dictation with trigger mode {}", types::debug_text(mode))};
}
DebugLine dictation_error(std::string_view message) { return {kError, "dictation", std::string(message)}; }
DebugLine status_changed(types::DictationPhase phase, std::string_view message) {
  return {kDebug, "status", fmt::format("phase={} message={}", types::debug_text(phase), message)};
}
DebugLine recording_stopped(std::uint64_t duration_ms, float peak, float speech_ratio) {
  return {kInfo, "dictation",
          fmt::format("recording stopped: duration={}ms peak={:.4f} speech_ratio={:.4f}", duration_ms, peak,
                      speech_ratio)};
}
DebugLine using_model(std::string_view model_id) {
  return {kInfo, "transcription", fmt::format("using model {}", model_id)};
}
DebugLine final_segment_failed(const support::Error& error) {
  return {kWarn, "transcription", fmt::format("final segment failed: {}", format_error_chain(error))};
}
DebugLine background_segment_failed(const support::Error& error) {
  return {kWarn, "transcription", fmt::format("background segment failed: {}", format_error_chain(error))};
}
DebugLine final_segment_produced(std::string_view transcript) {
  return {kInfo, "transcription",
          fmt::format("final segment produced {} chars", count_chars(support::trim_white_space(transcript)))};
}
DebugLine finalized_transcript_empty() { return {kWarn, "transcription", "finalized transcript was empty"}; }
DebugLine discarded_blank_audio() { return {kWarn, "dictation", "discarded blank audio"}; }
DebugLine insert_text_failed(const support::Error& error) {
  return {kWarn, "insertion", fmt::format("insert_text failed, fallback to clipboard: {}", format_error_chain(error))};
}
DebugLine insert_text_finished(types::InsertionMode mode, bool inserted) {
  return {kInfo, "insertion",
          fmt::format("insert_text finished in mode {} with inserted={}", types::debug_text(mode),
                      inserted ? "true" : "false")};
}
DebugLine saved_transcript(std::string_view text) {
  return {kInfo, "history", fmt::format("saved transcript with {} chars", count_chars(text))};
}
DebugLine cleared_history() { return {kInfo, "history", "cleared transcript history"}; }
DebugLine deleted_history_entry(std::string_view id) {
  return {kWarn, "history", fmt::format("deleted history entry {}", id)};
}
DebugLine copied_history_entry(std::string_view id) {
  return {kInfo, "history", fmt::format("copied history entry {}", id)};
}
DebugLine synced_active_model(std::string_view model_id) {
  return {kInfo, "models", fmt::format("synced active model {} into settings", model_id)};
}
DebugLine download_failed(std::string_view model_id, const support::Error& error) {
  return {kError, "models", fmt::format("download failed for {}: {}", model_id, error.display())};
}
DebugLine download_already_running(std::string_view model_id) {
  return {kWarn, "models", fmt::format("download of {} is already running", model_id)};
}
DebugLine unknown_active_model(std::string_view where, std::string_view model_id) {
  return {kDebug, "models", fmt::format("{} names the unknown model {}; it is not made active", where, model_id)};
}
DebugLine download_sync_failed(const support::Error& error) {
  return {kWarn, "models",
          fmt::format("download completed but failed to sync active model into settings: {}", error.display())};
}

}  // namespace debug_lines
}  // namespace tessaroune::services
