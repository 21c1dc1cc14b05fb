#include "fakes/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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

PulseServer::~PulseServer() {
  stop();
  for (auto it = graph_.rbegin(); it != graph_.rend(); ++it) kill(*it, SIGTERM);
  for (pid_t pid : graph_) waitpid(pid, nullptr, 0);
}

pid_t PulseServer::spawn(std::vector<std::string> args, const std::vector<std::string>& extra) const {
  // Its own runtime folder, and no session bus (the name on it belongs to
  // the test environment's own server).
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
        entry.starts_with("DISPLAY=") || entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("XDG_STATE_HOME="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

namespace {

bool on_pipewire() {
  const char* server = std::getenv("TESSAROUNE_TEST_SOUND_SERVER");
  return server != nullptr && std::string_view(server) == "pipewire";
}

std::vector<std::string> pipewire_env(const fs::path& dir) {
  return {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "run" / "bus").string(),
          "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_STATE_HOME=" + (dir / "state").string()};
}

}  // namespace

// pipewire and its session manager (which stays up only with a session bus);
// the pulse service is what start() and stop() start and kill.
bool PulseServer::start_pipewire_graph() {
  const fs::path run = dir_ / "run";
  // The pulse service listens at socket(), not in the runtime folder.
  const fs::path conf = dir_ / "config" / "pipewire" / "pipewire-pulse.conf.d";
  fs::create_directories(conf);
  std::ofstream(conf / "socket.conf") << "pulse.properties = {\n    server.address = [ \"unix:" << socket().string()
                                      << "\" ]\n}\n";
  const auto env = pipewire_env(dir_);
  const pid_t bus = spawn({"dbus-daemon", "--session", "--address=unix:path=" + (run / "bus").string(), "--nofork",
                           "--nopidfile"},
                          {});
  if (bus < 0) return false;
  graph_.push_back(bus);
  if (!wait_until([&] { return fs::exists(run / "bus"); }, 20s)) return false;
  const pid_t pipewire = spawn({"pipewire"}, env);
  if (pipewire < 0) return false;
  graph_.push_back(pipewire);
  if (!wait_until([&] { return fs::exists(run / "pipewire-0"); }, 20s)) return false;
  const pid_t manager = spawn({"wireplumber"}, env);
  if (manager < 0) return false;
  graph_.push_back(manager);
  return true;
}

bool PulseServer::start() {
  if (on_pipewire()) {
    if (graph_.empty() && !start_pipewire_graph()) return false;
    pid_ = spawn({"pipewire-pulse"}, pipewire_env(dir_));
  } else {
    const std::string load = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket().string();
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
                  load},
                 {});
  }
  if (pid_ < 0) return false;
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
