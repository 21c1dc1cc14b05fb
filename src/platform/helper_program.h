#pragma once
// What one run of a small helper program (clipboard, scripted keystrokes) did.
// The services turn it into their own error texts.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tessaroune::platform {

struct HelperRun {
  bool success = false;    // exited with status 0 within its time limit
  bool timed_out = false;  // killed once its time limit had passed
  std::chrono::milliseconds time_limit{0};
  std::string stdout_text;  // raw bytes, where the output was captured
  std::string stderr_text;
  // The errno of a write of the program's input that failed (it stopped reading early).
  std::optional<int> input_error;
  // Set when the standard output passed this many bytes and the rest was dropped.
  std::optional<std::size_t> output_cut_at;
};

}  // namespace tessaroune::platform
