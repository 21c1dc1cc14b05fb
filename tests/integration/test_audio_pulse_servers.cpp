// The audio host against sound servers that this test starts and stops itself
// (each at a socket of its own, named by PULSE_SERVER in this process): none
// at all, one with no sink and no source, one with only a microphone, and one
// that goes away in the middle of a recording.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/flow_fakes.h"
#include "fakes/pulse_server.h"
#include "fakes/stderr_to_file.h"
#include "fakes/wait.h"
#include "fakes/fake_insertion_platform.h"
#include "platform/audio_host.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "services/audio.h"
#include "services/dictation_flow.h"

using namespace tessaroune;
using namespace tessaroune::services;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path temp_dir() { return fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"); }

using fakes::pactl;
using fakes::wait_until;
using Server = fakes::PulseServer;

struct LevelCounter {
  std::atomic<int> calls{0};
  audio::LevelCallback callback() {
    return [this](float, const audio::Waveform&) { ++calls; };
  }
};

using fakes::StderrToFile;

// A microphone that records silence, with no output device anywhere.
bool load_microphone() {
  return pactl({"load-module", "module-null-source", "source_name=solo", "description=SoloMic"});
}

// A speaker and a microphone that records what is played into it.
bool load_speaker_and_microphone() { return fakes::load_speaker_and_microphone("spk", "solo", "SoloMic"); }

// Plays `seconds` of a loud tone into the speaker; false when it cannot.
bool play_tone(double seconds) {
  const fs::path tone = temp_dir() / "pulse-servers-tone.wav";
  platform::ProcessSpec make;
  make.program = "sox";
  make.args = {"-n", "-r", "48000", "-c", "1", tone.string(), "synth", std::to_string(seconds), "sine", "440",
               "vol", "0.5"};
  make.time_limit = 20s;
  auto made = platform::run_process(make);
  if (!made.ok() || !made->success()) return false;
  platform::ProcessSpec play;
  play.program = "paplay";
  play.args = {"-d", "spk", tone.string()};
  play.time_limit = 60s;
  auto played = platform::run_process(play);
  return played.ok() && played->success();
}

// The indexes of this process's source-outputs, one per line (a remapped
// source's own output on its master has no client).
std::string source_outputs() {
  platform::ProcessSpec spec;
  spec.program = "pactl";
  spec.args = {"list", "short", "source-outputs"};
  spec.time_limit = 20s;
  auto result = platform::run_process(spec);
  if (!result.ok() || !result->success()) return "?";
  std::string out;
  std::istringstream lines(result->stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, source, client;
    if (fields >> index >> source >> client && client != "-") out += (out.empty() ? "" : "\n") + index;
  }
  return out;
}

std::size_t listed(const AudioService& audio) {
  auto devices = audio.list_microphones();
  EXPECT_TRUE(devices.ok());
  return devices.ok() ? devices->size() : 0;
}

// A push-to-talk dictation on this process's sound server, in real time and
// with a silence limit it never reaches, whose stand-in answers `answer`.
class ServerDictation : public fakes::FlowRig {
 public:
  explicit ServerDictation(const std::string& answer) : fakes::FlowRig(real_time()) {
    ctx.audio = AudioService(platform::system_audio_host());
    update([](types::Settings& s) {
      s.trigger_mode = types::TriggerMode::PushToTalk;
      s.silence_timeout_ms = 60000;
    });
    plan(support::Json::object({{"answers", support::Json::array({answer})}}));
  }

  std::size_t levels() { return events->count(types::events::kDictationLevel); }

  // The microphone counts as granted as the app has it: when the sound
  // server has a default input.
  void ask_the_server_for_the_microphone() {
    platform::LinuxPermissionsOptions options;
    options.has_default_input = [] { return platform::system_audio_host()->has_default_input(); };
    ctx.permissions = PermissionsService(platform::make_linux_permissions(std::move(options)),
                                         std::make_shared<fakes::FakeSettingsOpener>());
  }
  std::string message() { return status().message; }

  // Once a microphone is back: the dictation listens again, hears a tone
  // played into the new stream and is stopped.
  void hear_a_tone_after_the_reopen() {
    ASSERT_TRUE(wait_until([&] { return message() == "Listening"; }, 10s)) << message();
    // A new stream on this microphone misses its first ~0.8 s: 1.2 s of buffers first.
    const std::size_t restored = levels();
    ASSERT_TRUE(wait_until([&] { return levels() > restored + 30; }));
    ASSERT_TRUE(play_tone(2));
    EXPECT_TRUE(wait_until([&] { return ctx.dictation.has_heard_speech(); }));
    services::stop_dictation(ctx);
  }

 private:
  static fakes::FlowRigOptions real_time() {
    fakes::FlowRigOptions options;
    options.clock = support::system_clock();
    return options;
  }
};

}  // namespace

// No server when the app starts; then a server with nothing in it; then a
// microphone without any output device. Each is seen at the next call.
TEST(AudioServers, NoServerThenNoDevicesThenOnlyAMicrophone) {
  Server server("late");
  AudioService audio(platform::system_audio_host());

  EXPECT_EQ(listed(audio), 0u);
  EXPECT_FALSE(audio.has_default_input());
  auto refused = audio.start_recording({std::nullopt, 1200}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(support::format_error_chain(refused.error()), "no microphone found on this computer");

  ASSERT_TRUE(server.start());
  EXPECT_EQ(listed(audio), 0u);  // no sink, no source
  EXPECT_FALSE(audio.has_default_input());
  EXPECT_FALSE(audio.start_recording({std::nullopt, 1200}, nullptr).ok());

  ASSERT_TRUE(load_microphone());
  auto devices = audio.list_microphones();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "SoloMic");
  EXPECT_TRUE((*devices)[0].is_default);
  LevelCounter levels;
  auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
  ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
  EXPECT_TRUE(wait_until([&] { return levels.calls > 10; }));
  EXPECT_GT(std::move(*session).stop().samples.size(), 0u);
}

// The server is killed while a dictation listens: the stream error is told,
// silence fills the gap, and once a server is back the recording opens again
// on its default source: what was recorded before stays, and what is played
// after it reaches the same recording.
TEST(AudioServers, ServerKilledAndRestartedMidDictation) {
  Server server("restart");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_speaker_and_microphone());
  AudioService audio(platform::system_audio_host());
  LevelCounter levels;
  auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
  ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
  ASSERT_TRUE(wait_until([&] { return levels.calls > 0; }));
  const std::shared_ptr<audio::LiveStream> stream = session->stream();
  EXPECT_FALSE(stream->lost());

  std::string errors;
  {
    StderrToFile capture;
    server.stop();
    EXPECT_TRUE(wait_until([&] { return stream->lost(); }));
    errors = capture.text();
  }
  EXPECT_NE(errors.find("audio stream error: lost the sound server while recording from input device \"SoloMic\": "
                        "Connection terminated\n"),
            std::string::npos)
      << errors;
  const int before = levels.calls;
  EXPECT_TRUE(wait_until([&] { return levels.calls > before + 3; })) << "no silence while the server is gone";
  EXPECT_FALSE(stream->reopen().ok());  // no server: tried again later
  EXPECT_TRUE(stream->lost());
  EXPECT_EQ(listed(audio), 0u);
  const std::size_t recorded = [&] {
    std::lock_guard lock(session->capture()->mutex);
    return session->capture()->state.samples.size();
  }();
  EXPECT_GT(recorded, 0u);
  EXPECT_FALSE(session->has_heard_speech());

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_speaker_and_microphone());
  EXPECT_TRUE(wait_until([&] { return stream->reopen().ok() && !stream->lost(); }));
  const int reopened = levels.calls;
  ASSERT_TRUE(wait_until([&] { return levels.calls > reopened + 3; })) << "the new stream delivers nothing";
  ASSERT_TRUE(play_tone(3));
  EXPECT_TRUE(wait_until([&] { return session->has_heard_speech(); }));
  const CapturedAudio tail = std::move(*session).stop();
  EXPECT_GT(tail.recorded_samples, recorded);
  EXPECT_GT(tail.peak, 0.1f);
}

// The same through the whole dictation: the status says the microphone is
// lost while the server is gone, the dictation listens again once it is
// back, and what is played after that reaches the stand-in.
TEST(AudioServers, DictationGoesOnAfterTheServerIsKilledAndRestarted) {
  Server server("dictation");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_speaker_and_microphone());
  ServerDictation rig("after the restart");

  ASSERT_TRUE(services::start_dictation(rig.ctx).ok());
  ASSERT_TRUE(wait_until([&] { return rig.levels() > 0; }));
  {
    StderrToFile quiet;  // the stream error
    server.stop();
    EXPECT_TRUE(wait_until([&] { return rig.message() == services::dictation_flow::kMicrophoneLostMessage; }));
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_speaker_and_microphone());
  ASSERT_NO_FATAL_FAILURE(rig.hear_a_tone_after_the_reopen());

  // One piece, or two when the machine was slow enough for a background cut.
  double heard_ms = 0;
  double loudest = 0;
  for (const support::Json& call : rig.calls()) {
    heard_ms += call["duration_ms"].get<double>();
    loudest = std::max(loudest, call["peak"].get<double>());
  }
  EXPECT_GE(heard_ms, 2000);
  EXPECT_GT(loudest, 0.1);
  EXPECT_NE(rig.target->received().find("after the restart"), std::string::npos) << rig.target->received();
  EXPECT_EQ(rig.events->statuses(),
            (std::vector<std::string>{"listening:Listening",
                                      std::string("listening:") + services::dictation_flow::kMicrophoneLostMessage,
                                      "listening:Listening", "processing:Transcribing", "done:Done", "ready:Ready"}));
}

// The server moves the dictation's stream to the monitor of its output (as
// PipeWire does when the microphone goes) and no microphone is left: the
// status says the microphone is lost, what the output plays is not recorded,
// and a microphone that comes later takes over.
TEST(AudioServers, DictationMovedToAMonitorWaitsForAMicrophone) {
  Server server("moved");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_speaker_and_microphone());
  ServerDictation rig("from the new microphone");
  const std::string lost = services::dictation_flow::kMicrophoneLostMessage;

  ASSERT_TRUE(services::start_dictation(rig.ctx).ok());
  ASSERT_TRUE(wait_until([&] { return rig.levels() > 0; }));
  const std::string output = source_outputs();
  ASSERT_FALSE(output.empty());
  std::string said;
  {
    StderrToFile capture;  // the stream error
    // The move, then the microphone goes; a reopen on it in between is moved
    // or ended by the server in its turn.
    ASSERT_TRUE(pactl({"move-source-output", output, "spk.monitor"}));
    ASSERT_TRUE(pactl({"unload-module", "module-remap-source"}));
    EXPECT_TRUE(wait_until([&] { return rig.message() == lost && source_outputs().empty(); }))
        << rig.message() << ", recording: " << source_outputs();
    // Nothing of what the output plays reaches the dictation.
    ASSERT_TRUE(play_tone(0.5));  // short: the dictation gives up 5 s after the loss
    EXPECT_FALSE(rig.ctx.dictation.has_heard_speech());
    EXPECT_EQ(rig.message(), lost);
    said = capture.text();
  }
  // Said as it happened: the microphone is still there, the recording was moved off it.
  const std::string moved = "audio stream error: the sound server moved the recording from input device \"SoloMic\" to \"";
  const std::size_t at = said.find(moved);
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_NE(said.find("\", which is not a microphone\n", at), std::string::npos) << said;
  EXPECT_EQ(said.find("is no longer available"), std::string::npos) << said;

  ASSERT_TRUE(pactl({"load-module", "module-remap-source", "master=spk.monitor", "source_name=fresh",
                     "source_properties=device.description=FreshMic"}));
  ASSERT_NO_FATAL_FAILURE(rig.hear_a_tone_after_the_reopen());

  EXPECT_NE(rig.target->received().find("from the new microphone"), std::string::npos) << rig.target->received();
  const auto statuses = rig.events->statuses();
  ASSERT_GE(statuses.size(), 5u);
  EXPECT_EQ(statuses.front(), "listening:Listening");
  EXPECT_EQ(statuses[1], "listening:" + lost);
  EXPECT_EQ(std::vector<std::string>(statuses.end() - 4, statuses.end()),
            (std::vector<std::string>{"listening:Listening", "processing:Transcribing", "done:Done", "ready:Ready"}));
}

// Several calls from several threads while the server is frozen before this
// process ever reached it: they share the one connection attempt, all of
// them return, and once the server runs again everything answers.
TEST(AudioServers, ConcurrentCallsWhileTheServerIsFrozen) {
  Server server("frozen");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_microphone());
  AudioService audio(platform::system_audio_host());
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);

  const auto began = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&audio, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
      switch (i % 3) {
        case 0: return audio.list_microphones().ok();
        case 1: return audio.has_default_input();
        default: return audio.start_recording({std::nullopt, 1200}, nullptr).ok();
      }
    }));
  }
  for (auto& call : calls) EXPECT_FALSE(call.get()) << "an answer from a frozen server";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 12s) << "the calls waited one after another";
  EXPECT_FALSE(audio.server_answers());

  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_TRUE(wait_until([&] { return audio.server_answers(); }, 20s));
  EXPECT_EQ(listed(audio), 1u);
  EXPECT_TRUE(audio.has_default_input());
  LevelCounter levels;
  auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
  ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
  EXPECT_TRUE(wait_until([&] { return levels.calls > 0; }));
}

// A server that stops answering (SIGSTOP) costs one wait: a call made
// meanwhile ends with it, every later call fails at once with the server's
// silence as its cause, and the server is used again once it answers.
TEST(AudioServers, StoppedServerCostsOneWait) {
  Server server("stopped");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_microphone());
  AudioService audio(platform::system_audio_host());
  ASSERT_EQ(listed(audio), 1u);
  const std::string silence = "the sound server does not answer";

  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  auto meanwhile = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(1s);
    return audio.list_microphones();
  });
  auto first = audio.list_microphones();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(support::format_error_chain(first.error()), "failed to list microphones: " + silence);
  auto second = meanwhile.get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(support::format_error_chain(second.error()), "failed to list microphones: " + silence);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s) << "the call made meanwhile waited a time limit of its own";

  // Each of these would wait 5 s if the server were asked again.
  const auto later = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto listing = audio.list_microphones();
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(support::format_error_chain(listing.error()), "failed to list microphones: " + silence);
    EXPECT_FALSE(audio.has_default_input());
    auto refused = audio.start_recording({std::nullopt, 1200}, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(support::format_error_chain(refused.error()), silence);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - later, 4s);

  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_TRUE(wait_until([&] { return audio.list_microphones().ok(); }, 20s));
  EXPECT_EQ(listed(audio), 1u);
  LevelCounter levels;
  auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
  ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
  EXPECT_TRUE(wait_until([&] { return levels.calls > 0; }));
  std::move(*session).stop();

  // Gone for good: the host lets its connection go (the next test starts afresh).
  server.stop();
  EXPECT_TRUE(wait_until([&] {
    auto devices = audio.list_microphones();
    return devices.ok() && devices->empty();
  }));
}

// A server that takes the connection and never answers: the first call gives
// up after its time limit and never hangs; the next calls do not wait for it
// again. Once the socket closes, a new server is looked for again.
TEST(AudioServers, ServerThatNeverAnswers) {
  const fs::path path = temp_dir() / "silent-native";
  fs::remove(path);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  setenv("PULSE_SERVER", ("unix:" + path.string()).c_str(), 1);

  AudioService audio(platform::system_audio_host());
  auto listing = audio.list_microphones();
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(support::format_error_chain(listing.error()), "failed to list microphones: the sound server does not answer");
  const auto later = std::chrono::steady_clock::now();
  EXPECT_FALSE(audio.has_default_input());
  auto refused = audio.start_recording({std::nullopt, 1200}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(support::format_error_chain(refused.error()), "the sound server does not answer");
  EXPECT_LT(std::chrono::steady_clock::now() - later, 4s);
  close(listener);
  fs::remove(path);
  // The waiting connection fails with the socket; no server: no microphones.
  EXPECT_TRUE(wait_until([&] { return audio.list_microphones().ok(); }, 20s));
  EXPECT_EQ(listed(audio), 0u);
}

// The sound stops coming in the middle of a dictation: the server stalls
// (SIGSTOP), or the microphone is muted or suspended. The status says so
// while it lasts and goes back to "Listening" by itself, standard error says
// what happened, and the ending says part of the recording was lost, unless
// the server handed on all it had held back (PulseAudio's rig microphone,
// rendered by a null sink, makes up the time it stood still when it goes on).
TEST(AudioServers, DictationSaysWhenTheSoundStopsComing) {
  namespace flow = services::dictation_flow;
  const std::string lost = std::string("done:Done") + flow::kRecordingLostSuffix;
  const char* chosen = std::getenv("TESSAROUNE_TEST_SOUND_SERVER");
  const bool pipewire = chosen != nullptr && std::string(chosen) == "pipewire";
  const auto stall = [](Server& s) { return kill(s.pid(), SIGSTOP) == 0; };
  const auto go_on = [](Server& s) { return kill(s.pid(), SIGCONT) == 0; };
  struct Case {
    const char* name;
    std::function<bool(Server&)> hold;
    std::function<bool(Server&)> release;
    const char* listening;
    const char* said;
    bool released_while_held;  // the key goes up before the sound comes back
    std::string closing;       // on PulseAudio
    std::string closing_on_pipewire;  // empty: not run there
  };
  const std::vector<Case> cases = {
      {"the server stalls and the key is released meanwhile", stall, go_on, flow::kServerSilentMessage,
       "audio stream error: no sound for a second: the sound server does not answer", true, lost, lost},
      {"the server stalls and goes on", stall, go_on, flow::kServerSilentMessage, "audio stream: sound again after",
       false, "done:Done", lost},
      {"the microphone is muted", [](Server&) { return pactl({"set-source-mute", "solo", "1"}); },
       [](Server&) { return pactl({"set-source-mute", "solo", "0"}); }, flow::kMicrophoneMutedMessage,
       "audio stream error: the microphone is muted", false, lost, lost},
      // PipeWire's pulse service takes the suspend and keeps a running
      // stream's sound coming: nothing is held up there.
      {"the server suspends the microphone", [](Server&) { return pactl({"suspend-source", "solo", "1"}); },
       [](Server&) { return pactl({"suspend-source", "solo", "0"}); }, flow::kMicrophoneSuspendedMessage,
       "audio stream error: no sound for a second: the sound server has suspended the microphone", false, lost, ""},
  };
  // One server for all: each case leaves it running and its microphone as it was.
  Server server("held");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_speaker_and_microphone());
  for (const Case& c : cases) {
    const std::string closing = pipewire ? c.closing_on_pipewire : c.closing;
    if (closing.empty()) continue;
    SCOPED_TRACE(c.name);
    ServerDictation rig("said around it");
    ASSERT_TRUE(services::start_dictation(rig.ctx).ok());
    // A new stream on this microphone misses its first ~0.8 s: 1.2 s of buffers first.
    ASSERT_TRUE(wait_until([&] { return rig.levels() > 30; }));
    ASSERT_TRUE(play_tone(1));
    ASSERT_TRUE(wait_until([&] { return rig.ctx.dictation.has_heard_speech(); }));
    std::string said;
    {
      StderrToFile capture;
      ASSERT_TRUE(c.hold(server));
      EXPECT_TRUE(wait_until([&] { return rig.message() == c.listening; }, 10s)) << rig.message();
      if (c.released_while_held) services::stop_dictation(rig.ctx);
      ASSERT_TRUE(c.release(server));
      if (!c.released_while_held) {
        EXPECT_TRUE(wait_until([&] { return rig.message() == "Listening"; }, 20s)) << rig.message();
      }
      said = capture.text();
    }
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    if (!c.released_while_held) services::stop_dictation(rig.ctx);

    EXPECT_NE(rig.target->received().find("said around it"), std::string::npos) << rig.target->received();
    std::vector<std::string> statuses = {"listening:Listening", std::string("listening:") + c.listening};
    if (!c.released_while_held) statuses.emplace_back("listening:Listening");
    statuses.insert(statuses.end(), {"processing:Transcribing", closing, "ready:Ready"});
    EXPECT_EQ(rig.events->statuses(), statuses);
  }
}

// A press with no sound server running says so (not that there is no
// microphone); the status follows what is missing as the server starts
// without a microphone, and is Ready by itself once there is one.
TEST(AudioServers, PressWithoutAServerSaysSoUntilThereIsAMicrophone) {
  namespace flow = services::dictation_flow;
  Server server("absent");
  ServerDictation rig("unused");
  rig.ask_the_server_for_the_microphone();
  std::string said;
  {
    StderrToFile capture;
    ASSERT_TRUE(services::start_dictation(rig.ctx).ok());
    EXPECT_EQ(rig.message(), flow::kNoServerMessage);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(wait_until([&] { return rig.message() == flow::kNoMicrophoneMessage; }, 20s)) << rig.message();
    ASSERT_TRUE(load_speaker_and_microphone());
    EXPECT_TRUE(wait_until([&] { return rig.message() == "Ready"; }, 20s)) << rig.message();
    said = capture.text();
  }
  EXPECT_NE(said.find("dictation not started: the sound server is not running\n"), std::string::npos) << said;
  EXPECT_NE(said.find("sound server: answers again\n"), std::string::npos) << said;
  EXPECT_EQ(rig.events->statuses(),
            (std::vector<std::string>{std::string("error:") + flow::kNoServerMessage,
                                      std::string("error:") + flow::kNoMicrophoneMessage, "ready:Ready"}));
}
