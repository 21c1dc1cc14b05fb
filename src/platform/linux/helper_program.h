#pragma once
// Shared by the Linux helpers that run xclip and xdotool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/helper_program.h"
#include "platform/process.h"
#include "platform/program_places.h"
#include "support/error.h"

namespace tessaroune::platform::linux_detail {

// This process's environment with DISPLAY replaced when `display` is given.
inline std::vector<std::string> environment_with_display(const std::optional<std::string>& display) {
  auto env = current_environment();
  if (display) environment_set(env, "DISPLAY", *display);
  return env;
}

// What to start for `program`: a path as it is given; a bare name where the
// search of PATH found it (platform/program_places.h), or why it may not be
// started («xclip is not installed», «xclip at /x/xclip may not be used: …»).
inline support::Result<std::filesystem::path> helper_path(const std::filesystem::path& program) {
  if (program.native().find('/') != std::string::npos) return program;
  const std::optional<ProgramOnPath> found = find_on_path(program.native());
  if (std::optional<std::string> why = program_unusable(program.native(), found)) return support::Error(*why);
  return found->path;
}

inline HelperRun to_helper_run(ProcessResult result, std::chrono::milliseconds limit) {
  HelperRun run;
  run.success = result.success();
  run.timed_out = result.timed_out;
  run.time_limit = limit;
  run.stdout_text = std::move(result.stdout_text);
  run.stderr_text = std::move(result.stderr_text);
  run.input_error = result.stdin_error;
  return run;
}

}  // namespace tessaroune::platform::linux_detail
