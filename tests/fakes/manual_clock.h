#pragma once
// A clock for tests: time moves only when the test says so.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "support/runtime.h"

namespace tessaroune::support {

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

}  // namespace tessaroune::support
