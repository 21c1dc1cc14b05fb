#pragma once
// Shared by the Linux helpers that run xclip and xdotool.

#include <optional>
#include <string>
#include <vector>

#include "platform/helper_program.h"
#include "platform/process.h"

namespace tessaroune::platform::linux_detail {

// This process's environment with DISPLAY replaced when `display` is given.
inline std::vector<std::string> environment_with_display(const std::optional<std::string>& display) {
  auto env = current_environment();
  if (display) environment_set(env, "DISPLAY", *display);
  return env;
}

inline HelperRun to_helper_run(ProcessResult result, std::chrono::milliseconds limit) {
  HelperRun run;
  run.success = result.success();
  run.timed_out = result.timed_out;
  run.time_limit = limit;
  run.stdout_text = std::move(result.stdout_text);
  run.stderr_text = std::move(result.stderr_text);
  return run;
}

}  // namespace tessaroune::platform::linux_detail
