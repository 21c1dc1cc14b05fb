#pragma once
// The program under measure and the helpers around it: started afresh, a
// dictation started through its tray menu, ended through it.

#include <sys/types.h>

#include <X11/Xlib.h>

#include <optional>
#include <string>

#include "common.h"
#include "proc_stats.h"
#include "tray.h"

namespace bench_app {

// The helpers around the program, started and stopped as a phase needs them:
// a tray host on the session bus (with one, closing the main window hides it;
// without one the window is only iconified), speech played into the
// microphone over and over, and a room's noise played into it.
class Helpers {
 public:
  Helpers(fs::path work, fs::path speech, fs::path noise)
      : work_(std::move(work)), speech_(std::move(speech)), noise_(std::move(noise)) {}
  ~Helpers() {
    window_manager(false);
    tray(false);
    speech(false);
    room_noise(false);
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  void tray(bool on) {
    if (on && tray_ == 0) {
      tray_ = spawn({"/usr/bin/python3", TESSAROUNE_TEST_TOOLS_SOURCE_DIR "/tray_watcher.py"}, work_ / "tray.log");
      wait_until([] { return watcher_present(); }, std::chrono::seconds(10));
    } else if (!on && tray_ != 0) {
      stop_group(tray_);
      tray_ = 0;
      wait_until([] { return !watcher_present(); }, std::chrono::seconds(10));
    }
  }
  void window_manager(bool on) {
    if (on && wm_ == 0) {
      wm_ = spawn({"openbox", "--sm-disable"}, work_ / "openbox.log");
    } else if (!on && wm_ != 0) {
      stop_group(wm_);
      wm_ = 0;
    }
  }
  void speech(bool on) { play(on, speech_, player_, "player.log"); }
  void room_noise(bool on) { play(on, noise_, noise_player_, "noise.log"); }

 private:
  void play(bool on, const fs::path& sound, pid_t& player, const char* log) {
    if (on && player == 0) {
      player = spawn({"sh", "-c", "while :; do paplay -d spk '" + sound.string() + "' || sleep 0.2; done"},
                     work_ / log);
    } else if (!on && player != 0) {
      stop_group(player);
      player = 0;
    }
  }
  static bool watcher_present() {
    auto owner = gdbus("--dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.NameHasOwner "
                       "org.kde.StatusNotifierWatcher");
    return owner && owner->find("true") != std::string::npos;
  }
  fs::path work_;
  fs::path speech_;
  fs::path noise_;
  pid_t tray_ = 0;
  pid_t player_ = 0;
  pid_t noise_player_ = 0;
  pid_t wm_ = 0;
};

// The program, started afresh with a new data folder (the setup assistant done)
// and its main window mapped.
struct Program {
  pid_t pid = 0;
  fs::path log;
  double start_s = 0;
  std::string tray;  // the bus name of its tray menu, once asked for
};

// `settings`: the settings.json it starts with.
std::optional<Program> start_program(Display* display, const fs::path& work, const std::string& tag,
                                     const std::string& settings = R"({"onboardingCompleted": true})");
// Waits (20 s at most) for the program's tray menu on the session bus and
// keeps its bus name in `running.tray`; false when none came.
bool find_tray(Program& running);
// Starts a dictation through the tray menu, as a tray host does; an error text when it did not start.
const char* start_dictation(Program& running);
// Quits through the tray menu; ends the process group when that does not do.
void quit(Program& running);

// The CPU of a listening window of 10 s (see program.cpp for the profiles it can write).
Cpu measure_listening(pid_t root, const std::string& what, int index);

}  // namespace bench_app
