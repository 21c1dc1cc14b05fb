#include "fakes/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "fakes/wait.h"
#include "platform/process.h"

extern char** environ;

namespace tessaroune::fakes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path temp_dir() { return fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"); }

}  // namespace

bool pactl(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "pactl";
  spec.args = args;
  spec.time_limit = 20s;
  auto result = platform::run_process(spec);
  return result.ok() && result->success();
}

bool load_speaker_and_microphone(const std::string& sink, const std::string& source, const std::string& description) {
  return pactl({"load-module", "module-null-sink", "sink_name=" + sink}) &&
         pactl({"load-module", "module-remap-source", "master=" + sink + ".monitor", "source_name=" + source,
                "source_properties=device.description=" + description}) &&
         pactl({"set-default-sink", sink}) && pactl({"set-default-source", source});
}

PulseServer::PulseServer(std::string name) : dir_(temp_dir() / name) {
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  setenv("PULSE_SERVER", ("unix:" + socket().string()).c_str(), 1);
}

PulseServer::~PulseServer() { stop(); }

bool PulseServer::start() {
  const std::string load = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket().string();
  std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "--disallow-exit", load};
  // Its own runtime folder, and no session bus (the name on it belongs to
  // the test environment's own server).
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
        entry.starts_with("DISPLAY="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  return wait_until([] { return pactl({"info"}); }, 20s);
}

void PulseServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  std::error_code ignored;
  fs::remove(socket(), ignored);
}

}  // namespace tessaroune::fakes
