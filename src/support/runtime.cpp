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

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::chrono::steady_clock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  auto wake = now_ + duration;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= wake; });
  --sleepers_;
  changed_.notify_all();
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  changed_.notify_all();
}

std::size_t ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
}

Runtime::Runtime(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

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
  ++threads_;
  try {
    std::thread([this] { worker(); }).detach();
  } catch (...) {
    // No thread could be made: take the task back rather than leave it queued
    // for a worker that does not exist (wait_idle and the destructor would hang).
    --threads_;
    queue_.pop_back();
    throw;
  }
}

void Runtime::worker() {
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
    try {
      task();
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "task failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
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

}  // namespace tessaroune::support
