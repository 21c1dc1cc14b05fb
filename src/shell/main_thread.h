#pragma once
// Reaching the GTK main thread. GTK, WebKit and the menus may only be touched
// there; workers and the audio thread hand their calls over with these helpers.

#include <chrono>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace tessaroune::shell {

// Records the calling thread as the one that runs the GTK main loop.
void mark_main_thread();
bool on_main_thread();

// Runs `call` on the main thread: at once when already there (so a blocking
// start-up hook cannot deadlock on itself), otherwise queued to the main loop
// in the order of the calls.
void run_on_main(std::function<void()> call);

// Queues `call` to the main loop even from the main thread (runs after the
// current handler returns).
void post_to_main(std::function<void()> call);

// Queues `call` to the main loop to run once `delay` has passed.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> call);

// Runs `call` on the main thread and waits for its result. Never call it from
// a worker while the main thread waits for that worker.
template <class F>
auto run_on_main_sync(F call) -> std::invoke_result_t<F> {
  if (on_main_thread()) return call();
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<std::packaged_task<R()>>(std::move(call));
  auto result = job->get_future();
  run_on_main([job] { (*job)(); });
  return result.get();
}

}  // namespace tessaroune::shell
