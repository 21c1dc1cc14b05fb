#pragma once
// The real program started by an end-to-end test, and what such a test does
// with it: a dictation from the tray menu answered by the stand-in whisper-cli,
// and the processes of this display that the program left or keeps.

#include <fcntl.h>
#include <signal.h>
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
#include "fakes/whisper_stand_in.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/json_io.h"

namespace tessaroune::fakes {

inline std::filesystem::path app_program() {
  return std::filesystem::path(TESSAROUNE_TEST_TOOLS_DIR).parent_path().parent_path() / "src" / "tessaroune";
}

inline std::filesystem::path app_data_dir() {
  return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.tessaroune.app";
}

// The program in a process group of its own, on the session bus the test
// exported, its output in `log`; ended with SIGTERM when the test has not.
class RunningApp {
 public:
  explicit RunningApp(const std::filesystem::path& log) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string exe = app_program().string();
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  ~RunningApp() {
    if (!ended()) {
      ::kill(-pid_, SIGTERM);
      wait_until([&] { return ended().has_value(); }, std::chrono::seconds(20));
      if (!ended()) ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once the program has ended (128 + the signal that ended it), else nullopt.
  std::optional<int> ended() {
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  std::string log() const { return support::read_file(log_).value_or(""); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Without a bus of its own GTK's accessibility bridge waits for a bus that a
// test's bus cannot start; the tests do not need it.
struct NoAccessibilityBridge {
  NoAccessibilityBridge() { ::setenv("NO_AT_BRIDGE", "1", 1); }
  ~NoAccessibilityBridge() { ::unsetenv("NO_AT_BRIDGE"); }
};

// A placeholder model, the stand-in whisper-cli in `work`/whisper answering
// `transcript` to every call (named in TESSAROUNE_WHISPER_CLI for the program
// to start), and a short dictation spoken into `work`/speech.wav after 1.5 s of
// silence, which the test microphone may drop at the start of its stream.
// False when the dictation could not be made.
inline bool prepare_app_transcription(const std::filesystem::path& work, const std::string& transcript) {
  install_placeholder_model(app_data_dir() / "models");
  const std::filesystem::path whisper = install_flow_whisper_cli(work) / "whisper-cli";
  std::ofstream(work / "whisper" / "flow-whisper-plan.json")
      << support::to_compact_json(support::Json::object({{"default", transcript}}));
  ::setenv("TESSAROUNE_WHISPER_CLI", whisper.c_str(), 1);
  const auto run = [](const std::string& program, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.time_limit = std::chrono::seconds(60);
    auto made = platform::run_process(spec);
    return made.ok() && made->success();
  };
  const std::string spoken = (work / "spoken.wav").string();
  return run("espeak-ng", {"-w", spoken, "Hello there. This is a short dictation."}) &&
         run("sox", {spoken, (work / "speech.wav").string(), "pad", "1.5", "0"});
}

// Starts a dictation from the tray menu `name`, plays `speech` to the
// microphone once it records and stops the dictation.
inline bool dictate_from_tray(const SessionBus& bus, const std::string& name, const std::filesystem::path& speech) {
  if (!bus.click_tray_item(name, 2)) return false;
  if (!wait_until([&] {
        auto now = bus.tray_layout(name);
        return now && now->find("(2, {'label': <'Stop Narrating'>}") != std::string::npos;
      }))
    return false;
  platform::ProcessSpec play;
  play.program = "paplay";
  play.args = {"-d", "spk", speech.string()};
  return platform::run_process(play).ok() && bus.click_tray_item(name, 2);
}

// The processes named `comm` (as /proc/PID/comm has it) on this process's display.
inline std::vector<pid_t> processes_named(const std::string& comm) {
  const std::string shown = std::string("DISPLAY=") + std::getenv("DISPLAY");
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (support::read_file(entry.path() / "comm").value_or("") != comm + "\n") continue;
    const std::string environment = '\0' + support::read_file(entry.path() / "environ").value_or("");
    if (environment.find('\0' + shown + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace tessaroune::fakes
