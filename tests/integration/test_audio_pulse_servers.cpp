// The audio host against sound servers that this test starts and stops itself
// (each at a socket of its own, named by PULSE_SERVER in this process): none
// at all, one with no sink and no source, one with only a microphone, and one
// that goes away in the middle of a recording.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/stderr_to_file.h"
#include "fakes/wait.h"
#include "platform/audio_host.h"
#include "platform/process.h"
#include "services/audio.h"

extern char** environ;

using namespace tessaroune;
using namespace tessaroune::services;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path temp_dir() { return fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"); }

using fakes::wait_until;

bool pactl(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "pactl";
  spec.args = args;
  spec.time_limit = 20s;
  auto result = platform::run_process(spec);
  return result.ok() && result->success();
}

// One sound server of this test; the client side of this process talks to it.
class Server {
 public:
  explicit Server(std::string name) : dir_(temp_dir() / name) {
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    setenv("PULSE_SERVER", ("unix:" + socket().string()).c_str(), 1);
  }
  ~Server() { stop(); }

  fs::path socket() const { return dir_ / "native"; }
  pid_t pid() const { return pid_; }

  // Starts the server with only its socket; true once it answers.
  bool start() {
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

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::error_code ignored;
    fs::remove(socket(), ignored);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

struct LevelCounter {
  std::atomic<int> calls{0};
  audio::LevelCallback callback() {
    return [this](float, const audio::Waveform&) { ++calls; };
  }
};

using fakes::StderrToFile;

// A microphone that records silence, with no output device anywhere.
bool load_microphone() {
  return pactl({"load-module", "module-null-source", "source_name=solo", "description=SoloMic"});
}

std::size_t listed(const AudioService& audio) {
  auto devices = audio.list_microphones();
  EXPECT_TRUE(devices.ok());
  return devices.ok() ? devices->size() : 0;
}

}  // namespace

// No server when the app starts; then a server with nothing in it; then a
// microphone without any output device. Each is seen at the next call.
TEST(AudioServers, NoServerThenNoDevicesThenOnlyAMicrophone) {
  Server server("late");
  AudioService audio(platform::system_audio_host());

  EXPECT_EQ(listed(audio), 0u);
  EXPECT_FALSE(audio.has_default_input());
  auto refused = audio.start_recording({std::nullopt, 1200}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(support::format_error_chain(refused.error()), "no microphone found on this computer");

  ASSERT_TRUE(server.start());
  EXPECT_EQ(listed(audio), 0u);  // no sink, no source
  EXPECT_FALSE(audio.has_default_input());
  EXPECT_FALSE(audio.start_recording({std::nullopt, 1200}, nullptr).ok());

  ASSERT_TRUE(load_microphone());
  auto devices = audio.list_microphones();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "SoloMic");
  EXPECT_TRUE((*devices)[0].is_default);
  LevelCounter levels;
  auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
  ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
  EXPECT_TRUE(wait_until([&] { return levels.calls > 10; }));
  EXPECT_GT(std::move(*session).stop().samples.size(), 0u);
}

// The server goes away while a dictation listens: the stream error is told,
// the recording goes on until it is stopped, and the server is found again
// once it is back.
TEST(AudioServers, ServerRestartMidDictation) {
  Server server("restart");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_microphone());
  AudioService audio(platform::system_audio_host());
  LevelCounter levels;
  auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
  ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
  ASSERT_TRUE(wait_until([&] { return levels.calls > 0; }));

  std::string errors;
  {
    StderrToFile capture;
    server.stop();
    EXPECT_TRUE(wait_until([&] { return capture.text().find("audio stream error: ") != std::string::npos; }));
    errors = capture.text();
  }
  EXPECT_NE(errors.find("audio stream error: input device \"SoloMic\" is no longer available\n"), std::string::npos)
      << errors;
  const int before = levels.calls;
  EXPECT_TRUE(wait_until([&] { return levels.calls > before + 3; }));
  EXPECT_EQ(listed(audio), 0u);
  EXPECT_GT(std::move(*session).stop().samples.size(), 0u);

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_microphone());
  EXPECT_EQ(listed(audio), 1u);
  LevelCounter again;
  auto next = audio.start_recording({std::nullopt, 1200}, again.callback());
  ASSERT_TRUE(next.ok()) << support::format_error_chain(next.error());
  EXPECT_TRUE(wait_until([&] { return again.calls > 0; }));
}

// A server that stops answering (SIGSTOP) costs one wait: a call made
// meanwhile ends with it, every later call fails at once with the server's
// silence as its cause, and the server is used again once it answers.
TEST(AudioServers, StoppedServerCostsOneWait) {
  Server server("stopped");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(load_microphone());
  AudioService audio(platform::system_audio_host());
  ASSERT_EQ(listed(audio), 1u);
  const std::string silence = "the sound server does not answer";

  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  auto meanwhile = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(1s);
    return audio.list_microphones();
  });
  auto first = audio.list_microphones();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(support::format_error_chain(first.error()), "failed to list microphones: " + silence);
  auto second = meanwhile.get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(support::format_error_chain(second.error()), "failed to list microphones: " + silence);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s) << "the call made meanwhile waited a time limit of its own";

  // Each of these would wait 5 s if the server were asked again.
  const auto later = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto listing = audio.list_microphones();
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(support::format_error_chain(listing.error()), "failed to list microphones: " + silence);
    EXPECT_FALSE(audio.has_default_input());
    auto refused = audio.start_recording({std::nullopt, 1200}, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(support::format_error_chain(refused.error()), silence);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - later, 4s);

  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_TRUE(wait_until([&] { return audio.list_microphones().ok(); }, 20s));
  EXPECT_EQ(listed(audio), 1u);
  LevelCounter levels;
  auto session = audio.start_recording({std::nullopt, 1200}, levels.callback());
  ASSERT_TRUE(session.ok()) << support::format_error_chain(session.error());
  EXPECT_TRUE(wait_until([&] { return levels.calls > 0; }));
  std::move(*session).stop();

  // Gone for good: the host lets its connection go (the next test starts afresh).
  server.stop();
  EXPECT_TRUE(wait_until([&] {
    auto devices = audio.list_microphones();
    return devices.ok() && devices->empty();
  }));
}

// A server that takes the connection and never answers: the first call gives
// up after its time limit and never hangs; the next calls do not wait for it
// again. Once the socket closes, a new server is looked for again.
TEST(AudioServers, ServerThatNeverAnswers) {
  const fs::path path = temp_dir() / "silent-native";
  fs::remove(path);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  setenv("PULSE_SERVER", ("unix:" + path.string()).c_str(), 1);

  AudioService audio(platform::system_audio_host());
  auto listing = audio.list_microphones();
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(support::format_error_chain(listing.error()), "failed to list microphones: the sound server does not answer");
  const auto later = std::chrono::steady_clock::now();
  EXPECT_FALSE(audio.has_default_input());
  auto refused = audio.start_recording({std::nullopt, 1200}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(support::format_error_chain(refused.error()), "the sound server does not answer");
  EXPECT_LT(std::chrono::steady_clock::now() - later, 4s);
  close(listener);
  fs::remove(path);
  // The waiting connection fails with the socket; no server: no microphones.
  EXPECT_TRUE(wait_until([&] { return audio.list_microphones().ok(); }, 20s));
  EXPECT_EQ(listed(audio), 0u);
}
