#pragma once
// Starting a program with posix_spawn, shared by the process runner and the
// settings opener.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tessaroune::platform::linux_detail {

// Starts `program` (a bare name is looked up in PATH) with `args` after its
// name and exactly `env` as its environment. Returns 0 or the OS error number.
inline int spawn_program(pid_t& pid, std::string program, std::vector<std::string> args,
                         std::vector<std::string> env, const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attr) {
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return program.find('/') == std::string::npos
             ? posix_spawnp(&pid, program.c_str(), actions, attr, argv.data(), envp.data())
             : posix_spawn(&pid, program.c_str(), actions, attr, argv.data(), envp.data());
}

}  // namespace tessaroune::platform::linux_detail
