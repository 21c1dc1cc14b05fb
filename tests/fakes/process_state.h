#pragma once
// What a test can see of a process it started, from /proc.

#include <sys/types.h>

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

}  // namespace tessaroune::fakes
