#include "platform/system_info.h"

#include <sched.h>
#include <unistd.h>

#include <string>
#include <cerrno>

namespace tessaroune::platform {

std::optional<std::filesystem::path> executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);  // the name may have been cut: try a bigger buffer
  }
}

std::optional<unsigned> available_processor_count() {
  // The affinity mask may be larger than the fixed cpu_set_t on big machines.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count <= 0) return std::nullopt;
      return static_cast<unsigned>(count);
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<unsigned>(online);
  return std::nullopt;
}

}  // namespace tessaroune::platform
