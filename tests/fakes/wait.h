#pragma once
// Waiting in tests: on a condition, never on a length of time.
//
//   wait_until(condition)   polls until the condition holds or the limit has
//                           passed, running the main loop between polls
//   run_loop_once()         runs what the main loop has ready, without waiting
//
// The main loop is GLib's default context, and wait_until runs it only on the
// process's first thread, where the tests drive GTK: a wait on a worker must
// not dispatch the windows' work there. Only the shell's pieces put work on
// that context; for everything else running it finds nothing.

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tessaroune::fakes {

// Dispatches every source of the default main context that is ready now.
// Does nothing when another thread runs that context.
inline void run_loop_once() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Polls `condition` every `step` until it holds or `limit` has passed, and
// gives its last answer. On the first thread the main loop runs before each
// poll, so that what a window or a bus call does there can come about while
// the test waits.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const bool first_thread = gettid() == getpid();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (first_thread) run_loop_once();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace tessaroune::fakes
