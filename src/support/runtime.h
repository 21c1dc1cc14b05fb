#pragma once
// The task runtime: detached tasks and blocking work on one thread pool.
//
// Tasks may sleep for seconds (holds, polls), so the pool grows whenever every
// thread is busy, up to a ceiling; past it, tasks wait in arrival order for a
// thread. Blocking work asked for by a pool task runs on that task's own thread,
// so no task ever waits for a queued one and the ceiling cannot deadlock.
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
#include <utility>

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

// The pool's ceiling. The tasks that sleep through a hold or a poll are few and
// each has its own reason to exist: one dictation monitor, one background
// segment, the final transcription, the key events of a hold, the overlay's
// timer, one download per catalogue model, and menu and tray updates. Far fewer
// than 32 run at once, so 64 leaves every one of them a thread and still room
// for a burst of commands; the rest of a burst waits its turn.
inline constexpr std::size_t kDefaultMaxThreads = 64;

class Runtime {
 public:
  // Starts one pool thread running `body`; throws (std::system_error) when it cannot.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  explicit Runtime(std::shared_ptr<Clock> clock = system_clock(), std::size_t max_threads = kDefaultMaxThreads);
  ~Runtime();  // waits for running tasks to finish
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a pool thread; nobody waits for it. At the ceiling it waits
  // in the queue for a thread. Throws std::system_error, with the task not
  // queued, when a thread it needs cannot be started.
  void spawn(std::function<void()> task);

  // Runs `work` on a pool thread and gives its result through a future. Called
  // from one of this pool's own tasks, it runs `work` at once on that thread:
  // the caller is about to wait for it, and a queued task could wait for ever
  // behind a full pool of such callers.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = job->get_future();
    if (on_pool_thread()) {
      (*job)();
    } else {
      spawn([job] { (*job)(); });
    }
    return future;
  }

  // Whether the calling thread is one of this pool's.
  bool on_pool_thread() const;

  void sleep_for(std::chrono::nanoseconds duration) { clock_->sleep_for(duration); }
  std::chrono::steady_clock::time_point now() { return clock_->now(); }
  Clock& clock() { return *clock_; }

  // Blocks until no task is queued or running (for tests and shut-down).
  void wait_idle();

  std::size_t max_threads() const { return max_threads_; }
  // The threads alive now, and the most that were ever alive at once.
  std::size_t thread_count();
  std::size_t peak_threads();
  // The tasks running now, sleepers included (a test waits for one to end).
  std::size_t running_tasks();
  // Replaces how threads are started (tests make it fail). Call before the first spawn.
  void set_thread_starter(ThreadStarter starter);

 private:
  void worker();

  std::shared_ptr<Clock> clock_;
  const std::size_t max_threads_;
  ThreadStarter start_thread_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_threads_ = 0;
  std::size_t running_ = 0;
  std::size_t peak_threads_ = 0;
  bool stopping_ = false;
};

// Runs tasks on a runtime one after another, in the order they were posted;
// at most one pool thread works for the queue at a time. Copies share the queue.
class SerialQueue {
 public:
  explicit SerialQueue(std::shared_ptr<Runtime> runtime);

  // Queues `task` behind the ones posted before it. Throws std::system_error,
  // with the task not queued, when the queue needs a thread and none can be started.
  void post(std::function<void()> task);

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool draining = false;
  };
  static void drain(const std::shared_ptr<State>& state);

  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace tessaroune::support
