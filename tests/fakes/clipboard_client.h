// Another client on the CLIPBOARD selection, through xclip: what the tests of
// the whole program use to copy as a user would and to read what is served.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.h"

namespace tessaroune::fakes {

// xclip serving `data` as the clipboard's target `target` (its server outlives
// the call).
inline bool clipboard_in(const std::string& target, const std::string& data) {
  platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", "clipboard", "-in", "-target", target};
  spec.stdin_data = data;
  spec.capture_output = false;  // its server would hold the pipes
  spec.time_limit = std::chrono::seconds(20);
  auto done = platform::run_process(spec);
  return done.ok() && done->success();
}

// The clipboard's target `target` as xclip reads it; nullopt when it cannot.
inline std::optional<std::string> clipboard_out(const std::string& target) {
  platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", "clipboard", "-out", "-target", target};
  spec.time_limit = std::chrono::seconds(20);
  auto done = platform::run_process(spec);
  if (!done.ok() || !done->success()) return std::nullopt;
  return done->stdout_text;
}

}  // namespace tessaroune::fakes
