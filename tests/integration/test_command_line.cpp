// The program's command line, run as a user runs it: --help and --version
// answer without a display, anything unknown ends at once with one line and
// status 2 (the keeper mode, typed by hand, says it is internal), and GTK's own
// options still reach GTK (the display it opens, the class its windows carry).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/session_bus.h"
#include "fakes/wait.h"
#include "platform/process.h"
// Xlib last: its None and Status macros clash with names of gtest and of ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "fakes/x_windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaroune::fakes::wait_until;
using tessaroune::platform::ProcessResult;

ProcessResult run_app(std::vector<std::string> args, bool with_display = true,
                      std::optional<std::string> input = std::nullopt) {
  tessaroune::platform::ProcessSpec spec;
  spec.program = TESSAROUNE_APP_EXECUTABLE;
  spec.args = std::move(args);
  spec.stdin_data = std::move(input);
  auto environment = tessaroune::platform::current_environment();
  if (!with_display) tessaroune::platform::environment_remove(environment, "DISPLAY");
  spec.environment = environment;
  spec.time_limit = 60s;
  auto done = tessaroune::platform::run_process(spec);
  EXPECT_TRUE(done) << "the program did not start";
  return done ? *done : ProcessResult{};
}

int lines_of(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

TEST(CommandLine, AnswersHelpAndVersionWithoutADisplay) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> output_holds;
  };
  const std::vector<Case> cases{
      {{"--version"}, {"Tessaroune 0.1.0\n"}},
      {{"-V"}, {"Tessaroune 0.1.0\n"}},
      {{"--help"},
       {"Usage:", "dictation", "--version", "--help-gtk", "TESSAROUNE_WHISPER_CLI", "TESSAROUNE_WEB_CONSOLE",
        "XDG_DATA_HOME", "standard error"}},
      {{"--help-gtk"}, {"--display", "--class", "--name", "--gtk-module", "--g-fatal-warnings"}},
      // GTK's options are taken in before --version answers.
      {{"--name", "Dictation", "--class=Dictation", "--g-fatal-warnings", "--version"}, {"Tessaroune 0.1.0\n"}},
  };
  for (const auto& c : cases) {
    auto done = run_app(c.args, /*with_display=*/false);
    EXPECT_EQ(done.exit_code, 0) << c.args[0] << ": " << done.stderr_text;
    EXPECT_EQ(done.stderr_text, "") << c.args[0];
    for (const auto& text : c.output_holds)
      EXPECT_NE(done.stdout_text.find(text), std::string::npos) << c.args[0] << " lacks " << text;
  }
  EXPECT_EQ(run_app({"--version"}, false).stdout_text, "Tessaroune 0.1.0\n");
}

TEST(CommandLine, RefusesWhatItDoesNotKnowInOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases{
      {{"--no-such-option"}, "--no-such-option"},
      {{"-q"}, "-q"},
      {{"notes.txt"}, "notes.txt"},
      {{"--version", "notes.txt"}, "notes.txt"},
      {{"--display"}, "--display"},  // its value missing
      // Only a GTK built for debugging has these.
      {{"--gtk-debug=all"}, "--gtk-debug"},
      {{"--gdk-debug", "events"}, "--gdk-debug"},
  };
  for (const auto& c : cases) {
    auto done = run_app(c.args);
    EXPECT_EQ(done.exit_code, 2) << c.args[0] << ": " << done.stderr_text;
    EXPECT_EQ(done.stdout_text, "") << c.args[0];
    EXPECT_EQ(lines_of(done.stderr_text), 1) << c.args[0] << ": " << done.stderr_text;
    EXPECT_NE(done.stderr_text.find(c.named), std::string::npos) << done.stderr_text;
    EXPECT_NE(done.stderr_text.find("--help"), std::string::npos) << done.stderr_text;
  }
}

// The keeper mode reads what the app hands it through a pipe at quit. Typed by
// hand it says in one line that it is internal, without waiting for input.
TEST(CommandLine, KeeperModeByHandSaysItIsInternal) {
  const std::string told = "tessaroune: --keep-selections is internal";
  struct Case {
    const char* name;
    std::optional<std::string> input;  // none: standard input is /dev/null
  };
  const Case cases[] = {
      {"no input", std::nullopt},
      {"an empty pipe", std::string()},
      {"text that is not what the app writes", std::string("clipboard please\n")},
  };
  for (const auto& c : cases) {
    auto done = run_app({"--keep-selections"}, true, c.input);
    EXPECT_EQ(done.exit_code, 2) << c.name << ": " << done.stderr_text;
    EXPECT_EQ(done.stdout_text, "") << c.name;
    EXPECT_EQ(lines_of(done.stderr_text), 1) << c.name << ": " << done.stderr_text;
    EXPECT_TRUE(done.stderr_text.starts_with(told)) << c.name << ": " << done.stderr_text;
  }

  // A terminal as standard input, as in a shell: the answer comes at once.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, side, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args{TESSAROUNE_APP_EXECUTABLE, "--keep-selections"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(side);
  close(err[1]);
  int status = 0;
  // Well within the time the keeper would wait for its input.
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(err[0]);
  close(terminal);
  ASSERT_TRUE(ended) << "the keeper waited at a terminal";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
  EXPECT_EQ(lines_of(said), 1) << said;
  EXPECT_TRUE(said.starts_with(told)) << said;
}

// GTK opens the display --display names: one that does not exist fails the
// start-up (status 1, the display named), not the command line (status 2).
TEST(CommandLine, HandsTheDisplayOptionToGtk) {
  auto done = run_app({"--display", ":4711"});
  EXPECT_EQ(done.exit_code, 1) << done.stderr_text;
  EXPECT_NE(done.stderr_text.find("failed to open the display"), std::string::npos) << done.stderr_text;
}

TEST(CommandLine, StartsWithGtkOptionsAndTheirWindowsShowThem) {
  tessaroune::fakes::SessionBus bus(/*export_address=*/false);
  ASSERT_TRUE(bus.ok());
  const fs::path data = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "command-line-data";
  fs::create_directories(data / "com.tessaroune.app");
  std::ofstream(data / "com.tessaroune.app" / "settings.json") << R"({"onboardingCompleted": true})";

  auto environment = tessaroune::platform::current_environment();
  tessaroune::platform::environment_set(environment, "DBUS_SESSION_BUS_ADDRESS", bus.address());
  tessaroune::platform::environment_set(environment, "NO_AT_BRIDGE", "1");
  tessaroune::platform::environment_set(environment, "XDG_DATA_HOME", data.string());
  const std::string display_name = std::getenv("DISPLAY");
  // The display given twice: GTK's option wins over the variable.
  tessaroune::platform::environment_set(environment, "DISPLAY", ":4711");
  std::vector<std::string> args{TESSAROUNE_APP_EXECUTABLE, "--display=" + display_name, "--class", "DictationUnderTest"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);

  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go while the tree is walked
  std::string window_class;
  int status = 0;
  bool exited = false;
  EXPECT_TRUE(wait_until(
      [&] {
        if (waitpid(pid, &status, WNOHANG) == pid) return exited = true;
        auto main = tessaroune::fakes::find_top_level(display, "Tessaroune");
        if (!main || main->attributes.map_state != IsViewable) return false;
        XClassHint hint{};
        if (!XGetClassHint(display, main->id, &hint)) return false;
        window_class = hint.res_class != nullptr ? hint.res_class : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
        return true;
      },
      90s))
      << "no main window";
  XCloseDisplay(display);
  EXPECT_FALSE(exited) << "the program ended with status " << WEXITSTATUS(status);
  EXPECT_EQ(window_class, "DictationUnderTest");
  if (!exited) {
    kill(pid, SIGTERM);
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
}

}  // namespace
