#pragma once
// One run of the program for its CPU, memory and start-up figures, and the
// long run for the UI process's memory over the phases of a dictation.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "program.h"

namespace bench_app {

struct Figures {
  double start_s = 0;
  double pss = 0;
  double uss = 0;
  double idle = 0;
  double main_listening = 0;
  double overlay_listening = 0;    // main window hidden (a tray host)
  double overlay_iconified = 0;    // main window iconified (no tray host)
  double overlay_quiet = 0;        // main window hidden, a quiet microphone (the wave settled)
  double overlay_noise = 0;        // the same with a room's noise (sigma 0.0015) in the microphone
  double load = 0;  // the highest load average during the run
  std::string split;  // CPU by process while listening: main window, overlay only (hidden, iconified, quiet)
  std::string processes;
  bool ok = false;
};

// Starts the program afresh and measures it: start time, memory after 8 s
// idle, CPU idle and while listening with the main window shown, closed
// (hidden, as with a tray host) and iconified (under openbox, without one),
// and with it closed once more with a silent microphone, then with a room's noise.
Figures run_once(Display* display, const fs::path& work, Helpers& helpers, int index);

struct MemoryPhase {
  std::string what;
  double seconds = 0;
  double before = 0;  // MB
  double after = 0;
};

// One long dictation; the UI process's RSS at the start and end of each phase.
std::optional<std::vector<MemoryPhase>> memory_run(Display* display, const fs::path& work, Helpers& helpers,
                                                   int seconds);

}  // namespace bench_app
