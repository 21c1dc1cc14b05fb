#pragma once
// A scripted HTTPS client: each URL answers with a fixed head, chunks and end,
// and every request is recorded.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/https.h"

namespace tessaroune::fakes {

struct FakeHttpsResponse {
  // Fails the request before any head arrives.
  std::optional<support::Error> request_error;
  platform::HttpsResponseHead head{200, std::nullopt};
  std::vector<std::string> chunks;
  // Breaks the body off after the chunks.
  std::optional<support::Error> body_error;
  // Called before chunk i is delivered, and with i == chunks.size() before the end.
  std::function<void(std::size_t)> before_chunk;
  // After this many chunks the line goes quiet: only should_stop is polled
  // (every 10 ms, for at most 10 s) until it says stop.
  std::optional<std::size_t> stall_after;
};

class FakeHttpsClient final : public platform::HttpsClient {
 public:
  void respond(const std::string& url, FakeHttpsResponse response);
  std::vector<std::string> requests() const;
  // Drops every response (their hooks may hold managers that hold this client).
  void clear();

  support::Result<platform::HttpsTransferEnd> get(const std::string& url,
                                                  platform::HttpsBodyHandler& handler) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, FakeHttpsResponse> responses_;
  std::vector<std::string> requests_;
};

}  // namespace tessaroune::fakes
