#pragma once
// Keystrokes sent by an outside program: the second tier next to posted key
// events. The application runs three scripts, named here by the AppleScript
// lines of the macOS tier; on X11 each maps onto one xdotool command:
//   type_argument_script  -> xdotool type -- ARG
//   return_key_script     -> xdotool key Return
//   paste_shortcut_script -> xdotool key ctrl+v

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/helper_program.h"
#include "support/error.h"

namespace tessaroune::platform {

using KeyScript = std::vector<std::string>;  // the script's lines, in order

// Types its one argument.
inline const KeyScript& type_argument_script() {
  static const KeyScript script{"on run argv", "tell application \"System Events\" to keystroke (item 1 of argv)",
                                "end run"};
  return script;
}
// Presses Return.
inline const KeyScript& return_key_script() {
  static const KeyScript script{"tell application \"System Events\" to key code 36"};
  return script;
}
// Presses the paste shortcut.
inline const KeyScript& paste_shortcut_script() {
  static const KeyScript script{"tell application \"System Events\" to keystroke \"v\" using command down"};
  return script;
}

class ScriptedKeys {
 public:
  virtual ~ScriptedKeys() = default;
  // The program's name as error texts show it («xdotool»).
  virtual std::string program_name() const = 0;
  // Runs `script` with `args` as its arguments, output captured. Fails only when the
  // program cannot be started (the OS error, or a script this layer cannot run).
  virtual support::Result<HelperRun> run(const KeyScript& script, const std::vector<std::string>& args) = 0;
};

// How long one keystroke program may run before it counts as failed.
inline constexpr std::chrono::milliseconds kKeystrokeTimeLimit{10000};

struct XdotoolOptions {
  std::filesystem::path program = "xdotool";
  std::optional<std::string> display;  // DISPLAY for the child; nullopt keeps this process's
  std::chrono::milliseconds time_limit = kKeystrokeTimeLimit;
};

std::shared_ptr<ScriptedKeys> make_xdotool_scripted_keys(XdotoolOptions options = {});

}  // namespace tessaroune::platform
