#include "fakes/fake_https_client.h"

#include <chrono>
#include <thread>

namespace tessaroune::fakes {

void FakeHttpsClient::respond(const std::string& url, FakeHttpsResponse response) {
  std::lock_guard lock(mutex_);
  responses_[url] = std::move(response);
}

void FakeHttpsClient::clear() {
  std::lock_guard lock(mutex_);
  responses_.clear();
}

std::vector<std::string> FakeHttpsClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

support::Result<platform::HttpsTransferEnd> FakeHttpsClient::get(const std::string& url,
                                                                 platform::HttpsBodyHandler& handler) {
  FakeHttpsResponse response;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(url);
    auto it = responses_.find(url);
    if (it == responses_.end()) return support::Error("Could not resolve host");
    response = it->second;
  }
  if (response.request_error) return *response.request_error;
  if (!handler.on_head(response.head)) return platform::HttpsTransferEnd::StoppedByHandler;
  for (std::size_t i = 0; i <= response.chunks.size(); ++i) {
    if (response.stall_after && *response.stall_after == i) {
      for (int polls = 0; polls < 1000; ++polls) {
        if (handler.should_stop()) return platform::HttpsTransferEnd::StoppedByHandler;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return support::Error("Operation timed out");
    }
    if (response.before_chunk) response.before_chunk(i);
    if (i == response.chunks.size()) break;
    if (!handler.on_chunk(response.chunks[i])) return platform::HttpsTransferEnd::StoppedByHandler;
  }
  if (response.body_error) return *response.body_error;
  return platform::HttpsTransferEnd::Completed;
}

}  // namespace tessaroune::fakes
