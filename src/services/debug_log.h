#pragma once
// Debug lines: each one is broadcast as "debug://log" with a DebugLogEvent
// {timestamp (now, RFC 3339 UTC), level, scope, message}. Never fails.
//
// Levels: "debug", "info", "warn", "error". Scopes: "shortcut", "hotkey", "permissions",
// "runtime", "dictation", "status", "transcription", "insertion", "history", "models".
//
// Every line the core sends is built by one function of debug_lines below, so
// its level, scope and wording live in one place; the features that send them
// call emit_debug_log(sink, line).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/events.h"
#include "types/records.h"

namespace tessaroune::services {

void emit_debug_log(support::EventSink& sink, std::string_view level, std::string_view scope,
                    std::string_view message);

struct DebugLine {
  std::string_view level;
  std::string_view scope;
  std::string message;
  bool operator==(const DebugLine&) const = default;
};

void emit_debug_log(support::EventSink& sink, const DebugLine& line);

// The number of Unicode characters of a UTF-8 text.
std::size_t count_chars(std::string_view text);

namespace debug_lines {

inline constexpr std::string_view kDebug = "debug";
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kError = "error";

// shortcut
DebugLine registered_global_shortcut(std::string_view shortcut);             // "registered global shortcut {}"
DebugLine hotkey_event(bool pressed, types::TriggerMode mode);               // "hotkey event Pressed in mode Toggle"
DebugLine key_event_failed(std::string_view reason);                         // "failed to handle a key event: {}" (hotkey)
// permissions, runtime
DebugLine microphone_permission_missing();                                   // "microphone permission missing"
DebugLine whisper_runtime_unavailable(const support::Error& lookup_error);   // "whisper runtime unavailable: {chain}"
DebugLine library_folder_left_out(std::string_view folder, std::string_view why);
//   "no libraries for whisper-cli from {}: {}" (runtime, debug)
// dictation, status
DebugLine starting_dictation(types::TriggerMode mode);                       // "starting dictation with trigger mode {}"
DebugLine dictation_error(std::string_view message);                         // the error message itself
DebugLine start_ended_while_opening();  // "start ended by a stop while the microphone was opening"
DebugLine status_changed(types::DictationPhase phase, std::string_view message);  // "phase={} message={}"
DebugLine recording_stopped(std::uint64_t duration_ms, float peak, float speech_ratio);
//   "recording stopped: duration={}ms peak={:.4} speech_ratio={:.4}"
// transcription
DebugLine using_model(std::string_view model_id);                            // "using model {}"
DebugLine final_segment_failed(const support::Error& error);                 // "final segment failed: {chain}"
DebugLine background_segment_failed(const support::Error& error);            // "background segment failed: {chain}"
DebugLine final_segment_produced(std::string_view transcript);               // "final segment produced {} chars" (trimmed)
DebugLine finalized_transcript_empty();                                      // "finalized transcript was empty"
DebugLine discarded_blank_audio();                                           // "discarded blank audio"
// insertion
DebugLine insert_text_failed(const support::Error& error);  // "insert_text failed, fallback to clipboard: {chain}"
DebugLine insert_text_finished(types::InsertionMode mode, bool inserted);
//   "insert_text finished in mode {} with inserted={}"
// history
DebugLine saved_transcript(std::string_view text);                           // "saved transcript with {} chars"
DebugLine cleared_history();                                                 // "cleared transcript history"
DebugLine deleted_history_entry(std::string_view id);                        // "deleted history entry {}"
DebugLine copied_history_entry(std::string_view id);                         // "copied history entry {}"
// models
DebugLine synced_active_model(std::string_view model_id);  // "synced active model {} into settings"
DebugLine download_failed(std::string_view model_id, const support::Error& error);  // "download failed for {}: {outermost}"
DebugLine download_already_running(std::string_view model_id);  // "download of {} is already running"
DebugLine unknown_active_model(std::string_view where, std::string_view model_id);
//   "{where} names the unknown model {}; it is not made active" (debug)
DebugLine download_sync_failed(const support::Error& error);
//   "download completed but failed to sync active model into settings: {outermost}"

}  // namespace debug_lines

}  // namespace tessaroune::services
