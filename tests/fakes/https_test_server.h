#pragma once
// Starts tests/tools/https_server.py on 127.0.0.1 with a CA made for the run,
// and stops it again. See the script for its behaviours.

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

#include "support/error.h"

namespace tessaroune::fakes {

class HttpsTestServer {
 public:
  // `folder` receives the certificates; it must exist.
  static support::Result<std::unique_ptr<HttpsTestServer>> start(const std::filesystem::path& folder);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  // «https://127.0.0.1:40123/ok»
  std::string base_url(const std::string& behaviour) const;
  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }

 private:
  HttpsTestServer(pid_t pid, int port, std::filesystem::path folder)
      : pid_(pid), port_(port), folder_(std::move(folder)) {}
  pid_t pid_;
  int port_;
  std::filesystem::path folder_;
};

}  // namespace tessaroune::fakes
