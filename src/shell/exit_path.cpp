// The way out of the running application (see Shell::exit_process).
#include "shell/shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"
// Xlib last: it names a type Status, as ours is named.
#include <gdk/gdkx.h>
#undef Status

namespace tessaroune::shell {
namespace {

constexpr std::array<int, 3> kEndingSignals{SIGTERM, SIGINT, SIGHUP};

std::mutex steps_mutex;
// Never destroyed: the process ends without running static destructors.
std::array<std::function<void()>, kExitStepCount>& steps() {
  static auto* work = new std::array<std::function<void()>, kExitStepCount>;
  return *work;
}

std::atomic<bool> leaving{false};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// Only write(2) here: the watchdog may run while another thread holds the
// lock of stdio's streams.
void say(const std::string& text) {
  std::string line = "Tessaroune: " + text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void default_action(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Ends the process: by `signal` where one ended it, else with `status`.
[[noreturn]] void end_now(int status, int signal) {
  if (signal != 0) {
    default_action(signal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
  }
  _exit(status);
}

// Ends the process kExitBound after the way out began, whatever a step is
// doing by then.
void start_watchdog(int status, int signal) {
  try {
    std::thread([status, signal] {
      std::this_thread::sleep_for(Shell::kExitBound);
      say("the way out did not finish within " + std::to_string(Shell::kExitBound.count()) + " s; ending now");
      // Should ending the programs hang too, the alarm ends the process.
      ::alarm(2);
      platform::end_running_programs();
      end_now(status, signal);
    }).detach();
  } catch (const std::system_error&) {
    ::alarm(static_cast<unsigned>(Shell::kExitBound.count()));
  }
}

[[noreturn]] void leave(int status, int signal) {
  if (leaving.exchange(true)) {
    // Another thread is on the way out and ends the process.
    for (;;) ::pause();
  }
  // A second signal ends the process at once, as does SIGALRM (the last resort).
  for (int ending : kEndingSignals) default_action(ending);
  default_action(SIGALRM);
  start_watchdog(status, signal);

  std::array<std::function<void()>, kExitStepCount> work;
  {
    std::lock_guard lock(steps_mutex);
    work = std::exchange(steps(), {});
  }
  for (auto& step : work) {
    if (!step) continue;
    try {
      step();
    } catch (const std::exception& e) {
      say(std::string("a step of the way out failed: ") + e.what());
    }
  }
  // Programs the application started (a transcription) end with it, and so
  // does whatever those started.
  platform::end_running_programs();
  std::fflush(stdout);
  std::fflush(stderr);
  end_now(status, signal);
}

gboolean on_ending_signal(gpointer data) {
  const int signal = GPOINTER_TO_INT(data);
  say(std::string("ending on ") + signal_name(signal));
  Shell::exit_on_signal(signal);
}

// Xlib calls this when the connection to the X server is lost, on whichever
// thread used it; returning would end the process through exit(), under
// running threads, and with nothing handed over.
int on_display_lost(Display*) {
  say("the X display is gone; ending");
  Shell::exit_process(1);
}

}  // namespace

void Shell::set_exit_step(ExitStep step, std::function<void()> work) {
  std::lock_guard lock(steps_mutex);
  steps()[static_cast<std::size_t>(step)] = std::move(work);
}

void Shell::clear_exit_steps() {
  std::lock_guard lock(steps_mutex);
  steps() = {};
}

void Shell::exit_process(int status) { leave(status, 0); }

void Shell::exit_on_signal(int signal) { leave(128 + signal, signal); }

void Shell::route_endings_to_exit() {
  for (int signal : kEndingSignals) g_unix_signal_add(signal, on_ending_signal, GINT_TO_POINTER(signal));
  XSetIOErrorHandler(on_display_lost);
}

}  // namespace tessaroune::shell
