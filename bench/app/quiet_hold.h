#pragma once
// A long push-to-talk hold in a quiet room: the UI process's memory while the
// key is held and at the cut its release makes, against its idle figure.

#include <X11/Xlib.h>

#include <optional>
#include <string>

#include "common.h"

namespace bench_app {

struct QuietHoldFigures {
  double idle_mb = 0;       // RSS after 8 s idle, before the press
  double hold_peak_mb = 0;  // highest RSS while the key was held (VmHWM)
  double cut_peak_mb = 0;   // highest RSS from the release to the status back to Ready
  double per_minute_mb = 0; // growth while held, by a least-squares line through the samples
  double fit_error_mb = 0;  // the samples' largest distance from that line
  double held_s = 0;
  std::string series;       // RSS above idle along the hold
};

// Holds the shortcut `seconds` with a 48 kHz stereo microphone hearing only
// faint noise, then lets it go. Nullopt (and why, on stderr) on a failure.
std::optional<QuietHoldFigures> quiet_hold(Display* display, const fs::path& work, int seconds);

}  // namespace bench_app
