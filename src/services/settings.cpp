#include "services/settings.h"

#include <algorithm>
#include <optional>

#include "services/paths.h"
#include "support/files.h"
#include "support/json_io.h"
#include "support/utf8.h"
#include "types/json.h"

namespace tessaroune::services {

using support::Error;
using support::Result;
using support::Status;
using types::Settings;

namespace {

// The file's text; none when it cannot be settings: too large, not a regular
// file, or, behind a link, anything but UTF-8 text (what a link leads to is
// set aside with the link, not reported as the user's damaged settings).
Result<std::optional<std::string>> read_text(const std::filesystem::path& path) {
  const bool link = support::is_link(path);
  auto read = support::read_file_limited(path, kMaxSettingsFileBytes);
  if (!read) {
    if (link) return std::optional<std::string>();
    return std::move(read).error();
  }
  if (read->too_large || read->not_regular) return std::optional<std::string>();
  if (!support::is_valid_utf8(read->bytes)) {
    if (link) return std::optional<std::string>();
    return Error("stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(read->bytes));
}

Result<std::string> serialize(const Settings& settings) {
  try {
    return support::to_pretty_json(types::to_json(settings));
  } catch (const std::exception& ex) {
    return Error(ex.what()).context("failed to serialize settings");
  }
}

}  // namespace

Status SettingsStore::save(const Settings& settings) const {
  auto text = serialize(settings);
  if (!text) return std::move(text).error();
  // Several threads may save at once; each write replaces the file whole and
  // the lock keeps their order the order in which they got here.
  auto lock = file_lock_for(path_);
  std::lock_guard guard(*lock);
  // Whatever the file holds that does not read as settings (a hand edit, a
  // damaged disk) is kept beside it before it is replaced.
  Status kept = keep_copy_if_unreadable(path_, kMaxSettingsFileBytes, [](std::string_view bytes) {
    return support::is_valid_utf8(bytes) && types::settings_from_json_text(bytes).ok();
  });
  if (!kept) return std::move(kept).error().context("failed to write settings");
  if (Status s = support::write_file_replacing(path_, *text); !s)
    return std::move(s).error().context("failed to write settings");
  return {};
}

Result<Settings> SettingsStore::load() const {
  if (!support::file_exists(path_)) {
    Settings defaults;
    if (Status s = save(defaults); !s) return std::move(s).error();
    return defaults;
  }
  auto text = read_text(path_);
  if (!text) return std::move(text).error().context("failed to read settings");

  auto read = *text ? types::settings_from_json_text(**text) : Result<Settings>(Error("file too large"));
  if (!read) {
    // The defaults take over; save keeps what the user had beside them.
    Settings defaults;
    if (Status s = save(defaults); !s) return std::move(s).error();
    return defaults;
  }
  Settings settings = std::move(*read);

  if (settings.shortcut == kLegacyDefaultShortcut) settings.shortcut = Settings{}.shortcut;

  // Files written before the set-up assistant existed have no such key: their
  // users are past the first start.
  if (auto generic = support::parse_json_strict(**text);
      generic && generic->is_object() && !generic->contains("onboardingCompleted"))
    settings.onboarding_completed = true;

  if (Status s = save(settings); !s) return std::move(s).error();
  return settings;
}

Settings merge_patch(Settings s, const types::SettingsPatch& p) {
  if (p.shortcut) s.shortcut = *p.shortcut;
  if (p.trigger_mode) s.trigger_mode = *p.trigger_mode;
  if (p.mic_device_id) s.mic_device_id = *p.mic_device_id;
  if (p.active_model_id) s.active_model_id = *p.active_model_id;
  if (p.insertion_mode) s.insertion_mode = *p.insertion_mode;
  if (p.transcript_retention) s.transcript_retention = *p.transcript_retention;
  if (p.silence_timeout_ms)
    s.silence_timeout_ms = std::max(std::min(*p.silence_timeout_ms, kMaxSilenceTimeoutMs), kMinSilenceTimeoutMs);
  if (p.overlay_enabled) s.overlay_enabled = *p.overlay_enabled;
  if (p.launch_at_login_placeholder) s.launch_at_login_placeholder = *p.launch_at_login_placeholder;
  if (p.onboarding_completed) s.onboarding_completed = *p.onboarding_completed;
  if (p.rules) {
    const types::RulesPatch& r = *p.rules;
    types::RulesConfig& c = s.rules;
    if (r.remove_filler_words) c.remove_filler_words = *r.remove_filler_words;
    if (r.capitalize_sentence_starts) c.capitalize_sentence_starts = *r.capitalize_sentence_starts;
    if (r.convert_pauses_to_punctuation) c.convert_pauses_to_punctuation = *r.convert_pauses_to_punctuation;
    if (r.normalize_spaces) c.normalize_spaces = *r.normalize_spaces;
    if (r.smart_newline_handling) c.smart_newline_handling = *r.smart_newline_handling;
    if (r.detect_spoken_punctuation) c.detect_spoken_punctuation = *r.detect_spoken_punctuation;
    if (r.spoken_formatting_rules) c.spoken_formatting_rules = *r.spoken_formatting_rules;
    if (r.self_correction_rules) c.self_correction_rules = *r.self_correction_rules;
  }
  return s;
}

Result<Settings> SettingsStore::apply_patch(const Settings& current, const types::SettingsPatch& patch) const {
  Settings next = merge_patch(current, patch);
  if (Status s = save(next); !s) return std::move(s).error();
  return next;
}

}  // namespace tessaroune::services
