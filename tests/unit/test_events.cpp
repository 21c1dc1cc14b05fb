// Event payloads as the pages and the core's listeners receive them, and the
// debug lines with their levels, scopes and texts.

#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "fakes/recording_event_sink.h"
#include "fakes/temp_folder.h"
#include "services/debug_log.h"
#include "support/time.h"
#include "types/event_payloads.h"

namespace tessaroune {
namespace {

using namespace types::events;
using services::DebugLine;
using support::Error;
using support::RecordedEvent;
using support::RecordingEventSink;
using testing::fixture;
using testing::fixture_lines;
using types::DictationPhase;
using types::InsertionMode;
using types::TriggerMode;

TEST(EventPayloads, EachEventWithItsPayload) {
  RecordingEventSink sink;
  const std::array<float, 20> bars{0.0f, 0.03f, 0.1f, 0.25f, 0.5f, 1.0f, 0.333f, 0.7f, 0.0f, 0.0f,
                                   0.0f, 0.0f,  0.0f, 0.0f,  0.0f, 0.0f, 0.0f,   0.0f, 0.0f, 0.9f};
  emit_state_changed(sink, {DictationPhase::Listening, "Listening"});
  emit_vad(sink, {1200, false, 0, false});
  emit_level(sink, 0.015f);
  emit_waveform(sink, bars);
  emit_partial_text(sink, "first \"part\"\n");
  emit_final_text(sink, {"Hello there.", true});
  emit_history_updated(sink, {});
  emit_history_updated(sink, {{"i", "t", "2025-03-01T09:15:02+00:00", "base.en", 5}});
  emit_download_progress(sink, {"tiny.en", 512, std::nullopt, 0.0f, true, "HTTP 404 Not Found"});
  emit_shortcut_changed(sink, "cmd+l");

  const std::vector<RecordedEvent> expected{
      {"dictation://state-changed", R"({"phase":"listening","message":"Listening"})"},
      {"dictation://vad", R"({"autoStopInMs":1200,"heardSpeech":false,"silenceMs":0,"speakingNow":false})"},
      {"dictation://level", "0.015"},
      {"dictation://waveform",
       "[0.0,0.03,0.1,0.25,0.5,1.0,0.333,0.7,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.9]"},
      {"dictation://partial-text", R"("first \"part\"\n")"},
      {"dictation://final-text", R"({"text":"Hello there.","inserted":true})"},
      {"history://updated", "[]"},
      {"history://updated", R"([{"id":"i","text":"t","createdAt":"2025-03-01T09:15:02+00:00","modelId":"base.en","durationMs":5}])"},
      {"models://download-progress", fixture_lines("download_progress.jsonl").back()},
      {"settings://shortcut-changed", R"("cmd+l")"},
  };
  EXPECT_EQ(sink.events(), expected);
}

TEST(EventPayloads, StateWordsThatTheShellLooksFor) {
  // The shell's listeners search the payload text for these words.
  for (auto [phase, word] : std::vector<std::pair<DictationPhase, std::string>>{
           {DictationPhase::Listening, "listening"},
           {DictationPhase::Processing, "processing"},
           {DictationPhase::Done, "done"}}) {
    EXPECT_NE(state_changed_payload({phase, "x"}).find(word), std::string::npos) << word;
  }
  EXPECT_EQ(state_changed_payload({DictationPhase::Error, "Dictation failed: x"}),
            R"({"phase":"error","message":"Dictation failed: x"})");
}

TEST(DebugLog, TimestampsAndEscapingInThePayload) {
  const std::int64_t second = 1740820502;  // 2025-03-01T09:15:02Z
  const std::vector<types::DebugLogEvent> events{
      {support::format_rfc3339_utc({second, 0}), "info", "history", "cleared transcript history"},
      {support::format_rfc3339_utc({second, 250'000'000}), "debug", "status", "phase=Ready message=Ready"},
      {support::format_rfc3339_utc({second, 123'456'000}), "warn", "history",
       "deleted history entry say \"hi\" \\ done\nnext"},
      {support::format_rfc3339_utc({second, 1}), "error", "dictation",
       "Dictation failed: failed to write history: Is a directory (os error 21)"},
  };
  auto golden = fixture_lines("debug_log_timestamps.jsonl");
  ASSERT_EQ(golden.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(debug_log_payload(events[i]), golden[i]);
}

TEST(DebugLog, EmitSendsOneLineStampedNow) {
  RecordingEventSink sink;
  services::emit_debug_log(sink, services::debug_lines::copied_history_entry("abc"));
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "debug://log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      events[0].payload, m,
      std::regex(R"re(\{"timestamp":"([0-9T:.+-]+)","level":"info","scope":"history","message":"copied history entry abc"\})re")))
      << events[0].payload;
  auto stamp = support::parse_rfc3339(m[1].str());
  ASSERT_TRUE(stamp.has_value());
  EXPECT_TRUE(m[1].str().ends_with("+00:00"));
  auto now = support::unix_time_from(std::chrono::system_clock::now());
  EXPECT_LE(stamp->seconds, now.seconds);
  EXPECT_GT(stamp->seconds, now.seconds - 600);

  support::NullEventSink nobody;  // no page listening: nothing happens, nothing fails
  services::emit_debug_log(nobody, "info", "history", "x");
}

TEST(DebugLog, TheLinesTheCoreSends) {
  namespace lines = services::debug_lines;
  const Error chain = Error("No such file or directory (os error 2)").context("failed to write history");
  const Error three = Error::from_chain({"outer", "middle", "root"});
  const std::vector<std::pair<DebugLine, DebugLine>> cases{
      {lines::registered_global_shortcut("Cmd+L"), {"info", "shortcut", "registered global shortcut Cmd+L"}},
      {lines::hotkey_event(true, TriggerMode::PushToTalk), {"debug", "shortcut", "hotkey event Pressed in mode PushToTalk"}},
      {lines::hotkey_event(false, TriggerMode::Toggle), {"debug", "shortcut", "hotkey event Released in mode Toggle"}},
      {lines::microphone_permission_missing(), {"warn", "permissions", "microphone permission missing"}},
      {lines::whisper_runtime_unavailable(three), {"error", "runtime", "whisper runtime unavailable: outer: middle: root"}},
      {lines::starting_dictation(TriggerMode::Toggle), {"info", "dictation", "starting dictation with trigger mode Toggle"}},
      {lines::dictation_error("No microphone found"), {"error", "dictation", "No microphone found"}},
      {lines::status_changed(DictationPhase::Processing, "Transcribing"), {"debug", "status", "phase=Processing message=Transcribing"}},
      {lines::recording_stopped(1530, 0.5f, 0.25f), {"info", "dictation", "recording stopped: duration=1530ms peak=0.5000 speech_ratio=0.2500"}},
      {lines::recording_stopped(0, 0.123456f, 1.0f), {"info", "dictation", "recording stopped: duration=0ms peak=0.1235 speech_ratio=1.0000"}},
      {lines::using_model("base.en"), {"info", "transcription", "using model base.en"}},
      {lines::final_segment_failed(chain), {"warn", "transcription", "final segment failed: failed to write history: No such file or directory (os error 2)"}},
      {lines::final_segment_produced("  h\xc3\xa9llo \n"), {"info", "transcription", "final segment produced 5 chars"}},
      {lines::finalized_transcript_empty(), {"warn", "transcription", "finalized transcript was empty"}},
      {lines::discarded_blank_audio(), {"warn", "dictation", "discarded blank audio"}},
      {lines::insert_text_failed(Error("no display")), {"warn", "insertion", "insert_text failed, fallback to clipboard: no display"}},
      {lines::insert_text_finished(InsertionMode::Type, false), {"info", "insertion", "insert_text finished in mode Type with inserted=false"}},
      {lines::insert_text_finished(InsertionMode::AutoPaste, true), {"info", "insertion", "insert_text finished in mode AutoPaste with inserted=true"}},
      {lines::saved_transcript("\xe6\x97\xa5\xe6\x9c\xac ok"), {"info", "history", "saved transcript with 5 chars"}},
      {lines::cleared_history(), {"info", "history", "cleared transcript history"}},
      {lines::deleted_history_entry("id-1"), {"warn", "history", "deleted history entry id-1"}},
      {lines::copied_history_entry("id-2"), {"info", "history", "copied history entry id-2"}},
      {lines::synced_active_model("small.en"), {"info", "models", "synced active model small.en into settings"}},
      {lines::download_failed("tiny.en", three), {"error", "models", "download failed for tiny.en: outer"}},
      {lines::download_sync_failed(chain), {"warn", "models", "download completed but failed to sync active model into settings: failed to write history"}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want) << want.message;
}

}  // namespace
}  // namespace tessaroune
