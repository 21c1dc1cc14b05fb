#pragma once
// HTTPS GET with a streamed body.
//
// A transfer reports the head of the final response (after redirects) once,
// then the body in chunks, then ends. The handler may stop the transfer at any
// of these points, and is also asked, several times a second even while no data
// arrives, whether the transfer should be abandoned: a stalled connection can
// always be cancelled.
//
// Certificates are always checked. Redirects are followed (at most
// `max_redirects`, HTTPS only), because model-hosting services answer
// downloads with a redirect to their storage.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tessaroune::platform {

struct HttpsResponseHead {
  int status = 0;
  // The announced length of the body (Content-Length); none when not announced
  // (a chunked body).
  std::optional<std::uint64_t> content_length;
};

class HttpsBodyHandler {
 public:
  virtual ~HttpsBodyHandler() = default;
  // Called once, with the head of the final response. Return false to stop
  // before any body byte is delivered.
  virtual bool on_head(const HttpsResponseHead& head) = 0;
  // Called for each chunk of the body, in order. Return false to stop.
  virtual bool on_chunk(std::string_view bytes) = 0;
  // Polled during the whole transfer; true stops it.
  virtual bool should_stop() { return false; }
};

enum class HttpsTransferEnd {
  Completed,         // the whole body was delivered
  StoppedByHandler,  // a handler call asked to stop
};

struct HttpsClientOptions {
  // A CA bundle to trust instead of the system's (tests use their own CA).
  std::optional<std::filesystem::path> ca_file;
  // Body bytes are gathered up to this size before a chunk is delivered, so a
  // 1.4 GB download makes thousands of chunks, not a hundred thousand. A chunk
  // is delivered earlier when `chunk_interval` has passed since the last one,
  // so a slow transfer still reports steadily.
  std::size_t chunk_bytes = 256 * 1024;
  std::chrono::milliseconds chunk_interval{250};
  int max_redirects = 10;
  // A transfer that stays below this rate for the whole window is abandoned.
  std::uint64_t low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_window{60};
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Runs one GET to its end. Fails when the request cannot be sent, no head
  // arrives, or the body breaks off, which includes an HTTP/1 body that ends
  // with the connection without a length or chunked framing (nothing tells it
  // from a cut line); chunks received before a failure have been delivered. A failure before on_head was called is a request failure,
  // a failure after it a failure of the body stream.
  virtual support::Result<HttpsTransferEnd> get(const std::string& url, HttpsBodyHandler& handler) = 0;
};

// The real client (libcurl). Safe to share between threads; each get runs on
// the calling thread.
std::shared_ptr<HttpsClient> make_https_client(HttpsClientOptions options = {});

// The standard reason phrase of an HTTP status, or none for a code without one.
// Header-only so that services can name a status without linking the platform layer.
inline std::optional<std::string_view> http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// The status as its number, a blank and its reason phrase («404 Not Found»),
// or «599 <unknown status code>».
inline std::string http_status_text(int status) {
  auto phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : std::string_view("<unknown status code>"));
}

}  // namespace tessaroune::platform
