#pragma once
// The shared records and enumerations of Tessaroune: settings, interface
// records and the history entry. Plain values; their JSON forms are in
// types/json.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaroune::types {

enum class TriggerMode { PushToTalk, Toggle };
enum class InsertionMode { AutoPaste, Type };
enum class TranscriptRetention { Indefinite, NinetyDays, ThirtyDays, FourteenDays, SevenDays };

struct RulesConfig {
  bool remove_filler_words = true;
  bool capitalize_sentence_starts = true;
  bool convert_pauses_to_punctuation = true;
  bool normalize_spaces = true;
  bool smart_newline_handling = true;
  bool detect_spoken_punctuation = true;
  bool spoken_formatting_rules = true;
  bool self_correction_rules = true;
  bool operator==(const RulesConfig&) const = default;
};

struct Settings {
  std::string shortcut = "Cmd+L";
  TriggerMode trigger_mode = TriggerMode::Toggle;
  std::optional<std::string> mic_device_id;
  std::optional<std::string> active_model_id = std::string("base.en");
  InsertionMode insertion_mode = InsertionMode::AutoPaste;
  TranscriptRetention transcript_retention = TranscriptRetention::Indefinite;
  std::uint64_t silence_timeout_ms = 1200;
  bool overlay_enabled = true;
  bool launch_at_login_placeholder = false;
  bool onboarding_completed = false;
  RulesConfig rules;
  bool operator==(const Settings&) const = default;
};

struct RulesPatch {
  std::optional<bool> remove_filler_words;
  std::optional<bool> capitalize_sentence_starts;
  std::optional<bool> convert_pauses_to_punctuation;
  std::optional<bool> normalize_spaces;
  std::optional<bool> smart_newline_handling;
  std::optional<bool> detect_spoken_punctuation;
  std::optional<bool> spoken_formatting_rules;
  std::optional<bool> self_correction_rules;
  bool operator==(const RulesPatch&) const = default;
};

// A change to the settings: every key optional. For mic_device_id and
// active_model_id the outer optional says whether the key was given and the
// inner one holds the value, where an empty inner value (JSON null) clears the field.
struct SettingsPatch {
  std::optional<std::string> shortcut;
  std::optional<TriggerMode> trigger_mode;
  std::optional<std::optional<std::string>> mic_device_id;
  std::optional<std::optional<std::string>> active_model_id;
  std::optional<InsertionMode> insertion_mode;
  std::optional<TranscriptRetention> transcript_retention;
  std::optional<std::uint64_t> silence_timeout_ms;
  std::optional<bool> overlay_enabled;
  std::optional<bool> launch_at_login_placeholder;
  std::optional<bool> onboarding_completed;
  std::optional<RulesPatch> rules;
  bool operator==(const SettingsPatch&) const = default;
};

enum class DictationPhase { Ready, Listening, Processing, Done, Error };
enum class TriggerSource { Manual, ShortcutPressed, ShortcutReleased, SilenceAuto };
enum class PermissionKind { Microphone, Accessibility };

struct DictationStatus {
  DictationPhase phase = DictationPhase::Ready;
  std::string message = "Ready";
  bool operator==(const DictationStatus&) const = default;
};

struct TranscriptEntry {
  std::string id;
  std::string text;
  std::string created_at;
  std::string model_id;
  std::uint64_t duration_ms = 0;
  bool operator==(const TranscriptEntry&) const = default;
};

struct RecommendedModel {
  std::string id;
  std::string display_name;
  std::string file_name;
  std::uint64_t size_mb = 0;
  std::string speed_note;
  std::string quality_note;
  std::string url;
  std::optional<std::string> sha256;
  bool operator==(const RecommendedModel&) const = default;
};

struct InstalledModel {
  std::string id;
  std::string display_name;
  std::string file_name;
  std::string local_path;
  std::uint64_t size_bytes = 0;
  bool is_active = false;
  bool operator==(const InstalledModel&) const = default;
};

struct DownloadProgressEvent {
  std::string model_id;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  float progress = 0.0f;
  bool done = false;
  std::optional<std::string> error;
  bool operator==(const DownloadProgressEvent&) const = default;
};

struct PermissionsStatus {
  bool microphone_granted = false;
  bool accessibility_granted = false;
  // What text insertion lacks, said plainly (the display's XTEST, xdotool, xclip).
  std::vector<std::string> accessibility_missing;
  bool operator==(const PermissionsStatus&) const = default;
};

struct PermissionRequestResult {
  PermissionKind kind = PermissionKind::Microphone;
  bool granted = false;
  bool operator==(const PermissionRequestResult&) const = default;
};

struct MicrophoneDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const MicrophoneDevice&) const = default;
};

struct FinalTextEvent {
  std::string text;
  bool inserted = false;
  bool operator==(const FinalTextEvent&) const = default;
};

struct DebugLogEvent {
  std::string timestamp;
  std::string level;
  std::string scope;
  std::string message;
  bool operator==(const DebugLogEvent&) const = default;
};

struct BootstrapState {
  Settings settings;
  DictationStatus status;
  PermissionsStatus permissions;
  std::vector<RecommendedModel> recommended_models;
  std::vector<InstalledModel> installed_models;
  std::vector<MicrophoneDevice> microphones;
  std::vector<TranscriptEntry> history;
};

// Debug texts used in debug-log lines.
const char* debug_text(TriggerMode mode);     // "PushToTalk", "Toggle"
const char* debug_text(InsertionMode mode);   // "AutoPaste", "Type"
const char* debug_text(DictationPhase phase); // "Ready", "Listening", ...

}  // namespace tessaroune::types
