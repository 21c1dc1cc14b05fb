#include "types/json.h"

#include <array>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// ---------------------------------------------------------------------------
// Key tables: each record with a reader lists its keys once, in JSON order,
// with the member it maps to (and the member of its patch). The writer, the
// reader and the patch reader below all work from these.

namespace {

template <class Visit>
void rules_keys(Visit&& field) {
  field("removeFillerWords", &RulesConfig::remove_filler_words, &RulesPatch::remove_filler_words);
  field("capitalizeSentenceStarts", &RulesConfig::capitalize_sentence_starts, &RulesPatch::capitalize_sentence_starts);
  field("convertPausesToPunctuation", &RulesConfig::convert_pauses_to_punctuation,
        &RulesPatch::convert_pauses_to_punctuation);
  field("normalizeSpaces", &RulesConfig::normalize_spaces, &RulesPatch::normalize_spaces);
  field("smartNewlineHandling", &RulesConfig::smart_newline_handling, &RulesPatch::smart_newline_handling);
  field("detectSpokenPunctuation", &RulesConfig::detect_spoken_punctuation, &RulesPatch::detect_spoken_punctuation);
  field("spokenFormattingRules", &RulesConfig::spoken_formatting_rules, &RulesPatch::spoken_formatting_rules);
  field("selfCorrectionRules", &RulesConfig::self_correction_rules, &RulesPatch::self_correction_rules);
}

template <class Visit>
void settings_keys(Visit&& field) {
  field("shortcut", &Settings::shortcut, &SettingsPatch::shortcut);
  field("triggerMode", &Settings::trigger_mode, &SettingsPatch::trigger_mode);
  field("micDeviceId", &Settings::mic_device_id, &SettingsPatch::mic_device_id);
  field("activeModelId", &Settings::active_model_id, &SettingsPatch::active_model_id);
  field("insertionMode", &Settings::insertion_mode, &SettingsPatch::insertion_mode);
  field("transcriptRetention", &Settings::transcript_retention, &SettingsPatch::transcript_retention);
  field("silenceTimeoutMs", &Settings::silence_timeout_ms, &SettingsPatch::silence_timeout_ms);
  field("overlayEnabled", &Settings::overlay_enabled, &SettingsPatch::overlay_enabled);
  field("launchAtLoginPlaceholder", &Settings::launch_at_login_placeholder, &SettingsPatch::launch_at_login_placeholder);
  field("onboardingCompleted", &Settings::onboarding_completed, &SettingsPatch::onboarding_completed);
  field("rules", &Settings::rules, &SettingsPatch::rules);
}

template <class Visit>
void entry_keys(Visit&& field) {
  field("id", &TranscriptEntry::id);
  field("text", &TranscriptEntry::text);
  field("createdAt", &TranscriptEntry::created_at);
  field("modelId", &TranscriptEntry::model_id);
  field("durationMs", &TranscriptEntry::duration_ms);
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

// The JSON value of one field of a record with a key table.
Json write_value(const std::string& v) { return v; }
Json write_value(const std::optional<std::string>& v) { return optional_text(v); }
Json write_value(bool v) { return v; }
Json write_value(std::uint64_t v) { return v; }
template <class E>
  requires std::is_enum_v<E>
Json write_value(E v) { return json_name(v); }
Json write_value(const RulesConfig& v) { return to_json(v); }

}  // namespace

Json to_json(TriggerMode v) { return json_name(v); }
Json to_json(InsertionMode v) { return json_name(v); }
Json to_json(TranscriptRetention v) { return json_name(v); }
Json to_json(DictationPhase v) { return json_name(v); }
Json to_json(PermissionKind v) { return json_name(v); }
Json to_json(TriggerSource v) { return json_name(v); }

Json to_json(const RulesConfig& v) {
  Json j = Json::object();
  rules_keys([&](std::string_view key, auto member, auto) { j[std::string(key)] = write_value(v.*member); });
  return j;
}

Json to_json(const Settings& v) {
  Json j = Json::object();
  settings_keys([&](std::string_view key, auto member, auto) { j[std::string(key)] = write_value(v.*member); });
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
  entry_keys([&](std::string_view key, auto member) { j[std::string(key)] = write_value(v.*member); });
  return j;
}

Json to_json(const std::vector<TranscriptEntry>& v) { return to_json_list(v); }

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
  j["accessibilityMissing"] = v.accessibility_missing;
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
  j["recommendedModels"] = to_json_list(v.recommended_models);
  j["installedModels"] = to_json_list(v.installed_models);
  j["microphones"] = to_json_list(v.microphones);
  j["history"] = to_json_list(v.history);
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

template <class R>
const Field<R>* find_field(const std::vector<Field<R>>& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

// Reads an object (unknown keys skipped) or an array of at most as many values
// as there are fields (at least `min_positional`) into `record`. With
// `all_required`, every key must be present in the object form. Repeated keys
// never reach here: the strict parser refuses them.
template <class R>
Status read_record(const Json& v, const std::vector<Field<R>>& fields, R& record, std::string_view what,
                   bool all_required, std::size_t min_positional) {
  const std::size_t n = fields.size();
  if (v.is_object()) {
    std::vector<bool> seen(n, false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Field<R>* f = find_field(fields, it.key());
      if (!f) continue;
      seen[static_cast<std::size_t>(f - fields.data())] = true;
      if (Status s = f->read(it.value(), record); !s) return in_field(f->key, s.error());
    }
    if (all_required) {
      for (std::size_t i = 0; i < n; ++i)
        if (!seen[i]) return Error(fmt::format("missing field `{}`", fields[i].key));
    }
    return {};
  }
  if (v.is_array()) {
    if (v.size() < min_positional || v.size() > n) {
      std::string expected = min_positional == n ? fmt::format("{} with {} elements", what, n)
                                                 : fmt::format("{} with at most {} elements", what, n);
      return Error(fmt::format("invalid length {}, expected {}", v.size(), expected));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (Status s = fields[i].read(v[i], record); !s) return in_field(fields[i].key, s.error());
    }
    return {};
  }
  return invalid_type(v, std::string(what));
}

// ---- Reading one field's value, by the member's type

template <class T>
using Is = std::type_identity<T>;

Result<std::string> read_as(const Json& v, Is<std::string>) { return read_text(v); }
Result<bool> read_as(const Json& v, Is<bool>) { return read_bool(v); }
Result<std::uint64_t> read_as(const Json& v, Is<std::uint64_t>) { return read_u64(v); }
Result<std::optional<std::string>> read_as(const Json& v, Is<std::optional<std::string>>) {
  return read_optional_text(v);
}
Result<TriggerMode> read_as(const Json& v, Is<TriggerMode>) { return read_enum(v, kTriggerModes); }
Result<InsertionMode> read_as(const Json& v, Is<InsertionMode>) { return read_enum(v, kInsertionModes); }
Result<TranscriptRetention> read_as(const Json& v, Is<TranscriptRetention>) { return read_enum(v, kRetentions); }
Result<RulesConfig> read_as(const Json& v, Is<RulesConfig>) { return rules_config_from_json(v); }
Result<RulesPatch> read_as(const Json& v, Is<RulesPatch>) { return rules_patch_from_json(v); }

// A patch key: null means "no change", except for the two clearable texts,
// where the outer optional says "given" and null clears the inner value.
template <class T>
Status read_patch_value(const Json& v, std::optional<T>& target) {
  if constexpr (!std::is_same_v<T, std::optional<std::string>>) {
    if (v.is_null()) return {};
  }
  auto value = read_as(v, Is<T>{});
  if (!value) return std::move(value).error();
  target = std::move(*value);
  return {};
}

// The reading tables of a record and of its patch, made from its key table.
template <class R, class KeysOf>
std::vector<Field<R>> record_fields(KeysOf keys) {
  std::vector<Field<R>> fields;
  keys([&](std::string_view key, auto member, auto...) {
    using T = std::remove_cvref_t<decltype(std::declval<R&>().*member)>;
    fields.push_back({key, [member](const Json& v, R& r) { return assign(read_as(v, Is<T>{}), r.*member); }});
  });
  return fields;
}

template <class P, class KeysOf>
std::vector<Field<P>> patch_fields(KeysOf keys) {
  std::vector<Field<P>> fields;
  keys([&](std::string_view key, auto, auto member) {
    fields.push_back({key, [member](const Json& v, P& p) { return read_patch_value(v, p.*member); }});
  });
  return fields;
}

const auto kRulesKeys = [](auto&& field) { rules_keys(field); };
const auto kSettingsKeys = [](auto&& field) { settings_keys(field); };
const auto kEntryKeys = [](auto&& field) { entry_keys(field); };

}  // namespace

Result<RulesConfig> rules_config_from_json(const Json& value) {
  static const auto fields = record_fields<RulesConfig>(kRulesKeys);
  RulesConfig rules;
  if (Status s = read_record(value, fields, rules, "struct RulesConfig", true, 8); !s)
    return std::move(s).error();
  return rules;
}

Result<Settings> settings_from_json(const Json& value) {
  static const auto fields = record_fields<Settings>(kSettingsKeys);
  Settings settings;
  if (Status s = read_record(value, fields, settings, "struct Settings", false, 0); !s)
    return std::move(s).error();
  return settings;
}

Result<Settings> settings_from_json_text(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  return settings_from_json(*parsed);
}

Result<RulesPatch> rules_patch_from_json(const Json& value) {
  static const auto fields = patch_fields<RulesPatch>(kRulesKeys);
  RulesPatch patch;
  if (Status s = read_record(value, fields, patch, "struct RulesPatch", false, 8); !s)
    return std::move(s).error();
  return patch;
}

Result<SettingsPatch> settings_patch_from_json(const Json& value) {
  static const auto fields = patch_fields<SettingsPatch>(kSettingsKeys);
  SettingsPatch patch;
  if (Status s = read_record(value, fields, patch, "struct SettingsPatch", false, 11); !s)
    return std::move(s).error();
  return patch;
}

Result<TranscriptEntry> transcript_entry_from_json(const Json& value) {
  static const auto fields = record_fields<TranscriptEntry>(kEntryKeys);
  TranscriptEntry entry;
  if (Status s = read_record(value, fields, entry, "struct TranscriptEntry", true, 5); !s)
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

}  // namespace tessaroune::types
