#pragma once
// Makes the writes of one data file fail, also for root (whom no mode
// stops): while a RefusedSync lives, the flush of a temporary file written
// for that name fails with EIO, and every other flush goes through.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include "support/files.h"

namespace tessaroune::fakes {

class RefusedSync {
 public:
  // `file_name`: "settings.json", "models_state.json", ...
  explicit RefusedSync(std::string file_name) {
    std::lock_guard lock(mutex());
    refused() = "/." + file_name + ".";
    support::set_sync_function_for_testing(&sync);
  }
  ~RefusedSync() {
    support::set_sync_function_for_testing(nullptr);
    std::lock_guard lock(mutex());
    refused().clear();
  }
  RefusedSync(const RefusedSync&) = delete;
  RefusedSync& operator=(const RefusedSync&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& refused() {
    static std::string name;
    return name;
  }
  static int sync(int fd) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    {
      std::lock_guard lock(mutex());
      if (!refused().empty() && path.find(refused()) != std::string::npos && path.ends_with(".tmp")) {
        errno = EIO;
        return -1;
      }
    }
    return ::fsync(fd);
  }
};

}  // namespace tessaroune::fakes
