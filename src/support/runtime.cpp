#include "support/runtime.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace tessaroune::support {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
};

// How long an idle pool thread waits for work before it leaves.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);

// The runtime whose worker the calling thread is, if any.
thread_local const Runtime* current_runtime = nullptr;

void run_task(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

Runtime::Runtime(std::shared_ptr<Clock> clock, std::size_t max_threads)
    : clock_(std::move(clock)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      start_thread_([](std::function<void()> body) { std::thread(std::move(body)).detach(); }) {}

Runtime::~Runtime() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  stopping_ = true;
  work_ready_.notify_all();
  idle_.wait(lock, [&] { return threads_ == 0; });
}

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_threads_ >= queue_.size()) {
    work_ready_.notify_one();
    return;
  }
  // At the ceiling the task waits for the next thread that finishes.
  if (threads_ >= max_threads_) return;
  ++threads_;
  try {
    start_thread_([this] { worker(); });
  } catch (...) {
    // No thread could be made: take the task back rather than leave it queued
    // for a worker that does not exist (wait_idle and the destructor would hang).
    --threads_;
    queue_.pop_back();
    throw;
  }
  if (threads_ > peak_threads_) peak_threads_ = threads_;
}

bool Runtime::on_pool_thread() const { return current_runtime == this; }

std::size_t Runtime::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t Runtime::peak_threads() {
  std::lock_guard lock(mutex_);
  return peak_threads_;
}

std::size_t Runtime::running_tasks() {
  std::lock_guard lock(mutex_);
  return running_;
}

void Runtime::set_thread_starter(ThreadStarter starter) {
  std::lock_guard lock(mutex_);
  start_thread_ = std::move(starter);
}

void Runtime::worker() {
  current_runtime = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_threads_;
      bool woke = work_ready_.wait_for(lock, kIdleThreadLifetime, [&] { return !queue_.empty() || stopping_; });
      --idle_threads_;
      if (!woke || (queue_.empty() && stopping_)) break;
      if (queue_.empty()) continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    run_task(task);
    task = nullptr;  // what the task holds goes before the next one starts
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
  --threads_;
  idle_.notify_all();
}

void Runtime::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

SerialQueue::SerialQueue(std::shared_ptr<Runtime> runtime)
    : runtime_(std::move(runtime)), state_(std::make_shared<State>()) {}

void SerialQueue::post(std::function<void()> task) {
  // Held across the spawn, so that a task posted meanwhile cannot be left in
  // a queue that nobody drains when the spawn fails.
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  if (state_->draining) return;
  // Nothing drains, so the queue held nothing before this task.
  try {
    runtime_->spawn([state = state_] { drain(state); });
  } catch (...) {
    state_->tasks.pop_back();
    throw;
  }
  state_->draining = true;
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) {
        state->draining = false;
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    run_task(task);
  }
}

}  // namespace tessaroune::support
