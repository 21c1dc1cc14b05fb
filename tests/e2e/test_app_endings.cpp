// The real program under Xvfb, ended or held up while it inserts a dictation:
// the dictation is in the history whatever ends the program during a long
// typing, a keeper on standby that stops reading holds no paste up, and the
// keepers carry the program's name where ps and system monitors look.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/clipboard_client.h"
#include "fakes/process_state.h"
#include "fakes/running_app.h"
#include "fakes/session_bus.h"
#include "fakes/text_target.h"
#include "fakes/wait.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/json_io.h"
// Xlib last: its None and Status macros clash with names of gtest and of ours.
#include <X11/Xlib.h>
#include "fakes/x_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaroune::fakes::RunningApp;
using tessaroune::fakes::SessionBus;
using tessaroune::fakes::clipboard_in;
using tessaroune::fakes::clipboard_out;
using tessaroune::fakes::wait_until;
using tessaroune::platform::ProcessSpec;
using tessaroune::support::Json;

// What /proc/PID/comm holds for a keeper: the kernel keeps 15 bytes of a name.
constexpr const char* kKeeperName = "tessaroune-keep";

std::string file_text(const fs::path& path) { return tessaroune::support::read_file(path).value_or(""); }


std::string ps_field(pid_t pid, const std::string& field) {
  ProcessSpec spec;
  spec.program = "ps";
  spec.args = {"-o", field + "=", "-p", std::to_string(pid)};
  spec.time_limit = 20s;
  auto done = tessaroune::platform::run_process(spec);
  return done.ok() ? done->stdout_text : std::string();
}

class AppEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    work_ = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
    ASSERT_TRUE(bus_.ok());
  }
  void TearDown() override {
    ::unsetenv("TESSAROUNE_WHISPER_CLI");
    std::error_code ec;
    fs::remove_all(tessaroune::fakes::app_data_dir(), ec);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // The settings of a first start, with `insertion_mode`.
  void write_settings(const std::string& insertion_mode) {
    auto settings = tessaroune::support::parse_json_strict(
        file_text(fs::path(TESSAROUNE_TEST_FIXTURES_DIR) / "settings_default.json"));
    ASSERT_TRUE(settings.ok());
    (*settings)["insertionMode"] = insertion_mode;
    fs::create_directories(tessaroune::fakes::app_data_dir());
    std::ofstream(tessaroune::fakes::app_data_dir() / "settings.json") << tessaroune::support::to_pretty_json(*settings);
  }

  // Waits until `app` shows its main window and tray, then puts the focus on
  // a text window of the test's, which records what it gets in buffer().
  void start(RunningApp& app) {
    ASSERT_TRUE(wait_until([&] {
      auto main = tessaroune::fakes::find_top_level(display_, "Tessaroune");
      return (main && main->attributes.map_state == IsViewable) || app.ended();
    })) << app.log();
    ASSERT_FALSE(app.ended()) << app.log();
    ASSERT_TRUE(wait_until([&] { return bus_.find_tray(app.pid(), tray_, layout_); })) << app.log();
    target_.stop();
    fs::remove(work_ / "ready");
    fs::remove(buffer());
    ASSERT_TRUE(tessaroune::fakes::start_text_target(target_, buffer(), work_ / "ready"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(work_ / "ready"); })) << "the text window did not take the focus";
  }

  fs::path buffer() const { return work_ / "buffer.txt"; }
  bool dictate() { return tessaroune::fakes::dictate_from_tray(bus_, tray_, work_ / "speech.wav"); }
  Json history() const {
    auto parsed = tessaroune::support::parse_json_strict(file_text(tessaroune::fakes::app_data_dir() / "history.json"));
    return parsed.ok() ? *parsed : Json();
  }
  // The status is back to Ready: the tray offers to start again.
  bool ready() const {
    auto layout = bus_.tray_layout(tray_);
    return layout && layout->find("(2, {'label': <'Start Narrating'>}") != std::string::npos;
  }

  Display* display_ = nullptr;
  fs::path work_;
  SessionBus bus_{/*export_address=*/true};
  tessaroune::fakes::NoAccessibilityBridge no_bridge_;
  tessaroune::fakes::ChildProcess target_;
  std::string tray_, layout_;
};

// A dictation long enough to take seconds of typing, ended once its first
// characters have reached the window: the entry holds the whole text. SIGKILL
// first, so that a key it leaves held is undone by the next start.
TEST_F(AppEndings, EndedDuringALongTypingTheDictationIsInTheHistory) {
  std::string text;
  while (text.size() < 3000) text += "The quick brown fox jumps over the lazy dog. ";
  text.pop_back();
  ASSERT_TRUE(tessaroune::fakes::prepare_app_transcription(work_, text));
  for (const auto& [signal, name] : {std::pair{SIGKILL, "SIGKILL"}, std::pair{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove(tessaroune::fakes::app_data_dir() / "history.json", ec);
    ASSERT_NO_FATAL_FAILURE(write_settings("type"));
    RunningApp app(work_ / "app.log");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_TRUE(dictate()) << app.log();
    ASSERT_TRUE(wait_until([&] { return !file_text(buffer()).empty(); }, 60s)) << "nothing was typed\n" << app.log();
    ::kill(app.pid(), signal);
    const std::size_t typed_before = file_text(buffer()).size();
    ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); })) << app.log();
    EXPECT_EQ(*app.ended(), 128 + signal) << app.log();
    ASSERT_LT(typed_before, text.size()) << "the typing was over before the signal: nothing was cut short";
    const Json entries = history();
    ASSERT_TRUE(entries.is_array()) << file_text(tessaroune::fakes::app_data_dir() / "history.json");
    ASSERT_EQ(entries.size(), 1u) << app.log();
    EXPECT_EQ(entries[0]["text"], text);
  }
}

// The keeper on standby stopped (SIGSTOP) after the first paste, as a keeper
// swapped out or wedged is: the next paste, with a 4 MB image to keep, still
// lands, the app comes back to Ready and answers, a keeper that reads stands by
// in its place, and the image is the user's again after Quit.
TEST_F(AppEndings, AStoppedKeeperOnStandbyHoldsNoPasteUp) {
  ASSERT_TRUE(tessaroune::fakes::prepare_app_transcription(work_, "Pasted words."));
  std::string image(4 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + i / 509);
  ASSERT_TRUE(clipboard_in("image/png", image));
  ASSERT_TRUE(wait_until([&] { return clipboard_out("image/png") == image; }));

  RunningApp app(work_ / "app.log");
  ASSERT_NO_FATAL_FAILURE(start(app));
  ASSERT_TRUE(dictate()) << app.log();
  ASSERT_TRUE(wait_until([&] { return file_text(buffer()) == "Pasted words."; })) << app.log();
  std::vector<pid_t> keepers;
  ASSERT_TRUE(wait_until([&] {
    keepers = tessaroune::fakes::processes_named(kKeeperName);
    return keepers.size() == 1;
  })) << "no keeper on standby";
  const pid_t stopped = keepers[0];
  ASSERT_TRUE(wait_until([&] { return ready(); })) << app.log();
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

  ASSERT_TRUE(dictate()) << app.log();
  const bool landed = wait_until([&] { return file_text(buffer()) == "Pasted words.Pasted words."; }, 30s);
  const bool answered = landed && wait_until([&] { return ready(); }, 30s);
  const std::vector<pid_t> after = tessaroune::fakes::processes_named(kKeeperName);
  // Whatever came of it, the stopped keeper goes on, or ends as it was told.
  ::kill(stopped, SIGCONT);
  EXPECT_TRUE(landed) << "the paste waited on the stopped keeper: " << file_text(buffer()) << "\n" << app.log();
  EXPECT_TRUE(answered) << "the app did not come back to Ready\n" << app.log();
  EXPECT_TRUE(tessaroune::fakes::process_gone(stopped)) << "the stopped keeper was left";
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], stopped);

  (void)bus_.click_tray_item(tray_, 4);
  ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); })) << app.log();
  EXPECT_EQ(*app.ended(), 0) << app.log();
  EXPECT_TRUE(wait_until([&] { return clipboard_out("image/png") == image; }, 20s)) << app.log();
  ASSERT_TRUE(clipboard_in("UTF8_STRING", "later"));
}

// The keeper on standby, and the one left serving the clipboard after Quit, show
// as the program's keeper in /proc and ps, and are the program's own executable.
TEST_F(AppEndings, TheKeepersCarryTheProgramsName) {
  ASSERT_TRUE(tessaroune::fakes::prepare_app_transcription(work_, "Pasted words."));
  ASSERT_TRUE(clipboard_in("text/html", "<b>the user's copy</b>"));
  RunningApp app(work_ / "app.log");
  ASSERT_NO_FATAL_FAILURE(start(app));
  ASSERT_TRUE(dictate()) << app.log();
  ASSERT_TRUE(wait_until([&] { return file_text(buffer()) == "Pasted words."; })) << app.log();

  const auto shown_as_keeper = [](pid_t pid) {
    SCOPED_TRACE("keeper " + std::to_string(pid));
    EXPECT_EQ(file_text("/proc/" + std::to_string(pid) + "/comm"), std::string(kKeeperName) + "\n");
    EXPECT_EQ(ps_field(pid, "comm"), std::string(kKeeperName) + "\n");
    EXPECT_EQ(ps_field(pid, "args"), tessaroune::fakes::app_program().string() + " --keep-selections\n");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), tessaroune::fakes::app_program());
  };
  std::vector<pid_t> keepers;
  ASSERT_TRUE(wait_until([&] {
    keepers = tessaroune::fakes::processes_named(kKeeperName);
    return keepers.size() == 1;
  })) << "no keeper on standby";
  shown_as_keeper(keepers[0]);
  const pid_t standby = keepers[0];

  ASSERT_TRUE(wait_until([&] { return ready(); })) << app.log();
  (void)bus_.click_tray_item(tray_, 4);
  ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); })) << app.log();
  EXPECT_TRUE(wait_until([&] { return tessaroune::fakes::process_gone(standby); })) << "the standby keeper stayed";
  ASSERT_TRUE(wait_until([&] {
    keepers = tessaroune::fakes::processes_named(kKeeperName);
    return keepers.size() == 1;
  })) << "no keeper serves the clipboard after Quit\n" << app.log();
  shown_as_keeper(keepers[0]);
  EXPECT_EQ(clipboard_out("text/html"), "<b>the user's copy</b>");
  ASSERT_TRUE(clipboard_in("UTF8_STRING", "later"));
  EXPECT_TRUE(wait_until([&] { return tessaroune::fakes::process_gone(keepers[0]); })) << "the keeper stayed";
}

}  // namespace
