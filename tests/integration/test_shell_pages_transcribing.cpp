// The real application while a dictation is being transcribed, under Xvfb and
// the test sound server (PulseAudio, and PipeWire in the _pipewire run), with
// the stand-in whisper-cli taking its time as a slow computer does:
//   - a background piece that takes longer than 12 s still gives its text,
//     before the text of the rest;
//   - a press while "Transcribing" shows records nothing and says so in the
//     main window and the overlay, and the dictation before it ends as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/whisper_stand_in.h"
#include "integration/page_driver.h"
#include "platform/audio_host.h"
#include "platform/process.h"
#include "services/dictation_flow.h"
#include "support/json_io.h"

namespace tessaroune::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pages::run_beside_loop;
using pages::run_script;
using pages::wait_until;
using support::Json;

// The main page over the test server's microphone, push-to-talk with a short
// silence window (a pause cuts a background piece), and the stand-in
// whisper-cli answering by a plan of the test's.
class TranscribingTest : public pages::MainPageTest {
 protected:
  void SetUp() override {
    rig_.install_model("base.en");
    whisper_ = fakes::install_flow_whisper_cli(rig_.folder.path());
    pages::MainPageTest::SetUp();
  }
  std::shared_ptr<platform::AudioHost> audio_host() override { return platform::system_audio_host(); }
  void adjust_settings(Json& settings) override {
    settings["onboardingCompleted"] = true;
    settings["triggerMode"] = "pushToTalk";
    settings["silenceTimeoutMs"] = 300;
    for (auto& rule : settings["rules"]) rule = false;  // the text as the stand-in answers it
  }
  void adjust_state(app_state::AppStateOptions& state) override {
    state.transcription_platform =
        fakes::stand_in_transcription_platform(whisper_ / "whisper-cli", rig_.folder.path());
  }

  void plan(const Json& plan) { std::ofstream(whisper_ / "flow-whisper-plan.json") << support::to_compact_json(plan); }
  std::vector<Json> calls() {
    std::vector<Json> out;
    std::ifstream in(whisper_ / "flow-whisper-calls.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> history() {
    Json entries = Json::parse(rig_.read(rig_.history_path()), nullptr, false);
    if (!entries.is_array()) return {};
    return std::vector<Json>(entries.begin(), entries.end());
  }

  // A spoken sentence as a WAV file, with `pad` seconds of silence before it.
  fs::path sentence(const std::string& name, const std::string& words, double pad) {
    const fs::path spoken = rig_.folder.path() / (name + "-spoken.wav"), out = rig_.folder.path() / (name + ".wav");
    EXPECT_TRUE(run_beside_loop("espeak-ng", {"-w", spoken.string(), words}));
    EXPECT_TRUE(run_beside_loop("sox", {spoken.string(), out.string(), "pad", std::to_string(pad), "0"}));
    return out;
  }

  // Starts a dictation and waits until the server records for it.
  void start_listening() {
    ASSERT_TRUE(app_->state()->start_dictation().ok());
    ASSERT_TRUE(wait_until([&] { return app_->state()->dictation().is_listening() && pages::recording_streams() == 1; }))
        << "no recording stream";
  }

  // The stop of the key's release, run beside the main loop; done once it has returned.
  std::thread stop_beside_loop(std::atomic<bool>& stopped) {
    return std::thread([this, &stopped] {
      app_->state()->stop_dictation();
      stopped = true;
    });
  }

  std::string overlay_label() {
    ShellWindow* overlay = app_->shell()->find_window("overlay");
    if (overlay == nullptr) return "<no overlay>";
    return run_script(overlay->web_view(), "document.querySelector('.overlay-label')?.textContent ?? ''")
        .value_or("<no answer>");
  }
  std::string badge() { return script("document.querySelector('.mac-hero .mac-badge')?.textContent ?? ''").value_or("?"); }

  fs::path whisper_;
};

// The first piece is cut at the pause after the first sentence and takes 16 s
// to transcribe; the stop, right after the second sentence, waits for it.
TEST_F(TranscribingTest, ABackgroundPieceSlowerThanTwelveSecondsKeepsItsTextInOrder) {
  plan(Json::object({{"answers", Json::array({"first part", "second part"})}, {"delays_ms", Json::array({16000, 0})}}));
  const fs::path first = sentence("first", "Hello there. This is the first part.", 1.5);
  const fs::path second = sentence("second", "And this is the second part of it.", 0.3);
  start_listening();
  ASSERT_TRUE(run_beside_loop("paplay", {"-d", "spk", first.string()}));
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }, 20s)) << "no background piece was cut at the pause";
  ASSERT_TRUE(run_beside_loop("paplay", {"-d", "spk", second.string()}));

  std::atomic<bool> stopped = false;
  const auto stop_began = std::chrono::steady_clock::now();
  std::thread stop = stop_beside_loop(stopped);
  const bool returned = wait_until([&] { return stopped.load(); }, 90s);
  const auto stop_took = std::chrono::steady_clock::now() - stop_began;
  stop.join();
  ASSERT_TRUE(returned);

  // The stop waited past 12 s for the piece (the test shows what it claims).
  EXPECT_GT(stop_took, 12s);
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u) << rig_.read(rig_.history_path());
  EXPECT_EQ(entries[0]["text"], "first part second part");
  ASSERT_EQ(calls().size(), 2u);
}

// A press while the last dictation is transcribed (its tail takes 6 s):
// nothing records, the main window and the overlay say why, and that
// dictation still gives its text; no second entry, no second stream.
TEST_F(TranscribingTest, APressWhileTranscribingIsAnswered) {
  plan(Json::object({{"answers", Json::array({"the last dictation"})}, {"delays_ms", Json::array({6000})}}));
  const fs::path words = sentence("words", "This is a short dictation.", 1.5);
  start_listening();
  ASSERT_TRUE(run_beside_loop("paplay", {"-d", "spk", words.string()}));
  std::atomic<bool> stopped = false;
  std::thread stop = stop_beside_loop(stopped);
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1 && app_->state()->dictation().is_processing(); }, 30s));

  const std::uint64_t generation = app_->state()->dictation().generation();
  ASSERT_TRUE(app_->state()->start_dictation().ok());  // the press
  const std::string said = services::dictation_flow::kStillTranscribingMessage;
  EXPECT_TRUE(wait_until([&] { return badge() == said; }, 10s)) << badge();
  EXPECT_TRUE(wait_until([&] { return overlay_label() == said; }, 10s)) << overlay_label();
  EXPECT_EQ(app_->state()->dictation().generation(), generation) << "the press started a dictation";
  // The stopped dictation's stream leaves the server, and none comes after it.
  EXPECT_TRUE(wait_until([&] { return pages::recording_streams() == 0; }, 10s)) << pages::recording_streams() << " recording streams";
  app_->state()->stop_dictation();  // its release

  const bool returned = wait_until([&] { return stopped.load(); }, 60s);
  stop.join();
  ASSERT_TRUE(returned);
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u) << rig_.read(rig_.history_path());
  EXPECT_EQ(entries[0]["text"], "the last dictation");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_FALSE(app_->state()->dictation().is_listening());
}

}  // namespace
}  // namespace tessaroune::shell
