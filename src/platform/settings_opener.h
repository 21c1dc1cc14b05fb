#pragma once
// Opens the system settings page that belongs to a permission.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "types/records.h"

namespace tessaroune::platform {

class SettingsOpener {
 public:
  virtual ~SettingsOpener() = default;
  // Starts the settings program for `kind` and returns without waiting for it.
  // Fails only when no program could be started: when none of them is
  // installed, the error names them; otherwise it is the last OS error.
  virtual support::Status open(types::PermissionKind kind) = 0;
};

// One program to try, with its arguments.
struct SettingsCommand {
  std::filesystem::path program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
};

struct SettingsCommands {
  std::vector<SettingsCommand> microphone;     // tried in order until one starts
  std::vector<SettingsCommand> accessibility;
};

// pavucontrol's input tab, then GNOME's sound panel for the microphone;
// GNOME's universal-access panel for accessibility.
SettingsCommands default_settings_commands();

std::shared_ptr<SettingsOpener> make_linux_settings_opener(SettingsCommands commands = default_settings_commands());

}  // namespace tessaroune::platform
