// The dictation flow when the sound server or the microphone fails it: the
// status a silent server leaves and takes back, and a microphone that goes
// away in the middle of a dictation, with or without coming back; and the
// quiet start of a dictation, which reaches the stand-in whole.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fakes/flow_fakes.h"
#include "fakes/flow_steps.h"
#include "services/dictation_flow.h"

namespace tessaroune {
namespace {

using fakes::FakeAudioHost;
using fakes::FlowRig;
using fakes::flow_steps::finish_hold;
using fakes::flow_steps::returned;
using services::start_dictation;
using support::Json;
namespace flow = services::dictation_flow;

const std::string kLostStatus = std::string("listening:") + flow::kMicrophoneLostMessage;

std::vector<float> speech(FlowRig& rig, std::uint64_t ms, float peak = 0.2f) {
  return fakes::tone(rig.host->default_config().sample_rate, rig.host->default_config().channels, ms, peak);
}

void push_to_talk(FlowRig& rig) {
  rig.update([](types::Settings& s) {
    s.trigger_mode = types::TriggerMode::PushToTalk;
    s.silence_timeout_ms = 60000;
  });
}

FakeAudioHost::Device microphone(FlowRig& rig) { return FakeAudioHost::Device::named("FlowMic", rig.host->default_config()); }

// The microphone's stream ends as when it is unplugged, and no other one is there.
void unplug(FlowRig& rig) {
  fakes::flow_steps::CapturedStderr captured;
  ASSERT_TRUE(rig.host->lose_stream("input device \"FlowMic\" is no longer available"));
  EXPECT_EQ(captured.take(), "audio stream error: input device \"FlowMic\" is no longer available\n");
  rig.host->set_default_input(std::nullopt);
}

// A stop whose text is inserted, its hold let pass; what the stand-in was called with.
std::vector<Json> stop_with_text(FlowRig& rig) {
  auto stop = rig.stop_async();
  EXPECT_TRUE(finish_hold(rig, "Done", 900));
  EXPECT_TRUE(returned(stop, rig));
  return rig.calls();
}

// Ticks of the monitor until the dictation has stopped; the time it took.
std::chrono::milliseconds ticks_until_processing(FlowRig& rig) {
  std::uint64_t ms = 0;
  while (rig.ctx.dictation.is_listening() && ms < 10000) {
    rig.advance(180, 1);
    ms += 180;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

// A start while the sound server does not answer says so (not "No
// microphone found"), and the status turns to what is true once the server
// answers again; a start in between takes over.
TEST(SilentSoundServer, StatusSaysSoAndTurnsOnceItAnswers) {
  struct Case {
    const char* name;
    bool microphone_after;
    std::string after;
  };
  for (const Case& c : {Case{"answers with a microphone", true, "ready:Ready"},
                        Case{"answers without a microphone", false, "error:No microphone found"}}) {
    SCOPED_TRACE(c.name);
    FlowRig r;
    r.permissions->microphone = false;
    r.host->fail_default("the sound server does not answer");
    ASSERT_TRUE(start_dictation(r.ctx).ok());
    EXPECT_EQ(r.host->opens(), 0);
    EXPECT_EQ(r.status().phase, types::DictationPhase::Error);
    EXPECT_EQ(r.status().message, flow::kServerSilentMessage);
    ASSERT_TRUE(r.clock->settle(1));
    r.advance(2000, 1);  // still silent
    EXPECT_EQ(r.status().message, flow::kServerSilentMessage);

    r.host->fail_default(std::nullopt);
    if (!c.microphone_after) r.host->set_default_input(std::nullopt);
    r.permissions->microphone = c.microphone_after;
    r.advance(500, c.microphone_after ? 0 : 1);  // without one, the watch goes on
    EXPECT_TRUE(FlowRig::eventually([&] { return r.events->statuses().size() == 2; }));
    EXPECT_EQ(r.events->statuses(), (std::vector<std::string>{std::string("error:") + flow::kServerSilentMessage, c.after}));
  }
}

TEST(SilentSoundServer, AStatusChangedMeanwhileIsLeftAlone) {
  FlowRig r;
  r.permissions->microphone = false;
  r.host->fail_default("the sound server does not answer");
  ASSERT_TRUE(start_dictation(r.ctx).ok());
  ASSERT_TRUE(r.clock->settle(1));
  // The server answers and a start goes through before the watch looks again.
  r.host->fail_default(std::nullopt);
  r.permissions->microphone = true;
  push_to_talk(r);
  ASSERT_TRUE(start_dictation(r.ctx).ok());
  ASSERT_TRUE(r.clock->settle(2));
  r.advance(500, 1);  // the watch ends; the monitor sleeps
  EXPECT_EQ(r.status().message, "Listening");
  EXPECT_EQ(r.events->statuses(),
            (std::vector<std::string>{std::string("error:") + flow::kServerSilentMessage, "listening:Listening"}));
  auto stop = r.stop_async();
  ASSERT_TRUE(finish_hold(r, "No speech detected", 800));
  ASSERT_TRUE(returned(stop, r));
}

// The microphone goes away mid-dictation and a default input comes back:
// the status says it is lost meanwhile, the recording opens again on the
// default input in its own format, and the speech of both streams reaches
// the stand-in as one tail.
TEST(LostMicrophone, ComesBackAndTheDictationGoesOn) {
  FlowRig r;
  push_to_talk(r);
  r.plan(Json::object({{"answers", Json::array({"before and after"})}}));
  ASSERT_TRUE(start_dictation(r.ctx).ok());
  ASSERT_TRUE(r.clock->settle(1));
  r.play(speech(r, 500));
  unplug(r);
  r.advance(540, 1);  // three ticks, each trying in vain
  EXPECT_EQ(r.status().phase, types::DictationPhase::Listening);
  EXPECT_EQ(r.status().message, flow::kMicrophoneLostMessage);
  EXPECT_EQ(r.host->opens(), 1) << "opened without a default input";

  r.host->set_default_input(microphone(r));
  r.advance(180, 1);
  EXPECT_EQ(r.status().message, "Listening");
  const auto streams = r.host->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].device.host_key, "default");
  EXPECT_EQ(streams[1].config, streams[0].config);
  EXPECT_EQ(streams[0].calls, (std::vector<std::string>{"play", "close"}));
  EXPECT_EQ(r.host->open_streams(), 1u);

  r.play(speech(r, 700));
  const auto calls = stop_with_text(r);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0]["duration_ms"].get<double>(), 1200);
  EXPECT_EQ(r.target->received(), "before and after");
  EXPECT_EQ(r.events->statuses(), (std::vector<std::string>{"listening:Listening", kLostStatus, "listening:Listening",
                                                            "processing:Transcribing", "done:Done", "ready:Ready"}));
}

// No microphone comes back: after a few seconds the dictation stops, what it
// has is processed, and the closing status says the microphone was lost; so
// does a dictation stopped by its key while the microphone is gone.
TEST(LostMicrophone, StaysAwayAndTheDictationEndsWithWhatItHas) {
  struct Case {
    const char* name;
    std::uint64_t speech_ms;
    bool released;  // the key is let go while the status says the microphone is lost
    std::string closing;
  };
  for (const Case& c : {Case{"speech before the loss", 800, false, "Microphone lost: Done"},
                        Case{"nothing said", 0, false, "Microphone lost: No speech detected"},
                        Case{"speech, then the key let go", 800, true, "Microphone lost: Done"},
                        Case{"nothing said, then the key let go", 0, true, "Microphone lost: No speech detected"}}) {
    SCOPED_TRACE(c.name);
    FlowRig r;
    push_to_talk(r);
    r.plan(Json::object({{"answers", Json::array({"kept words"})}}));
    ASSERT_TRUE(start_dictation(r.ctx).ok());
    ASSERT_TRUE(r.clock->settle(1));
    if (c.speech_ms > 0) r.play(speech(r, c.speech_ms));
    unplug(r);
    std::optional<std::future<void>> stop;
    if (c.released) {
      r.advance(540, 1);
      ASSERT_EQ(r.status().message, flow::kMicrophoneLostMessage);
      stop = r.stop_async();
    } else {
      const auto waited = ticks_until_processing(r);
      EXPECT_GE(waited, flow::kMicrophoneLostLimit);
      EXPECT_LT(waited, flow::kMicrophoneLostLimit + std::chrono::milliseconds(400));
    }
    ASSERT_TRUE(finish_hold(r, c.closing, c.speech_ms > 0 ? 900 : 800, c.released ? 2 : 1));
    if (stop) {
      ASSERT_TRUE(returned(*stop, r));
    }
    ASSERT_TRUE(FlowRig::eventually([&] { return r.events->statuses().back() == "ready:Ready"; }));
    EXPECT_EQ(r.target->received(), c.speech_ms > 0 ? "kept words" : "");
    EXPECT_EQ(r.host->open_streams(), 0u);
    const auto statuses = r.events->statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[1], kLostStatus);
    EXPECT_EQ(statuses[statuses.size() - 2], "done:" + c.closing);
  }
}

// Ten seconds of words too soft to count as speech, then a loud sentence:
// all of it is one piece at the stand-in.
TEST(QuietStart, ReachesTheStandInWhole) {
  FlowRig r;
  push_to_talk(r);
  r.plan(Json::object({{"answers", Json::array({"soft then loud"})}}));
  ASSERT_TRUE(start_dictation(r.ctx).ok());
  ASSERT_TRUE(r.clock->settle(1));
  r.play(speech(r, 10000, 0.011f));
  EXPECT_FALSE(r.ctx.dictation.has_heard_speech());
  r.play(speech(r, 1000));
  const auto calls = stop_with_text(r);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["duration_ms"].get<double>(), 11000);
  EXPECT_EQ(r.target->received(), "soft then loud");
}

}  // namespace tessaroune
