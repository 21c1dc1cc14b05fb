#pragma once
// The X server's whole keyboard description, as another client reads it: what
// a test compares before and after to see that nothing was left changed.

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace tessaroune::fakes {

// The description of the server at $DISPLAY, as xkbcomp writes it.
inline std::string xkb_description() {
  platform::ProcessSpec spec;
  spec.program = "xkbcomp";
  spec.args = {"-xkb", std::getenv("DISPLAY"), "-"};
  spec.time_limit = std::chrono::seconds(10);
  auto run = platform::run_process(spec);
  if (!run.ok() || !run->success()) return "<xkbcomp failed>";
  return run->stdout_text;
}

}  // namespace tessaroune::fakes
