// Settings: the reader of settings.json, the reader of patches, and the store
// (defaults, migrations, patches, write failures, unreadable copies).

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/refused_sync.h"
#include "fakes/temp_folder.h"
#include "services/paths.h"
#include "services/settings.h"
#include "support/files.h"
#include "support/json_io.h"
#include "types/json.h"

namespace tessaroune {
namespace {

using services::SettingsStore;
using support::format_error_chain;
using support::Json;
using testing::fixture;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;
using types::InsertionMode;
using types::RulesPatch;
using types::Settings;
using types::SettingsPatch;
using types::TranscriptRetention;
using types::TriggerMode;

Settings with(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

std::string pretty(const Settings& s) { return support::to_pretty_json(types::to_json(s)); }

// ---- Reading settings.json

TEST(SettingsReader, Cases) {
  struct Case {
    std::string text;
    std::optional<Settings> expected;  // none: a reading error
  };
  const std::string all_rules =
      R"("removeFillerWords":true,"capitalizeSentenceStarts":false,"convertPausesToPunctuation":true,)"
      R"("normalizeSpaces":true,"smartNewlineHandling":true,"detectSpokenPunctuation":true,)"
      R"("spokenFormattingRules":true,"selfCorrectionRules":true)";
  const Settings second_rule_off = with([](Settings& s) { s.rules.capitalize_sentence_starts = false; });
  const std::vector<Case> cases{
      {"{}", Settings{}},
      {" \n\t{}\r\n ", Settings{}},
      {fixture("settings_default.json"), Settings{}},
      {R"({"activeModelId": null})", with([](Settings& s) { s.active_model_id.reset(); })},
      {R"({"micDeviceId": "1:USB Mic"})", with([](Settings& s) { s.mic_device_id = "1:USB Mic"; })},
      {R"({"shortcut": "Alt+Space", "shortcutt": "Cmd+K", "extra": {"deep": [1, {"a": null}]}})",
       with([](Settings& s) { s.shortcut = "Alt+Space"; })},
      // enumerations: exact case, or the single-key object form with null
      {R"({"triggerMode": "pushToTalk", "insertionMode": "type", "transcriptRetention": "sevenDays"})",
       with([](Settings& s) {
         s.trigger_mode = TriggerMode::PushToTalk;
         s.insertion_mode = InsertionMode::Type;
         s.transcript_retention = TranscriptRetention::SevenDays;
       })},
      {R"({"triggerMode": {"pushToTalk": null}})", with([](Settings& s) { s.trigger_mode = TriggerMode::PushToTalk; })},
      {R"({"triggerMode": "Toggle"})", std::nullopt},
      {R"({"triggerMode": {"pushToTalk": 1}})", std::nullopt},
      {R"({"triggerMode": {"pushToTalk": null, "toggle": null}})", std::nullopt},
      {R"({"triggerMode": {}})", std::nullopt},
      {R"({"transcriptRetention": "forever"})", std::nullopt},
      {R"({"insertionMode": 1})", std::nullopt},
      // rules: all eight keys, or eight booleans in order
      {"{\"rules\": {" + all_rules + "}}", second_rule_off},
      {"{\"rules\": {" + all_rules + R"(,"unknownRule":false}})", second_rule_off},
      {R"({"rules": [true, false, true, true, true, true, true, true]})", second_rule_off},
      {R"({"rules": {"removeFillerWords":true,"capitalizeSentenceStarts":true,"convertPausesToPunctuation":true,)"
       R"("normalizeSpaces":true,"smartNewlineHandling":true,"detectSpokenPunctuation":true,"spokenFormattingRules":true}})",
       std::nullopt},
      {"{\"rules\": {" + all_rules + R"(,"normalizeSpaces":false}})", std::nullopt},
      {R"({"rules": {"removeFillerWords":"yes","capitalizeSentenceStarts":true,"convertPausesToPunctuation":true,)"
       R"("normalizeSpaces":true,"smartNewlineHandling":true,"detectSpokenPunctuation":true,)"
       R"("spokenFormattingRules":true,"selfCorrectionRules":true}})",
       std::nullopt},
      {R"({"rules": [true, true, true, true, true, true, true]})", std::nullopt},
      {R"({"rules": [true, true, true, true, true, true, true, true, true]})", std::nullopt},
      {R"({"rules": null})", std::nullopt},
      {R"({"rules": {}})", std::nullopt},
      // repeated keys
      {R"({"shortcut": "Cmd+L", "shortcut": "Cmd+L"})", std::nullopt},
      // silenceTimeoutMs: any unsigned 64-bit integer, no clamp
      {R"({"silenceTimeoutMs": 100})", with([](Settings& s) { s.silence_timeout_ms = 100; })},
      {R"({"silenceTimeoutMs": 0})", with([](Settings& s) { s.silence_timeout_ms = 0; })},
      {R"({"silenceTimeoutMs": 18446744073709551615})",
       with([](Settings& s) { s.silence_timeout_ms = std::numeric_limits<std::uint64_t>::max(); })},
      {R"({"silenceTimeoutMs": 18446744073709551616})", std::nullopt},
      {R"({"silenceTimeoutMs": 1200.0})", std::nullopt},
      {R"({"silenceTimeoutMs": 1e3})", std::nullopt},
      {R"({"silenceTimeoutMs": -1})", std::nullopt},
      {R"({"silenceTimeoutMs": "1200"})", std::nullopt},
      // null only for the two optional texts; wrong types
      {R"({"shortcut": null})", std::nullopt},
      {R"({"overlayEnabled": null})", std::nullopt},
      {R"({"overlayEnabled": "true"})", std::nullopt},
      {R"({"shortcut": 5})", std::nullopt},
      {R"({"micDeviceId": 5})", std::nullopt},
      // positional form
      {R"(["Alt+X"])", with([](Settings& s) { s.shortcut = "Alt+X"; })},
      {"[]", Settings{}},
      {R"(["Cmd+L", "pushToTalk", "0:Mic", null, "type", "thirtyDays", 700, false, true, true,
          [false, false, false, false, false, false, false, false]])",
       with([](Settings& s) {
         s.trigger_mode = TriggerMode::PushToTalk;
         s.mic_device_id = "0:Mic";
         s.active_model_id.reset();
         s.insertion_mode = InsertionMode::Type;
         s.transcript_retention = TranscriptRetention::ThirtyDays;
         s.silence_timeout_ms = 700;
         s.overlay_enabled = false;
         s.launch_at_login_placeholder = true;
         s.onboarding_completed = true;
         s.rules = {false, false, false, false, false, false, false, false};
       })},
      {R"(["Cmd+L", "toggle", null, null, "type", "thirtyDays", 700, false, true, true,
          [true, true, true, true, true, true, true, true], 1])",
       std::nullopt},
      {R"([5])", std::nullopt},
      {R"(["Cmd+L", "Toggle"])", std::nullopt},
      // not exactly one object or array
      {"{} {}", std::nullopt},
      {"{}x", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"null", std::nullopt},
      {R"("Cmd+L")", std::nullopt},
      {"5", std::nullopt},
      {R"({"shortcut": "Cmd+L")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = types::settings_from_json_text(c.text);
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().display();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read.ok()) << c.text;
    }
  }
}

TEST(SettingsReader, ErrorsSayWhatIsWrong) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"triggerMode": "Toggle"})", "field `triggerMode`: unknown variant `Toggle`, expected `pushToTalk` or `toggle`"},
      {R"({"silenceTimeoutMs": -1})", "field `silenceTimeoutMs`: invalid value: integer `-1`, expected u64"},
      {R"({"overlayEnabled": "true"})", "field `overlayEnabled`: invalid type: string \"true\", expected a boolean"},
      {R"({"rules": {"normalizeSpaces": true}})", "field `rules`: missing field `removeFillerWords`"},
      {R"({"shortcut": "a", "shortcut": "b"})", "duplicate field `shortcut`"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12])", "invalid length 12, expected struct Settings with at most 11 elements"},
  };
  for (const auto& [text, message] : cases) {
    auto read = types::settings_from_json_text(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().display(), message);
  }
}

// ---- Reading patches

SettingsPatch patch_with(std::function<void(SettingsPatch&)> change) {
  SettingsPatch p;
  change(p);
  return p;
}

TEST(SettingsPatchReader, Cases) {
  struct Case {
    std::string json;
    std::optional<SettingsPatch> expected;  // none: the patch is rejected
  };
  const std::vector<Case> cases{
      {"{}", SettingsPatch{}},
      {R"({"micDeviceId": null})", patch_with([](SettingsPatch& p) { p.mic_device_id.emplace(); })},
      {R"({"micDeviceId": "1:USB"})", patch_with([](SettingsPatch& p) { p.mic_device_id.emplace("1:USB"); })},
      {R"({"activeModelId": null})", patch_with([](SettingsPatch& p) { p.active_model_id.emplace(); })},
      {R"({"shortcut": null, "triggerMode": null, "rules": null, "overlayEnabled": null, "silenceTimeoutMs": null})",
       SettingsPatch{}},
      {R"({"shortcut": "Alt+D"})", patch_with([](SettingsPatch& p) { p.shortcut = "Alt+D"; })},
      {R"({"rules": {"normalizeSpaces": false}})",
       patch_with([](SettingsPatch& p) { p.rules = RulesPatch{}; p.rules->normalize_spaces = false; })},
      {R"({"rules": {}})", patch_with([](SettingsPatch& p) { p.rules = RulesPatch{}; })},
      {R"({"rules": {"normalizeSpaces": null, "unknownRule": 5}})", patch_with([](SettingsPatch& p) { p.rules = RulesPatch{}; })},
      {R"({"rules": [null, false, null, null, null, null, null, true]})", patch_with([](SettingsPatch& p) {
         p.rules = RulesPatch{};
         p.rules->capitalize_sentence_starts = false;
         p.rules->self_correction_rules = true;
       })},
      {R"({"rules": [true]})", std::nullopt},
      {R"({"rules": [null, null, null, null, null, null, null, null, null]})", std::nullopt},
      {R"({"rules": "all"})", std::nullopt},
      {R"({"rules": {"normalizeSpaces": "no"}})", std::nullopt},
      {R"({"silenceTimeoutMs": 100})", patch_with([](SettingsPatch& p) { p.silence_timeout_ms = 100; })},
      {R"({"silenceTimeoutMs": -5})", std::nullopt},
      {R"({"silenceTimeoutMs": 1.5})", std::nullopt},
      {R"({"triggerMode": "TOGGLE"})", std::nullopt},
      {R"({"triggerMode": {"toggle": null}})", patch_with([](SettingsPatch& p) { p.trigger_mode = TriggerMode::Toggle; })},
      {R"({"transcriptRetention": "ninetyDays"})",
       patch_with([](SettingsPatch& p) { p.transcript_retention = TranscriptRetention::NinetyDays; })},
      {R"({"overlayEnabled": "true"})", std::nullopt},
      {R"({"overlayEnable": false})", SettingsPatch{}},
      {R"({"onboardingCompleted": true, "launchAtLoginPlaceholder": false, "insertionMode": "type"})",
       patch_with([](SettingsPatch& p) {
         p.onboarding_completed = true;
         p.launch_at_login_placeholder = false;
         p.insertion_mode = InsertionMode::Type;
       })},
      // positional form: exactly eleven values
      {"[null, null, null, null, null, null, null, null, null, null, null]", patch_with([](SettingsPatch& p) {
         p.mic_device_id.emplace();
         p.active_model_id.emplace();
       })},
      {R"(["Alt+D", "pushToTalk", "0:Mic", "tiny.en", "autoPaste", "indefinite", 9000, true, false, false, {}])",
       patch_with([](SettingsPatch& p) {
         p.shortcut = "Alt+D";
         p.trigger_mode = TriggerMode::PushToTalk;
         p.mic_device_id.emplace("0:Mic");
         p.active_model_id.emplace("tiny.en");
         p.insertion_mode = InsertionMode::AutoPaste;
         p.transcript_retention = TranscriptRetention::Indefinite;
         p.silence_timeout_ms = 9000;
         p.overlay_enabled = true;
         p.launch_at_login_placeholder = false;
         p.onboarding_completed = false;
         p.rules = RulesPatch{};
       })},
      {"[null, null, null, null, null, null, null, null, null, null]", std::nullopt},
      {"[null, null, null, null, null, null, null, null, null, null, null, null]", std::nullopt},
      {R"(["Alt+D", 5, null, null, null, null, null, null, null, null, null])", std::nullopt},
      // anything else
      {R"("x")", std::nullopt},
      {"5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = support::parse_json_strict(c.json);
    ASSERT_TRUE(parsed.ok()) << c.json;
    auto read = types::settings_patch_from_json(*parsed);
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << c.json << ": " << read.error().display();
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(read.ok()) << c.json;
    }
  }
}

// ---- The store

class SettingsStoreTest : public ::testing::Test {
 protected:
  TempFolder dir;
  std::filesystem::path file = dir / "settings.json";
  std::filesystem::path kept = dir / "settings.json.unreadable";
  SettingsStore store{file};

  Settings load_ok() {
    auto loaded = store.load();
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : format_error_chain(loaded.error()));
    return loaded.ok() ? *loaded : Settings{};
  }
};

TEST_F(SettingsStoreTest, MissingFileGivesAndWritesTheDefaults) {
  EXPECT_EQ(load_ok(), Settings{});
  EXPECT_EQ(read_bytes(file), fixture("settings_default.json"));
}

TEST_F(SettingsStoreTest, LoadMigratesAndRewrites) {
  struct Case {
    std::string file;
    Settings expected;
  };
  const Settings onboarded = with([](Settings& s) { s.onboarding_completed = true; });
  const std::vector<Case> cases{
      // a file without the set-up flag predates it: its user is past the first start
      {"{}", onboarded},
      {R"({"shortcut": "Cmd+Shift+Space", "onboardingCompleted": false})", Settings{}},
      {R"({"shortcut": "cmd+shift+space", "onboardingCompleted": false})",
       with([](Settings& s) { s.shortcut = "cmd+shift+space"; })},
      {R"({"shortcut": "Cmd+Shift+Space ", "onboardingCompleted": false})",
       with([](Settings& s) { s.shortcut = "Cmd+Shift+Space "; })},
      {R"({"onboardingCompleted": false, "silenceTimeoutMs": 50})",
       with([](Settings& s) { s.silence_timeout_ms = 50; })},
      {R"({"onboardingCompleted": false, "obsoleteKey": [1, 2]})", Settings{}},
      // the positional form has no keys: the flag stays as read
      {R"(["Cmd+Shift+Space"])", Settings{}},
  };
  for (const auto& c : cases) {
    write_bytes(file, c.file);
    EXPECT_EQ(load_ok(), c.expected) << c.file;
    EXPECT_EQ(read_bytes(file), pretty(c.expected)) << c.file;
    EXPECT_FALSE(std::filesystem::exists(kept)) << c.file;
  }
}

TEST_F(SettingsStoreTest, UnreadableContentGivesDefaultsAndIsKeptBeside) {
  const std::vector<std::string> unreadable{
      R"({"shortcut": "Alt+D", "onboardingCompleted": tr)",  // truncated
      R"({"shortcut": "Alt+D", "rules": {"removeFillerWords": false}})",  // rules lacking switches
      R"({"shortcut": "Alt+D", "shortcut": "Alt+E"})",
      R"({"triggerMode": "Toggle"})",
  };
  for (const auto& content : unreadable) {
    std::filesystem::remove(kept);
    write_bytes(file, content);
    EXPECT_EQ(load_ok(), Settings{}) << content;  // onboardingCompleted false: no migration
    EXPECT_EQ(read_bytes(file), fixture("settings_default.json")) << content;
    EXPECT_EQ(read_bytes(kept), content);
  }
}

TEST_F(SettingsStoreTest, BlankFileIsReplacedWithoutACopy) {
  write_bytes(file, " \n");
  EXPECT_EQ(load_ok(), Settings{});
  EXPECT_EQ(read_bytes(file), fixture("settings_default.json"));
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(SettingsStoreTest, FileThatIsNotUtf8FailsAndStaysUnchanged) {
  const std::string bytes = "{\"shortcut\": \"Cmd+\xff\"}";
  write_bytes(file, bytes);
  auto loaded = store.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(format_error_chain(loaded.error()), "failed to read settings: stream did not contain valid UTF-8");
  EXPECT_EQ(read_bytes(file), bytes);
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(SettingsStoreTest, FolderInPlaceOfTheFileGoesAside) {
  // A folder holds no settings: it is moved aside whole and the defaults take over.
  std::filesystem::create_directories(file / "inside");
  EXPECT_EQ(load_ok(), Settings{});
  EXPECT_EQ(read_bytes(file), fixture("settings_default.json"));
  EXPECT_TRUE(std::filesystem::is_directory(kept / "inside"));
}

TEST_F(SettingsStoreTest, WriteFailuresNameTheStep) {
  fakes::RefusedSync refused("settings.json");
  auto saved = store.save(Settings{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(format_error_chain(saved.error()), "failed to write settings: Input/output error (os error 5)");

  auto patched = store.apply_patch(Settings{}, patch_with([](SettingsPatch& p) { p.shortcut = "Alt+D"; }));
  ASSERT_FALSE(patched.ok());
  EXPECT_EQ(patched.error().display(), "failed to write settings");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsStoreTest, LoadFailsWhenTheDefaultsCannotBeWritten) {
  SettingsStore nowhere(dir / "missing-folder" / "settings.json");
  auto loaded = nowhere.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(format_error_chain(loaded.error()), "failed to write settings: No such file or directory (os error 2)");
}

TEST_F(SettingsStoreTest, ApplyPatchClampsTheSilenceTimeout) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
      {0, 300},     {50, 300},   {299, 300},  {300, 300},
      {1200, 1200}, {5000, 5000}, {5001, 5000}, {std::numeric_limits<std::uint64_t>::max(), 5000},
  };
  for (const auto& [given, stored] : cases) {
    auto patched = store.apply_patch(Settings{}, patch_with([&](SettingsPatch& p) { p.silence_timeout_ms = given; }));
    ASSERT_TRUE(patched.ok());
    EXPECT_EQ(patched->silence_timeout_ms, stored) << given;
    EXPECT_EQ(read_bytes(file), pretty(*patched));
  }
}

TEST_F(SettingsStoreTest, ApplyPatchMergesOnlyWhatIsGiven) {
  Settings current = with([](Settings& s) {
    s.mic_device_id = "1:USB";
    s.shortcut = "Alt+D";
    s.rules.self_correction_rules = false;
  });
  struct Case {
    std::string patch;
    Settings expected;
  };
  const std::vector<Case> cases{
      {"{}", current},
      {R"({"micDeviceId": null})", with([&](Settings& s) { s = current; s.mic_device_id.reset(); })},
      {R"({"activeModelId": null, "shortcut": null})", with([&](Settings& s) { s = current; s.active_model_id.reset(); })},
      {R"({"rules": {"removeFillerWords": false}})",
       with([&](Settings& s) { s = current; s.rules.remove_filler_words = false; })},
      {R"({"shortcut": "cmd+l", "triggerMode": "pushToTalk", "transcriptRetention": "sevenDays",
           "overlayEnabled": false, "launchAtLoginPlaceholder": true, "onboardingCompleted": true,
           "insertionMode": "type", "activeModelId": "tiny.en"})",
       with([&](Settings& s) {
         s = current;
         s.shortcut = "cmd+l";
         s.trigger_mode = TriggerMode::PushToTalk;
         s.transcript_retention = TranscriptRetention::SevenDays;
         s.overlay_enabled = false;
         s.launch_at_login_placeholder = true;
         s.onboarding_completed = true;
         s.insertion_mode = InsertionMode::Type;
         s.active_model_id = "tiny.en";
       })},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    auto patch = types::settings_patch_from_json(*support::parse_json_strict(c.patch));
    ASSERT_TRUE(patch.ok()) << c.patch;
    auto patched = store.apply_patch(current, *patch);
    ASSERT_TRUE(patched.ok()) << c.patch;
    EXPECT_EQ(*patched, c.expected) << c.patch;
    // even an empty patch writes the record
    EXPECT_EQ(read_bytes(file), pretty(c.expected)) << c.patch;
  }
}

TEST_F(SettingsStoreTest, SaveKeepsAHandEditedUnreadableFile) {
  ASSERT_TRUE(store.save(Settings{}).ok());
  write_bytes(file, "{ my notes, not JSON");
  auto saved = store.save(with([](Settings& s) { s.shortcut = "Alt+D"; }));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(read_bytes(kept), "{ my notes, not JSON");

  // A readable file is simply replaced, leaving the earlier copy alone.
  ASSERT_TRUE(store.save(Settings{}).ok());
  EXPECT_EQ(read_bytes(kept), "{ my notes, not JSON");
  EXPECT_EQ(read_bytes(file), fixture("settings_default.json"));
}

TEST_F(SettingsStoreTest, EveryDamageKeepsItsOwnCopy) {
  // A folder where the first copy would go takes that name: the copies go on.
  const std::vector<std::pair<std::string, std::filesystem::path>> damages{
      {"{ first damage", kept},
      {"{ second damage", dir / "settings.json.unreadable.2"},
  };
  for (const auto& [content, copy] : damages) {
    write_bytes(file, content);
    EXPECT_EQ(load_ok(), Settings{});
    EXPECT_EQ(read_bytes(file), fixture("settings_default.json"));
  }
  for (const auto& [content, copy] : damages) EXPECT_EQ(read_bytes(copy), content);
  std::filesystem::remove(kept);
  std::filesystem::create_directory(kept);
  write_bytes(file, "{ third damage");
  EXPECT_EQ(load_ok(), Settings{});
  EXPECT_EQ(read_bytes(dir / "settings.json.unreadable.3"), "{ third damage");
}

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// A settings file far past the limit, mostly a hole: it must be set aside by
// a rename, never read or copied.
void make_huge(const std::filesystem::path& p) {
  write_bytes(p, R"({"shortcut": "Alt+D", )");
  ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 30), 0);
}

TEST_F(SettingsStoreTest, AFileTooLargeIsMovedAsideAndTheDefaultsTakeOver) {
  for (bool linked : {false, true}) {
    std::filesystem::remove_all(dir / "dotfiles");
    std::filesystem::remove(file);
    std::filesystem::remove(services::unreadable_copy_path(file));
    std::filesystem::path real = file;
    if (linked) {
      // The link goes aside in the data folder; the file it leads to stays
      // where it is, untouched.
      std::filesystem::create_directory(dir / "dotfiles");
      real = dir / "dotfiles" / "settings.json";
      std::filesystem::create_symlink(real, file);
    }
    make_huge(real);
    const ino_t inode = stat_of(real).st_ino;

    EXPECT_EQ(load_ok(), Settings{}) << linked;
    EXPECT_EQ(read_bytes(file), fixture("settings_default.json"));
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(std::filesystem::is_symlink(services::unreadable_copy_path(file)), linked);
    const auto aside = stat_of(services::unreadable_copy_path(file));
    EXPECT_EQ(aside.st_ino, inode) << "renamed, not copied";
    EXPECT_EQ(aside.st_size, off_t{1} << 30);
    EXPECT_LT(aside.st_blocks, 1024) << "the copy stays sparse";
    if (linked) {
      EXPECT_FALSE(std::filesystem::exists(services::unreadable_copy_path(real)));
    }
  }
}

TEST_F(SettingsStoreTest, NoReplaceWhenTheCopyCannotBeKept) {
  // The copy cannot be flushed to disk (an I/O error): the file stays as it is.
  write_bytes(file, "garbage");
  support::set_sync_function_for_testing([](int) {
    errno = EIO;
    return -1;
  });
  auto loaded = store.load();
  support::set_sync_function_for_testing(nullptr);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(format_error_chain(loaded.error()),
            "failed to write settings: failed to keep a copy of the unreadable file settings.json.unreadable: "
            "Input/output error (os error 5)");
  EXPECT_EQ(read_bytes(file), "garbage");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace tessaroune
