#include "fakes/text_target.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <utility>

extern char** environ;

namespace tessaroune::fakes {

bool ChildProcess::start(std::vector<std::string> argv, int keep_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool start_text_target(ChildProcess& window, const std::filesystem::path& output, const std::filesystem::path& ready,
                       std::vector<std::string> extra) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TESSAROUNE_TEST_SOURCE_DIR) + "/tools/text_target.py"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(output.string());
  argv.push_back(ready.string());
  return window.start(std::move(argv));
}

}  // namespace tessaroune::fakes
