// Opening the settings program of a permission: started by the process runner,
// never waited for on the caller's thread; a detached thread collects its exit
// status.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/settings_opener.h"
#include "support/files.h"

namespace tessaroune::platform {
namespace {

// Starts `command` in a session of its own, with no input and only the standard
// descriptors, left to finish alone. Fails with the OS error.
support::Status start_detached(const SettingsCommand& command) {
  ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.new_session = true;
  spec.finishes_alone = true;
  auto started = start_program(spec);
  if (!started.ok()) return std::move(started).error();
  const int pid = started->pid;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the program runs all the same and is reaped when this process ends.
  }
  return {};
}

// What the user is told when none of the programs exists: which ones would do,
// so that installing one is the way on.
support::Error not_installed(const std::vector<SettingsCommand>& candidates) {
  std::string names;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) names += i + 1 == candidates.size() ? " or " : ", ";
    names += candidates[i].program.filename().string();
  }
  if (names.empty()) return support::Error("no settings program is known for this on Linux");
  return support::Error("no settings program is installed on this computer; install " + names);
}

class LinuxSettingsOpener final : public SettingsOpener {
 public:
  explicit LinuxSettingsOpener(SettingsCommands commands) : commands_(std::move(commands)) {}

  support::Status open(types::PermissionKind kind) override {
    const auto& candidates =
        kind == types::PermissionKind::Microphone ? commands_.microphone : commands_.accessibility;
    // The last refusal other than the program not being there.
    std::optional<support::Error> refusal;
    for (const auto& command : candidates) {
      auto started = start_detached(command);
      if (started.ok()) return {};
      if (started.error().display() != support::os_error_text(ENOENT)) refusal = std::move(started).error();
    }
    if (!refusal) return not_installed(candidates);
    return std::move(*refusal);
  }

 private:
  SettingsCommands commands_;
};

}  // namespace

SettingsCommands default_settings_commands() {
  SettingsCommands commands;
  commands.microphone = {{"pavucontrol", {"--tab=4"}}, {"gnome-control-center", {"sound"}}};
  commands.accessibility = {{"gnome-control-center", {"universal-access"}}};
  return commands;
}

std::shared_ptr<SettingsOpener> make_linux_settings_opener(SettingsCommands commands) {
  return std::make_shared<LinuxSettingsOpener>(std::move(commands));
}

}  // namespace tessaroune::platform
