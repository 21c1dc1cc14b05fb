// JSON forms of the shared records: exact bytes of the writers (golden files
// shared with the web tests) and the readers of history entries and command
// enumerations.

#include <gtest/gtest.h>

#include <limits>

#include "fakes/temp_folder.h"
#include "support/json_io.h"
#include "types/json.h"

namespace tessaroune::types {
namespace {

using support::Json;
using support::parse_json_strict;
using support::to_compact_json;
using support::to_pretty_json;
using testing::fixture;
using testing::fixture_lines;

Json parse(std::string_view text) {
  auto parsed = parse_json_strict(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

TEST(RecordWriters, DefaultSettingsInBothForms) {
  EXPECT_EQ(to_pretty_json(to_json(Settings{})), fixture("settings_default.json"));
  EXPECT_EQ(to_compact_json(to_json(Settings{})), fixture("settings_default_compact.json"));
}

TEST(RecordWriters, HistoryFileAndEmptyHistory) {
  std::vector<TranscriptEntry> entries{
      {"6f1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f", "Second dictation", "2025-03-02T10:00:00.250+00:00", "base.en", 4200},
      {"0d9e8f7a-6b5c-4d3e-9f21-a0b1c2d3e4f5", "First line\nsecond line", "2025-03-01T09:15:02+00:00", "small.en", 0},
  };
  EXPECT_EQ(to_pretty_json(to_json(entries)), fixture("history_two_entries.json"));
  EXPECT_EQ(to_pretty_json(to_json(std::vector<TranscriptEntry>{})), fixture("history_empty.json"));
}

TEST(RecordWriters, EscapesControlCharactersAndKeepsNonAscii) {
  TranscriptEntry entry{"e",
                        "q\" b\\ s/ \b\f\n\r\t \x01\x1f\x7f \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 "
                        "\xe2\x80\xa8",
                        "2025-03-01T09:15:02.123456+00:00", "base.en", std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(to_compact_json(to_json(entry)), fixture("entry_escaping.json"));
}

TEST(RecordWriters, DownloadProgressFloatsAndNulls) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    float progress;
    bool done;
    std::optional<std::string> error;
    std::string model = "base.en";
  };
  const std::vector<Case> cases{
      {0, 147951465, 0.0f, false, std::nullopt},
      {1628, 147951465, 1.1e-5f, false, std::nullopt},
      {14795147, 147951465, 0.1f, false, std::nullopt},
      {36987866, 147951465, 0.25f, false, std::nullopt},
      {49317155, 147951465, 1.0f / 3.0f, false, std::nullopt},
      {147951465, 147951465, 1.0f, true, std::nullopt},
      {512, std::nullopt, 0.0f, true, "HTTP 404 Not Found", "tiny.en"},
  };
  auto golden = fixture_lines("download_progress.jsonl");
  ASSERT_EQ(golden.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    DownloadProgressEvent event{c.model, c.received, c.total, c.progress, c.done, c.error};
    EXPECT_EQ(to_compact_json(to_json(event)), golden[i]) << "case " << i;
  }
}

TEST(RecordWriters, InterfaceRecords) {
  struct Case {
    Json value;
    std::string expected;
  };
  const std::vector<Case> cases{
      {to_json(DictationStatus{DictationPhase::Processing, "Transcribing"}),
       R"({"phase":"processing","message":"Transcribing"})"},
      {to_json(DictationStatus{}), R"({"phase":"ready","message":"Ready"})"},
      {to_json(RecommendedModel{"base.en", "Base English", "ggml-base.en.bin", 142, "Fast", "Good", "https://x/y",
                                std::nullopt}),
       R"({"id":"base.en","displayName":"Base English","fileName":"ggml-base.en.bin","sizeMb":142,)"
       R"("speedNote":"Fast","qualityNote":"Good","url":"https://x/y","sha256":null})"},
      {to_json(InstalledModel{"tiny.en", "Tiny", "ggml-tiny.en.bin", "/d/models/ggml-tiny.en.bin", 77691713, true}),
       R"({"id":"tiny.en","displayName":"Tiny","fileName":"ggml-tiny.en.bin",)"
       R"("localPath":"/d/models/ggml-tiny.en.bin","sizeBytes":77691713,"isActive":true})"},
      {to_json(PermissionsStatus{true, false, {}}),
       R"({"microphoneGranted":true,"accessibilityGranted":false,"accessibilityMissing":[]})"},
      {to_json(PermissionsStatus{true, false, {"xclip is not installed"}}),
       R"({"microphoneGranted":true,"accessibilityGranted":false,"accessibilityMissing":["xclip is not installed"]})"},
      {to_json(PermissionRequestResult{PermissionKind::Accessibility, true}),
       R"({"kind":"accessibility","granted":true})"},
      {to_json(MicrophoneDevice{"0:TestMic", "TestMic", true}), R"({"id":"0:TestMic","name":"TestMic","isDefault":true})"},
      {to_json(FinalTextEvent{"Hello.", false}), R"({"text":"Hello.","inserted":false})"},
      {to_json(DebugLogEvent{"t", "info", "history", "m"}),
       R"({"timestamp":"t","level":"info","scope":"history","message":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact_json(c.value), c.expected);
}

TEST(RecordWriters, BootstrapStateKeysInOrder) {
  BootstrapState state;
  state.history.push_back({"a", "b", "c", "d", 1});
  Json j = to_json(state);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "status", "permissions", "recommendedModels",
                                            "installedModels", "microphones", "history"}));
  EXPECT_EQ(to_compact_json(j["settings"]), fixture("settings_default_compact.json"));
  EXPECT_EQ(to_compact_json(j["recommendedModels"]), "[]");
  EXPECT_EQ(to_compact_json(j["history"]), R"([{"id":"a","text":"b","createdAt":"c","modelId":"d","durationMs":1}])");
}

TEST(RecordWriters, EnumerationStringsAndDebugTexts) {
  EXPECT_EQ(to_json(TriggerMode::PushToTalk), "pushToTalk");
  EXPECT_EQ(to_json(TriggerMode::Toggle), "toggle");
  EXPECT_EQ(to_json(InsertionMode::AutoPaste), "autoPaste");
  EXPECT_EQ(to_json(InsertionMode::Type), "type");
  const std::vector<std::pair<TranscriptRetention, std::string>> retentions{
      {TranscriptRetention::Indefinite, "indefinite"},     {TranscriptRetention::NinetyDays, "ninetyDays"},
      {TranscriptRetention::ThirtyDays, "thirtyDays"},     {TranscriptRetention::FourteenDays, "fourteenDays"},
      {TranscriptRetention::SevenDays, "sevenDays"},
  };
  for (const auto& [value, name] : retentions) EXPECT_EQ(to_json(value), name);
  const std::vector<std::tuple<DictationPhase, std::string, std::string>> phases{
      {DictationPhase::Ready, "ready", "Ready"},
      {DictationPhase::Listening, "listening", "Listening"},
      {DictationPhase::Processing, "processing", "Processing"},
      {DictationPhase::Done, "done", "Done"},
      {DictationPhase::Error, "error", "Error"},
  };
  for (const auto& [value, name, debug] : phases) {
    EXPECT_EQ(to_json(value), name);
    EXPECT_STREQ(debug_text(value), debug.c_str());
  }
  EXPECT_STREQ(debug_text(TriggerMode::PushToTalk), "PushToTalk");
  EXPECT_STREQ(debug_text(InsertionMode::AutoPaste), "AutoPaste");
  EXPECT_STREQ(debug_text(InsertionMode::Type), "Type");
}

// ---- Readers

TEST(TranscriptEntryReader, Cases) {
  const TranscriptEntry full{"id1", "hello", "2025-03-01T09:15:02+00:00", "base.en", 1500};
  struct Case {
    const char* json;
    std::optional<TranscriptEntry> expected;  // none: a reading error
  };
  const std::vector<Case> cases{
      {R"({"id":"id1","text":"hello","createdAt":"2025-03-01T09:15:02+00:00","modelId":"base.en","durationMs":1500})",
       full},
      // keys in another order, and an unknown key (even a nested one) skipped
      {R"({"durationMs":1500,"modelId":"base.en","extra":{"a":[1,2]},"createdAt":"2025-03-01T09:15:02+00:00",)"
       R"("text":"hello","id":"id1"})",
       full},
      // positional form
      {R"(["id1","hello","2025-03-01T09:15:02+00:00","base.en",1500])", full},
      // any text for createdAt
      {R"({"id":"x","text":"","createdAt":"yesterday","modelId":"m","durationMs":0})",
       TranscriptEntry{"x", "", "yesterday", "m", 0}},
      {R"({"id":"x","text":"t","createdAt":"c","modelId":"m","durationMs":18446744073709551615})",
       TranscriptEntry{"x", "t", "c", "m", std::numeric_limits<std::uint64_t>::max()}},
      // errors
      {R"({"id":"id1","text":"hello","createdAt":"c","durationMs":1500})", std::nullopt},  // no modelId
      {R"({"id":"id1","text":"hello","createdAt":"c","modelId":"m","durationMs":null})", std::nullopt},
      {R"({"id":null,"text":"hello","createdAt":"c","modelId":"m","durationMs":1})", std::nullopt},
      {R"({"id":"i","text":5,"createdAt":"c","modelId":"m","durationMs":1})", std::nullopt},
      {R"({"id":"i","text":"t","createdAt":"c","modelId":"m","durationMs":-1})", std::nullopt},
      {R"({"id":"i","text":"t","createdAt":"c","modelId":"m","durationMs":1.5})", std::nullopt},
      {R"({"id":"i","text":"t","createdAt":"c","modelId":"m","durationMs":1e3})", std::nullopt},
      {R"({"id":"i","text":"t","createdAt":"c","modelId":"m","durationMs":18446744073709551616})", std::nullopt},
      {R"(["id1","hello","c","base.en"])", std::nullopt},         // four values
      {R"(["id1","hello","c","base.en",1,2])", std::nullopt},     // six values
      {R"("id1")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = transcript_entry_from_json(parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << c.json << ": " << read.error().display();
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(read.ok()) << c.json;
    }
  }
}

TEST(TranscriptEntryReader, ErrorsNameTheField) {
  auto missing = transcript_entry_from_json(parse(R"({"id":"i","text":"t","createdAt":"c","durationMs":1})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "missing field `modelId`");
  auto null_value =
      transcript_entry_from_json(parse(R"({"id":"i","text":"t","createdAt":"c","modelId":"m","durationMs":null})"));
  ASSERT_FALSE(null_value.ok());
  EXPECT_EQ(null_value.error().display(), "field `durationMs`: invalid type: null, expected u64");
}

TEST(TranscriptEntryReader, HistoryTextFailsAsAWhole) {
  auto good = transcript_entries_from_json_text(fixture("history_two_entries.json"));
  ASSERT_TRUE(good.ok());
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[1].text, "First line\nsecond line");
  EXPECT_TRUE(transcript_entries_from_json_text(" \n[]\t").ok());

  for (const char* bad : {
           R"([{"id":"a","text":"b","createdAt":"c","modelId":"d","durationMs":1},{"id":"a"}])",
           R"({"id":"a","text":"b","createdAt":"c","modelId":"d","durationMs":1})",
           R"([] [])",
           R"([{"id":"a","id":"b","text":"b","createdAt":"c","modelId":"d","durationMs":1}])",
           "[",
       }) {
    EXPECT_FALSE(transcript_entries_from_json_text(bad).ok()) << bad;
  }
}

TEST(CommandEnumerationReaders, TriggerSourceAndPermissionKind) {
  const std::vector<std::pair<const char*, std::optional<TriggerSource>>> triggers{
      {R"("manual")", TriggerSource::Manual},
      {R"("shortcutPressed")", TriggerSource::ShortcutPressed},
      {R"("shortcutReleased")", TriggerSource::ShortcutReleased},
      {R"("silenceAuto")", TriggerSource::SilenceAuto},
      {R"({"silenceAuto":null})", TriggerSource::SilenceAuto},
  };
  for (const auto& [json, expected] : triggers) {
    auto read = trigger_source_from_json(parse(json));
    ASSERT_TRUE(read.ok()) << json;
    EXPECT_EQ(*read, expected) << json;
  }
  auto none = trigger_source_from_json(Json(nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto mic = permission_kind_from_json(parse(R"("microphone")"));
  ASSERT_TRUE(mic.ok());
  EXPECT_EQ(*mic, PermissionKind::Microphone);
  auto tagged = permission_kind_from_json(parse(R"({"accessibility":null})"));
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(*tagged, PermissionKind::Accessibility);

  auto capital = permission_kind_from_json(parse(R"("Microphone")"));
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.error().display(), "unknown variant `Microphone`, expected `microphone` or `accessibility`");

  for (const char* bad : {R"("Manual")", R"("")", "1", "true", "[]", R"({"manual":1})",
                          R"({"manual":null,"silenceAuto":null})", "{}"}) {
    EXPECT_FALSE(trigger_source_from_json(parse(bad)).ok()) << bad;
    EXPECT_FALSE(permission_kind_from_json(parse(bad)).ok()) << bad;
  }
  EXPECT_FALSE(permission_kind_from_json(Json(nullptr)).ok());
}

}  // namespace
}  // namespace tessaroune::types
