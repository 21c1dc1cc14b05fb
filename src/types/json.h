#pragma once
// JSON forms of the shared records (key order, enumeration strings, readers).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json_io.h"
#include "types/records.h"

namespace tessaroune::types {

using support::Json;
using support::Result;

// Writers: the JSON value of each record, in key order. Write it with
// support::to_compact_json (commands, events) or support::to_pretty_json (files).
Json to_json(const Settings& v);
Json to_json(const RulesConfig& v);
Json to_json(const DictationStatus& v);
Json to_json(const TranscriptEntry& v);
Json to_json(const std::vector<TranscriptEntry>& v);
Json to_json(const RecommendedModel& v);
Json to_json(const InstalledModel& v);
Json to_json(const DownloadProgressEvent& v);
Json to_json(const PermissionsStatus& v);
Json to_json(const PermissionRequestResult& v);
Json to_json(const MicrophoneDevice& v);
Json to_json(const FinalTextEvent& v);
Json to_json(const DebugLogEvent& v);
Json to_json(const BootstrapState& v);
Json to_json(TriggerMode v);
Json to_json(InsertionMode v);
Json to_json(TranscriptRetention v);
Json to_json(DictationPhase v);
Json to_json(PermissionKind v);
Json to_json(TriggerSource v);

// A JSON array of the records' JSON values, in order.
template <class T>
Json to_json_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// The JSON string of an enumeration value ("toggle", "sevenDays", ...).
const char* json_name(TriggerMode v);
const char* json_name(InsertionMode v);
const char* json_name(TranscriptRetention v);
const char* json_name(DictationPhase v);
const char* json_name(TriggerSource v);
const char* json_name(PermissionKind v);

// Readers. An enumeration is read from its JSON string (exact letter case) or
// from an object whose single key is that string and whose value is null
// ({"toggle": null}). Error messages name the key and what was wrong; they
// reach the interface only through command errors.

// The settings file: exactly one JSON value (white space around it allowed),
// an object or the positional array form. Missing keys take their defaults;
// null only for micDeviceId and activeModelId; unknown keys are skipped; a
// repeated key is an error; "rules" needs all eight switches (or an array of
// eight booleans).
Result<Settings> settings_from_json_text(std::string_view text);
Result<Settings> settings_from_json(const Json& value);
Result<RulesConfig> rules_config_from_json(const Json& value);

// A patch from a command argument: an object (unknown keys ignored, null means
// no change, except that it clears micDeviceId and activeModelId) or an array
// of exactly eleven values.
Result<SettingsPatch> settings_patch_from_json(const Json& value);
// An object of the eight switches, each absent, null or a boolean, or an array
// of exactly eight values.
Result<RulesPatch> rules_patch_from_json(const Json& value);

// One element of the history file: an object with all five keys (none null;
// unknown keys skipped) or an array of exactly five values.
Result<TranscriptEntry> transcript_entry_from_json(const Json& value);
// The history file's array of entries, from JSON text (white space around it allowed).
Result<std::vector<TranscriptEntry>> transcript_entries_from_json_text(std::string_view text);

// The optional command argument "trigger": null gives none.
Result<std::optional<TriggerSource>> trigger_source_from_json(const Json& value);
// The command argument "kind".
Result<PermissionKind> permission_kind_from_json(const Json& value);
// A string, used unchanged.
Result<std::string> text_from_json(const Json& value);
// An unsigned 64-bit integer; a negative integer is an invalid value, anything
// else an invalid type.
Result<std::uint64_t> u64_from_json(const Json& value);
// What a value is, for reading errors: string "x", integer `3`, a map, ...
std::string describe_json_value(const Json& value);

}  // namespace tessaroune::types
