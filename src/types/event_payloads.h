#pragma once
// The payload of each event in types/events.h, as the compact JSON text that
// goes to the pages and the core's listeners, plus small emit helpers.
// Emitting never fails the emitter.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/events.h"
#include "types/events.h"
#include "types/records.h"

namespace tessaroune::types::events {

// The "dictation://vad" payload; keys in sorted order.
struct VadPayload {
  std::uint64_t auto_stop_in_ms = 0;
  bool heard_speech = false;
  std::uint64_t silence_ms = 0;
  bool speaking_now = false;
  bool operator==(const VadPayload&) const = default;
};

std::string state_changed_payload(const DictationStatus& status);  // {"phase":"ready","message":"Ready"}
std::string vad_payload(const VadPayload& vad);  // {"autoStopInMs":..,"heardSpeech":..,"silenceMs":..,"speakingNow":..}
std::string waveform_payload(std::span<const float> levels);  // [0.1,0.25,...], 32-bit shortest decimals
std::string level_payload(float level);                        // 0.015
std::string partial_text_payload(std::string_view text);       // "a JSON string"
std::string final_text_payload(const FinalTextEvent& event);   // {"text":..,"inserted":..}
std::string history_updated_payload(const std::vector<TranscriptEntry>& entries);  // [] or [{...},...]
std::string download_progress_payload(const DownloadProgressEvent& event);
std::string shortcut_changed_payload(std::string_view shortcut);  // "Cmd+L"
std::string debug_log_payload(const DebugLogEvent& event);

void emit_state_changed(support::EventSink& sink, const DictationStatus& status);
void emit_vad(support::EventSink& sink, const VadPayload& vad);
void emit_waveform(support::EventSink& sink, std::span<const float> levels);
void emit_level(support::EventSink& sink, float level);
void emit_partial_text(support::EventSink& sink, std::string_view text);
void emit_final_text(support::EventSink& sink, const FinalTextEvent& event);
void emit_history_updated(support::EventSink& sink, const std::vector<TranscriptEntry>& entries);
void emit_download_progress(support::EventSink& sink, const DownloadProgressEvent& event);
void emit_shortcut_changed(support::EventSink& sink, std::string_view shortcut);

}  // namespace tessaroune::types::events
