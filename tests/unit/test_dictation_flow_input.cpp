// The dictation flow when the sound stops coming while it listens (a sound
// server that stalls, a source the server suspends, a muted microphone), and
// a press refused for want of a microphone or a sound server, whose status
// follows its cause until a microphone is there.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/flow_fakes.h"
#include "services/dictation_flow.h"

namespace tessaroune {
namespace {

using fakes::FakeAudioHost;
using fakes::FlowRig;
using services::start_dictation;
using support::Json;
namespace flow = services::dictation_flow;

std::vector<float> speech(FlowRig& rig, std::uint64_t ms) {
  return fakes::tone(rig.host->default_config().sample_rate, rig.host->default_config().channels, ms, 0.2f);
}

void push_to_talk(FlowRig& rig) {
  rig.update([](types::Settings& s) {
    s.trigger_mode = types::TriggerMode::PushToTalk;
    s.silence_timeout_ms = 60000;
  });
}

// Monitor ticks with the clock moving and no buffer reaching the recording.
void ticks_without_sound(FlowRig& rig, int ticks) {
  for (int i = 0; i < ticks; ++i) rig.advance(180, 1);
}

// A stop that ends showing `closing`, its hold of `hold_ms` let pass.
void stop_ending(FlowRig& rig, const std::string& closing, std::uint64_t hold_ms) {
  auto stop = rig.stop_async();
  EXPECT_TRUE(FlowRig::eventually([&] { return rig.status().message == closing; })) << rig.status().message;
  EXPECT_TRUE(rig.clock->settle(2));  // the hold and, until its next tick, the monitor
  rig.advance(hold_ms, 0);
  stop.get();
}

}  // namespace

// The sound stops coming for a while in the middle of a dictation: the
// status says why while it lasts and "Listening" once sound comes again; the
// ending says part of the recording is missing, and with nothing said at
// all the dictation fails, saying so. A gap under a second is no hold.
TEST(InputHeldUp, StatusSaysWhyAndTheEndingSaysPartWasLost) {
  const std::string lost = std::string("Done") + flow::kRecordingLostSuffix;
  struct Case {
    const char* name;
    bool speech;
    // What holds the sound up, and how long (monitor ticks without buffers
    // unless the source is muted, whose silence keeps coming).
    std::optional<platform::InputState> source;
    int ticks;
    const char* listening;  // the status meanwhile; null: none
    std::string closing;
    std::string said;  // on standard error
    // After the gap the server hands on the sound it held back, at once.
    bool held_back_comes = false;
  };
  const std::vector<Case> cases = {
      {"a stalled server", true, std::nullopt, 7, flow::kServerSilentMessage, lost,
       "audio stream error: no sound for a second: the sound server does not answer"},
      {"a suspended source", true, platform::InputState{false, true}, 7, flow::kMicrophoneSuspendedMessage, lost,
       "audio stream error: no sound for a second: the sound server has suspended the microphone"},
      {"a muted source", true, platform::InputState{true, false}, 3, flow::kMicrophoneMutedMessage, lost,
       "audio stream error: the microphone is muted"},
      {"a stalled server, nothing said", false, std::nullopt, 7, flow::kServerSilentMessage,
       "Dictation failed: part of the recording was lost: the sound server did not answer", "sound again after"},
      {"a muted source, nothing said", false, platform::InputState{true, false}, 3, flow::kMicrophoneMutedMessage,
       "Dictation failed: part of the recording was lost: the microphone was muted", "sound again after"},
      {"half a second without buffers", true, std::nullopt, 3, nullptr, "Done", ""},
      {"a stalled server that hands on what it held back", true, std::nullopt, 7, flow::kServerSilentMessage,
       "Done", ", with what the server held back\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig r;
    push_to_talk(r);
    r.plan(Json::object({{"answers", Json::array({"kept words"})}}));
    ASSERT_TRUE(start_dictation(r.ctx).ok());
    ASSERT_TRUE(r.clock->settle(1));
    if (c.speech) r.play(speech(r, 600));
    r.wait(200);

    testing::internal::CaptureStderr();
    const bool muted = c.source && c.source->muted;
    if (c.source) {
      ASSERT_TRUE(r.host->set_input_state(*c.source));
    }
    if (muted) {
      r.wait(180 * static_cast<std::uint64_t>(c.ticks));
    } else {
      ticks_without_sound(r, c.ticks);
    }
    if (c.held_back_comes) {
      for (int i = 0; i < c.ticks * 18; ++i) {
        r.host->feed(fakes::silence(r.host->default_config().sample_rate, r.host->default_config().channels, 10));
      }
    }
    EXPECT_EQ(r.status().message, c.listening ? c.listening : "Listening");
    if (c.source) {
      ASSERT_TRUE(r.host->set_input_state({}));
    }
    r.wait(400);  // two ticks with sound
    EXPECT_EQ(r.status().message, "Listening");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    if (c.listening == nullptr) {
      EXPECT_EQ(said, "");
    }

    if (c.speech) r.play(speech(r, 600));
    stop_ending(r, c.closing, c.speech ? 900 : 1200);
    EXPECT_EQ(r.target->received(), c.speech ? "kept words" : "");
    std::vector<std::string> statuses = {"listening:Listening"};
    if (c.listening) {
      statuses.push_back(std::string("listening:") + c.listening);
      statuses.emplace_back("listening:Listening");
    }
    statuses.emplace_back("processing:Transcribing");
    statuses.push_back((c.speech ? "done:" : "error:") + c.closing);
    statuses.emplace_back("ready:Ready");
    EXPECT_EQ(r.events->statuses(), statuses);
  }
}

// A press with no sound server running says so, the status follows the
// cause as it changes (a server without a microphone), and turns to Ready by
// itself once a microphone is there.
TEST(RefusedStart, SaysItsCauseAndTurnsToReadyOnceItIsGone) {
  struct Step {
    std::function<void(FlowRig&)> change;
    std::string status;  // the newest one after it
  };
  const auto no_server = [](FlowRig& r) {
    r.host->set_server_missing(true);
    r.permissions->microphone = false;
  };
  const auto no_microphone = [](FlowRig& r) {
    r.host->set_server_missing(false);
    r.host->set_default_input(std::nullopt);
    r.permissions->microphone = false;
  };
  const auto microphone = [](FlowRig& r) {
    r.host->set_server_missing(false);
    r.host->set_default_input(FakeAudioHost::Device::named("FlowMic", r.host->default_config()));
    r.permissions->microphone = true;
  };
  const std::string not_running = std::string("error:") + flow::kNoServerMessage;
  const std::string none = std::string("error:") + flow::kNoMicrophoneMessage;
  struct Case {
    const char* name;
    std::function<void(FlowRig&)> at_press;
    std::string refused;
    std::vector<Step> then;
  };
  const std::vector<Case> cases = {
      {"no server, then one with a microphone", no_server, not_running, {{microphone, "ready:Ready"}}},
      {"no server, then one without a microphone, then a microphone",
       no_server,
       not_running,
       {{no_microphone, none}, {microphone, "ready:Ready"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig r;
    c.at_press(r);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(start_dictation(r.ctx).ok());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.host->opens(), 0);
    std::vector<std::string> statuses = {c.refused};
    EXPECT_EQ(r.events->statuses(), statuses);
    std::string line = c.refused.substr(std::string("error:").size());
    line[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
    EXPECT_EQ(said, "dictation not started: " + line + "\n");
    ASSERT_TRUE(r.clock->settle(1));
    r.advance(1500, 1);  // the cause stays: the status too
    EXPECT_EQ(r.events->statuses(), statuses);

    for (const Step& step : c.then) {
      step.change(r);
      const bool ends = step.status == "ready:Ready";
      r.advance(500, ends ? 0 : 1);
      statuses.push_back(step.status);
      EXPECT_TRUE(FlowRig::eventually([&] { return r.events->statuses().size() == statuses.size(); }));
      EXPECT_EQ(r.events->statuses(), statuses);
    }
  }
}

}  // namespace tessaroune
