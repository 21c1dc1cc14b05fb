#pragma once
// Child processes of a test, and the text windows (tests/tools/text_target.py, an
// xterm) that real insertion types and pastes into.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/insertion.h"

namespace tessaroune::fakes {

// A child process of the test, ended by its id (SIGTERM, then waited for) when
// the test is done. Its standard input is /dev/null; the program is looked up
// in PATH unless it is a path.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // `keep_fd`, when given, becomes the child's descriptor 3.
  bool start(std::vector<std::string> argv, int keep_fd = -1);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// What a test types and pastes into.
enum class TargetKind {
  TextView,  // a GTK text view; OUTPUT holds its whole buffer
  Vte,       // a VTE terminal (GNOME's terminal widget)
  Xterm,
  Qt5,  // a Qt 5 QPlainTextEdit; OUTPUT holds its whole text
  Qt6,  // the same in Qt 6
  Firefox,  // Firefox ESR's text area in a page; OUTPUT holds its whole text
};
// In both terminals a shell in raw mode without echo passes every byte it receives
// on to OUTPUT: a Return or a pasted line feed arrives as a carriage return.

// Starts the text window: it takes the focus, writes its whole buffer to
// `output` on every change and creates `ready` once it has the focus. `extra`
// goes before the two paths («--display», «:7»). False when it could not be
// started; waiting for `ready` is the caller's.
bool start_text_target(ChildProcess& window, const std::filesystem::path& output, const std::filesystem::path& ready,
                       std::vector<std::string> extra = {});
// Starts a target of `kind` on this process's display and waits until it has the
// focus and reads; false when it did not get there within 20 s (Firefox: 120 s).
bool start_target(TargetKind kind, ChildProcess& window, const std::filesystem::path& output,
                  const std::filesystem::path& ready);

// The insertion platform of the app on this process's display: xclip, xdotool,
// XTest and the accessibility query.
services::InsertionPlatform real_insertion_platform();

}  // namespace tessaroune::fakes
