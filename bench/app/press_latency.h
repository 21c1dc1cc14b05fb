#pragma once
// The time from the shortcut's key press to the program's record stream on
// the sound server, over a number of dictations in one running program.

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "common.h"
#include "program.h"

namespace bench_app {

// Milliseconds from each press to the server's "new source-output" event, one
// per dictation; nullopt (and why, on stderr) when a dictation did not start or end.
std::optional<std::vector<double>> press_latency(Display* display, const fs::path& work, int dictations);

}  // namespace bench_app
