#pragma once
// The system clipboard, reached through an outside program (xclip on X11).
// Only plain text is read or written. X11 has two selections that paste:
// CLIPBOARD (Ctrl+V and menus) and PRIMARY (the middle button, and Shift+Insert
// in terminal emulators).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/helper_program.h"
#include "support/error.h"

namespace tessaroune::platform {

enum class Selection { Clipboard, Primary };

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The program's name as error texts show it («xclip»).
  virtual std::string program_name() const = 0;
  // Runs the program that takes `text` (UTF-8) as the selection's new content.
  // Fails only when the program cannot be started (the OS error).
  virtual support::Result<HelperRun> write_text(Selection selection, std::string_view text) = 0;
  // Runs the program that prints the selection's text on its standard output.
  // A selection that holds no text reads as a successful run with no output.
  virtual support::Result<HelperRun> read_text(Selection selection) = 0;
};

// How long one clipboard program may run before it counts as failed.
inline constexpr std::chrono::milliseconds kClipboardTimeLimit{2000};

struct XclipOptions {
  std::filesystem::path program = "xclip";  // a path, or a name looked up in PATH
  std::optional<std::string> display;       // DISPLAY for the child; nullopt keeps this process's
  std::chrono::milliseconds time_limit = kClipboardTimeLimit;
};

std::shared_ptr<Clipboard> make_xclip_clipboard(XclipOptions options = {});

}  // namespace tessaroune::platform
