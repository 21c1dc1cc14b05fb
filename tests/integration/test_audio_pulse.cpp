// Real capture through the PulseAudio client library from the private server that
// tests/tools/with-services starts: whatever is played into the sink "spk" is
// heard on the source "mic" ("TestMic", the default source).
//
// A source built on a monitor may drop its first second or so, so every test
// waits for the first level callback before it plays anything. All waits are
// for conditions, with generous limits.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/stderr_to_file.h"
#include "fakes/wait.h"
#include "platform/audio_host.h"
#include "platform/process.h"
#include "services/audio.h"

using namespace tessaroune;
using namespace tessaroune::services;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using fakes::wait_until;

std::string run(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.time_limit = 60s;
  auto result = platform::run_process(spec);
  EXPECT_TRUE(result.ok()) << program;
  if (!result.ok()) return {};
  EXPECT_TRUE(result->success()) << program << ": " << result->stderr_text;
  return result->stdout_text;
}

// Loads a second microphone that also records the sink; gives the module index.
std::string load_source(const std::string& name, const std::string& description) {
  std::string index = run("pactl", {"load-module", "module-remap-source", "master=spk.monitor",
                                    "source_name=" + name, "source_properties=device.description=" + description});
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return index;
}

fs::path speech_file() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path path = fs::path(tmp ? tmp : "/tmp") / "speech.wav";
  if (!fs::exists(path))
    run("espeak-ng", {"-w", path.string(), "Hello there. This is a short dictation test of the microphone."});
  return path;
}

void play_speech() { run("paplay", {"-d", "spk", speech_file().string()}); }

// A loud 1 kHz tone, played into the given sink.
void play_tone(const std::string& sink) {
  const fs::path path = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "tone.wav";
  if (!fs::exists(path)) run("sox", {"-n", "-r", "48000", "-c", "1", path.string(), "synth", "1.5", "sine", "1000", "vol", "0.5"});
  run("paplay", {"-d", sink, path.string()});
}

std::string trimmed(std::string index) {
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return index;
}

// This process's source-outputs as {index, source index}: those of a client
// (a remapped source's own output on its master has none).
std::vector<std::pair<std::string, std::string>> own_outputs() {
  std::istringstream outputs(run("pactl", {"list", "short", "source-outputs"}));
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(outputs, line)) {
    std::istringstream fields(line);
    std::string index, source, client;
    fields >> index >> source >> client;
    if (!client.empty() && client != "-") out.emplace_back(index, source);
  }
  return out;
}

// The name of the source that this process records from (its newest
// source-output); empty when it records nothing.
std::string recording_source() {
  const auto outputs = own_outputs();
  if (outputs.empty()) return {};
  const std::string source = outputs.back().second;
  std::istringstream sources(run("pactl", {"list", "short", "sources"}));
  std::string line;
  while (std::getline(sources, line)) {
    std::istringstream fields(line);
    std::string id, name;
    fields >> id >> name;
    if (id == source) return name;
  }
  return {};
}

// The index of this process's newest source-output.
std::string recording_output() {
  const auto outputs = own_outputs();
  return outputs.empty() ? std::string() : outputs.back().first;
}

struct LevelCounter {
  std::atomic<int> calls{0};
  std::atomic<float> loudest{0.0f};
  audio::LevelCallback callback() {
    return [this](float level, const audio::Waveform& bars) {
      ++calls;
      if (level > loudest) loudest = level;
      for (float bar : bars) EXPECT_TRUE(bar >= 0.0f && bar <= 1.0f);
    };
  }
};

using fakes::StderrToFile;

class AudioPulse : public testing::Test {
 protected:
  AudioService audio{platform::system_audio_host()};
};

}  // namespace

TEST_F(AudioPulse, DefaultInputIsTheTestMicrophone) {
  EXPECT_TRUE(audio.has_default_input());
  auto device = audio.resolve_device(std::nullopt);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->name, "TestMic");
  auto config = platform::system_audio_host()->default_input_config(*device);
  ASSERT_TRUE(config.ok());
  EXPECT_GT(config->sample_rate, 0u);
  EXPECT_GT(config->channels, 0u);
}

TEST_F(AudioPulse, SpeechIsHeardThenCutAfterTheSilence) {
  LevelCounter levels;
  auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
  ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
  ASSERT_TRUE(wait_until([&] { return levels.calls > 0; })) << "no buffer arrived";
  EXPECT_FALSE(session->has_heard_speech());

  play_speech();  // returns once the speech has been played
  ASSERT_TRUE(wait_until([&] { return session->has_heard_speech(); })) << "loudest " << levels.loudest;

  // After the speech, the recording turns silent and the whole unsent audio,
  // speech included, comes out as one silent cut.
  std::optional<CapturedAudio> piece;
  ASSERT_TRUE(wait_until([&] {
    piece = session->take_silent_segment(1200);
    return piece.has_value();
  }));
  std::printf("silent cut: %llu ms, peak %.4f, speech ratio %.4f\n",
              static_cast<unsigned long long>(piece->duration_ms), piece->peak, piece->speech_ratio);
  EXPECT_GE(session->silence_elapsed_ms(), 1200u);
  EXPECT_FALSE(session->speaking_now());
  EXPECT_GE(piece->duration_ms, 1200u);
  EXPECT_GE(piece->peak, 0.05f);
  EXPECT_GE(piece->speech_ratio, 0.05f);
  const std::vector<float> mono = audio::to_mono_16k(*piece);
  EXPECT_NEAR(static_cast<double>(mono.size()), static_cast<double>(piece->duration_ms) * 16.0, 32.0);

  CapturedAudio tail = std::move(*session).stop();
  EXPECT_LT(tail.peak, 0.012f);  // only the quiet after the cut
}

TEST_F(AudioPulse, TwoSourcesTwoDevices) {
  const std::string module = load_source("mic2", "OtherMic");
  ASSERT_FALSE(module.empty());
  std::vector<types::MicrophoneDevice> devices;
  ASSERT_TRUE(wait_until([&] {
    auto listed = audio.list_microphones();
    if (!listed.ok()) return false;
    devices = *listed;
    return devices.size() == 2;
  }));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].id, "mic:" + std::to_string(i) + ":" + devices[i].name);
    EXPECT_EQ(devices[i].is_default, devices[i].name == "TestMic") << devices[i].name;
  }
  std::string other_id;
  for (const auto& d : devices)
    if (d.name == "OtherMic") other_id = d.id;
  ASSERT_FALSE(other_id.empty());

  {
    // The chosen device is the one recorded from.
    LevelCounter levels;
    auto session = audio.start_recording({other_id, 1200}, levels.callback());
    ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
    ASSERT_TRUE(wait_until([&] { return levels.calls > 0; }));
    EXPECT_EQ(recording_source(), "mic2");
  }
  {
    // A stale id falls back to the default source.
    LevelCounter levels;
    auto session = audio.start_recording({std::string("mic:7:Unplugged Mic"), 1200}, levels.callback());
    ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
    ASSERT_TRUE(wait_until([&] { return levels.calls > 0; }));
    EXPECT_EQ(recording_source(), "mic");
  }
  run("pactl", {"unload-module", module});
  ASSERT_TRUE(wait_until([&] {
    auto listed = audio.list_microphones();
    return listed.ok() && listed->size() == 1;
  }));
}

TEST_F(AudioPulse, UnpluggedDeviceReportsAStreamErrorAndTheRecordingGoesOn) {
  const std::string module = load_source("mic3", "UnplugMic");
  ASSERT_FALSE(module.empty());
  std::string id;
  ASSERT_TRUE(wait_until([&] {
    auto listed = audio.list_microphones();
    if (!listed.ok()) return false;
    for (const auto& d : *listed)
      if (d.name == "UnplugMic") id = d.id;
    return !id.empty();
  }));

  LevelCounter levels;
  auto session = audio.start_recording({id, 1200}, levels.callback());
  ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
  ASSERT_TRUE(wait_until([&] { return levels.calls > 0; }));

  std::string errors;
  {
    StderrToFile capture;
    run("pactl", {"unload-module", module});
    EXPECT_TRUE(wait_until([&] { return capture.text().find("audio stream error: ") != std::string::npos; }));
    errors = capture.text();
  }
  EXPECT_NE(errors.find("audio stream error: input device \"UnplugMic\" is no longer available\n"),
            std::string::npos)
      << errors;

  // Buffers keep coming, and the recording can still be stopped.
  const int before = levels.calls;
  EXPECT_TRUE(wait_until([&] { return levels.calls > before + 3; }));
  CapturedAudio tail = std::move(*session).stop();
  EXPECT_GT(tail.samples.size(), 0u);
}

// The server moves the recording's stream (as PipeWire does when the last
// microphone goes: to the monitor of its dummy output). To another
// microphone the recording goes on from there; to the monitor of an output
// the microphone is lost: the stream is let go, silence follows, and what
// the output plays is not recorded.
TEST_F(AudioPulse, StreamMovedByTheServerIsLostOnlyOffAMicrophone) {
  const std::string module = load_source("mic5", "MoveMic");
  ASSERT_FALSE(module.empty());
  // Unloaded however the test ends: the tests after it count the sources.
  struct Unload {
    std::string module;
    ~Unload() { run("pactl", {"unload-module", module}); }
  } unload{module};
  // A source the server has just made is listed a moment later (PipeWire's
  // pulse service makes its node asynchronously); a move to it before then
  // is refused.
  ASSERT_TRUE(wait_until(
      [&] { return run("pactl", {"list", "short", "sources"}).find("\tmic5\t") != std::string::npos; }));
  struct Case {
    const char* to;
    bool lost;
  };
  for (const Case& c : {Case{"mic5", false}, Case{"spk.monitor", true}}) {
    SCOPED_TRACE(c.to);
    LevelCounter levels;
    auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
    ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
    ASSERT_TRUE(wait_until([&] { return levels.calls > 0; }));
    ASSERT_EQ(recording_source(), "mic");
    const std::shared_ptr<audio::LiveStream> stream = session->stream();
    const std::string output = recording_output();
    ASSERT_FALSE(output.empty());

    std::string errors;
    {
      StderrToFile capture;
      run("pactl", {"move-source-output", output, c.to});
      if (c.lost) {
        EXPECT_TRUE(wait_until([&] { return stream->lost(); }));
      } else {
        ASSERT_TRUE(wait_until([&] { return recording_source() == c.to; }))
            << "recording from \"" << recording_source() << "\", stream lost: " << stream->lost();
      }
      // A second of buffers after the move.
      const int moved = levels.calls;
      EXPECT_TRUE(wait_until([&] { return levels.calls > moved + 25; }));
      errors = capture.text();
    }
    EXPECT_EQ(stream->lost(), c.lost);
    EXPECT_EQ(errors.find("audio stream error: ") != std::string::npos, c.lost) << errors;
    // The stream left on the monitor is let go: this process records nothing there.
    EXPECT_EQ(recording_source(), c.lost ? "" : c.to);
    // Either way, a tone played into the output reaches the recording only
    // through a microphone: mic5 records the output, the monitor is not recorded.
    play_tone("spk");
    if (c.lost) {
      EXPECT_FALSE(session->has_heard_speech()) << "loudest " << levels.loudest;
    } else {
      EXPECT_TRUE(wait_until([&] { return session->has_heard_speech(); })) << "loudest " << levels.loudest;
    }
    EXPECT_GT(std::move(*session).stop().samples.size(), 0u);
  }
}

// Two headsets of one make: one description, two sources. The default is the
// second, and only it hears the tone; the default is what gets recorded, and
// the other one can still be chosen by its own id.
TEST_F(AudioPulse, TwoSourcesWithOneDescriptionAreToldApart) {
  const std::string sink = trimmed(
      run("pactl", {"load-module", "module-null-sink", "sink_name=spk2", "sink_properties=device.description=Spk2"}));
  const std::string first = load_source("twin_a", "Headset");
  const std::string second = trimmed(run(
      "pactl", {"load-module", "module-remap-source", "master=spk2.monitor", "source_name=twin_b",
                "source_properties=device.description=Headset"}));
  ASSERT_FALSE(sink.empty() || first.empty() || second.empty());
  run("pactl", {"set-default-source", "twin_b"});

  std::vector<types::MicrophoneDevice> devices;
  ASSERT_TRUE(wait_until([&] {
    auto listed = audio.list_microphones();
    if (!listed.ok()) return false;
    devices = *listed;
    return devices.size() == 3;
  }));
  std::vector<std::string> headset_ids;
  for (const auto& d : devices)
    if (d.name == "Headset") headset_ids.push_back(d.id);
  ASSERT_EQ(headset_ids.size(), 2u);
  EXPECT_NE(headset_ids[0], headset_ids[1]);

  {
    LevelCounter levels;
    auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
    ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
    ASSERT_TRUE(wait_until([&] { return levels.calls > 0; }));
    EXPECT_EQ(recording_source(), "twin_b");
    play_tone("spk2");
    EXPECT_TRUE(wait_until([&] { return session->has_heard_speech(); })) << "loudest " << levels.loudest;
  }
  {
    // The first of the two, chosen by its id, hears nothing of the tone.
    LevelCounter levels;
    auto session = audio.start_recording({headset_ids[0], 1200}, levels.callback());
    ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
    ASSERT_TRUE(wait_until([&] { return levels.calls > 0; }));
    EXPECT_EQ(recording_source(), "twin_a");
    play_tone("spk2");
    EXPECT_FALSE(session->has_heard_speech()) << "loudest " << levels.loudest;
  }

  run("pactl", {"set-default-source", "mic"});
  run("pactl", {"unload-module", second});
  run("pactl", {"unload-module", first});
  run("pactl", {"unload-module", sink});
}

// A default moved with pactl is seen at the next listing.
TEST_F(AudioPulse, MovedDefaultIsSeenAtTheNextListing) {
  const std::string module = load_source("mic4", "MovedMic");
  ASSERT_FALSE(module.empty());
  auto default_name = [&](const std::vector<types::MicrophoneDevice>& devices) {
    std::string name;
    for (const auto& d : devices)
      if (d.is_default) name += d.name;
    return name;
  };
  auto listed = audio.list_microphones();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(default_name(*listed), "TestMic");

  run("pactl", {"set-default-source", "mic4"});
  listed = audio.list_microphones();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(default_name(*listed), "MovedMic");
  auto device = audio.resolve_device(std::nullopt);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->name, "MovedMic");

  run("pactl", {"set-default-source", "mic"});
  listed = audio.list_microphones();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(default_name(*listed), "TestMic");
  run("pactl", {"unload-module", module});
}
