#pragma once
// Names of the events the core broadcasts. Payload writers: types/event_payloads.h.
#include <string_view>

namespace tessaroune::types::events {

inline constexpr std::string_view kDictationStateChanged = "dictation://state-changed";  // DictationStatus
inline constexpr std::string_view kDictationVad = "dictation://vad";                      // VadEvent
inline constexpr std::string_view kDictationWaveform = "dictation://waveform";            // 20 levels, 0..1
inline constexpr std::string_view kDictationLevel = "dictation://level";                  // level of the last buffer
inline constexpr std::string_view kDictationPartialText = "dictation://partial-text";     // text of one segment
inline constexpr std::string_view kDictationFinalText = "dictation://final-text";         // FinalTextEvent
inline constexpr std::string_view kHistoryUpdated = "history://updated";                  // list of TranscriptEntry
inline constexpr std::string_view kModelsDownloadProgress = "models://download-progress"; // DownloadProgressEvent
inline constexpr std::string_view kSettingsShortcutChanged = "settings://shortcut-changed";  // the shortcut text
inline constexpr std::string_view kDebugLog = "debug://log";                              // DebugLogEvent

}  // namespace tessaroune::types::events
