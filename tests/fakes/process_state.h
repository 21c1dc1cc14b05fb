#pragma once
// What a test can see of a process it started, and of its own threads, from /proc.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessaroune::fakes {

// Whether process `pid` has ended (a zombie nobody reaped counts as ended).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Whether every thread of this process but the calling one sleeps in the
// kernel waiting to be woken (on a lock, a condition, a pipe): none can take
// another step until something wakes it.
inline bool other_threads_blocked() {
  const std::string self = std::to_string(gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (entry.path().filename() == self) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;  // the thread has just ended
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    if (state != 'S') return false;
  }
  return true;
}

}  // namespace tessaroune::fakes
