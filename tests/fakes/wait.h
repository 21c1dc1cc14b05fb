#pragma once
// Polls `condition` until it holds or `limit` has passed; gives its last answer.

#include <chrono>
#include <functional>
#include <thread>

namespace tessaroune::fakes {

inline bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace tessaroune::fakes
