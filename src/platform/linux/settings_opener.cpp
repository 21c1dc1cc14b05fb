// Opening the settings program of a permission: started by the process runner,
// never waited for on the caller's thread; a detached thread collects its exit
// status.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

class LinuxSettingsOpener final : public SettingsOpener {
 public:
  explicit LinuxSettingsOpener(SettingsCommands commands) : commands_(std::move(commands)) {}

  support::Status open(types::PermissionKind kind) override {
    const auto& candidates =
        kind == types::PermissionKind::Microphone ? commands_.microphone : commands_.accessibility;
    support::Status last = support::os_error(ENOENT);
    for (const auto& command : candidates) {
      last = start_detached(command);
      if (last) return {};
    }
    return last;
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
