// DictationController over a fake audio host and a recording event sink.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_audio_host.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_event_sink.h"
#include "services/dictation_controller.h"
#include "support/events.h"
#include "support/json_io.h"
#include "support/runtime.h"
#include "types/events.h"

using namespace tessaroune;
using namespace tessaroune::services;
using namespace std::chrono_literals;
using fakes::FakeAudioHost;
using types::DictationPhase;
namespace events = types::events;

namespace {

struct Fixture {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  AudioService audio{host, clock};
  std::shared_ptr<support::RecordingEventSink> sink = std::make_shared<support::RecordingEventSink>();
  DictationController controller;

  Fixture() {
    host->set_devices({FakeAudioHost::Device::named("Built-in"), FakeAudioHost::Device::named("USB Mic")});
    host->set_default_input(FakeAudioHost::Device::named("Built-in"));
  }

  support::Status start(types::Settings settings = {}) { return controller.start(sink, audio, settings); }
};

// A debug line as {level, scope, message}.
struct Line {
  std::string level, scope, message;
  bool operator==(const Line&) const = default;
};

std::vector<std::string> names(const std::vector<support::RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

Line line_of(const support::RecordedEvent& event) {
  auto json = support::parse_json_strict(event.payload);
  EXPECT_TRUE(json.ok());
  if (!json.ok()) return {};
  EXPECT_TRUE((*json)["timestamp"].is_string());
  return {(*json)["level"], (*json)["scope"], (*json)["message"]};
}

std::vector<Line> debug_lines(const support::RecordingEventSink& sink) {
  std::vector<Line> out;
  for (const auto& e : sink.named(events::kDebugLog)) out.push_back(line_of(e));
  return out;
}

const std::vector<float> kLoud(960, 0.2f);
const std::vector<float> kQuiet(960, 0.001f);

}  // namespace

TEST(DictationController, StartsReady) {
  DictationController c;
  EXPECT_EQ(c.status(), (types::DictationStatus{DictationPhase::Ready, "Ready"}));
  EXPECT_FALSE(c.is_listening());
  EXPECT_FALSE(c.is_processing());
  EXPECT_EQ(c.generation(), 0u);
  EXPECT_EQ(c.rolling_transcript(), "");
  EXPECT_FALSE(c.is_background_transcribing());
  EXPECT_FALSE(c.has_recording());
  // Copies share every part.
  DictationController copy = c;
  support::NullEventSink null;
  copy.set_status(null, DictationPhase::Done, "Done");
  copy.append_background_transcript("hello");
  EXPECT_TRUE(copy.begin_background_transcription());
  EXPECT_EQ(c.status().phase, DictationPhase::Done);
  EXPECT_EQ(c.rolling_transcript(), "hello");
  EXPECT_TRUE(c.is_background_transcribing());
}

TEST(DictationController, StartEventsAndState) {
  Fixture f;
  f.controller.append_background_transcript("left over");
  ASSERT_TRUE(f.controller.begin_background_transcription());

  types::Settings settings;
  settings.trigger_mode = types::TriggerMode::PushToTalk;
  ASSERT_TRUE(f.start(settings).ok());

  EXPECT_EQ(names(f.sink->events()),
            (std::vector<std::string>{std::string(events::kDebugLog), std::string(events::kDictationStateChanged),
                                      std::string(events::kDebugLog)}));
  EXPECT_EQ(debug_lines(*f.sink), (std::vector<Line>{
                                      {"info", "dictation", "starting dictation with trigger mode PushToTalk"},
                                      {"debug", "status", "phase=Listening message=Listening"},
                                  }));
  EXPECT_EQ(f.sink->named(events::kDictationStateChanged)[0].payload,
            R"({"phase":"listening","message":"Listening"})");
  EXPECT_TRUE(f.controller.is_listening());
  EXPECT_EQ(f.controller.generation(), 1u);
  EXPECT_EQ(f.controller.rolling_transcript(), "");
  EXPECT_FALSE(f.controller.is_background_transcribing());
  EXPECT_TRUE(f.controller.has_recording());
  EXPECT_EQ(f.host->open_streams(), 1u);
}

TEST(DictationController, StartIsIgnoredWhileListeningOrProcessing) {
  for (DictationPhase phase : {DictationPhase::Listening, DictationPhase::Processing}) {
    Fixture f;
    support::NullEventSink null;
    f.controller.set_status(null, phase, "busy");
    f.controller.append_background_transcript("kept");
    ASSERT_TRUE(f.start().ok());
    EXPECT_TRUE(f.sink->events().empty());
    EXPECT_EQ(f.controller.generation(), 0u);
    EXPECT_EQ(f.controller.rolling_transcript(), "kept");
    EXPECT_EQ(f.host->streams().size(), 0u);
  }
}

TEST(DictationController, StartProceedsFromDoneAndError) {
  for (DictationPhase phase : {DictationPhase::Ready, DictationPhase::Done, DictationPhase::Error}) {
    Fixture f;
    support::NullEventSink null;
    f.controller.set_status(null, phase, "whatever");
    ASSERT_TRUE(f.start().ok());
    EXPECT_TRUE(f.controller.is_listening());
    EXPECT_EQ(f.controller.generation(), 1u);
    EXPECT_EQ(debug_lines(*f.sink)[0].message, "starting dictation with trigger mode Toggle");
  }
}

TEST(DictationController, FailedStartStaysListeningWithoutRecording) {
  Fixture f;
  f.controller.append_background_transcript("old");
  f.host->set_default_input(std::nullopt);
  auto started = f.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().chain(), std::vector<std::string>{"no microphone found on this computer"});
  EXPECT_TRUE(f.controller.is_listening());
  EXPECT_FALSE(f.controller.has_recording());
  EXPECT_FALSE(f.controller.take_recording().has_value());
  EXPECT_EQ(f.controller.generation(), 1u);
  EXPECT_EQ(f.controller.rolling_transcript(), "");
  // A second start is refused by the phase check.
  ASSERT_TRUE(f.start().ok());
  EXPECT_EQ(f.controller.generation(), 1u);
}

TEST(DictationController, NewStartReplacesAStoredRecording) {
  Fixture f;
  ASSERT_TRUE(f.start().ok());
  f.controller.set_status(*f.sink, DictationPhase::Done, "Done");
  ASSERT_TRUE(f.start().ok());
  EXPECT_EQ(f.controller.generation(), 2u);
  const auto streams = f.host->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].calls, (std::vector<std::string>{"play", "close"}));
  EXPECT_EQ(f.host->open_streams(), 1u);
}

TEST(DictationController, StartOpensTheChosenMicrophone) {
  Fixture f;
  types::Settings settings;
  settings.mic_device_id = "mic:1:USB Mic";
  ASSERT_TRUE(f.start(settings).ok());
  EXPECT_EQ(f.host->streams()[0].device.name, "USB Mic");
}

// The silence window asked of the recording, and what it does: the recording
// turns silent exactly when that window has passed after the last speech.
TEST(DictationController, SilenceWindowByTriggerMode) {
  struct Case {
    types::TriggerMode mode;
    std::uint64_t timeout_ms;
    std::chrono::milliseconds window;
  };
  const Case cases[] = {
      {types::TriggerMode::Toggle, 1200, 5000ms},     {types::TriggerMode::PushToTalk, 1200, 1200ms},
      {types::TriggerMode::Toggle, 5000, 5000ms},     {types::TriggerMode::PushToTalk, 5000, 5000ms},
      {types::TriggerMode::Toggle, 300, 5000ms},      {types::TriggerMode::PushToTalk, 300, 300ms},
      {types::TriggerMode::PushToTalk, 0, 300ms},     {types::TriggerMode::Toggle, 8000, 8000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << types::debug_text(c.mode) << " " << c.timeout_ms);
    Fixture f;
    types::Settings settings;
    settings.trigger_mode = c.mode;
    settings.silence_timeout_ms = c.timeout_ms;
    ASSERT_TRUE(f.start(settings).ok());

    ASSERT_TRUE(f.host->deliver_f32(kLoud));
    EXPECT_TRUE(f.controller.has_heard_speech());
    EXPECT_TRUE(f.controller.speaking_now());
    f.clock->advance(c.window - 1ms);
    f.host->deliver_f32(kQuiet);
    EXPECT_FALSE(f.controller.speaking_now());
    EXPECT_EQ(f.controller.silence_elapsed_ms(), 0u);
    f.clock->advance(1ms);
    f.host->deliver_f32(kQuiet);
    EXPECT_EQ(f.controller.silence_elapsed_ms(), static_cast<std::uint64_t>(c.window.count()));

    auto session = f.controller.take_recording();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->capture()->state.silence_hold, c.window);
  }
}

TEST(DictationController, WithoutARecording) {
  DictationController c;
  EXPECT_FALSE(c.has_heard_speech());
  EXPECT_FALSE(c.speaking_now());
  EXPECT_EQ(c.silence_elapsed_ms(), 0u);
  EXPECT_FALSE(c.take_silent_background_segment(0).has_value());
  EXPECT_FALSE(c.take_elapsed_background_segment(0).has_value());
  EXPECT_FALSE(c.take_recording().has_value());
}

TEST(DictationController, BackgroundSegmentsComeFromTheRecording) {
  Fixture f;
  types::Settings settings;
  settings.trigger_mode = types::TriggerMode::PushToTalk;
  settings.silence_timeout_ms = 300;
  ASSERT_TRUE(f.start(settings).ok());
  for (int i = 0; i < 100; ++i) f.host->deliver_f32(kLoud);  // 1 s of speech, 48 kHz stereo
  EXPECT_FALSE(f.controller.take_silent_background_segment(0).has_value());  // still speaking
  EXPECT_FALSE(f.controller.take_elapsed_background_segment(1001).has_value());
  auto elapsed = f.controller.take_elapsed_background_segment(1000);
  ASSERT_TRUE(elapsed.has_value());
  EXPECT_EQ(elapsed->duration_ms, 1000u);

  f.clock->advance(300ms);
  for (int i = 0; i < 120; ++i) f.host->deliver_f32(kQuiet);
  auto silent = f.controller.take_silent_background_segment(1200);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->duration_ms, 1200u);

  auto session = f.controller.take_recording();
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(f.controller.has_recording());
  EXPECT_FALSE(f.controller.take_recording().has_value());  // only one stop gets it
  EXPECT_EQ(std::move(*session).stop().samples.size(), 0u);
}

TEST(DictationController, LevelCallbackBroadcastsLevelThenWaveform) {
  Fixture f;
  ASSERT_TRUE(f.start().ok());
  f.sink->clear();
  ASSERT_TRUE(f.host->deliver_f32(std::vector<float>(40, 0.5f)));
  ASSERT_TRUE(f.host->deliver_f32({}));
  const auto all = f.sink->events();
  ASSERT_EQ(names(all), (std::vector<std::string>{std::string(events::kDictationLevel),
                                                  std::string(events::kDictationWaveform),
                                                  std::string(events::kDictationLevel),
                                                  std::string(events::kDictationWaveform)}));
  EXPECT_EQ(all[0].payload, "0.5");
  auto bars = support::parse_json_strict(all[1].payload);
  ASSERT_TRUE(bars.ok());
  ASSERT_TRUE(bars->is_array());
  ASSERT_EQ(bars->size(), 20u);
  for (const auto& bar : *bars) EXPECT_EQ(bar.get<double>(), 1.0);
  EXPECT_EQ(all[2].payload, "0.0");
  EXPECT_EQ(all[3].payload, "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]");
}

TEST(DictationController, BackgroundSlotIsATestAndSet) {
  DictationController c;
  EXPECT_TRUE(c.begin_background_transcription());
  EXPECT_FALSE(c.begin_background_transcription());
  EXPECT_TRUE(c.is_background_transcribing());
  c.finish_background_transcription();
  EXPECT_FALSE(c.is_background_transcribing());
  EXPECT_TRUE(c.begin_background_transcription());
}

TEST(DictationController, RollingTranscriptJoinsTrimmedPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"  hello  "}, "hello"},
      {{"  hello  ", "world "}, "hello world"},
      {{"hello", "   "}, "hello"},
      {{"   ", "\t\n"}, ""},
      {{"\xE3\x80\x80" "first\xC2\xA0", "\xE2\x80\x83second"}, "first second"},  // Unicode white space
      {{"one", "", "two"}, "one two"},
  };
  for (const Case& c : cases) {
    DictationController controller;
    for (const auto& piece : c.pieces) controller.append_background_transcript(piece);
    EXPECT_EQ(controller.rolling_transcript(), c.expected);
  }
}

TEST(DictationController, EveryStatusChangeIsOneEventThenOneDebugLine) {
  Fixture f;
  f.controller.set_status(*f.sink, DictationPhase::Processing, "Transcribing");
  f.controller.set_status(*f.sink, DictationPhase::Done, "Done");
  f.controller.set_status(*f.sink, DictationPhase::Done, "Done");  // the same value is sent again
  const auto all = f.sink->events();
  ASSERT_EQ(all.size(), 6u);
  for (std::size_t i = 0; i < all.size(); i += 2) {
    EXPECT_EQ(all[i].name, events::kDictationStateChanged);
    EXPECT_EQ(all[i + 1].name, events::kDebugLog);
  }
  EXPECT_EQ(all[0].payload, R"({"phase":"processing","message":"Transcribing"})");
  EXPECT_EQ(line_of(all[1]), (Line{"debug", "status", "phase=Processing message=Transcribing"}));
  EXPECT_EQ(all[4].payload, R"({"phase":"done","message":"Done"})");
  EXPECT_EQ(line_of(all[5]), (Line{"debug", "status", "phase=Done message=Done"}));
  EXPECT_EQ(f.controller.status(), (types::DictationStatus{DictationPhase::Done, "Done"}));
}

TEST(DictationController, SetErrorLogsTheErrorThenTheStatus) {
  Fixture f;
  f.controller.set_error(*f.sink, "No microphone found");
  EXPECT_EQ(names(f.sink->events()),
            (std::vector<std::string>{std::string(events::kDebugLog), std::string(events::kDictationStateChanged),
                                      std::string(events::kDebugLog)}));
  EXPECT_EQ(debug_lines(*f.sink), (std::vector<Line>{
                                      {"error", "dictation", "No microphone found"},
                                      {"debug", "status", "phase=Error message=No microphone found"},
                                  }));
  EXPECT_EQ(f.sink->named(events::kDictationStateChanged)[0].payload,
            R"({"phase":"error","message":"No microphone found"})");
}

// Replacing and stopping recordings while the audio thread keeps delivering:
// streams are closed only outside the capture lock, so nothing deadlocks.
TEST(DictationController, StopsWhileTheAudioThreadDelivers) {
  Fixture f;
  auto quiet_sink = std::make_shared<support::NullEventSink>();
  std::atomic<bool> running{true};
  std::thread audio_thread([&] {
    while (running) {
      f.host->deliver_f32(kLoud);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 50; ++i) {
    f.controller.set_status(*quiet_sink, DictationPhase::Ready, "Ready");
    ASSERT_TRUE(f.controller.start(quiet_sink, f.audio, {}).ok());
    if (i % 2 == 0) continue;  // the next start replaces this recording
    (void)f.controller.take_elapsed_background_segment(0);
    auto session = f.controller.take_recording();
    ASSERT_TRUE(session.has_value());
    (void)std::move(*session).stop();
  }
  running = false;
  audio_thread.join();
  EXPECT_EQ(f.host->open_streams(), 0u);
  EXPECT_EQ(f.host->streams().size(), 50u);
}

TEST(HasMeaningfulText, LettersAndDigits) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"", false},
      {"   \t\n", false},
      {"...", false},
      {"?!", false},
      {"+-*/ = € ©", false},
      {"a", true},
      {"7", true},
      {"é", true},
      {"\xE6\xBC\xA2", true},            // a CJK ideograph
      {" ... x ...", true},
      {"\xE2\x85\xA3", true},            // Roman numeral four (Nl)
      {"\xC2\xBD", true},                // one half (No)
      {"\xD9\xA3", true},                // Arabic-Indic digit three (Nd)
      {"\xF0\x9F\x98\x80", false},       // an emoji
      {"\xFF\xFE", false},               // broken bytes
  };
  for (const Case& c : cases) EXPECT_EQ(dictation_controller::has_meaningful_text(c.text), c.expected) << c.text;
}
