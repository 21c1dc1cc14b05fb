// The way out of the running application (see Shell::exit_process).
#include "shell/shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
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

// The first ending signal wakes the main loop, which takes the way out; a
// second one is let pass while the way out goes on, a third, or the alarm
// when the main loop has not got to it by then (it may be waiting on something
// that hangs), ends the process at once. Only async-signal-safe calls in the
// handlers.
int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t pending_signal = 0;
// Lock-free, so safe in a handler, which any thread may run.
std::atomic<int> signals_seen{0};
static_assert(std::atomic<int>::is_always_lock_free);
bool handlers_set = false;

void say_in_handler(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void note_way_out_begun() {
  if (!handlers_set) {
    for (int ending : kEndingSignals) default_action(ending);
    return;
  }
  int none = 0;
  signals_seen.compare_exchange_strong(none, 1);
}

[[noreturn]] void leave(int status, int signal) {
  if (leaving.exchange(true)) {
    // Another thread is on the way out and ends the process.
    for (;;) ::pause();
  }
  // The way out counts as an ending signal seen: the next one is let pass (it
  // finishes, bounded by its watchdog), the one after ends the process at
  // once. Without the handlers (they could not be set) any signal ends it.
  note_way_out_begun();
  // The watchdog takes over from an alarm a signal set; SIGALRM is its last resort.
  ::alarm(0);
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

void end_by(int signal) {
  default_action(signal);
  ::raise(signal);  // delivered as the handler returns
}

void on_ending_signal(int signal) {
  const int seen = ++signals_seen;
  if (seen == 2) {
    // Ctrl+C pressed twice: the way out under way is what keeps the user's
    // clipboard, and its watchdog bounds it.
    say_in_handler("Tessaroune: finishing the way out; one more signal ends at once\n");
    return;
  }
  if (seen > 2) {
    end_by(signal);
    return;
  }
  pending_signal = signal;
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
  (void)ignored;
  ::alarm(static_cast<unsigned>(Shell::kExitBound.count()));
  errno = saved;
}

void on_alarm(int) { end_by(pending_signal != 0 ? static_cast<int>(pending_signal) : SIGALRM); }

gboolean on_wake(gint, GIOCondition, gpointer) {
  const int signal = pending_signal;
  say(std::string("ending on ") + signal_name(signal));
  Shell::exit_on_signal(signal);
}

// The toolkit's connection, whose loss ends the application.
std::atomic<Display*> toolkit_display{nullptr};

// Xlib calls this when a connection to the X server is lost, on whichever
// thread used it. The toolkit's connection takes the way out from here:
// returning would end the process through exit(), under running threads, and
// with nothing handed over. Any other connection is one of the platform's
// own, which Xlib then marks lost (its exit handler) so that the thread using
// it stops waiting on it: the steps of the way out may need that thread's
// answer, and must get a refusal at once rather than hang until the watchdog.
int on_display_lost(Display* display) {
  Display* toolkit = toolkit_display.load();
  if (toolkit != nullptr && display != toolkit) return 0;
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
  if (wake_pipe[0] < 0) {
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      say(std::string("cannot watch for ending signals: ") + std::strerror(errno));
    } else {
      g_unix_fd_add(wake_pipe[0], G_IO_IN, on_wake, nullptr);
      struct sigaction action {};
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      action.sa_handler = on_ending_signal;
      for (int signal : kEndingSignals) sigaction(signal, &action, nullptr);
      action.sa_handler = on_alarm;
      sigaction(SIGALRM, &action, nullptr);
      handlers_set = true;
    }
  }
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display))
    toolkit_display = gdk_x11_display_get_xdisplay(display);
  XSetIOErrorHandler(on_display_lost);
}

}  // namespace tessaroune::shell
