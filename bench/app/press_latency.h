#pragma once
// The time from the shortcut's key press to the program's record stream on
// the sound server, over a number of dictations in one running program.

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "common.h"
#include "program.h"

namespace bench_app {

// Milliseconds from each press, one per dictation, to the server's events of
// the program's record stream: made ("new"), and running (uncorked).
struct PressFigures {
  std::vector<double> created_ms;
  std::vector<double> running_ms;
};

// Nullopt (and why, on stderr) when a dictation did not start or end.
std::optional<PressFigures> press_latency(Display* display, const fs::path& work, int dictations);

}  // namespace bench_app
