// AudioService over a fake audio host: device listing, device choice and
// opening a recording.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_audio_host.h"
#include "services/audio.h"

using namespace tessaroune;
using namespace tessaroune::services;
using fakes::FakeAudioHost;
using platform::SampleFormat;
using types::MicrophoneDevice;

namespace {

using Device = FakeAudioHost::Device;

Device named(const char* name, platform::AudioInputConfig config = {2, 48000, SampleFormat::F32}) {
  return Device::named(name, config);
}
Device unnamed() { return Device::unnamed({1, 16000, SampleFormat::F32}); }

struct Fixture {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  AudioService audio{host};
};

}  // namespace

TEST(ListMicrophones, NamesIdsAndDefaultMark) {
  struct Case {
    const char* what;
    std::vector<Device> devices;
    std::optional<Device> default_input;
    std::vector<MicrophoneDevice> expected;
  };
  const std::vector<Case> cases = {
      {"the default by name",
       {named("Built-in"), named("USB Mic")},
       named("USB Mic"),
       {{"mic:0:Built-in", "Built-in", false}, {"mic:1:USB Mic", "USB Mic", true}}},
      {"two devices sharing the default's name are both marked",
       {named("Headset"), named("Built-in"), named("Headset")},
       named("Headset"),
       {{"mic:0:Headset", "Headset", true},
        {"mic:1:Built-in", "Built-in", false},
        {"mic:2:Headset", "Headset", true}}},
      {"unnamed devices are numbered by position",
       {unnamed(), named("Built-in"), unnamed()},
       named("Built-in"),
       {{"mic:0:Microphone 1", "Microphone 1", false},
        {"mic:1:Built-in", "Built-in", true},
        {"mic:2:Microphone 3", "Microphone 3", false}}},
      {"an unnamed default is 'Microphone 1' whatever its position",
       {named("Built-in"), unnamed(), unnamed()},
       unnamed(),
       {{"mic:0:Built-in", "Built-in", false},
        {"mic:1:Microphone 2", "Microphone 2", false},
        {"mic:2:Microphone 3", "Microphone 3", false}}},
      {"an unnamed default matches an unnamed first device",
       {unnamed(), named("Built-in")},
       unnamed(),
       {{"mic:0:Microphone 1", "Microphone 1", true}, {"mic:1:Built-in", "Built-in", false}}},
      {"no default input", {named("Built-in")}, std::nullopt, {{"mic:0:Built-in", "Built-in", false}}},
      {"no devices at all", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.host->set_devices(c.devices);
    f.host->set_default_input(c.default_input);
    auto listed = f.audio.list_microphones();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, c.expected);
  }
}

TEST(ListMicrophones, EnumerationFailure) {
  Fixture f;
  f.host->set_default_input(named("Built-in"));
  f.host->fail_enumeration("backend gone");
  auto listed = f.audio.list_microphones();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().chain(), (std::vector<std::string>{"failed to list microphones", "backend gone"}));
}

TEST(ResolveDevice, ChoiceAndFallback) {
  struct Case {
    const char* what;
    std::optional<std::string> id;
    std::optional<std::string> expected_key;  // none: an error
  };
  const Case cases[] = {
      {"exact id", "mic:1:USB Mic", "#1"},
      {"the second of two same-named devices", "mic:2:Built-in", "#2"},
      {"unnamed device by its numbered name", "mic:3:Microphone 4", "#3"},
      {"no id: the default", std::nullopt, "default"},
      {"a name at another position: the default", "mic:0:USB Mic", "default"},
      {"an unplugged device: the default", "mic:7:Gone", "default"},
      {"the id must match byte for byte", "mic:1:usb mic", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.host->set_devices({named("Built-in"), named("USB Mic"), named("Built-in"), unnamed()});
    f.host->set_default_input(named("Built-in"));
    auto device = f.audio.resolve_device(c.id);
    ASSERT_TRUE(device.ok());
    EXPECT_EQ(device->host_key, *c.expected_key);
  }
}

TEST(ResolveDevice, Errors) {
  Fixture f;
  f.host->set_devices({named("Built-in")});
  auto none = f.audio.resolve_device("mic:5:Gone");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().chain(), std::vector<std::string>{"no microphone found on this computer"});

  f.host->set_default_input(named("Built-in"));
  f.host->fail_enumeration("backend gone");
  auto failed = f.audio.resolve_device("mic:0:Built-in");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"failed to list microphones", "backend gone"}));
  // Without an id nothing is enumerated: the default is enough.
  EXPECT_TRUE(f.audio.resolve_device(std::nullopt).ok());
}

TEST(StartRecording, Failures) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioHost&)> arrange;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"no microphone", [](FakeAudioHost& h) { h.set_default_input(std::nullopt); },
       {"no microphone found on this computer"}},
      {"unreadable format",
       [](FakeAudioHost& h) { h.set_default_input(Device{"Mic", {}, std::string("device busy")}); },
       {"failed to get mic config", "device busy"}},
      {"unsupported format",
       [](FakeAudioHost& h) { h.set_default_input(named("Mic", {2, 48000, SampleFormat::Other})); },
       {"unsupported microphone sample format"}},
      {"stream cannot be built", [](FakeAudioHost& h) { h.fail_open("invalid channel count"); },
       {"invalid channel count"}},
      {"stream cannot start", [](FakeAudioHost& h) { h.fail_play("device lost"); },
       {"failed to start microphone stream", "device lost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.host->set_default_input(named("Mic"));
    c.arrange(*f.host);
    auto session = f.audio.start_recording({std::nullopt, 1200}, nullptr);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().chain(), c.chain);
    EXPECT_EQ(f.host->open_streams(), 0u);
  }
}

TEST(StartRecording, OpensTheChosenDeviceInItsFormat) {
  Fixture f;
  f.host->set_devices({named("Built-in"), named("USB Mic", {1, 44100, SampleFormat::S16})});
  f.host->set_default_input(named("Built-in"));
  auto session = f.audio.start_recording({std::string("mic:1:USB Mic"), 0}, nullptr);
  ASSERT_TRUE(session.ok());
  const auto streams = f.host->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].device.host_key, "#1");
  EXPECT_EQ(streams[0].config, (platform::AudioInputConfig{1, 44100, SampleFormat::S16}));
  EXPECT_EQ(streams[0].calls, std::vector<std::string>{"play"});

  const audio::SharedCapture& s = session->capture()->state;
  EXPECT_EQ(s.sample_rate, 44100u);
  EXPECT_EQ(s.channels, 1u);
  EXPECT_EQ(s.silence_hold, std::chrono::milliseconds(300));
  EXPECT_EQ(s.sent_until, 0u);
  EXPECT_FALSE(s.heard_speech);
  EXPECT_EQ(s.noise_floor, 0.01f);
  EXPECT_EQ(s.envelope, 0.08f);
}

// Each sample format reaches its own conversion, and buffers flow into the capture.
TEST(StartRecording, BuffersReachTheCaptureInEveryFormat) {
  for (SampleFormat format : {SampleFormat::F32, SampleFormat::S16, SampleFormat::U16}) {
    Fixture f;
    f.host->set_default_input(named("Mic", {2, 48000, format}));
    int calls = 0;
    float last_level = -1;
    auto session = f.audio.start_recording({std::nullopt, 1200}, [&](float level, const audio::Waveform&) {
      ++calls;
      last_level = level;
    });
    ASSERT_TRUE(session.ok());
    bool delivered = false;
    switch (format) {
      case SampleFormat::F32: delivered = f.host->deliver_f32({0.5f, -0.5f}); break;
      case SampleFormat::S16: delivered = f.host->deliver_i16({16384, -16384}); break;
      case SampleFormat::U16: delivered = f.host->deliver_u16({49152, 16384}); break;
      default: break;
    }
    ASSERT_TRUE(delivered);
    EXPECT_EQ(calls, 1);
    EXPECT_NEAR(last_level, 0.5f, 1e-4f);
    EXPECT_TRUE(session->has_heard_speech());
    CapturedAudio tail = std::move(*session).stop();
    EXPECT_EQ(tail.recorded_samples, 2u);
  }
}

TEST(StartRecording, StopPausesCutsAndCloses) {
  Fixture f;
  f.host->set_default_input(named("Mic", {1, 16000, SampleFormat::F32}));
  auto session = f.audio.start_recording({std::nullopt, 1200}, nullptr);
  ASSERT_TRUE(session.ok());
  f.host->deliver_f32(std::vector<float>(1600, 0.1f));
  RecordingSession running = std::move(*session);
  CapturedAudio tail = std::move(running).stop();
  EXPECT_EQ(tail.duration_ms, 100u);
  EXPECT_EQ(f.host->streams()[0].calls, (std::vector<std::string>{"play", "pause", "close"}));
  EXPECT_EQ(f.host->open_streams(), 0u);
  EXPECT_FALSE(f.host->deliver_f32({0.1f}));
}

TEST(StartRecording, DroppingTheSessionClosesTheStream) {
  Fixture f;
  f.host->set_default_input(named("Mic"));
  {
    auto session = f.audio.start_recording({std::nullopt, 1200}, nullptr);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(f.host->open_streams(), 1u);
  }
  EXPECT_EQ(f.host->open_streams(), 0u);
  EXPECT_EQ(f.host->streams()[0].calls, (std::vector<std::string>{"play", "close"}));
}

TEST(StartRecording, StreamErrorsGoToStandardErrorAndTheRecordingGoesOn) {
  Fixture f;
  f.host->set_default_input(named("Mic", {1, 16000, SampleFormat::F32}));
  auto session = f.audio.start_recording({std::nullopt, 1200}, nullptr);
  ASSERT_TRUE(session.ok());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f.host->report_error("input device \"Mic\" is no longer available"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "audio stream error: input device \"Mic\" is no longer available\n");
  EXPECT_TRUE(f.host->deliver_f32({0.2f, 0.2f}));
  EXPECT_EQ(std::move(*session).stop().recorded_samples, 2u);
}

TEST(AudioService, DefaultInputIsTheMicrophonePermission) {
  Fixture f;
  EXPECT_FALSE(f.audio.has_default_input());
  f.host->set_default_input(named("Mic"));
  EXPECT_TRUE(f.audio.has_default_input());
}

// ---------------------------------------------------------------------------
// The lead-in: what a recording keeps before its first speech buffer.

namespace {

// Input pieces whose every sample tells its position: room noise (below the
// tail gate's peak), soft speech (a peak of 0.044 every 20 samples, RMS well
// below the speech threshold) and speech (RMS above it).
enum class Piece { Quiet, Soft, Speech };

float sample_of(Piece piece, std::size_t position) {
  const float tag = 0.009f * static_cast<float>(position % 997) / 997.0f;  // < 0.009
  switch (piece) {
    case Piece::Quiet: return tag;
    case Piece::Soft: return position % 20 == 19 ? 0.044f : tag;
    case Piece::Speech: return 0.2f + tag;
  }
  return 0.0f;
}

struct LeadInCase {
  const char* name;
  std::uint16_t channels;
  std::vector<std::pair<Piece, int>> pieces;  // kind and milliseconds
  std::uint32_t rate = 48000;
};

// The samples the script makes, fed in 10 ms buffers, and the stopped tail.
struct LeadInRun {
  std::vector<float> input;
  std::vector<std::size_t> starts;  // where each piece begins in `input`
  CapturedAudio tail;
  bool heard_speech = false;
  std::size_t most_held = 0;  // samples held at most, before the first speech
};

LeadInRun run_lead_in(const LeadInCase& c) {
  const std::uint32_t kRate = c.rate;
  Fixture f;
  f.host->set_default_input(named("Mic", {c.channels, kRate, SampleFormat::F32}));
  auto session = f.audio.start_recording({std::nullopt, 1200}, nullptr);
  LeadInRun run;
  if (!session) {
    ADD_FAILURE() << "no recording";
    return run;
  }
  for (const auto& [piece, ms] : c.pieces) {
    run.starts.push_back(run.input.size());
    const std::size_t n = static_cast<std::size_t>(ms) * kRate / 1000 * c.channels;
    for (std::size_t i = 0; i < n; ++i) run.input.push_back(sample_of(piece, run.input.size()));
  }
  const std::size_t buffer = kRate / 100 * c.channels;  // 10 ms
  for (std::size_t at = 0; at < run.input.size(); at += buffer) {
    const auto end = std::min(run.input.size(), at + buffer);
    f.host->deliver_f32(std::vector<float>(run.input.begin() + static_cast<std::ptrdiff_t>(at),
                                           run.input.begin() + static_cast<std::ptrdiff_t>(end)));
    const audio::SharedCapture& s = session->capture()->state;
    if (!s.heard_speech) run.most_held = std::max(run.most_held, s.samples.held());
  }
  run.heard_speech = session->has_heard_speech();
  run.tail = std::move(*session).stop();
  return run;
}

// The whole input as whisper-cli is given it, converted in one go.
std::vector<float> converted(const LeadInRun& run, const LeadInCase& c) {
  return audio::convert_to_mono_16k(run.input, c.rate, c.channels);
}

}  // namespace

// Whatever comes before the first speech buffer, soft or silent, is kept
// sample for sample, and so is everything after it.
TEST(LeadIn, EverySampleIsKept) {
  const std::vector<LeadInCase> kept_whole = {
      {"27 s of soft speech, stopped 1 s later", 1, {{Piece::Soft, 27000}, {Piece::Quiet, 1000}}},
      {"soft speech in stereo", 2, {{Piece::Soft, 12000}, {Piece::Quiet, 500}}},
      {"a 5 s pause between soft words", 1, {{Piece::Soft, 1000}, {Piece::Quiet, 5000}, {Piece::Soft, 1000}}},
      {"soft words, pauses, speech and a long silence after it",
       1,
       {{Piece::Soft, 3000}, {Piece::Quiet, 1500}, {Piece::Soft, 500}, {Piece::Speech, 100}, {Piece::Quiet, 20000}}},
      {"room noise, a soft word in the middle of a long silence", 1,
       {{Piece::Quiet, 30000}, {Piece::Soft, 500}, {Piece::Quiet, 30000}}},
      {"nine minutes of room noise, then speech", 2, {{Piece::Quiet, 540000}, {Piece::Speech, 200}}, 8000},
  };
  for (const LeadInCase& c : kept_whole) {
    SCOPED_TRACE(c.name);
    const LeadInRun run = run_lead_in(c);
    EXPECT_EQ(run.tail.recorded_samples, run.input.size());
    EXPECT_TRUE(run.tail.samples == converted(run, c));
  }
}

// Past ten minutes without a cut the oldest audio goes: the tail is the
// newest ten minutes (the end of the whole stretch converted), and no more
// than that was ever held.
TEST(LeadIn, PastTenMinutesMemoryStaysBounded) {
  const LeadInCase c{"", 1, {{Piece::Quiet, 660000}}, 8000};
  const LeadInRun run = run_lead_in(c);
  const std::size_t limit = 600 * 8000;
  const std::size_t n = run.tail.recorded_samples;
  EXPECT_GE(n, limit);
  EXPECT_LE(n, limit + audio::SampleStore::kChunkSamples);
  const std::vector<float> whole = converted(run, c);
  const std::size_t from = audio::length_at_16k(run.input.size() - n, 8000);
  ASSERT_EQ(run.tail.samples.size(), whole.size() - from);
  EXPECT_TRUE(std::equal(run.tail.samples.begin(), run.tail.samples.end(),
                         whole.begin() + static_cast<std::ptrdiff_t>(from)));
  EXPECT_LE(run.most_held, limit + audio::SampleStore::kChunkSamples + 80);
}
