#pragma once
// Keystrokes sent by an outside program (xdotool on X11): the second tier next to
// posted key events.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/helper_program.h"
#include "platform/posted_keys.h"
#include "support/error.h"

namespace tessaroune::platform {

class ScriptedKeys {
 public:
  virtual ~ScriptedKeys() = default;
  // The program's name as error texts show it («xdotool»).
  virtual std::string program_name() const = 0;
  // Presses one key chord, output captured. Fails only when the program cannot be
  // started (the OS error, or why the program found may not be started).
  virtual support::Result<HelperRun> press(KeyChord chord) = 0;
  // Types `text` (UTF-8 without line feeds), handed to the program on its standard
  // input, never in its arguments: those are readable by every local user. A run
  // that could not type every character is a failed run.
  virtual support::Result<HelperRun> type_text(std::string_view text) = 0;
};

// How long one keystroke program may run before it counts as failed.
inline constexpr std::chrono::milliseconds kKeystrokeTimeLimit{10000};

struct XdotoolOptions {
  // A path, or a name looked for in the folders of PATH nobody else may change
  // (platform/program_places.h); one found elsewhere, or not at all, is not started.
  std::filesystem::path program = "xdotool";
  std::optional<std::string> display;  // DISPLAY for the child; nullopt keeps this process's
  std::chrono::milliseconds time_limit = kKeystrokeTimeLimit;
};

// With a keyboard session of its own (for a tier used alone; an insertion's
// tiers share one: make_x11_keys, platform/keyboard_session.h).
std::shared_ptr<ScriptedKeys> make_xdotool_scripted_keys(XdotoolOptions options = {});

}  // namespace tessaroune::platform
