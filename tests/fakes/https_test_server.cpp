#include "fakes/https_test_server.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"

extern char** environ;

namespace tessaroune::fakes {

support::Result<std::unique_ptr<HttpsTestServer>> HttpsTestServer::start(const std::filesystem::path& folder) {
  std::string script = std::string(TESSAROUNE_TEST_SOURCE_DIR) + "/tools/https_server.py";
  std::string dir = folder.string();
  std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                             const_cast<char*>("--dir"), const_cast<char*>(dir.c_str()), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return support::os_error(errno).context("failed to start the HTTPS test server");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return support::os_error(rc).context("failed to start the HTTPS test server");
  }
  // The script prints "PORT <n>" once it listens; making the certificates
  // comes first and may take a few seconds.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int port = 0;
  if (line.rfind("PORT ", 0) == 0) port = std::atoi(line.c_str() + 5);
  if (port <= 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return support::Error("the HTTPS test server did not report its port: " + line);
  }
  return std::unique_ptr<HttpsTestServer>(new HttpsTestServer(pid, port, folder));
}

HttpsTestServer::~HttpsTestServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string HttpsTestServer::base_url(const std::string& behaviour) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + behaviour;
}

}  // namespace tessaroune::fakes
