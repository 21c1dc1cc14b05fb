// One dictation for real, without the shell: run under tests/tools/with-services
// (an Xvfb display and a private PulseAudio server whose microphone "mic"
// records what is played into "spk").
//
// espeak-ng speaks a sentence into the microphone; the recording goes through
// the PulseAudio client, the flow cuts it and hands the WAV to the stand-in whisper-cli (which
// records the audio's length and level and answers a fixed transcript); the
// rules run; the text is pasted or typed into a GTK text window of the test;
// history.json holds the entry; the events come in their order.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fakes/recording_event_sink.h"
#include "fakes/text_target.h"
#include "fakes/wait.h"
#include "fakes/whisper_stand_in.h"
#include "platform/audio_host.h"
#include "platform/clipboard.h"
#include "platform/permissions.h"
#include "platform/keyboard_session.h"
#include "platform/posted_keys.h"
#include "platform/process.h"
#include "platform/scripted_keys.h"
#include "platform/settings_opener.h"
#include "services/audio.h"
#include "services/dictation_flow.h"
#include "services/text_rules.h"
#include "support/files.h"
#include "support/json_io.h"

namespace tessaroune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Json;

constexpr const char* kTranscript = "um so this is the road test of the dictation";
constexpr const char* kSentence = "Hello there. This is a short dictation test of the microphone.";

using fakes::wait_until;

void run(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.time_limit = 60s;
  auto result = platform::run_process(spec);
  ASSERT_TRUE(result.ok()) << program;
  ASSERT_TRUE(result->success()) << program << ": " << result->stderr_text;
}

// xclip, another client, serving `data` as the clipboard's one target `target`.
bool xclip_in(const std::string& target, const std::string& data) {
  platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", "clipboard", "-in", "-target", target};
  spec.stdin_data = data;
  spec.capture_output = false;  // its server would hold the pipes
  spec.time_limit = 60s;
  auto result = platform::run_process(spec);
  return result.ok() && result->success();
}

// What another client reads of the clipboard's target; nullopt when it cannot.
std::optional<std::string> xclip_out(const std::string& target) {
  platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", "clipboard", "-out", "-target", target};
  spec.time_limit = 60s;
  auto result = platform::run_process(spec);
  if (!result.ok() || !result->success()) return std::nullopt;
  return result->stdout_text;
}

// Milliseconds of a 16-bit PCM WAV file, from its header.
double wav_ms(const fs::path& path) {
  auto bytes = support::read_file(path);
  if (!bytes.ok() || bytes->size() < 44) return 0;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[at + 3])) << 24;
  };
  const std::uint32_t byte_rate = u32(28);
  return byte_rate ? (static_cast<double>(bytes->size()) - 44) * 1000.0 / byte_rate : 0;
}

class DictationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/tools/with-services";
    const char* env = std::getenv("TESSAROUNE_TEST_ENV");
    dir_ = fs::path(env ? env : fs::temp_directory_path().string()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fakes::install_placeholder_model(dir_ / "models");
    fakes::install_flow_whisper_cli(dir_);
    std::ofstream(dir_ / "whisper" / "flow-whisper-plan.json")
        << support::to_compact_json(Json::object({{"default", kTranscript}}));

    speech_ = dir_ / "speech.wav";
    run("espeak-ng", {"-w", speech_.string(), kSentence});

    output_ = dir_ / "buffer.txt";
    const fs::path ready = dir_ / "ready";
    ASSERT_TRUE(fakes::start_text_target(window_, output_, ready));
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); })) << "the text window did not take the focus";

    auto host = platform::system_audio_host();
    services::TranscriptionPlatform tp = services::TranscriptionPlatform::system();
    const fs::path program = dir_ / "whisper" / "whisper-cli";
    auto real_env = tp.get_env;
    tp.get_env = [program, real_env](const std::string& name) -> std::optional<std::string> {
      if (name == services::kWhisperCliVariable) return program.string();
      return real_env(name);
    };

    services::InsertionPlatform ip;
    ip.clipboard = platform::make_x11_clipboard();
    auto keys = platform::make_x11_keys();
    ip.scripted_keys = keys.scripted_keys;
    ip.posted_keys = keys.posted_keys;
    ip.keyboard = keys.keyboard;
    auto permissions = platform::make_linux_permissions({std::nullopt, [host] { return host->has_default_input(); }});
    ip.permissions = permissions;

    events_ = std::make_shared<support::RecordingEventSink>();
    runtime_ = std::make_shared<support::Runtime>();
    ctx_ = std::make_unique<services::DictationFlowContext>(services::DictationFlowContext{
        services::DictationController(),
        services::AudioService(host),
        services::TranscriptionService(std::move(tp)),
        services::ModelManager(dir_ / "models", dir_ / "models_state.json", {}),
        services::InsertionService(std::move(ip)),
        services::PermissionsService(permissions, platform::make_linux_settings_opener()),
        services::HistoryStore(dir_ / "history.json"),
        [this] {
          std::lock_guard lock(settings_mutex_);
          return settings_;
        },
        events_,
        runtime_});
  }

  void TearDown() override {
    if (ctx_ && ctx_->dictation.is_listening()) services::stop_dictation(*ctx_);
    if (runtime_) runtime_->wait_idle();
    window_.stop();
  }

  void set(types::TriggerMode mode, types::InsertionMode insertion) {
    std::lock_guard lock(settings_mutex_);
    settings_.trigger_mode = mode;
    settings_.insertion_mode = insertion;
    settings_.silence_timeout_ms = 1200;
  }

  // Starts a dictation and waits until the microphone delivers (a source on
  // a monitor may drop its first second), then speaks into it.
  void start_and_speak() {
    ASSERT_TRUE(services::start_dictation(*ctx_).ok());
    ASSERT_TRUE(ctx_->dictation.is_listening());
    ASSERT_TRUE(wait_until([&] { return !events_->named(types::events::kDictationLevel).empty(); }))
        << "no audio buffer arrived";
    run("paplay", {"-d", "spk", speech_.string()});
  }

  std::vector<Json> calls() {
    std::vector<Json> out;
    std::ifstream in(dir_ / "whisper" / "flow-whisper-calls.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

  std::string buffer() { return support::read_file(output_).value_or("<unreadable>"); }

  // The names and statuses of the events that mark the road, in order.
  std::vector<std::string> milestones() {
    std::vector<std::string> out;
    for (const auto& e : events_->events()) {
      if (e.name == types::events::kDictationStateChanged) {
        auto json = Json::parse(e.payload);
        out.push_back(json["phase"].get<std::string>() + ":" + json["message"].get<std::string>());
      } else if (e.name == types::events::kHistoryUpdated || e.name == types::events::kDictationFinalText) {
        out.push_back(e.name);
      }
    }
    return out;
  }

  // What every road ends with: the text in the window and in the history,
  // the WAV at the stand-in, the events in order.
  void check_road(bool inserted_by_typing) {
    const std::string expected = services::text_rules::apply_transcript_rules(kTranscript, types::RulesConfig{});
    ASSERT_NE(expected, kTranscript) << "the rules should change the stand-in's transcript";

    EXPECT_TRUE(wait_until([&] { return buffer() == expected; }, 15s))
        << "window holds «" << buffer() << "», expected «" << expected << "»"
        << (inserted_by_typing ? " (typed)" : " (pasted)");

    // The speech reached the stand-in as one piece (a background cut or the tail).
    const auto heard = calls();
    ASSERT_EQ(heard.size(), 1u);
    const double speech_ms = wav_ms(speech_);
    EXPECT_GE(heard[0]["duration_ms"].get<double>(), speech_ms - 300) << "speech lasts " << speech_ms << " ms";
    EXPECT_LE(heard[0]["duration_ms"].get<double>(), speech_ms + 15000);
    EXPECT_GT(heard[0]["peak"].get<double>(), 0.05);
    EXPECT_GT(heard[0]["rms"].get<double>(), 0.005);

    auto history_text = support::read_file(dir_ / "history.json");
    ASSERT_TRUE(history_text.ok());
    const Json history = Json::parse(*history_text);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["text"], expected);
    EXPECT_EQ(history[0]["modelId"], "base.en");
    EXPECT_EQ(history[0]["id"].get<std::string>().size(), 36u);
    const auto final_events = events_->named(types::events::kDictationFinalText);
    ASSERT_EQ(final_events.size(), 1u);
    EXPECT_EQ(Json::parse(final_events[0].payload), Json::object({{"text", expected}, {"inserted", true}}));
    const auto history_events = events_->named(types::events::kHistoryUpdated);
    ASSERT_EQ(history_events.size(), 1u);
    EXPECT_EQ(Json::parse(history_events[0].payload), history);

    EXPECT_EQ(milestones(), (std::vector<std::string>{"listening:Listening", "processing:Transcribing",
                                                      "history://updated", "dictation://final-text", "done:Done",
                                                      "ready:Ready"}));
    // Levels and waveforms came while recording; the VAD event every 180 ms.
    EXPECT_FALSE(events_->named(types::events::kDictationWaveform).empty());
    EXPECT_FALSE(events_->named(types::events::kDictationVad).empty());
  }

  fs::path dir_, output_, speech_;
  fakes::ChildProcess window_;
  std::mutex settings_mutex_;
  types::Settings settings_;
  std::shared_ptr<support::RecordingEventSink> events_;
  std::shared_ptr<support::Runtime> runtime_;
  std::unique_ptr<services::DictationFlowContext> ctx_;
};

TEST_F(DictationRoad, PushToTalkPastesTheText) {
  set(types::TriggerMode::PushToTalk, types::InsertionMode::AutoPaste);
  // The user's clipboard holds an image, which the paste must leave there.
  std::string image(200000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(xclip_in("image/png", image));
  ASSERT_TRUE(wait_until([] { return xclip_out("TARGETS").value_or("").find("image/png") != std::string::npos; }));
  start_and_speak();
  // The key is let go as soon as the sentence ends.
  services::stop_dictation(*ctx_);
  EXPECT_EQ(ctx_->dictation.status(), (types::DictationStatus{types::DictationPhase::Ready, "Ready"}));
  check_road(false);
  // The tail (all of it, since nothing was cut) is what the entry measures.
  const Json history = Json::parse(*support::read_file(dir_ / "history.json"));
  EXPECT_EQ(history[0]["durationMs"], calls()[0]["duration_ms"]);
  // 250 ms after the paste the image is back, and no text in its place.
  EXPECT_TRUE(wait_until([&] { return xclip_out("image/png") == image; }, 10s));
  EXPECT_EQ(xclip_out("TARGETS").value_or("").find("UTF8_STRING"), std::string::npos);
}

TEST_F(DictationRoad, ToggleStopsByItselfAndTypesTheText) {
  set(types::TriggerMode::Toggle, types::InsertionMode::Type);
  start_and_speak();
  // Nobody presses the key again: five seconds of silence end the dictation.
  ASSERT_TRUE(wait_until([&] {
    auto m = milestones();
    return !m.empty() && m.back() == "ready:Ready";
  })) << "the dictation did not stop by itself";
  check_road(true);
  // The monitor cut the speech in the background before it stopped; the
  // tail after that cut was too short to transcribe.
  EXPECT_EQ(events_->named(types::events::kDictationPartialText).size(), 1u);
}

// A soft dictation: words spoken without pauses and evenly soft (espeak-ng,
// levelled as a microphone's gain control does, scaled to a peak of about
// 0.045), so that no 40 ms buffer reaches the speech level, yet more than the
// stop gate's share of samples reaches 0.015. 27 s of it, stopped a second
// after it ends: all of it reaches the stand-in.
TEST_F(DictationRoad, SoftSpeechIsKeptWhole) {
  set(types::TriggerMode::PushToTalk, types::InsertionMode::AutoPaste);
  const fs::path spoken = dir_ / "spoken.wav";
  run("espeak-ng", {"-v", "en-us", "-w", spoken.string(),
                    "This is a long and quiet dictation where the speaker talks softly and close to a whisper about "
                    "the weather and the garden and the plans for the weekend while nothing here is loud but every "
                    "word is meant to be written down so the tomatoes need water every morning and the roses want "
                    "some shade and the old apple tree should be cut back before the winter comes and on Saturday "
                    "there is the market in the square and on Sunday a long walk along the river if the rain stays "
                    "away and after that a quiet evening with a book and a cup of tea and then an early night with "
                    "the window open a little so the cool air comes in"});
  speech_ = dir_ / "soft.wav";
  run("sox", {spoken.string(), speech_.string(), "compand", "0.005,0.1", "-60,-60,-30,-24,0,-12", "norm", "-27",
              "trim", "0", "27"});
  ASSERT_GE(wav_ms(speech_), 26900) << "the text is too short for 27 s of speech";

  ASSERT_TRUE(services::start_dictation(*ctx_).ok());
  ASSERT_TRUE(wait_until([&] { return !events_->named(types::events::kDictationLevel).empty(); }))
      << "no audio buffer arrived";
  run("paplay", {"-d", "spk", speech_.string()});
  std::this_thread::sleep_for(1s);
  services::stop_dictation(*ctx_);

  double heard_ms = 0;
  for (const Json& call : calls()) heard_ms += call["duration_ms"].get<double>();
  // Even 40 ms buffers: none of this soft speech counts as speech, however
  // the sound server splits it.
  const auto levels = events_->named(types::events::kDictationLevel);
  double loudest = 0;
  for (const auto& level : levels) loudest = std::max(loudest, Json::parse(level.payload).get<double>());
  EXPECT_LT(loudest, services::audio::kSpeechThreshold) << "of " << levels.size() << " buffers";
  EXPECT_GE(heard_ms, 27000) << calls().size() << " pieces reached the stand-in";
  EXPECT_EQ(Json::parse(*support::read_file(dir_ / "history.json")).size(), 1u);
}

// Tones standing for words, played into the microphone over a room's noise
// (sigma 0.0015) in toggle mode, where the pieces are cut every 15 s: each
// must reach the stand-in whole, in one WAV. The first two rows keep speech
// heard with short words until the 15 s cut falls inside a long word (one with
// a dip in its level, one without); the last two have 17 s of quiet, so the
// cut comes at the tick that first hears the loud word, and what goes just
// before it is below the speech level: a soft first consonant, soft speech.
TEST_F(DictationRoad, EveryWordReachesTheStandInWholeAtACut) {
  struct Word {
    const char* name;
    double at_s;
    double length_s;
    int hz;  // a whole number of 10 ms frames' cycles, so that a frame tells it apart
    double amplitude;
    double dip_at_s = -1;  // 80 ms at 0.004, so that one whole 40 ms buffer is no speech
  };
  struct Case {
    const char* name;
    double length_s;
    std::vector<Word> words;
    std::size_t checked = 1;  // the last words, which must reach the stand-in together
    bool held_back = false;   // the elapsed cut falls inside the last word
  };
  const std::vector<Word> keep_alive{
      {"first", 1, 0.3, 300, 0.1}, {"second", 5, 0.3, 300, 0.1}, {"third", 9, 0.3, 300, 0.1},
      {"fourth", 12, 0.3, 300, 0.1}};
  auto with = [&](std::vector<Word> words) {
    words.insert(words.begin(), keep_alive.begin(), keep_alive.end());
    return words;
  };
  const Case cases[] = {
      {"a dip inside the word at the cut", 16.6, with({{"long word", 14.3, 1.3, 500, 0.1, 14.5}}), 1, true},
      {"a word that began about 0.5 s before the cut", 16.6, with({{"long word", 14.3, 1.3, 500, 0.1}}), 1, true},
      {"a quiet first consonant", 18.5, {{"consonant", 17.0, 0.04, 2500, 0.01}, {"word", 17.04, 0.5, 1100, 0.1}}, 2},
      {"soft speech just before loud speech", 18.5,
       {{"soft speech", 16.5, 0.5, 700, 0.016}, {"loud speech", 17.0, 0.5, 1100, 0.1}}, 2},
  };
  set(types::TriggerMode::Toggle, types::InsertionMode::AutoPaste);
  ASSERT_TRUE(runtime_);
  constexpr double kRate = 16000;
  constexpr std::size_t kFrame = 160;  // 10 ms
  // How strongly 10 ms frame `frame` of `mono` holds `hz` (the amplitude of a
  // tone that would); a Hann window keeps the edges of other tones out of it.
  auto tone_in = [&](const std::vector<float>& mono, std::size_t frame, int hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const double window = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / (kFrame - 1));
      const double x = window * mono[frame * kFrame + i];
      re += x * std::cos(2 * M_PI * hz * static_cast<double>(i) / kRate);
      im += x * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate);
    }
    return 4 * std::sqrt(re * re + im * im) / kFrame;
  };
  auto read_wav = [](const fs::path& path) {
    std::vector<float> out;
    auto bytes = support::read_file(path);
    if (!bytes.ok() || bytes->size() < 44) return out;
    for (std::size_t i = 44; i + 1 < bytes->size(); i += 2)
      out.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(
                        static_cast<unsigned char>((*bytes)[i]) | static_cast<unsigned char>((*bytes)[i + 1]) << 8))) /
                    32767.0f);
    return out;
  };

  // A case that fails ends there; the next one runs all the same.
  auto run_case = [&](const Case& c) {
    // Each case's own calls and events.
    for (const auto& entry : fs::directory_iterator(dir_ / "whisper"))
      if (entry.path().filename().string().rfind("flow-whisper-calls", 0) == 0 || entry.path().extension() == ".wav")
        fs::remove(entry.path());
    events_->clear();
    std::ofstream(dir_ / "whisper" / "flow-whisper-plan.json")
        << support::to_compact_json(Json::object({{"default", "words"}, {"keep_wavs", true}}));
    std::vector<float> played(static_cast<std::size_t>(c.length_s * kRate));
    std::mt19937 random(7);
    std::normal_distribution<double> room(0.0, 0.0015);
    for (float& x : played) x = static_cast<float>(room(random));
    for (const Word& w : c.words) {
      const auto from = static_cast<std::size_t>(w.at_s * kRate);
      const auto count = static_cast<std::size_t>(w.length_s * kRate);
      for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const bool dip = w.dip_at_s >= 0 && w.at_s + t >= w.dip_at_s && w.at_s + t < w.dip_at_s + 0.08;
        played[from + i] += static_cast<float>((dip ? 0.004 : w.amplitude) * std::sin(2 * M_PI * w.hz * t));
      }
    }
    speech_ = dir_ / "signal.wav";
    ASSERT_TRUE(services::audio::write_wav_16k_mono(speech_, played).ok());
    start_and_speak();
    // Five seconds after the last word the dictation ends by itself.
    ASSERT_TRUE(wait_until([&] {
      auto m = milestones();
      return !m.empty() && m.back() == "ready:Ready";
    }, 60s)) << "the dictation did not stop by itself";
    runtime_->wait_idle();

    std::vector<std::vector<float>> heard;
    for (std::size_t i = 0; i < calls().size(); ++i)
      heard.push_back(read_wav(dir_ / "whisper" / ("flow-whisper-" + std::to_string(i) + ".wav")));
    ASSERT_FALSE(heard.empty()) << "nothing reached the stand-in";
    std::string pieces;
    for (const auto& wav : heard) pieces += " " + std::to_string(wav.size() / kFrame * 10) + " ms";
    auto frames_of = [&](std::size_t k) { return heard[k].size() / kFrame; };
    auto holds = [&](std::size_t k, std::size_t f, const Word& w) { return tone_in(heard[k], f, w.hz) > w.amplitude / 4; };
    // The last word is loud: the piece that holds most of it, and the frame where it begins there.
    const Word& last = c.words.back();
    std::size_t piece = 0, most = 0;
    for (std::size_t k = 0; k < heard.size(); ++k) {
      std::size_t count = 0;
      for (std::size_t f = 0; f < frames_of(k); ++f) count += holds(k, f, last) ? 1 : 0;
      if (count > most) std::tie(piece, most) = std::make_tuple(k, count);
    }
    ASSERT_GT(most, 0u) << last.name << " reached the stand-in in no piece of" << pieces;
    std::size_t begins = 0;
    while (!holds(piece, begins, last)) ++begins;
    // Every checked word is heard in that piece where it was played, frame for
    // frame (but for a frame at each end), and in no other piece.
    for (std::size_t i = c.words.size() - c.checked; i < c.words.size(); ++i) {
      const Word& w = c.words[i];
      const double from = static_cast<double>(begins) + (w.at_s - last.at_s) * 100;
      ASSERT_GE(from, 1) << w.name << " is cut off: piece " << piece << " of" << pieces << " begins after it";
      const auto first = static_cast<std::size_t>(std::lround(from)) + 1;
      const auto end = static_cast<std::size_t>(std::lround(from + w.length_s * 100)) - 1;
      ASSERT_LE(end, frames_of(piece)) << w.name << " is cut off at the end of piece " << piece << " of" << pieces;
      std::size_t held = 0;
      for (std::size_t f = first; f < end; ++f) held += holds(piece, f, w) ? 1 : 0;
      const std::size_t dip = w.dip_at_s >= 0 ? 8 : 0;
      EXPECT_GE(held + dip, end - first) << w.name << " is heard in " << held << " of its " << end - first
                                         << " frames in piece " << piece << " of" << pieces;
      for (std::size_t k = 0; k < heard.size(); ++k) {
        if (k == piece) continue;
        std::size_t elsewhere = 0;
        for (std::size_t f = 0; f < frames_of(k); ++f) elsewhere += holds(k, f, w) ? 1 : 0;
        EXPECT_LE(elsewhere, 2u) << w.name << " is split: " << elsewhere << " frames of it are in piece " << k
                                 << " of" << pieces;
      }
    }
    if (c.held_back) {
      // The 15 s cut came while the long word played, and ended just before it:
      // the first piece, which holds the short words, runs up to within 200 ms
      // of the word's start.
      ASSERT_EQ(piece, 1u) << pieces;
      std::size_t first_word = 0;
      while (first_word < frames_of(0) && !holds(0, first_word, c.words[0])) ++first_word;
      const double start_ms = static_cast<double>(first_word) * 10 + (last.at_s - c.words[0].at_s) * 1000;
      const double cut_ms = static_cast<double>(heard[0].size()) * 1000 / kRate;
      EXPECT_GE(cut_ms, start_ms - 200) << "the 15 s cut came before the word began";
      EXPECT_LE(cut_ms, start_ms + 10);
    } else {
      // The quiet before the loud word (a piece of its own that was not sent) was cut off.
      EXPECT_LT(frames_of(piece), 1000u) << "no cut came before the word: pieces" << pieces;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c);
    if (ctx_->dictation.is_listening()) services::stop_dictation(*ctx_);
    runtime_->wait_idle();
  }
}

}  // namespace
}  // namespace tessaroune
