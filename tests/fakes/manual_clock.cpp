#include "fakes/manual_clock.h"

namespace tessaroune::support {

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

}  // namespace tessaroune::support
