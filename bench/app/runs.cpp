#include "runs.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <tuple>

#include "proc_stats.h"
#include "tray.h"
#include "windows.h"

namespace bench_app {

Figures run_once(Display* display, const fs::path& work, Helpers& helpers, int index) {
  Figures figures;
  auto started = start_program(display, work, std::to_string(index));
  if (!started) return figures;
  Program running = *started;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "run %d: %s\n%s\n", index, what, log_text(running.log).c_str());
    stop_group(running.pid);
    return figures;
  };
  figures.start_s = running.start_s;
  pid_t app = running.pid;

  std::this_thread::sleep_for(std::chrono::seconds(8));
  std::tie(figures.pss, figures.uss) = memory_mb(app);
  figures.processes = process_names(app);
  figures.idle = cpu_percent(app, std::chrono::seconds(10)).total;

  if (const char* error = start_dictation(running)) return fail(error);
  // Each phase settles for 2 s, then its CPU is taken over 10 s.
  auto measure = [&](const char* phase) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return measure_listening(app, phase, index);
  };
  auto with_main = measure("main-window");
  figures.main_listening = with_main.total;
  if (!listening(running.tray)) return fail("the dictation ended while it was measured (main window)");

  if (const char* error = close_main_window(display)) return fail(error);
  if (!main_window_becomes(display, unmapped))
    return fail("the main window did not close");
  auto overlay_only = measure("overlay-only");
  figures.overlay_listening = overlay_only.total;
  if (!listening(running.tray)) return fail("the dictation ended while it was measured (overlay)");

  // The same without a tray host: the main window, shown again and closed, is
  // iconified. A desktop without a tray still has a window manager, which
  // unmaps an iconified window; openbox plays it for this phase alone (the
  // other phases run without one, as they always have).
  if (!click_tray_item(running.tray, "Settings...")) return fail("the tray menu did not take Settings...");
  if (!main_window_becomes(display, viewable))
    return fail("the main window did not come back");
  helpers.window_manager(true);
  if (!main_window_becomes(display, framed))
    return fail("openbox did not take the main window (is it installed?)");
  helpers.tray(false);
  if (const char* error = close_main_window(display)) return fail(error);
  if (!main_window_becomes(display, unmapped))
    return fail("the main window was not iconified");
  auto iconified = measure("overlay-iconified");
  figures.overlay_iconified = iconified.total;
  bool still_listening = listening(running.tray);
  helpers.window_manager(false);
  helpers.tray(true);
  if (!still_listening) return fail("the dictation ended while it was measured (iconified)");

  // The overlay alone in a quiet room: its wave settles and stays. A dictation
  // that has heard speech ends itself after a short silence, so a new one is
  // started with the microphone quiet from the first. (openbox maps the
  // windows it iconified as it leaves: the main window is closed again first.)
  if (auto main = find_client(display, "Tessaroune"); main && main->attributes.map_state != IsUnmapped) {
    if (const char* error = close_main_window(display)) return fail(error);
    if (!main_window_becomes(display, unmapped)) return fail("the main window did not close (quiet)");
  }
  helpers.speech(false);
  if (!click_tray_item(running.tray, "Stop Narrating")) return fail("the tray menu did not take the stop");
  if (!wait_until([&] { return tray_item(running.tray, "Start Narrating").has_value(); }, std::chrono::seconds(60)))
    return fail("the dictation did not end");
  if (const char* error = start_dictation(running)) return fail(error);
  auto quiet = measure("overlay-quiet");
  if (!listening(running.tray)) return fail("the dictation ended while it was measured (quiet)");
  figures.overlay_quiet = quiet.total;

  // A real microphone in a quiet room is never silent: its noise moves the
  // levels with every buffer, though never to speech.
  helpers.room_noise(true);
  auto noise = measure("overlay-room-noise");
  helpers.room_noise(false);
  if (!listening(running.tray)) return fail("the dictation ended while it was measured (room noise)");
  helpers.speech(true);
  figures.overlay_noise = noise.total;
  figures.split = "main window: " + breakdown(with_main) + "; overlay only: " + breakdown(overlay_only) +
                  "; iconified: " + breakdown(iconified) + "; quiet: " + breakdown(quiet) +
                  "; room noise: " + breakdown(noise);

  quit(running);
  figures.ok = true;
  return figures;
}

std::optional<std::vector<MemoryPhase>> memory_run(Display* display, const fs::path& work, Helpers& helpers,
                                                   int seconds) {
  helpers.speech(false);
  auto started = start_program(display, work, "memory");
  if (!started) return std::nullopt;
  Program running = *started;
  auto fail = [&](const char* what) -> std::optional<std::vector<MemoryPhase>> {
    std::fprintf(stderr, "memory run: %s\n%s\n", what, log_text(running.log).c_str());
    stop_group(running.pid);
    return std::nullopt;
  };
  std::this_thread::sleep_for(std::chrono::seconds(8));
  if (const char* error = start_dictation(running)) return fail(error);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  std::vector<MemoryPhase> phases;
  // Sampled every minute (or fifth of the phase) along the way, so that a
  // steady growth shows apart from a step.
  auto phase = [&](const std::string& what) {
    MemoryPhase p{what, static_cast<double>(seconds), rss_mb(running.pid), 0};
    std::string series;
    const int step = std::max(1, std::min(60, seconds / 5));
    for (int done = 0; done < seconds; done += step) {
      std::this_thread::sleep_for(std::chrono::seconds(std::min(step, seconds - done)));
      char sample[32];
      std::snprintf(sample, sizeof sample, " %.1f", rss_mb(running.pid));
      series += sample;
    }
    p.after = rss_mb(running.pid);
    phases.push_back(p);
    std::printf("memory: %-42s %7.1f -> %7.1f MB (every %d s:%s)\n", what.c_str(), p.before, p.after, step,
                series.c_str());
    std::fflush(stdout);
  };
  phase("silence, main window shown");
  if (!listening(running.tray)) return fail("the dictation ended (silence, main window shown)");
  if (const char* error = close_main_window(display)) return fail(error);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  phase("silence, main window closed");
  if (!listening(running.tray)) return fail("the dictation ended (silence, main window closed)");
  helpers.speech(true);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  phase("speech, main window closed");
  if (!listening(running.tray)) return fail("the dictation ended (speech, main window closed)");

  // Stopped: the last segment transcribed, the status back to ready.
  helpers.speech(false);
  double stopping = rss_mb(running.pid);
  if (!click_tray_item(running.tray, "Stop Narrating")) return fail("the tray menu did not take the stop");
  if (!wait_until([&] { return tray_item(running.tray, "Start Narrating").has_value(); }, std::chrono::seconds(60)))
    return fail("the dictation did not end");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  phases.push_back({"10 s after the stop", 10, stopping, rss_mb(running.pid)});
  std::printf("memory: %-42s %7.1f -> %7.1f MB\n", phases.back().what.c_str(), stopping, phases.back().after);
  quit(running);
  return phases;
}

}  // namespace bench_app
