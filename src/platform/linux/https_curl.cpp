// HTTPS GET through libcurl's easy interface, one handle per transfer.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "platform/https.h"

namespace tessaroune::platform {

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The state of one transfer, seen by the curl callbacks.
struct Transfer {
  CURL* curl = nullptr;
  HttpsBodyHandler* handler = nullptr;
  const HttpsClientOptions* options = nullptr;
  bool head_delivered = false;
  bool location_seen = false;  // in the response whose header lines are arriving
  bool chunked = false;        // the same response announced chunked framing
  bool stopped = false;        // a handler call asked to stop
  // What a handler threw inside a curl callback. It must not unwind through
  // libcurl (that would skip the handle's cleanup and leak its connection), so
  // the transfer is aborted and it is rethrown once curl has returned.
  std::exception_ptr thrown;
  std::string pending;         // body bytes not yet delivered
  Clock::time_point last_delivery;

  bool deliver_head() {
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    HttpsResponseHead head;
    head.status = static_cast<int>(code);
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    if (!handler->on_head(head)) stopped = true;
    return !stopped;
  }

  bool deliver_pending() {
    last_delivery = Clock::now();
    if (pending.empty()) return true;
    bool go_on = handler->on_chunk(pending);
    pending.clear();
    if (!go_on) stopped = true;
    return go_on;
  }

  bool due() const {
    return pending.size() >= options->chunk_bytes || Clock::now() - last_delivery >= options->chunk_interval;
  }
};

// Runs a callback body; an exception stops the transfer and is kept for later.
template <class R, class F>
R guarded(Transfer& t, R abort_value, F body) {
  try {
    return body();
  } catch (...) {
    t.thrown = std::current_exception();
    t.stopped = true;
    return abort_value;
  }
}

size_t on_header_unguarded(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (t.head_delivered) return size * count;  // trailers of a chunked body
  if (starts_with_ci(line, "HTTP/")) {
    t.location_seen = false;
    t.chunked = false;
  } else if (starts_with_ci(line, "location:")) {
    t.location_seen = true;
  } else if (starts_with_ci(line, "transfer-encoding:")) {
    std::string value(line.substr(18));
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (value.find("chunked") != std::string::npos) t.chunked = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers and the redirects curl follows are not the final head.
    if (code >= 100 && code < 200) return size * count;
    if (code >= 300 && code < 400 && code != 304 && t.location_seen) return size * count;
    if (!t.deliver_head()) return 0;
  }
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  return guarded<size_t>(*static_cast<Transfer*>(user), 0,
                         [&] { return on_header_unguarded(data, size, count, user); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded<size_t>(t, 0, [&]() -> size_t {
    if (!t.head_delivered && !t.deliver_head()) return 0;
    t.pending.append(data, size * count);
    if (t.due() && !t.deliver_pending()) return 0;
    return size * count;
  });
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded<int>(t, 1, [&] {
    if (t.handler->should_stop()) {
      t.stopped = true;
      return 1;
    }
    // Bytes held back while the line is slow still arrive on time.
    if (t.head_delivered && !t.pending.empty() && t.due() && !t.deliver_pending()) return 1;
    return 0;
  });
}

// Whether the body's end was declared: curl fails a body shorter than its
// Content-Length and a chunked body without its last chunk, and HTTP/2 and
// later end every stream explicitly. An HTTP/1 body with neither a length nor
// chunked framing ends with the connection, so a cut line looks just like its end.
bool end_is_known(const Transfer& t) {
  long version = 0;
  curl_easy_getinfo(t.curl, CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return true;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  // Answers that carry no body by definition.
  if (code == 204 || code == 304 || (code >= 100 && code < 200)) return true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length >= 0 || t.chunked;
}

class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

  support::Result<HttpsTransferEnd> get(const std::string& url, HttpsBodyHandler& handler) override {
    global_init_once();
    // The transfer state and the error buffer outlive the handle that points at them.
    Transfer t;
    char error_text[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    CURL* curl = handle.get();
    if (!curl) return support::Error("failed to create a transfer handle");
    t.curl = curl;
    t.handler = &handler;
    t.options = &options_;
    t.last_delivery = Clock::now() - options_.chunk_interval;
    t.pending.reserve(options_.chunk_bytes);

    long buffer = static_cast<long>(std::clamp<std::size_t>(options_.chunk_bytes, 16 * 1024, CURL_MAX_READ_SIZE));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, buffer);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_bytes_per_second));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_window.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    CURLcode code = curl_easy_perform(curl);
    std::string detail = error_text;
    if (detail.empty()) detail = curl_easy_strerror(code);
    // The handle stays alive until return: a head that only the end of the
    // transfer shows is read from it below.
    if (t.thrown) std::rethrow_exception(t.thrown);
    if (t.stopped) return HttpsTransferEnd::StoppedByHandler;
    // What arrived before a failure still counts (a download keeps it).
    if (t.head_delivered && !t.deliver_pending()) return HttpsTransferEnd::StoppedByHandler;
    if (code != CURLE_OK) return support::Error(detail);
    if (!t.head_delivered && !t.deliver_head()) return HttpsTransferEnd::StoppedByHandler;
    if (!end_is_known(t)) return support::Error("the response ended by a close without a length or chunked framing");
    return HttpsTransferEnd::Completed;
  }

 private:
  HttpsClientOptions options_;
};

}  // namespace

std::shared_ptr<HttpsClient> make_https_client(HttpsClientOptions options) {
  return std::make_shared<CurlHttpsClient>(std::move(options));
}

}  // namespace tessaroune::platform
