// The running program as a user has it: started under a private Xvfb and
// PulseAudio (tests/tools/with-services) with speech played into the virtual
// microphone, a dictation started through the tray menu as a tray host does
// (dbusmenu over a session bus), and measured from the outside:
//   - time from the start of the process to the main window being mapped;
//   - PSS of the program and its helper processes after 8 s idle;
//   - CPU (utime + stime from /proc) of those processes over
//     10 s: idle, listening with the main window on the Dictation view, and
//     listening with the main window closed (overlay only): hidden, as it is
//     with a tray host, and iconified, as it is without one (under openbox,
//     which unmaps it as every window manager does); and closed once more
//     with the microphone silent, the overlay's wave settled, and then with
//     a room's noise in it (Gaussian, sigma 0.0015: a quiet real microphone).
// Each run starts the program afresh; figures are the median of the runs.
// Then one more run listens long and reports the resident memory of the UI
// process (the program itself, not its web processes) at the start and end
// of each phase: in silence with the main window shown, in silence with it
// closed, and with speech (background segments transcribed) with it closed,
// and once more a while after the dictation was stopped.// Then one program takes 10 dictations started and stopped by its shortcut
// (Super+L pressed through XTest) and reports the time from each key press to
// its record stream running, from the sound server's own events. Last, one
// program holds push-to-talk for ten minutes with a quiet 48 kHz stereo
// microphone and lets go: the UI process's peak memory while held and at the
// cut after it, above its idle figure (quiet_hold.h). The load average is
// sampled every second throughout; each run reports the highest it saw.
//
//   bench_app [--runs N] [--memory-seconds S] [--dictations D] [--quiet-hold-seconds Q]
//     (S per memory phase, default 30, 600 for the ten-minute figure;
//      D dictations for the key-press figure, default 10;
//      Q seconds of the quiet hold, default 600: a shorter hold is carried
//      to ten minutes along its measured growth, the cut's own rise added)
//   (scripts/bench runs it; extra arguments are ignored)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "common.h"
#include "press_latency.h"
#include "proc_stats.h"
#include "program.h"
#include "quiet_hold.h"
#include "runs.h"

namespace {

using namespace bench_app;

int measure(int runs, int memory_seconds, int dictations, int quiet_seconds) {
  fs::path work = std::getenv("TESSAROUNE_TEST_ENV");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bench_app: no display\n");
    return 1;
  }
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  // A session bus shared with the program, as a tray host has it.
  auto bus = capture("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  if (!bus) {
    std::fprintf(stderr, "bench_app: dbus-daemon did not start\n");
    return 1;
  }
  std::istringstream lines(*bus);
  std::string address;
  pid_t bus_pid = 0;
  std::getline(lines, address);
  lines >> bus_pid;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // GTK's accessibility bridge would wait for a bus this one cannot start.
  setenv("NO_AT_BRIDGE", "1", 1);
  // A dictation starts only where a speech-to-text program is found.
  setenv("TESSAROUNE_WHISPER_CLI", fake_whisper().c_str(), 1);

  fs::path speech = work / "speech.wav";
  std::string text =
      "Schedule a design review for tomorrow morning and send the final notes to the whole team. "
      "The quarterly figures look good, and we will go over them together next week.";
  if (!capture("espeak-ng -w '" + speech.string() + "' '" + text + "'")) {
    std::fprintf(stderr, "bench_app: espeak-ng failed\n");
    kill(bus_pid, SIGTERM);
    return 1;
  }

  LoadWatch loads;
  std::vector<Figures> all;
  std::optional<std::vector<MemoryPhase>> memory;
  std::optional<PressFigures> presses;
  std::optional<QuietHoldFigures> quiet;
  {
    const fs::path noise = work / "room-noise.wav";
    if (!write_room_noise(noise, 20, 0.0015)) {
      std::fprintf(stderr, "bench_app: could not write %s\n", noise.c_str());
      kill(bus_pid, SIGTERM);
      return 1;
    }
    Helpers helpers(work, speech, noise);
    helpers.tray(true);
    // Speech into the microphone, over and over, for the CPU runs.
    helpers.speech(true);
    for (int i = 0; i < runs; ++i) {
      auto figures = run_once(display, work, helpers, i);
      figures.load = loads.take_peak();
      if (!figures.ok) {
        kill(bus_pid, SIGTERM);
        return 1;
      }
      std::printf("run %d: start %.3f s, PSS %.0f MB (private %.0f MB), idle %.2f %%, listening main %.1f %%, "
                  "overlay only %.1f %% (iconified %.1f %%, silent %.1f %%, room noise %.1f %%) (load up to %.2f; %s)\n"
                  "  CPU by process, %% of a core: %s\n",
                  i + 1, figures.start_s, figures.pss, figures.uss, figures.idle, figures.main_listening,
                  figures.overlay_listening, figures.overlay_iconified, figures.overlay_quiet, figures.overlay_noise,
                  figures.load,
                  figures.processes.c_str(),
                  figures.split.c_str());
      std::fflush(stdout);
      all.push_back(figures);
    }
    if (dictations > 0) {
      helpers.speech(false);
      presses = press_latency(display, work, dictations);
      if (!presses) {
        kill(bus_pid, SIGTERM);
        return 1;
      }
      auto each = [](const std::vector<double>& values) {
        std::string out;
        for (double ms : values) out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(ms + 0.5));
        return out;
      };
      std::printf("shortcut press to record stream, ms: made %s; running %s (load up to %.2f)\n",
                  each(presses->created_ms).c_str(), each(presses->running_ms).c_str(), loads.take_peak());
      std::fflush(stdout);
    }
    if (memory_seconds > 0) {
      memory = memory_run(display, work, helpers, memory_seconds);
      if (!memory) {
        kill(bus_pid, SIGTERM);
        return 1;
      }
    }
    if (quiet_seconds > 0) {
      helpers.speech(false);
      quiet = quiet_hold(display, work, quiet_seconds);
      if (!quiet) {
        kill(bus_pid, SIGTERM);
        return 1;
      }
    }
  }
  kill(bus_pid, SIGTERM);
  XCloseDisplay(display);

  auto pick = [&](double Figures::* field) {
    std::vector<double> values;
    for (const auto& f : all) values.push_back(f.*field);
    return median(values);
  };
  struct Row {
    std::string figure;
    double value;
    double goal;
    const char* unit;
  };
  std::vector<Row> rows{
      {"listening, main window on the Dictation view", pick(&Figures::main_listening), 35, "% of a core"},
      {"listening, main window closed (overlay only)", pick(&Figures::overlay_listening), 5, "% of a core"},
      {"listening, main window iconified (no tray)", pick(&Figures::overlay_iconified), 5, "% of a core"},
      {"listening, silent microphone, main window closed", pick(&Figures::overlay_quiet), 5, "% of a core"},
      {"listening, room noise, main window closed", pick(&Figures::overlay_noise), 3, "% of a core"},
      {"idle", pick(&Figures::idle), 0.5, "% of a core"},
      {"memory after 8 s idle (PSS, all processes)", pick(&Figures::pss), 200, "MB"},
      {"start to main window mapped", pick(&Figures::start_s), 0.5, "s"},
  };
  if (presses && !presses->running_ms.empty()) {
    const auto& running = presses->running_ms;
    rows.push_back({"shortcut press to record stream running, median", median(running), 100, "ms"});
    rows.push_back({"shortcut press to record stream running, max", *std::max_element(running.begin(), running.end()),
                    100, "ms"});
  }
  // The UI process may grow by a few MB at most over a phase, whatever its length.
  if (memory)
    for (const auto& phase : *memory)
      rows.push_back({"UI growth, " + phase.what, phase.after - phase.before, 3, "MB"});
  if (quiet) {
    // Ten minutes as measured, or carried there along the hold's growth.
    const double more = quiet->held_s < 600 ? quiet->per_minute_mb * (600 - quiet->held_s) / 60 : 0;
    const char* how = quiet->held_s < 600 ? ", extrapolated" : "";
    rows.push_back({std::string("UI above idle, 10 min quiet hold, peak") + how,
                    quiet->hold_peak_mb - quiet->idle_mb + more, 130, "MB"});
    rows.push_back({std::string("UI above idle, the cut after it, peak") + how,
                    quiet->cut_peak_mb - quiet->idle_mb + more, 130, "MB"});
  }
  std::printf("\nmedian of %d runs, %ld cores, load average up to %.2f during the runs", runs,
              sysconf(_SC_NPROCESSORS_ONLN), loads.peak());
  if (presses) std::printf("; %zu dictations by the shortcut", presses->running_ms.size());
  if (memory) std::printf("; memory phases of %d s", memory_seconds);
  if (quiet) std::printf("; a quiet hold of %.0f s", quiet->held_s);
  std::printf("\n%-50s %10s %8s  %s\n", "figure", "value", "goal", "");
  bool all_met = true;
  for (const auto& row : rows) {
    bool met = row.value <= row.goal;
    all_met = all_met && met;
    std::printf("%-50s %10.2f %8.2f  %s %s\n", row.figure.c_str(), row.value, row.goal, row.unit, met ? "ok" : "OVER");
  }
  std::printf("%s\n", all_met ? "every figure within its goal" : "some figures over their goals");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int memory_seconds = 30;
  int dictations = 10;
  int quiet_seconds = 600;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--memory-seconds") == 0) memory_seconds = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dictations") == 0) dictations = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--quiet-hold-seconds") == 0) quiet_seconds = std::max(0, std::atoi(argv[i + 1]));
  }
  if (std::getenv("TESSAROUNE_TEST_ENV") == nullptr) {
    // Services of its own: run again under with-services.
    std::vector<std::string> args{TESSAROUNE_WITH_SERVICES, argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(a.data());
    argv2.push_back(nullptr);
    execv(argv2[0], argv2.data());
    std::perror("bench_app: with-services");
    return 1;
  }
  return measure(runs, memory_seconds, dictations, quiet_seconds);
}
