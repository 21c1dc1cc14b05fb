#pragma once
// Limits as error texts give them: «64 MiB» or «1000 bytes», «2 s» or «300 ms».

#include <chrono>
#include <cstddef>
#include <string>

namespace tessaroune::support {

// Whole mebibytes as "MiB", anything else in bytes.
inline std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Whole seconds as "s", anything else in milliseconds.
inline std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace tessaroune::support
