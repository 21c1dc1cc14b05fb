#pragma once
// The task runtime: detached tasks and blocking work on one thread pool.
//
// Tasks may sleep for seconds (holds, polls), so the pool grows whenever every
// thread is busy: a spawned task never waits for another task to finish.
// Idle threads leave after a while. Time goes through a Clock, which tests replace.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace tessaroune::support {

using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The real clock.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told. sleep_for blocks until advance() has
// moved the time past the sleeper's wake-up point.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  void advance(std::chrono::nanoseconds duration);
  // Number of threads currently inside sleep_for.
  std::size_t sleepers();
  // Blocks (in real time, up to `limit`) until at least `count` threads sleep.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{};
  std::size_t sleepers_ = 0;
};

class Runtime {
 public:
  explicit Runtime(std::shared_ptr<Clock> clock = system_clock());
  ~Runtime();  // waits for running tasks to finish
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a pool thread; nobody waits for it. Throws std::system_error,
  // with the task not queued, when no thread can be started.
  void spawn(std::function<void()> task);

  // Runs `work` on a pool thread and gives its result through a future.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = job->get_future();
    spawn([job] { (*job)(); });
    return future;
  }

  void sleep_for(std::chrono::nanoseconds duration) { clock_->sleep_for(duration); }
  std::chrono::steady_clock::time_point now() { return clock_->now(); }
  Clock& clock() { return *clock_; }

  // Blocks until no task is queued or running (for tests and shut-down).
  void wait_idle();

 private:
  void worker();

  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_threads_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tessaroune::support
