// The real pages say a failed transcription as a failure, under Xvfb and the
// test PulseAudio server: a speech program that fails on every run ends the
// dictation in the error status that names the cause (the main window's
// badge, the set-up assistant's toolbar; the overlay goes, it never says
// "Done").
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

namespace tessaroune::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pages::run_beside_loop;
using pages::wait_until;

// whisper-cli as it fails when it cannot load its model, on every run.
constexpr char kFailingPlan[] = R"({"default": {"exit": 1, "stderr": "error: failed to initialize whisper context\n"}})";
constexpr char kShownFailure[] = "Dictation failed: failed to transcribe audio: error: failed to initialize whisper context";

// The main page over the test server's microphone, with the stand-in
// whisper-cli failing every call.
class FailingSpeechProgramTest : public pages::MainPageTest {
 protected:
  void SetUp() override {
    rig_.install_model("base.en");
    pages::MainPageTest::SetUp();
  }
  std::shared_ptr<platform::AudioHost> audio_host() override { return platform::system_audio_host(); }
  void adjust_state(app_state::AppStateOptions& state) override {
    const fs::path whisper = rig_.folder.path() / "failing";
    fs::create_directories(whisper);
    fs::copy_file(fs::path(TESSAROUNE_TEST_TOOLS_DIR) / "fake_whisper_cli", whisper / "whisper-cli",
                  fs::copy_options::overwrite_existing);
    std::ofstream(whisper / "fake-whisper-plan.json") << kFailingPlan;
    state.transcription_platform =
        fakes::stand_in_transcription_platform(whisper / "whisper-cli", rig_.folder.path());
  }

  // Every text the status places of the page show from now on, in order.
  void record_statuses() {
    ASSERT_EQ(script(R"((() => {
      window.seenStatuses = [];
      const look = () => {
        for (const e of document.querySelectorAll('.mac-hero .mac-badge, .mac-setup-toolbar .mac-state-text')) {
          const seen = window.seenStatuses;
          if (seen[seen.length - 1] !== e.textContent) seen.push(e.textContent);
        }
      };
      new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
      look();
      return true;
    })())"),
              "true");
  }
  std::string seen() { return script("window.seenStatuses.join('|')").value_or("?"); }

  // A sentence after a second and a half of silence (a new stream misses its
  // first moments), played into the microphone while a dictation listens.
  void dictate() {
    const fs::path spoken = rig_.folder.path() / "spoken.wav", speech = rig_.folder.path() / "speech.wav";
    ASSERT_TRUE(run_beside_loop("espeak-ng", {"-w", spoken.string(), "Hello there. This is a short dictation."}));
    ASSERT_TRUE(run_beside_loop("sox", {spoken.string(), speech.string(), "pad", "1.5", "0"}));
    ASSERT_TRUE(app_->state()->start_dictation().ok());
    ASSERT_TRUE(wait_until([&] { return app_->state()->dictation().is_listening() && pages::recording_streams() > 0; }));
    ASSERT_TRUE(run_beside_loop("paplay", {"-d", "spk", speech.string()}));
    std::atomic<bool> stopped = false;
    std::thread stop([&] {
      app_->state()->stop_dictation();
      stopped = true;
    });
    wait_until([&] { return stopped.load(); }, 60s);
    stop.join();
  }
};

TEST_F(FailingSpeechProgramTest, TheDictationEndsInTheErrorThatSaysWhy) {
  ShellWindow* overlay = app_->shell()->find_window("overlay");
  ASSERT_NE(overlay, nullptr);
  record_statuses();
  dictate();
  // The stop returns after the error's hold: the page has shown it by now.
  EXPECT_TRUE(wait_until([&] { return seen().find(kShownFailure) != std::string::npos; })) << seen();
  EXPECT_EQ(seen().find("No speech detected"), std::string::npos) << seen();
  EXPECT_EQ(seen().find("Done"), std::string::npos) << seen();
  EXPECT_TRUE(wait_until([&] { return !overlay->visible(); })) << "the overlay stays up after the failure";
  // The stand-in was asked (the speech passed the gate), and nothing was kept.
  EXPECT_TRUE(fs::exists(rig_.folder.path() / "failing" / "fake-whisper-calls.jsonl"));
  EXPECT_EQ(rig_.read(rig_.history_path()), "[]");
}

// The same dictation while the set-up assistant shows: its toolbar says the failure.
class FailingSpeechProgramInSetUpTest : public FailingSpeechProgramTest {
 protected:
  void adjust_settings(support::Json& settings) override { settings["onboardingCompleted"] = false; }
  std::string ready_selector() const override { return ".mac-setup-root"; }
};

TEST_F(FailingSpeechProgramInSetUpTest, TheSetUpToolbarSaysTheFailure) {
  record_statuses();
  dictate();
  EXPECT_TRUE(wait_until([&] { return seen().find(kShownFailure) != std::string::npos; })) << seen();
}

}  // namespace
}  // namespace tessaroune::shell
