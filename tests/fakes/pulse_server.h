#pragma once
// A private PulseAudio server that a test starts, stops, freezes and kills
// itself, at a socket of its own; PULSE_SERVER in this process names it, so
// the audio host and pactl, paplay and the like started from here talk to it.
// With TESSAROUNE_TEST_SOUND_SERVER=pipewire it is PipeWire's pulse service
// (pid() is pipewire-pulse; pipewire, wireplumber and a session bus for them
// run from the first start to the end of the object).
//
//   fakes::PulseServer server("restart");
//   ASSERT_TRUE(server.start());
//   ASSERT_TRUE(fakes::pactl({"load-module", "module-null-source", "source_name=solo"}));
//   server.stop();  // kill -9

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessaroune::fakes {

// Runs pactl with `args` against PULSE_SERVER; true when it succeeds.
bool pactl(const std::vector<std::string>& args);

// Loads a null sink `sink` and a microphone `source` (shown as `description`)
// that records what is played into it, both the server's defaults.
bool load_speaker_and_microphone(const std::string& sink, const std::string& source, const std::string& description);

class PulseServer {
 public:
  explicit PulseServer(std::string name);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  std::filesystem::path socket() const { return dir_ / "native"; }
  pid_t pid() const { return pid_; }

  // Starts the server with only its socket; true once it answers.
  bool start();
  // Kills it (SIGKILL) and waits for it; its socket goes.
  void stop();

 private:
  // Starts `argv` with this process's environment less its session bus,
  // display and runtime folder, plus `env`; its output goes to the log.
  pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env) const;
  bool start_pipewire_graph();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::vector<pid_t> graph_;  // PipeWire's own processes, in start order
};

}  // namespace tessaroune::fakes
