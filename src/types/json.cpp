#include "types/json.h"

#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tessaroune::types {

using support::Error;
using support::Status;

// ---------------------------------------------------------------------------
// Enumeration names

namespace {

template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

constexpr std::array<EnumName<TriggerMode>, 2> kTriggerModes{{
    {"pushToTalk", TriggerMode::PushToTalk},
    {"toggle", TriggerMode::Toggle},
}};
constexpr std::array<EnumName<InsertionMode>, 2> kInsertionModes{{
    {"autoPaste", InsertionMode::AutoPaste},
    {"type", InsertionMode::Type},
}};
constexpr std::array<EnumName<TranscriptRetention>, 5> kRetentions{{
    {"indefinite", TranscriptRetention::Indefinite},
    {"ninetyDays", TranscriptRetention::NinetyDays},
    {"thirtyDays", TranscriptRetention::ThirtyDays},
    {"fourteenDays", TranscriptRetention::FourteenDays},
    {"sevenDays", TranscriptRetention::SevenDays},
}};
constexpr std::array<EnumName<DictationPhase>, 5> kPhases{{
    {"ready", DictationPhase::Ready},
    {"listening", DictationPhase::Listening},
    {"processing", DictationPhase::Processing},
    {"done", DictationPhase::Done},
    {"error", DictationPhase::Error},
}};
constexpr std::array<EnumName<TriggerSource>, 4> kTriggerSources{{
    {"manual", TriggerSource::Manual},
    {"shortcutPressed", TriggerSource::ShortcutPressed},
    {"shortcutReleased", TriggerSource::ShortcutReleased},
    {"silenceAuto", TriggerSource::SilenceAuto},
}};
constexpr std::array<EnumName<PermissionKind>, 2> kPermissionKinds{{
    {"microphone", PermissionKind::Microphone},
    {"accessibility", PermissionKind::Accessibility},
}};

template <class E, std::size_t N>
const char* name_of(const std::array<EnumName<E>, N>& table, E value) {
  for (const auto& entry : table)
    if (entry.value == value) return entry.name.data();
  return table[0].name.data();
}

}  // namespace

const char* json_name(TriggerMode v) { return name_of(kTriggerModes, v); }
const char* json_name(InsertionMode v) { return name_of(kInsertionModes, v); }
const char* json_name(TranscriptRetention v) { return name_of(kRetentions, v); }
const char* json_name(DictationPhase v) { return name_of(kPhases, v); }
const char* json_name(TriggerSource v) { return name_of(kTriggerSources, v); }
const char* json_name(PermissionKind v) { return name_of(kPermissionKinds, v); }

// ---------------------------------------------------------------------------
// Writers

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

Json to_json(TriggerMode v) { return json_name(v); }
Json to_json(InsertionMode v) { return json_name(v); }
Json to_json(TranscriptRetention v) { return json_name(v); }
Json to_json(DictationPhase v) { return json_name(v); }
Json to_json(PermissionKind v) { return json_name(v); }
Json to_json(TriggerSource v) { return json_name(v); }

Json to_json(const RulesConfig& v) {
  Json j = Json::object();
  j["removeFillerWords"] = v.remove_filler_words;
  j["capitalizeSentenceStarts"] = v.capitalize_sentence_starts;
  j["convertPausesToPunctuation"] = v.convert_pauses_to_punctuation;
  j["normalizeSpaces"] = v.normalize_spaces;
  j["smartNewlineHandling"] = v.smart_newline_handling;
  j["detectSpokenPunctuation"] = v.detect_spoken_punctuation;
  j["spokenFormattingRules"] = v.spoken_formatting_rules;
  j["selfCorrectionRules"] = v.self_correction_rules;
  return j;
}

Json to_json(const Settings& v) {
  Json j = Json::object();
  j["shortcut"] = v.shortcut;
  j["triggerMode"] = to_json(v.trigger_mode);
  j["micDeviceId"] = optional_text(v.mic_device_id);
  j["activeModelId"] = optional_text(v.active_model_id);
  j["insertionMode"] = to_json(v.insertion_mode);
  j["transcriptRetention"] = to_json(v.transcript_retention);
  j["silenceTimeoutMs"] = v.silence_timeout_ms;
  j["overlayEnabled"] = v.overlay_enabled;
  j["launchAtLoginPlaceholder"] = v.launch_at_login_placeholder;
  j["onboardingCompleted"] = v.onboarding_completed;
  j["rules"] = to_json(v.rules);
  return j;
}

Json to_json(const DictationStatus& v) {
  Json j = Json::object();
  j["phase"] = to_json(v.phase);
  j["message"] = v.message;
  return j;
}

Json to_json(const TranscriptEntry& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["text"] = v.text;
  j["createdAt"] = v.created_at;
  j["modelId"] = v.model_id;
  j["durationMs"] = v.duration_ms;
  return j;
}

Json to_json(const std::vector<TranscriptEntry>& v) { return list(v); }

Json to_json(const RecommendedModel& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["displayName"] = v.display_name;
  j["fileName"] = v.file_name;
  j["sizeMb"] = v.size_mb;
  j["speedNote"] = v.speed_note;
  j["qualityNote"] = v.quality_note;
  j["url"] = v.url;
  j["sha256"] = optional_text(v.sha256);
  return j;
}

Json to_json(const InstalledModel& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["displayName"] = v.display_name;
  j["fileName"] = v.file_name;
  j["localPath"] = v.local_path;
  j["sizeBytes"] = v.size_bytes;
  j["isActive"] = v.is_active;
  return j;
}

Json to_json(const DownloadProgressEvent& v) {
  Json j = Json::object();
  j["modelId"] = v.model_id;
  j["receivedBytes"] = v.received_bytes;
  j["totalBytes"] = v.total_bytes ? Json(*v.total_bytes) : Json(nullptr);
  j["progress"] = support::json_from_f32(v.progress);
  j["done"] = v.done;
  j["error"] = optional_text(v.error);
  return j;
}

Json to_json(const PermissionsStatus& v) {
  Json j = Json::object();
  j["microphoneGranted"] = v.microphone_granted;
  j["accessibilityGranted"] = v.accessibility_granted;
  return j;
}

Json to_json(const PermissionRequestResult& v) {
  Json j = Json::object();
  j["kind"] = to_json(v.kind);
  j["granted"] = v.granted;
  return j;
}

Json to_json(const MicrophoneDevice& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["isDefault"] = v.is_default;
  return j;
}

Json to_json(const FinalTextEvent& v) {
  Json j = Json::object();
  j["text"] = v.text;
  j["inserted"] = v.inserted;
  return j;
}

Json to_json(const DebugLogEvent& v) {
  Json j = Json::object();
  j["timestamp"] = v.timestamp;
  j["level"] = v.level;
  j["scope"] = v.scope;
  j["message"] = v.message;
  return j;
}

Json to_json(const BootstrapState& v) {
  Json j = Json::object();
  j["settings"] = to_json(v.settings);
  j["status"] = to_json(v.status);
  j["permissions"] = to_json(v.permissions);
  j["recommendedModels"] = list(v.recommended_models);
  j["installedModels"] = list(v.installed_models);
  j["microphones"] = list(v.microphones);
  j["history"] = list(v.history);
  return j;
}

// ---------------------------------------------------------------------------
// Readers

// What a value is, for error messages: `invalid type: a string "x", expected a boolean`.
std::string describe_json_value(const Json& v) {
  if (v.is_string()) return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", support::to_compact_json(v));
  return support::json_type_description(v);
}

namespace {

Error invalid_type(const Json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

// Puts the key in front of a reading error of its value.
Error in_field(std::string_view key, const Error& e) {
  return Error(fmt::format("field `{}`: {}", key, e.display()));
}

template <class E, std::size_t N>
std::string expected_names(const std::array<EnumName<E>, N>& table) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += i + 1 == N ? " or " : ", ";
    out += fmt::format("`{}`", table[i].name);
  }
  return out;
}

template <class E, std::size_t N>
Result<E> read_enum(const Json& v, const std::array<EnumName<E>, N>& table) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1) {
    // The externally tagged form of a unit value: {"toggle": null}.
    if (!v.begin().value().is_null()) return invalid_type(v.begin().value(), "null");
    name = &v.begin().key();
  } else {
    return invalid_type(v, "one of " + expected_names(table));
  }
  for (const auto& entry : table)
    if (entry.name == *name) return entry.value;
  return Error(fmt::format("unknown variant `{}`, expected {}", *name, expected_names(table)));
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::uint64_t> read_u64(const Json& v) {
  if (auto n = support::json_get_u64(v)) return *n;
  if (v.is_number_integer()) return Error(fmt::format("invalid value: {}, expected u64", describe_json_value(v)));
  return invalid_type(v, "u64");
}

Result<std::optional<std::string>> read_optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = read_text(v);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(*text));
}

// A record reader: one entry per key, in declaration order, that reads the
// value into the record.
template <class R>
struct Field {
  std::string_view key;
  std::function<Status(const Json&, R&)> read;
};

template <class T>
Status assign(Result<T> value, T& target) {
  if (!value) return std::move(value).error();
  target = std::move(*value);
  return {};
}

template <class R, std::size_t N>
const Field<R>* find_field(const std::array<Field<R>, N>& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

// Reads an object (unknown keys skipped) or an array of at most N values (at
// least `min_positional`) into `record`. With `all_required`, every key must be
// present in the object form. Repeated keys never reach here: the strict parser
// refuses them.
template <class R, std::size_t N>
Status read_record(const Json& v, const std::array<Field<R>, N>& fields, R& record, std::string_view what,
                   bool all_required, std::size_t min_positional) {
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Field<R>* f = find_field(fields, it.key());
      if (!f) continue;
      seen[static_cast<std::size_t>(f - fields.data())] = true;
      if (Status s = f->read(it.value(), record); !s) return in_field(f->key, s.error());
    }
    if (all_required) {
      for (std::size_t i = 0; i < N; ++i)
        if (!seen[i]) return Error(fmt::format("missing field `{}`", fields[i].key));
    }
    return {};
  }
  if (v.is_array()) {
    if (v.size() < min_positional || v.size() > N) {
      std::string expected = min_positional == N ? fmt::format("{} with {} elements", what, N)
                                                 : fmt::format("{} with at most {} elements", what, N);
      return Error(fmt::format("invalid length {}, expected {}", v.size(), expected));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (Status s = fields[i].read(v[i], record); !s) return in_field(fields[i].key, s.error());
    }
    return {};
  }
  return invalid_type(v, std::string(what));
}

// ---- Settings

const std::array<Field<RulesConfig>, 8>& rules_fields() {
  static const std::array<Field<RulesConfig>, 8> fields{{
      {"removeFillerWords", [](const Json& v, RulesConfig& r) { return assign(read_bool(v), r.remove_filler_words); }},
      {"capitalizeSentenceStarts", [](const Json& v, RulesConfig& r) { return assign(read_bool(v), r.capitalize_sentence_starts); }},
      {"convertPausesToPunctuation", [](const Json& v, RulesConfig& r) { return assign(read_bool(v), r.convert_pauses_to_punctuation); }},
      {"normalizeSpaces", [](const Json& v, RulesConfig& r) { return assign(read_bool(v), r.normalize_spaces); }},
      {"smartNewlineHandling", [](const Json& v, RulesConfig& r) { return assign(read_bool(v), r.smart_newline_handling); }},
      {"detectSpokenPunctuation", [](const Json& v, RulesConfig& r) { return assign(read_bool(v), r.detect_spoken_punctuation); }},
      {"spokenFormattingRules", [](const Json& v, RulesConfig& r) { return assign(read_bool(v), r.spoken_formatting_rules); }},
      {"selfCorrectionRules", [](const Json& v, RulesConfig& r) { return assign(read_bool(v), r.self_correction_rules); }},
  }};
  return fields;
}

const std::array<Field<Settings>, 11>& settings_fields() {
  static const std::array<Field<Settings>, 11> fields{{
      {"shortcut", [](const Json& v, Settings& s) { return assign(read_text(v), s.shortcut); }},
      {"triggerMode", [](const Json& v, Settings& s) { return assign(read_enum(v, kTriggerModes), s.trigger_mode); }},
      {"micDeviceId", [](const Json& v, Settings& s) { return assign(read_optional_text(v), s.mic_device_id); }},
      {"activeModelId", [](const Json& v, Settings& s) { return assign(read_optional_text(v), s.active_model_id); }},
      {"insertionMode", [](const Json& v, Settings& s) { return assign(read_enum(v, kInsertionModes), s.insertion_mode); }},
      {"transcriptRetention", [](const Json& v, Settings& s) { return assign(read_enum(v, kRetentions), s.transcript_retention); }},
      {"silenceTimeoutMs", [](const Json& v, Settings& s) { return assign(read_u64(v), s.silence_timeout_ms); }},
      {"overlayEnabled", [](const Json& v, Settings& s) { return assign(read_bool(v), s.overlay_enabled); }},
      {"launchAtLoginPlaceholder", [](const Json& v, Settings& s) { return assign(read_bool(v), s.launch_at_login_placeholder); }},
      {"onboardingCompleted", [](const Json& v, Settings& s) { return assign(read_bool(v), s.onboarding_completed); }},
      {"rules", [](const Json& v, Settings& s) { return assign(rules_config_from_json(v), s.rules); }},
  }};
  return fields;
}

// ---- Patches: null means "no change" for every key but the two clearable texts.

template <class T>
Status assign_patch(const Json& v, Result<T> (*read)(const Json&), std::optional<T>& target) {
  if (v.is_null()) return {};
  auto value = read(v);
  if (!value) return std::move(value).error();
  target = std::move(*value);
  return {};
}

Result<TriggerMode> read_trigger_mode(const Json& v) { return read_enum(v, kTriggerModes); }
Result<InsertionMode> read_insertion_mode(const Json& v) { return read_enum(v, kInsertionModes); }
Result<TranscriptRetention> read_retention(const Json& v) { return read_enum(v, kRetentions); }

const std::array<Field<RulesPatch>, 8>& rules_patch_fields() {
  static const std::array<Field<RulesPatch>, 8> fields{{
      {"removeFillerWords", [](const Json& v, RulesPatch& r) { return assign_patch(v, read_bool, r.remove_filler_words); }},
      {"capitalizeSentenceStarts", [](const Json& v, RulesPatch& r) { return assign_patch(v, read_bool, r.capitalize_sentence_starts); }},
      {"convertPausesToPunctuation", [](const Json& v, RulesPatch& r) { return assign_patch(v, read_bool, r.convert_pauses_to_punctuation); }},
      {"normalizeSpaces", [](const Json& v, RulesPatch& r) { return assign_patch(v, read_bool, r.normalize_spaces); }},
      {"smartNewlineHandling", [](const Json& v, RulesPatch& r) { return assign_patch(v, read_bool, r.smart_newline_handling); }},
      {"detectSpokenPunctuation", [](const Json& v, RulesPatch& r) { return assign_patch(v, read_bool, r.detect_spoken_punctuation); }},
      {"spokenFormattingRules", [](const Json& v, RulesPatch& r) { return assign_patch(v, read_bool, r.spoken_formatting_rules); }},
      {"selfCorrectionRules", [](const Json& v, RulesPatch& r) { return assign_patch(v, read_bool, r.self_correction_rules); }},
  }};
  return fields;
}

// null clears: the outer optional says "given", the inner one holds the value.
Status assign_clearable(const Json& v, std::optional<std::optional<std::string>>& target) {
  auto value = read_optional_text(v);
  if (!value) return std::move(value).error();
  target = std::move(*value);
  return {};
}

const std::array<Field<SettingsPatch>, 11>& patch_fields() {
  static const std::array<Field<SettingsPatch>, 11> fields{{
      {"shortcut", [](const Json& v, SettingsPatch& p) { return assign_patch(v, read_text, p.shortcut); }},
      {"triggerMode", [](const Json& v, SettingsPatch& p) { return assign_patch(v, read_trigger_mode, p.trigger_mode); }},
      {"micDeviceId", [](const Json& v, SettingsPatch& p) { return assign_clearable(v, p.mic_device_id); }},
      {"activeModelId", [](const Json& v, SettingsPatch& p) { return assign_clearable(v, p.active_model_id); }},
      {"insertionMode", [](const Json& v, SettingsPatch& p) { return assign_patch(v, read_insertion_mode, p.insertion_mode); }},
      {"transcriptRetention", [](const Json& v, SettingsPatch& p) { return assign_patch(v, read_retention, p.transcript_retention); }},
      {"silenceTimeoutMs", [](const Json& v, SettingsPatch& p) { return assign_patch(v, read_u64, p.silence_timeout_ms); }},
      {"overlayEnabled", [](const Json& v, SettingsPatch& p) { return assign_patch(v, read_bool, p.overlay_enabled); }},
      {"launchAtLoginPlaceholder", [](const Json& v, SettingsPatch& p) { return assign_patch(v, read_bool, p.launch_at_login_placeholder); }},
      {"onboardingCompleted", [](const Json& v, SettingsPatch& p) { return assign_patch(v, read_bool, p.onboarding_completed); }},
      {"rules", [](const Json& v, SettingsPatch& p) { return assign_patch(v, rules_patch_from_json, p.rules); }},
  }};
  return fields;
}

// ---- History entries: every key required, null for none of them.

const std::array<Field<TranscriptEntry>, 5>& entry_fields() {
  static const std::array<Field<TranscriptEntry>, 5> fields{{
      {"id", [](const Json& v, TranscriptEntry& e) { return assign(read_text(v), e.id); }},
      {"text", [](const Json& v, TranscriptEntry& e) { return assign(read_text(v), e.text); }},
      {"createdAt", [](const Json& v, TranscriptEntry& e) { return assign(read_text(v), e.created_at); }},
      {"modelId", [](const Json& v, TranscriptEntry& e) { return assign(read_text(v), e.model_id); }},
      {"durationMs", [](const Json& v, TranscriptEntry& e) { return assign(read_u64(v), e.duration_ms); }},
  }};
  return fields;
}

}  // namespace

Result<RulesConfig> rules_config_from_json(const Json& value) {
  RulesConfig rules;
  if (Status s = read_record(value, rules_fields(), rules, "struct RulesConfig", true, 8); !s)
    return std::move(s).error();
  return rules;
}

Result<Settings> settings_from_json(const Json& value) {
  Settings settings;
  if (Status s = read_record(value, settings_fields(), settings, "struct Settings", false, 0); !s)
    return std::move(s).error();
  return settings;
}

Result<Settings> settings_from_json_text(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  return settings_from_json(*parsed);
}

Result<RulesPatch> rules_patch_from_json(const Json& value) {
  RulesPatch patch;
  if (Status s = read_record(value, rules_patch_fields(), patch, "struct RulesPatch", false, 8); !s)
    return std::move(s).error();
  return patch;
}

Result<SettingsPatch> settings_patch_from_json(const Json& value) {
  SettingsPatch patch;
  if (Status s = read_record(value, patch_fields(), patch, "struct SettingsPatch", false, 11); !s)
    return std::move(s).error();
  return patch;
}

Result<TranscriptEntry> transcript_entry_from_json(const Json& value) {
  TranscriptEntry entry;
  if (Status s = read_record(value, entry_fields(), entry, "struct TranscriptEntry", true, 5); !s)
    return std::move(s).error();
  return entry;
}

Result<std::vector<TranscriptEntry>> transcript_entries_from_json_text(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_array()) return invalid_type(*parsed, "a sequence");
  std::vector<TranscriptEntry> entries;
  entries.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto entry = transcript_entry_from_json((*parsed)[i]);
    if (!entry) return Error(fmt::format("entry {}: {}", i, entry.error().display()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::optional<TriggerSource>> trigger_source_from_json(const Json& value) {
  if (value.is_null()) return std::optional<TriggerSource>();
  auto source = read_enum(value, kTriggerSources);
  if (!source) return std::move(source).error();
  return std::optional<TriggerSource>(*source);
}

Result<PermissionKind> permission_kind_from_json(const Json& value) { return read_enum(value, kPermissionKinds); }
Result<std::string> text_from_json(const Json& value) { return read_text(value); }
Result<std::uint64_t> u64_from_json(const Json& value) { return read_u64(value); }
Result<TriggerMode> trigger_mode_from_json(const Json& value) { return read_enum(value, kTriggerModes); }
Result<InsertionMode> insertion_mode_from_json(const Json& value) { return read_enum(value, kInsertionModes); }
Result<TranscriptRetention> transcript_retention_from_json(const Json& value) {
  return read_enum(value, kRetentions);
}

}  // namespace tessaroune::types
