// Opening the settings program of a permission: started, never waited for on
// the caller's thread; a detached thread collects its exit status.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/spawn.h"
#include "platform/process.h"
#include "platform/settings_opener.h"
#include "support/files.h"

namespace tessaroune::platform {
namespace {

// Starts `command` in a session of its own, with no input and only the standard
// descriptors. Returns the OS error number, 0 on success.
int start_detached(const SettingsCommand& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = linux_detail::spawn_program(pid, command.program.string(), command.args, current_environment(), &actions,
                                       &attr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the program runs all the same and is reaped when this process ends.
  }
  return 0;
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
    int refusal = 0;  // the last error other than the program not being there
    for (const auto& command : candidates) {
      int rc = start_detached(command);
      if (rc == 0) return {};
      if (rc != ENOENT) refusal = rc;
    }
    if (refusal == 0) return not_installed(candidates);
    return support::os_error(refusal);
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
