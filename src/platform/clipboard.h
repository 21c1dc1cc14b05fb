#pragma once
// The system clipboard. X11 has two selections that paste: CLIPBOARD (Ctrl+V and
// menus) and PRIMARY (the middle button, and Shift+Insert in terminal emulators).
//
// Two ways in:
// - Texts the user keeps (a history entry copied, a dictation that could not be
//   inserted) go through an outside program (xclip), which goes on serving them
//   after this process has ended. xclip offers one target, text.
// - The paste saves what each selection holds (every target its owner offers:
//   image/png, text/html, ... with their bytes), serves the dictated text from
//   this process, and afterwards serves the saved targets in its place, unless
//   another client has taken the selection in between. When this process ends,
//   a clipboard manager or a keeper process of its own goes on serving them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/helper_program.h"
#include "support/amounts.h"
#include "support/error.h"

namespace tessaroune::platform {

enum class Selection { Clipboard, Primary };

// One target of a selection as its owner answered it.
struct SelectionTarget {
  std::string name;  // what was asked for: «UTF8_STRING», «image/png», «text/html»
  std::string type;  // the type of the answer (often the target's own name)
  int format = 8;    // bits per item: 8, 16 or 32
  std::string data;  // the items, format / 8 bytes each, in this machine's byte order
  bool operator==(const SelectionTarget&) const = default;
};

// What a selection holds: no owner at all, or every target its owner offered.
struct SelectionContent {
  bool owned = false;
  std::vector<SelectionTarget> targets;
  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& target : targets) total += target.data.size();
    return total;
  }
  bool operator==(const SelectionContent&) const = default;
};

// This process's hold on a selection, given by own_text; 0 is none.
using SelectionClaim = std::uint64_t;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The program's name as error texts show it («xclip»).
  virtual std::string program_name() const = 0;
  // Runs the program that takes `text` (UTF-8) as the selection's new content.
  // Fails only when the program cannot be started (the OS error, or why the
  // program found may not be started).
  virtual support::Result<HelperRun> write_text(Selection selection, std::string_view text) = 0;
  // Runs the program that prints the selection's text on its standard output.
  // A selection that holds no text reads as a successful run with no output; a
  // text past the size limit as a failed run.
  virtual support::Result<HelperRun> read_text(Selection selection) = 0;

  // Every target the selection's owner offers, with its data. Fails when the
  // owner does not answer in time or offers more than the size limit in all.
  virtual support::Result<SelectionContent> save(Selection selection) = 0;
  // This process becomes the selection's owner and serves `text` as text until
  // another client takes the selection.
  virtual support::Result<SelectionClaim> own_text(Selection selection, std::string_view text) = 0;
  // While `claim` still holds the selection, serves `content` in place of what it
  // served, or gives the selection up when `content` has no owner. False, with
  // nothing changed, once another client has taken the selection.
  virtual bool put_back(Selection selection, SelectionClaim claim, SelectionContent content) = 0;
  // Before this process ends: each selection it still serves with a content put
  // back (the user's) goes on being served by something that outlives it. Waits
  // a bounded time (a few seconds at most); selections serving the dictated text,
  // and those another client has taken, are left alone.
  virtual void hand_over() = 0;
};

// How long one clipboard program, or the reading of one selection, may take
// before it counts as failed.
inline constexpr std::chrono::milliseconds kClipboardTimeLimit{2000};
// The most a selection's content may hold to be read (all its targets together).
inline constexpr std::size_t kSelectionSizeLimit = std::size_t{64} << 20;
// A selection read past `limit`: «the selection holds more than 64 MiB».
inline support::Error selection_too_large(std::size_t limit) {
  return support::Error("the selection holds more than " + support::describe_size(limit));
}

struct X11ClipboardOptions {
  // A path, or a name looked for in the folders of PATH nobody else may change
  // (platform/program_places.h); one found elsewhere, or not at all, is not started.
  std::filesystem::path program = "xclip";
  std::optional<std::string> display;       // DISPLAY for the child; nullopt keeps this process's
  std::chrono::milliseconds time_limit = kClipboardTimeLimit;
  std::size_t size_limit = kSelectionSizeLimit;
  // What serves the selections handed over at quit (a program and its arguments):
  // the app's own executable in its keeper mode. Empty: nothing outlives this process.
  std::vector<std::string> keeper = {};
};

// The X11 selections: xclip for the kept texts; this process's own selection
// owner (a display connection and thread of its own) for the paste.
std::shared_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options = {});

}  // namespace tessaroune::platform
