// The dictation flow over fakes: a microphone that plays what the test gives
// it, the stand-in whisper-cli, a recording focused application, and a clock
// that moves only when the test says so.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include "fakes/refused_sync.h"
#include "fakes/flow_fakes.h"
#include "fakes/flow_steps.h"
#include "services/dictation_flow.h"
#include "services/text_rules.h"
#include "support/files.h"

namespace tessaroune {
namespace {

using namespace std::chrono_literals;
using fakes::FlowRig;
using fakes::FlowRigOptions;
using fakes::flow_steps::finish_hold;
using fakes::flow_steps::returned;
using fakes::flow_steps::start;
using services::start_dictation;
using services::stop_dictation;
using support::Json;
using types::TriggerMode;

constexpr float kLoud = 0.2f;

std::vector<float> speech(FlowRig& rig, std::uint64_t ms, float peak = kLoud) {
  return fakes::tone(rig.host->default_config().sample_rate, rig.host->default_config().channels, ms, peak);
}

void push_to_talk(FlowRig& rig, std::uint64_t timeout_ms) {
  rig.update([&](types::Settings& s) {
    s.trigger_mode = TriggerMode::PushToTalk;
    s.silence_timeout_ms = timeout_ms;
  });
}

std::vector<Json> history_file(FlowRig& rig) {
  auto text = support::read_file(rig.dir / "history.json");
  if (!text.ok()) return {};
  auto json = Json::parse(*text);
  return std::vector<Json>(json.begin(), json.end());
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Lets a cut happen in push-to-talk mode with a 300 ms window: 500 ms of
// speech, then quiet until the first tick after 1200 ms of recording.
void speak_and_pause(FlowRig& rig) {
  rig.play(speech(rig, 500));
  rig.wait(780);  // the tick at 1260 ms cuts
}

class DictationFlowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* r : rigs_) {
      EXPECT_EQ(r->events->ready_with_live_stream(), 0) << "the status said Ready while the microphone recorded";
      EXPECT_LE(r->host->max_open_streams(), 1u);
      EXPECT_LE(r->events->max_vad_per_tick(), 1) << "two monitors ran at once";
    }
  }
  FlowRig& rig(FlowRigOptions options = {}) {
    owned_.push_back(std::make_unique<FlowRig>(std::move(options)));
    rigs_.push_back(owned_.back().get());
    return *owned_.back();
  }

 private:
  std::vector<std::unique_ptr<FlowRig>> owned_;
  std::vector<FlowRig*> rigs_;
};

// ---- start

TEST_F(DictationFlowTest, StartRefusedWithoutPermissionOrProgram) {
  struct Case {
    const char* name;
    bool microphone;
    bool program;
    bool runnable = true;
  };
  for (const Case& c : {Case{"no microphone permission", false, false}, Case{"no speech program", true, false},
                        Case{"a speech program without its run bit", true, true, false}}) {
    SCOPED_TRACE(c.name);
    FlowRigOptions options;
    options.whisper_installed = c.program;
    FlowRig& r = rig(options);
    r.permissions->microphone = c.microphone;
    if (!c.runnable) ::chmod((r.whisper_dir / "whisper-cli").c_str(), 0644);

    fakes::flow_steps::CapturedStderr captured;
    ASSERT_TRUE(start_dictation(r.ctx).ok());
    const std::string err = captured.take();
    EXPECT_EQ(r.host->opens(), 0);
    EXPECT_EQ(r.ctx.dictation.generation(), 0u);
    EXPECT_EQ(r.status().phase, types::DictationPhase::Error);
    const auto lines = r.events->debug_lines();
    ASSERT_EQ(lines.size(), 3u);
    if (!c.microphone) {
      // The program is not even looked for.
      EXPECT_EQ(lines[0], "warn permissions microphone permission missing");
      EXPECT_EQ(lines[1], "error dictation No microphone found");
      EXPECT_EQ(r.status().message, "No microphone found");
    } else {
      auto lookup = r.ctx.transcription.ensure_runtime_available();
      ASSERT_FALSE(lookup.ok());
      const std::string chain = support::format_error_chain(lookup.error());
      const std::string message =
          c.runnable ? "Transcription runtime missing. Run `scripts/fetch-speech-runtime` (" + chain + ")"
                     : "Transcription runtime unusable: TESSAROUNE_WHISPER_CLI names " +
                           (r.whisper_dir / "whisper-cli").string() +
                           ", which cannot be run: it may not be executed: Permission denied (os error 13)";
      if (!c.runnable) {
        EXPECT_EQ("Transcription runtime unusable: " + chain, message);
      }
      EXPECT_EQ(lines[0], "error runtime whisper runtime unavailable: " + chain);
      EXPECT_EQ(lines[1], "error dictation " + message);
      EXPECT_EQ(r.status().message, message);
      EXPECT_EQ(err, message + "\n");
    }
    EXPECT_EQ(lines[2], "debug status phase=Error message=" + r.status().message);
    EXPECT_EQ(r.events->statuses(), std::vector<std::string>{"error:" + r.status().message});
  }
}

// A press while listening changes nothing. A press while the last dictation
// is transcribed records nothing either, and says so (once, however often
// it comes) until that dictation ends as it would have.
TEST_F(DictationFlowTest, StartWhileListeningDoesNothingAndWhileTranscribingSaysSo) {
  FlowRig& r = rig();
  push_to_talk(r, 60000);
  r.plan(Json::object({{"gate", true}, {"answers", Json::array({"words"})}}));
  ASSERT_TRUE(start(r));
  const auto before = r.events->all().size();
  ASSERT_TRUE(start_dictation(r.ctx).ok());
  EXPECT_EQ(r.events->all().size(), before);
  EXPECT_EQ(r.ctx.dictation.generation(), 1u);

  r.play(speech(r, 500));
  auto stop = r.stop_async();
  ASSERT_TRUE(FlowRig::eventually([&] { return r.call_active(0); }));  // transcribing the tail
  ASSERT_TRUE(r.ctx.dictation.is_processing());
  for (int press = 0; press < 2; ++press) {
    ASSERT_TRUE(start_dictation(r.ctx).ok());
    stop_dictation(r.ctx);  // its release
  }
  EXPECT_EQ(r.status(), (types::DictationStatus{types::DictationPhase::Processing,
                                                services::dictation_flow::kStillTranscribingMessage}));
  EXPECT_EQ(r.ctx.dictation.generation(), 1u);
  EXPECT_EQ(r.host->opens(), 1);

  r.release(0);
  ASSERT_TRUE(finish_hold(r, "Done", 900));
  ASSERT_TRUE(returned(stop, r));
  EXPECT_EQ(r.target->received(), "words");
  EXPECT_EQ(r.events->statuses(),
            (std::vector<std::string>{"listening:Listening", "processing:Transcribing",
                                      std::string("processing:") + services::dictation_flow::kStillTranscribingMessage,
                                      "done:Done", "ready:Ready"}));
}

TEST_F(DictationFlowTest, MicrophoneThatFailsToOpenEndsInNoActiveRecording) {
  FlowRig& r = rig();
  r.host->fail_next_open("failed to start microphone stream");
  auto started = start_dictation(r.ctx);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(support::format_error_chain(started.error()), "failed to start microphone stream");
  EXPECT_TRUE(r.ctx.dictation.is_listening());
  r.advance(540, 0);  // no monitor runs
  EXPECT_EQ(r.events->count(types::events::kDictationVad), 0u);

  fakes::flow_steps::CapturedStderr captured;
  auto stop = r.stop_async();
  ASSERT_TRUE(FlowRig::eventually([&] { return r.status().phase == types::DictationPhase::Error; }));
  EXPECT_EQ(r.status().message, "Dictation failed: no active recording");
  ASSERT_TRUE(r.clock->settle(1));
  r.advance(1100, 1);
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "the stop returns only after its hold";
  r.advance(100, 0);
  ASSERT_TRUE(returned(stop, r));
  EXPECT_EQ(captured.take(), "Dictation failed: no active recording\n");
  EXPECT_EQ(r.events->statuses(), (std::vector<std::string>{"listening:Listening",
                                                            "error:Dictation failed: no active recording",
                                                            "ready:Ready"}));
  EXPECT_TRUE(contains(r.events->debug_lines(), "error dictation Dictation failed: no active recording"));
}

// ---- the monitor

TEST_F(DictationFlowTest, VadBeforeSpeechCarriesTheFullTimeout) {
  FlowRig& r = rig();
  push_to_talk(r, 1200);
  ASSERT_TRUE(start(r));
  r.wait(540);
  const auto vad = r.events->named(types::events::kDictationVad);
  ASSERT_EQ(vad.size(), 3u);
  for (const auto& e : vad)
    EXPECT_EQ(e.payload, R"({"autoStopInMs":1200,"heardSpeech":false,"silenceMs":0,"speakingNow":false})");
}

TEST_F(DictationFlowTest, ToggleModeStopsAfterFiveSecondsOfSilence) {
  FlowRig& r = rig();
  r.update([](types::Settings& s) {
    s.trigger_mode = TriggerMode::Toggle;
    s.silence_timeout_ms = 1200;
  });
  r.plan(Json::object({{"answers", Json::array({"hello there"})}}));
  ASSERT_TRUE(start(r));
  r.play(speech(r, 1000));
  const auto last_speech = r.clock->now() - 10ms;  // the time of the last speech buffer
  while (!r.ctx.dictation.is_processing() && r.clock->now() - last_speech < 8s) r.wait(10);
  ASSERT_TRUE(r.ctx.dictation.is_processing());
  // The stop runs inside the monitor and waits for the segment it has just cut.
  ASSERT_TRUE(FlowRig::eventually([&] { return !r.ctx.dictation.is_background_transcribing(); }));
  for (int i = 0; i < 10 && r.status().message != "Done"; ++i) r.advance(45, 1);
  ASSERT_TRUE(finish_hold(r, "Done", 900, 1));

  // silenceMs stays 0 for 5 s, then jumps; the stop follows at that tick.
  const auto vad = r.events->named(types::events::kDictationVad);
  ASSERT_FALSE(vad.empty());
  const Json last = Json::parse(vad.back().payload);
  EXPECT_GE(last["silenceMs"].get<std::uint64_t>(), 5000u);
  EXPECT_EQ(last["autoStopInMs"].get<std::uint64_t>(), 0u);
  for (std::size_t i = 0; i + 1 < vad.size(); ++i) EXPECT_EQ(Json::parse(vad[i].payload)["silenceMs"], 0);
  const auto processing = r.events->named(types::events::kDictationStateChanged)[1];
  EXPECT_NE(processing.payload.find("processing"), std::string::npos);
  EXPECT_GE(processing.at - last_speech, 5000ms);
  EXPECT_LT(processing.at - last_speech, 5400ms);

  // The monitor cut the rest as a background segment before stopping.
  ASSERT_EQ(r.calls().size(), 1u);
  EXPECT_EQ(r.target->received(), "hello there");
  EXPECT_TRUE(FlowRig::eventually([&] { return r.status().phase == types::DictationPhase::Ready; }));
}

TEST_F(DictationFlowTest, PushToTalkNeverStopsByItself) {
  FlowRig& r = rig();
  push_to_talk(r, 1200);
  ASSERT_TRUE(start(r));
  r.play(speech(r, 500));
  r.wait(20000);
  EXPECT_TRUE(r.ctx.dictation.is_listening());
  const Json last = Json::parse(r.events->named(types::events::kDictationVad).back().payload);
  EXPECT_GE(last["silenceMs"].get<std::uint64_t>(), 19000u);
  EXPECT_EQ(last["autoStopInMs"], 0);
}

TEST_F(DictationFlowTest, LongSpeechIsCutOnceAtTheFirstTickAfterFifteenSeconds) {
  FlowRig& r = rig();
  push_to_talk(r, 1200);
  ASSERT_TRUE(start(r));
  r.play(speech(r, 16000));
  ASSERT_TRUE(FlowRig::eventually([&] { return !r.ctx.dictation.is_background_transcribing(); }));
  const auto calls = r.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Ticks come every 180 ms: the first one at or after 15 s is at 15.12 s.
  EXPECT_NEAR(calls[0]["duration_ms"].get<double>(), 15120, 20);
}

TEST_F(DictationFlowTest, SilentCutWaitsForTwelveHundredMillisecondsOfAudio) {
  FlowRig& r = rig();
  push_to_talk(r, 300);
  ASSERT_TRUE(start(r));
  r.play(speech(r, 400));
  r.wait(800);  // 1200 ms recorded; silent since 700 ms
  EXPECT_FALSE(r.ctx.dictation.is_background_transcribing());
  EXPECT_TRUE(r.calls().empty());
  r.wait(60);  // the tick at 1260 ms
  ASSERT_TRUE(FlowRig::eventually([&] { return r.calls().size() == 1; }));
  EXPECT_NEAR(r.calls()[0]["duration_ms"].get<double>(), 1260, 20);
}

TEST_F(DictationFlowTest, BackgroundSegmentsBelowTheGateOrBlankAddNothing) {
  struct Case {
    const char* name;
    std::function<std::vector<float>(FlowRig&)> second;  // the second segment's audio
    Json answers;
    std::size_t calls;
  };
  auto sparse = [](FlowRig& r) {
    // One loud sample in 160: quiet buffers, peak 0.1, speech ratio 0.00625.
    auto out = fakes::silence(r.host->default_config().sample_rate, 1, 1500);
    for (std::size_t i = 0; i < out.size(); i += 160) out[i] = 0.1f;
    return out;
  };
  auto faint = [](FlowRig& r) { return speech(r, 1500, 0.0119f); };
  auto blank = [](FlowRig& r) { return speech(r, 1500); };
  for (const Case& c : {Case{"peak below 0.012", faint, Json::array({"one"}), 1},
                        Case{"speech ratio below 0.01", sparse, Json::array({"one"}), 1},
                        Case{"blank transcript", blank, Json::array({"one", "  \n "}), 2}}) {
    SCOPED_TRACE(c.name);
    FlowRig& r = rig();
    push_to_talk(r, 300);
    r.plan(Json::object({{"answers", c.answers}}));
    ASSERT_TRUE(start(r));
    speak_and_pause(r);  // first segment: "one"
    ASSERT_TRUE(FlowRig::eventually([&] { return r.ctx.dictation.rolling_transcript() == "one"; }));
    ASSERT_TRUE(FlowRig::eventually([&] { return !r.ctx.dictation.is_background_transcribing(); }));
    r.play(c.second(r));
    r.wait(1500);
    ASSERT_TRUE(FlowRig::eventually([&] { return !r.ctx.dictation.is_background_transcribing(); }));
    EXPECT_EQ(r.calls().size(), c.calls);
    EXPECT_EQ(r.ctx.dictation.rolling_transcript(), "one");
    EXPECT_EQ(r.events->count(types::events::kDictationPartialText), 1u);

    // The tail is weak, so the background text alone is finalized.
    auto stop = r.stop_async();
    ASSERT_TRUE(finish_hold(r, "Done", 900));
    ASSERT_TRUE(returned(stop, r));
    EXPECT_EQ(r.calls().size(), c.calls) << "the weak tail is not transcribed";
    EXPECT_EQ(r.target->received(), "one");
    ASSERT_EQ(history_file(r).size(), 1u);
    EXPECT_EQ(history_file(r)[0]["text"], "one");
    // The entry measures only what came after the last cut (of 4.3 s recorded;
    // a dropped segment's task may hold the slot over a tick or two).
    EXPECT_LT(history_file(r)[0]["durationMs"].get<std::uint64_t>(), 3000u);
  }
}

TEST_F(DictationFlowTest, NoCutWhileABackgroundTranscriptionRuns) {
  FlowRig& r = rig();
  push_to_talk(r, 300);
  r.plan(Json::object({{"gate", true}, {"answers", Json::array({"first", "second"})}}));
  ASSERT_TRUE(start(r));
  speak_and_pause(r);
  ASSERT_TRUE(FlowRig::eventually([&] { return r.call_active(0); }));
  r.play(speech(r, 16000));
  EXPECT_EQ(r.calls().size(), 1u);
  r.release(0);
  ASSERT_TRUE(FlowRig::eventually([&] { return !r.ctx.dictation.is_background_transcribing(); }));
  r.wait(180);  // the next tick cuts everything since the first cut
  ASSERT_TRUE(FlowRig::eventually([&] { return r.calls().size() == 2; }));
  EXPECT_GT(r.calls()[1]["duration_ms"].get<double>(), 16000);
  r.release(1);
}

// ---- the stop

TEST_F(DictationFlowTest, StopWhileNotListeningDoesNothing) {
  FlowRig& r = rig();
  stop_dictation(r.ctx);  // ready
  EXPECT_TRUE(r.events->all().empty());
  EXPECT_EQ(r.ctx.dictation.status(), (types::DictationStatus{types::DictationPhase::Ready, "Ready"}));
  r.permissions->microphone = false;
  ASSERT_TRUE(start_dictation(r.ctx).ok());  // error
  r.events->clear();
  stop_dictation(r.ctx);
  EXPECT_TRUE(r.events->all().empty());
  EXPECT_EQ(r.ctx.dictation.status().phase, types::DictationPhase::Error);
}

TEST_F(DictationFlowTest, TailGateAt48kHz) {
  struct Case {
    const char* name;
    std::uint64_t ms;
    float peak;
    double ratio;
    bool transcribed;
  };
  for (const Case& c : {Case{"349 ms", 349, 0.018f, 0.0251, false}, Case{"peak 0.0179", 350, 0.0179f, 0.026, false},
                        Case{"speech ratio 0.0249", 350, 0.018f, 0.0249, false},
                        Case{"at the gate", 350, 0.018f, 0.025, true}}) {
    SCOPED_TRACE(c.name);
    FlowRigOptions options;
    options.audio = {1, 48000, platform::SampleFormat::F32};
    FlowRig& r = rig(options);
    push_to_talk(r, 60000);
    r.plan(Json::object({{"answers", Json::array({"tail words"})}}));
    ASSERT_TRUE(start(r));
    const std::size_t n = 48 * c.ms;
    std::vector<float> tail(n, 0.0f);
    const auto loud = static_cast<std::size_t>(std::lround(c.ratio * static_cast<double>(n)));
    for (std::size_t i = 0; i < loud; ++i) tail[i * (n / loud)] = c.peak;
    r.play(tail);
    auto stop = r.stop_async();
    ASSERT_TRUE(finish_hold(r, c.transcribed ? "Done" : "No speech detected", c.transcribed ? 900 : 800));
    ASSERT_TRUE(returned(stop, r));
    const auto lines = r.events->debug_lines();
    if (c.transcribed) {
      ASSERT_EQ(r.calls().size(), 1u);
      EXPECT_EQ(r.calls()[0]["samples"], 5600);
      ASSERT_EQ(history_file(r).size(), 1u);
      EXPECT_EQ(history_file(r)[0]["durationMs"], 350);
      EXPECT_EQ(r.target->received(), "tail words");
    } else {
      EXPECT_TRUE(r.calls().empty());
      EXPECT_TRUE(history_file(r).empty());
      EXPECT_TRUE(contains(lines, "warn dictation discarded blank audio"));
      EXPECT_EQ(r.events->count(types::events::kHistoryUpdated), 0u);
      EXPECT_EQ(r.events->count(types::events::kDictationFinalText), 0u);
      EXPECT_EQ(r.target->received(), "");
    }
  }
}

TEST_F(DictationFlowTest, BackgroundAndTailTextsAreJoinedStoredAndAnnouncedInOrder) {
  FlowRig& r = rig();
  push_to_talk(r, 300);
  r.plan(Json::object({{"answers", Json::array({"hello", "  world  "})}}));
  ASSERT_TRUE(start(r));
  speak_and_pause(r);
  ASSERT_TRUE(FlowRig::eventually([&] { return r.events->count(types::events::kDictationPartialText) == 1; }));
  r.play(speech(r, 600));
  auto stop = r.stop_async();
  ASSERT_TRUE(finish_hold(r, "Done", 900));
  ASSERT_TRUE(returned(stop, r));

  EXPECT_EQ(r.target->received(), "hello world");
  EXPECT_EQ(r.events->milestones(),
            (std::vector<std::string>{"listening:Listening", "dictation://partial-text", "processing:Transcribing",
                                      "history://updated", "dictation://final-text", "done:Done", "ready:Ready"}));
  EXPECT_EQ(r.events->named(types::events::kDictationPartialText)[0].payload, "\"hello\"");
  EXPECT_EQ(r.events->named(types::events::kDictationFinalText)[0].payload,
            R"({"text":"hello world","inserted":true})");

  const auto entries = history_file(r);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["text"], "hello world");
  EXPECT_EQ(entries[0]["modelId"], "base.en");
  EXPECT_TRUE(std::regex_match(entries[0]["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Only the audio after the background cut counts.
  const auto calls = r.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(entries[0]["durationMs"], calls[1]["duration_ms"]);
  EXPECT_LT(entries[0]["durationMs"].get<std::uint64_t>(), 1000u);
  const auto history_event = Json::parse(r.events->named(types::events::kHistoryUpdated)[0].payload);
  EXPECT_EQ(history_event, Json(entries));

  const auto lines = r.events->debug_lines();
  EXPECT_TRUE(contains(lines, "info transcription using model base.en"));
  EXPECT_TRUE(contains(lines, "info transcription final segment produced 5 chars"));
  EXPECT_TRUE(contains(lines, "info insertion insert_text finished in mode AutoPaste with inserted=true"));
  EXPECT_TRUE(contains(lines, "info history saved transcript with 11 chars"));
  const auto stopped = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("info dictation recording stopped: ", 0) == 0;
  });
  ASSERT_NE(stopped, lines.end());
  EXPECT_TRUE(std::regex_match(*stopped, std::regex(R"(info dictation recording stopped: duration=\d+ms peak=0\.2000 speech_ratio=\d\.\d{4})")))
      << *stopped;
}

TEST_F(DictationFlowTest, RulesRunOverTheJoinedText) {
  FlowRig& r = rig();
  push_to_talk(r, 60000);
  r.update([](types::Settings& s) { s.rules = types::RulesConfig{}; });
  r.plan(Json::object({{"answers", Json::array({"um hello world"})}}));
  ASSERT_TRUE(start(r));
  r.play(speech(r, 600));
  auto stop = r.stop_async();
  ASSERT_TRUE(finish_hold(r, "Done", 900));
  ASSERT_TRUE(returned(stop, r));
  const std::string expected = services::text_rules::apply_transcript_rules("um hello world", types::RulesConfig{});
  EXPECT_NE(expected, "um hello world");
  EXPECT_EQ(r.target->received(), expected);
  EXPECT_EQ(history_file(r)[0]["text"], expected);
  EXPECT_TRUE(contains(r.events->debug_lines(), "info history saved transcript with 14 chars"));
}

TEST_F(DictationFlowTest, SpeechDuringTheWaitForTheBackgroundSegmentReachesTheTail) {
  FlowRig& r = rig();
  push_to_talk(r, 300);
  r.plan(Json::object({{"gate", true}, {"answers", Json::array({"before", "after"})}}));
  ASSERT_TRUE(start(r));
  speak_and_pause(r);
  ASSERT_TRUE(FlowRig::eventually([&] { return r.call_active(0); }));
  auto stop = r.stop_async();
  ASSERT_TRUE(FlowRig::eventually([&] { return r.ctx.dictation.is_processing(); }));
  ASSERT_TRUE(r.clock->settle(2));  // the monitor and the stop's poll
  r.advance(180, 1);                // the monitor sees the stop and ends
  r.play(speech(r, 700));           // still recorded: the stop waits
  r.release(0);
  ASSERT_TRUE(FlowRig::eventually([&] { return !r.ctx.dictation.is_background_transcribing(); }));
  r.advance(45, 0);                 // the stop's next poll finds the slot free
  ASSERT_TRUE(FlowRig::eventually([&] { return r.call_active(1); }));
  r.release(1);
  ASSERT_TRUE(finish_hold(r, "Done", 900, 1));
  ASSERT_TRUE(returned(stop, r));
  EXPECT_EQ(r.target->received(), "before after");
  EXPECT_GE(r.calls()[1]["duration_ms"].get<double>(), 700);
}

TEST_F(DictationFlowTest, FailedInsertionLeavesTheTextOnTheClipboard) {
  for (const bool clipboard_fails : {false, true}) {
    SCOPED_TRACE(clipboard_fails ? "the clipboard fails too" : "the clipboard takes the text");
    FlowRig& r = rig();
    push_to_talk(r, 60000);
    r.permissions->trusted = false;
    r.target->fail_clipboard(clipboard_fails);
    r.plan(Json::object({{"answers", Json::array({"kept text"})}}));
    ASSERT_TRUE(start(r));
    r.play(speech(r, 600));
    fakes::flow_steps::CapturedStderr captured;
    auto stop = r.stop_async();
    ASSERT_TRUE(finish_hold(r, "Copied", 900));
    ASSERT_TRUE(returned(stop, r));
    const std::string err = captured.take();
    EXPECT_NE(err.find("insertion failed, falling back to clipboard: "
                       "Accessibility permission is required to insert text into other apps\n"),
              std::string::npos);
    EXPECT_EQ(r.target->received(), "");
    EXPECT_EQ(r.target->clipboard(), clipboard_fails ? "" : "kept text");
    EXPECT_EQ(history_file(r).size(), 1u);
    EXPECT_EQ(r.events->named(types::events::kDictationFinalText)[0].payload,
              R"({"text":"kept text","inserted":false})");
    EXPECT_TRUE(contains(r.events->debug_lines(),
                         "warn insertion insert_text failed, fallback to clipboard: "
                         "Accessibility permission is required to insert text into other apps"));
    EXPECT_EQ(r.events->statuses().back(), "ready:Ready");
  }
}

TEST_F(DictationFlowTest, FailedTailTranscriptionKeepsTheBackgroundText) {
  FlowRig& r = rig();
  push_to_talk(r, 300);
  r.plan(Json::object({{"answers", Json::array({"kept", nullptr})}}));
  ASSERT_TRUE(start(r));
  speak_and_pause(r);
  ASSERT_TRUE(FlowRig::eventually([&] { return r.ctx.dictation.rolling_transcript() == "kept"; }));
  r.play(speech(r, 600));
  fakes::flow_steps::CapturedStderr captured;
  auto stop = r.stop_async();
  ASSERT_TRUE(finish_hold(r, std::string("Done") + services::dictation_flow::kPartlyTranscribedSuffix, 900));
  ASSERT_TRUE(returned(stop, r));
  const std::string err = captured.take();
  EXPECT_NE(err.find("final segment transcription failed: "), std::string::npos);
  EXPECT_EQ(r.target->received(), "kept");
  const auto lines = r.events->debug_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("warn transcription final segment failed: ", 0) == 0;
  }));
}

// What a dictation ends with when pieces of it could not be transcribed
// (the stand-in exits 1 for a null answer; an empty answer is a run that
// heard nothing, which is no failure).
TEST_F(DictationFlowTest, FailedTranscriptionsAreSaidAsFailures) {
  const std::string failed = "Dictation failed: failed to transcribe audio: planned failure";
  const std::string partly = std::string("Done") + services::dictation_flow::kPartlyTranscribedSuffix;
  struct Case {
    const char* name;
    bool background;  // a segment is cut and transcribed first
    bool tail;        // speech after it, transcribed at the stop
    Json answers;
    std::string shown;
    std::uint64_t hold_ms;
    std::string delivered;
  };
  for (const Case& c : {
           Case{"every piece fails", true, true, Json::array({nullptr, nullptr}), failed, 1200, ""},
           Case{"the only piece, the tail, fails", false, true, Json::array({nullptr}), failed, 1200, ""},
           Case{"the background fails, the tail is silence", true, false, Json::array({nullptr}), failed, 1200, ""},
           Case{"the background fails, the tail hears nothing", true, true, Json::array({nullptr, ""}), failed, 1200,
                ""},
           Case{"the background fails, the tail gives text", true, true, Json::array({nullptr, "tail"}), partly, 900,
                "tail"},
           Case{"the tail fails, the background gave text", true, true, Json::array({"kept", nullptr}), partly, 900,
                "kept"},
           Case{"none fails", true, true, Json::array({"hello", "world"}), "Done", 900, "hello world"},
           Case{"nothing heard, nothing failed", true, true, Json::array({"", ""}), "No speech detected", 800, ""},
       }) {
    SCOPED_TRACE(c.name);
    FlowRig& r = rig();
    push_to_talk(r, c.background ? 300 : 60000);
    r.plan(Json::object({{"answers", c.answers}}));
    fakes::flow_steps::CapturedStderr captured;
    ASSERT_TRUE(start(r));
    if (c.background) {
      speak_and_pause(r);
      ASSERT_TRUE(FlowRig::eventually([&] { return r.calls().size() == 1; }));
      ASSERT_TRUE(FlowRig::eventually([&] { return !r.ctx.dictation.is_background_transcribing(); }));
    }
    if (c.tail) r.play(speech(r, 600));
    auto stop = r.stop_async();
    ASSERT_TRUE(finish_hold(r, c.shown, c.hold_ms));
    ASSERT_TRUE(returned(stop, r));
    const std::string err = captured.take();

    EXPECT_EQ(r.calls().size(), (c.background ? 1u : 0u) + (c.tail ? 1u : 0u));
    EXPECT_EQ(r.status().message, "Ready");
    EXPECT_EQ(r.target->received(), c.delivered);
    EXPECT_EQ(history_file(r).size(), c.delivered.empty() ? 0u : 1u);
    EXPECT_EQ(r.events->count(types::events::kDictationFinalText), c.delivered.empty() ? 0u : 1u);
    const auto statuses = r.events->statuses();
    ASSERT_GE(statuses.size(), 2u);
    const char* phase = c.hold_ms == 1200 ? "error:" : "done:";
    EXPECT_EQ(statuses[statuses.size() - 2], phase + c.shown);
    const bool background_failed = c.background && c.answers[0].is_null();
    EXPECT_EQ(contains(r.events->debug_lines(),
                       "warn transcription background segment failed: failed to transcribe audio: planned failure"),
              background_failed);
    EXPECT_EQ(err.find("background segment transcription failed: failed to transcribe audio: planned failure\n") !=
                  std::string::npos,
              background_failed)
        << err;
  }
}

// A piece cut when no thread can be started for it: the slot is free again
// (the stop does not wait for a piece that never runs) and the dictation says
// that part of it is missing.
TEST_F(DictationFlowTest, APieceWithoutAThreadIsSaidAsMissing) {
  FlowRig& r = rig();
  std::atomic<bool> refuse{false};
  r.runtime->set_thread_starter([&](std::function<void()> body) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  push_to_talk(r, 300);
  r.plan(Json::object({{"answers", Json::array({"tail"})}}));
  fakes::flow_steps::CapturedStderr captured;
  ASSERT_TRUE(start(r));
  refuse = true;
  speak_and_pause(r);
  ASSERT_TRUE(FlowRig::eventually([&] { return !r.ctx.dictation.is_background_transcribing(); }));
  refuse = false;
  r.play(speech(r, 600));
  auto stop = r.stop_async();
  ASSERT_TRUE(finish_hold(r, std::string("Done") + services::dictation_flow::kPartlyTranscribedSuffix, 900));
  ASSERT_TRUE(returned(stop, r));
  EXPECT_EQ(r.calls().size(), 1u);
  EXPECT_EQ(r.target->received(), "tail");
  EXPECT_NE(captured.take().find("background segment transcription failed: no thread to transcribe a piece: "),
            std::string::npos);
}

// A whisper-cli that never answers is stopped at its time limit: the
// dictation ends in the error that says so, and the next one can start.
TEST_F(DictationFlowTest, TranscriptionThatNeverEndsIsStoppedAndTheAppReturnsToReady) {
  FlowRigOptions options;
  options.whisper_time_limit = 1500ms;
  FlowRig& r = rig(std::move(options));
  push_to_talk(r, 60000);
  r.plan(Json::object({{"gate", true}, {"default", "never said"}}));  // never released
  ASSERT_TRUE(start(r));
  r.play(speech(r, 600));
  fakes::flow_steps::CapturedStderr captured;
  auto stop = r.stop_async();
  ASSERT_TRUE(finish_hold(
      r, "Dictation failed: failed to transcribe audio: whisper-cli did not finish within 2 s and was stopped", 1200));
  ASSERT_TRUE(returned(stop, r));
  const std::string err = captured.take();
  EXPECT_NE(err.find("whisper-cli did not finish within 2 s and was stopped"), std::string::npos) << err;
  EXPECT_EQ(r.target->received(), "");
  EXPECT_EQ(r.events->statuses().back(), "ready:Ready");
  ASSERT_TRUE(start(r));  // a new dictation is not refused
  EXPECT_TRUE(r.ctx.dictation.is_listening());
  auto second = r.stop_async();
  ASSERT_TRUE(finish_hold(r, "No speech detected", 800));
  ASSERT_TRUE(returned(second, r));
}

TEST_F(DictationFlowTest, TextWithoutLettersIsNoSpeech) {
  FlowRig& r = rig();
  push_to_talk(r, 60000);
  r.plan(Json::object({{"answers", Json::array({"... ?!"})}}));
  ASSERT_TRUE(start(r));
  r.play(speech(r, 600));
  auto stop = r.stop_async();
  ASSERT_TRUE(finish_hold(r, "No speech detected", 800));
  ASSERT_TRUE(returned(stop, r));
  EXPECT_TRUE(contains(r.events->debug_lines(), "warn transcription finalized transcript was empty"));
  EXPECT_TRUE(history_file(r).empty());
  EXPECT_EQ(r.target->received(), "");
  EXPECT_EQ(r.events->statuses(), (std::vector<std::string>{"listening:Listening", "processing:Transcribing",
                                                            "done:No speech detected", "ready:Ready"}));
}

TEST_F(DictationFlowTest, FailuresAfterTheTextAreShownForTheirHold) {
  struct Case {
    const char* name;
    std::function<void(FlowRig&)> break_it;  // run once the background text is in
    std::string message_prefix;
    bool inserted;
  };
  std::optional<tessaroune::fakes::RefusedSync> refused;
  for (const Case& c : {
           Case{"history cannot be written", [&](FlowRig&) { refused.emplace("history.json"); },
                "Dictation failed: failed to ", true},
           Case{"model removed",
                [](FlowRig& r) { std::filesystem::remove(r.dir / "models" / "ggml-base.en.bin"); },
                "Dictation failed: active model is not downloaded. Open Models and download one first", false},
       }) {
    SCOPED_TRACE(c.name);
    FlowRig& r = rig();
    push_to_talk(r, 300);
    r.plan(Json::object({{"answers", Json::array({"background", "tail"})}}));
    ASSERT_TRUE(start(r));
    speak_and_pause(r);
    ASSERT_TRUE(FlowRig::eventually([&] { return r.ctx.dictation.rolling_transcript() == "background"; }));
    c.break_it(r);
    r.play(speech(r, 600));
    auto stop = r.stop_async();
    ASSERT_TRUE(FlowRig::eventually([&] { return r.status().phase == types::DictationPhase::Error; }));
    EXPECT_EQ(r.status().message.rfind(c.message_prefix, 0), 0u) << r.status().message;
    if (c.inserted) {
      EXPECT_NE(r.status().message.find("history"), std::string::npos) << r.status().message;
    }
    ASSERT_TRUE(FlowRig::eventually([&] { return r.clock->sleepers() == 2; }));  // the hold and the monitor
    r.advance(1200, 0);
    ASSERT_TRUE(returned(stop, r));
    EXPECT_EQ(r.status().message, "Ready");
    EXPECT_EQ(r.target->received(), c.inserted ? "background tail" : "");
    EXPECT_EQ(r.events->count(types::events::kHistoryUpdated), 0u);
    EXPECT_EQ(r.events->count(types::events::kDictationFinalText), 0u);
    const auto lines = r.events->debug_lines();
    EXPECT_TRUE(contains(lines, "error dictation " + r.events->statuses()[2].substr(6)));
    refused.reset();
  }
}

// ---- the holds and the races

TEST_F(DictationFlowTest, NewStartDuringEachHoldKeepsListening) {
  struct Case {
    const char* name;
    std::function<void(FlowRig&)> prepare;
    std::string shown;
    std::uint64_t hold_ms;
  };
  for (const Case& c : {
           Case{"done", [](FlowRig& r) { r.play(speech(r, 600)); }, "Done", 900},
           Case{"no speech", [](FlowRig&) {}, "No speech detected", 800},
           Case{"error", [](FlowRig&) {}, "Dictation failed: no active recording", 1200},
       }) {
    SCOPED_TRACE(c.name);
    FlowRig& r = rig();
    push_to_talk(r, 60000);
    const bool no_recording = c.shown.rfind("Dictation failed", 0) == 0;
    if (no_recording) {
      r.host->fail_next_open("failed to start microphone stream");
      ASSERT_FALSE(start_dictation(r.ctx).ok());
    } else {
      ASSERT_TRUE(start(r));
    }
    c.prepare(r);
    auto stop = r.stop_async();
    ASSERT_TRUE(FlowRig::eventually([&] { return r.status().message == c.shown; }));
    ASSERT_TRUE(r.clock->settle(no_recording ? 1 : 2));
    ASSERT_TRUE(start(r, no_recording ? 2 : 3));  // the hold, the new monitor (and the old one until its tick)
    r.advance(c.hold_ms, 1);
    ASSERT_TRUE(returned(stop, r));
    EXPECT_TRUE(r.ctx.dictation.is_listening());
    EXPECT_EQ(r.events->statuses().back(), "listening:Listening");
  }
}

TEST_F(DictationFlowTest, TheEndOfAnErrorHoldKeepsTheErrorOfARefusedStart) {
  FlowRig& r = rig();
  r.host->fail_next_open("failed to start microphone stream");
  ASSERT_FALSE(start_dictation(r.ctx).ok());
  auto stop = r.stop_async();
  ASSERT_TRUE(FlowRig::eventually([&] { return r.status().message == "Dictation failed: no active recording"; }));
  ASSERT_TRUE(r.clock->settle(1));
  r.permissions->microphone = false;
  ASSERT_TRUE(start_dictation(r.ctx).ok());  // refused: no monitor, same generation
  r.advance(1200, 0);
  ASSERT_TRUE(returned(stop, r));
  EXPECT_EQ(r.status(), (types::DictationStatus{types::DictationPhase::Error, "No microphone found"}));
}

TEST_F(DictationFlowTest, TheEndOfAnEarlierHoldDoesNotCutALaterOneShort) {
  FlowRig& r = rig();
  push_to_talk(r, 60000);
  ASSERT_TRUE(start(r));
  r.play(speech(r, 600));
  auto first = r.stop_async();
  ASSERT_TRUE(FlowRig::eventually([&] { return r.status().message == "Done"; }));
  ASSERT_TRUE(r.clock->settle(2));
  r.advance(500, 1);  // the old monitor has ended; the Done hold has 400 ms left
  ASSERT_TRUE(start(r, 2));
  auto second = r.stop_async();  // nothing recorded: "No speech detected" for 800 ms
  ASSERT_TRUE(FlowRig::eventually([&] { return r.status().message == "No speech detected"; }));
  ASSERT_TRUE(r.clock->settle(3));
  r.advance(500, 1);  // the first hold ends; the second has 300 ms left
  ASSERT_TRUE(returned(first, r));
  EXPECT_EQ(r.status().message, "No speech detected");
  r.advance(300, 0);
  ASSERT_TRUE(returned(second, r));
  EXPECT_EQ(r.status().message, "Ready");
}

TEST_F(DictationFlowTest, OfTwoStopsAtOnceOnlyOneProceeds) {
  FlowRig& r = rig();
  push_to_talk(r, 60000);
  r.plan(Json::object({{"gate", true}, {"answers", Json::array({"only once"})}}));
  ASSERT_TRUE(start(r));
  r.play(speech(r, 600));
  // A stop reads the settings between its phase check and taking the
  // recording: hold the first reader there until the second stop has passed
  // its check too (or 300 ms have gone by, when the check makes it wait).
  std::mutex m;
  std::condition_variable cv;
  int readers = 0;
  r.on_settings_read([&] {
    std::unique_lock lock(m);
    ++readers;
    cv.notify_all();
    cv.wait_for(lock, 300ms, [&] { return readers >= 2; });
  });
  auto a = r.stop_async();
  auto b = r.stop_async();
  ASSERT_TRUE(FlowRig::eventually([&] { return r.call_active(0); }));
  // One stop transcribes; the other has returned without showing anything.
  ASSERT_TRUE(FlowRig::eventually([&] {
    return a.wait_for(0s) == std::future_status::ready || b.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(count_of(r.events->statuses(), "processing:Transcribing"), 1u);
  r.on_settings_read({});
  r.release(0);
  ASSERT_TRUE(finish_hold(r, "Done", 900));
  ASSERT_TRUE(returned(a, r));
  ASSERT_TRUE(returned(b, r));
  EXPECT_EQ(r.events->statuses(), (std::vector<std::string>{"listening:Listening", "processing:Transcribing",
                                                            "done:Done", "ready:Ready"}));
  EXPECT_EQ(r.target->received(), "only once");
}

// A stop while the start still waits for its microphone (a slow sound
// server) ends that start at once and shows Ready; what the start opens
// afterwards is closed again, and a failure to open shows nothing.
TEST_F(DictationFlowTest, StopDuringTheOpeningOfTheMicrophoneEndsTheStart) {
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "the microphone opens later" : "the microphone fails later");
    FlowRig& r = rig();
    push_to_talk(r, 60000);
    r.host->hold_opens();
    if (!opens) r.host->fail_next_open("the sound server does not answer");
    auto starting = std::async(std::launch::async, [&] { return start_dictation(r.ctx); });
    // Destroyed before `starting`, whose end waits for the start: a test that
    // fails while the open is held lets it go.
    struct LetOpen {
      FlowRig& rig;
      ~LetOpen() { rig.host->release_open(); }
    } let_open{r};
    ASSERT_TRUE(FlowRig::eventually([&] { return r.host->opening(); }));
    ASSERT_TRUE(r.ctx.dictation.is_listening());  // the controller shows listening before the microphone opens
    auto stop_meanwhile = r.stop_async();
    ASSERT_TRUE(returned(stop_meanwhile, r));  // does not wait for the microphone
    EXPECT_EQ(r.status().phase, types::DictationPhase::Ready);
    EXPECT_TRUE(contains(r.events->debug_lines(), "info dictation start ended by a stop while the microphone was opening"));
    EXPECT_EQ(starting.wait_for(0s), std::future_status::timeout);

    r.host->release_open();
    ASSERT_TRUE(starting.get().ok());
    EXPECT_EQ(r.host->open_streams(), 0u);
    EXPECT_FALSE(r.ctx.dictation.has_recording());
    r.advance(540, 0);  // no monitor runs
    EXPECT_EQ(r.events->count(types::events::kDictationVad), 0u);
    EXPECT_EQ(r.events->statuses(), (std::vector<std::string>{"listening:Listening", "ready:Ready"}));

    // The next dictation starts and stops as usual.
    ASSERT_TRUE(start(r));
    auto stop = r.stop_async();
    ASSERT_TRUE(finish_hold(r, "No speech detected", 800));
    ASSERT_TRUE(returned(stop, r));
  }
}

TEST_F(DictationFlowTest, MonitorOfAnEarlierDictationEndsWhenANewOneStarts) {
  FlowRig& r = rig();
  push_to_talk(r, 60000);
  ASSERT_TRUE(start(r));  // monitor A sleeps until its first tick
  auto stop = r.stop_async();
  ASSERT_TRUE(FlowRig::eventually([&] { return r.status().message == "No speech detected"; }));
  ASSERT_TRUE(r.clock->settle(2));
  ASSERT_TRUE(start(r, 3));        // B starts within A's first tick: A's monitor still sleeps
  r.advance(180, 2);  // A's monitor wakes to B listening and ends; B's ticks
  r.wait(610, 2);     // A's hold still sleeps
  r.wait(1190, 1);
  ASSERT_TRUE(returned(stop, r));
  EXPECT_EQ(r.events->count(types::events::kDictationVad), 11u);
  EXPECT_TRUE(r.ctx.dictation.is_listening());
}

TEST_F(DictationFlowTest, MonitorHeldUpAcrossAStopAndAStartCutsNothingOfTheNewDictation) {
  FlowRig& r = rig();
  push_to_talk(r, 60000);
  r.plan(Json::object({{"answers", Json::array({"all of b"})}}));
  ASSERT_TRUE(start(r));

  // Hold A's monitor inside its next tick, after its phase check.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, go = false;
  r.on_settings_read([&, first = std::make_shared<std::atomic<bool>>(true)] {
    if (!first->exchange(false)) return;
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return go; });  // bounded: a failed test must not keep the monitor
  });
  r.clock->advance(180ms);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }

  // Meanwhile A stops and B starts, hears 16 s of speech (a cut is due).
  auto stop_a = r.stop_async();
  ASSERT_TRUE(FlowRig::eventually([&] { return r.status().message == "No speech detected"; }));
  ASSERT_TRUE(start(r, 2));
  const auto words = speech(r, 16000);
  for (std::size_t at = 0; at < words.size(); at += 160)
    r.host->feed(std::vector<float>(words.begin() + static_cast<std::ptrdiff_t>(at),
                                    words.begin() + static_cast<std::ptrdiff_t>(at + 160)));
  // A's monitor is one of the running tasks; let go, it must end without
  // cutting anything of B's.
  const std::size_t running = r.runtime->running_tasks();
  {
    std::lock_guard lock(m);
    go = true;
    cv.notify_all();
  }
  ASSERT_TRUE(FlowRig::eventually([&] { return r.runtime->running_tasks() == running - 1; }))
      << "A's monitor went on: " << r.runtime->running_tasks() << " tasks run";
  EXPECT_FALSE(r.ctx.dictation.is_background_transcribing());
  EXPECT_TRUE(r.calls().empty());

  auto stop_b = r.stop_async();
  ASSERT_TRUE(finish_hold(r, "Done", 900, 3));  // both holds and B's monitor
  ASSERT_TRUE(returned(stop_a, r));
  ASSERT_TRUE(returned(stop_b, r));
  EXPECT_EQ(r.target->received(), "all of b");
  ASSERT_EQ(r.calls().size(), 1u);
  EXPECT_NEAR(r.calls()[0]["duration_ms"].get<double>(), 16000, 20);
}

// A stop waits for the background piece that still runs for as long as it
// runs (a slow computer or a large model takes far longer than 12 s for a
// 15 s piece): its text keeps its place before the tail's. A piece that the
// transcription's time limit stops is said as a part not transcribed.
TEST_F(DictationFlowTest, StopWaitsForASlowBackgroundPieceAndKeepsItsText) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> time_limit;  // real time; unset: the application's
    std::string shown;
    std::string delivered;
  };
  const std::string partly = std::string("Done") + services::dictation_flow::kPartlyTranscribedSuffix;
  for (const Case& c : {Case{"the piece answers after 13 s", std::nullopt, "Done", "before after"},
                        Case{"the piece is stopped at its time limit", 1500ms, partly, "after"}}) {
    SCOPED_TRACE(c.name);
    FlowRigOptions options;
    options.whisper_time_limit = c.time_limit;
    FlowRig& r = rig(std::move(options));
    push_to_talk(r, 300);
    r.plan(Json::object({{"gate", true}, {"answers", Json::array({"before", "after"})}}));
    r.release(1);  // the tail answers at once
    fakes::flow_steps::CapturedStderr captured;
    ASSERT_TRUE(start(r));
    speak_and_pause(r);
    ASSERT_TRUE(FlowRig::eventually([&] { return r.call_active(0); }));
    r.play(speech(r, 600));
    auto stop = r.stop_async();
    ASSERT_TRUE(FlowRig::eventually([&] { return r.ctx.dictation.is_processing(); }));
    ASSERT_TRUE(r.clock->settle(2));  // the monitor and the stop's poll
    r.advance(180, 1);                // the monitor sees the stop and ends
    if (!c.time_limit) {
      for (int i = 0; i < 13000 / 45; ++i) r.advance(45, 1);
      EXPECT_EQ(r.status().message, "Transcribing");
      EXPECT_EQ(r.calls().size(), 1u) << "the tail went ahead of the piece";
      r.release(0);
    }
    ASSERT_TRUE(FlowRig::eventually([&] { return !r.ctx.dictation.is_background_transcribing(); }));
    r.clock->advance(45ms);  // the stop's next poll finds the slot free
    ASSERT_TRUE(finish_hold(r, c.shown, 900, 1));
    ASSERT_TRUE(returned(stop, r));
    const std::string err = captured.take();
    EXPECT_EQ(r.target->received(), c.delivered);
    ASSERT_EQ(history_file(r).size(), 1u);
    EXPECT_EQ(history_file(r)[0]["text"], c.delivered);
    EXPECT_EQ(err.find("background segment transcription failed: ") != std::string::npos, c.time_limit.has_value())
        << err;
  }
}

}  // namespace
}  // namespace tessaroune
