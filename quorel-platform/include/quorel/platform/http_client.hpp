#pragma once
// Requests over libcurl, as every server of the program is spoken to: HTTPS only (plain HTTP only
// to a loopback server a test started, and only when the options allow it), redirects never
// followed (a 3xx is the answer), bounded connect and total times, bodies cut at a size limit,
// peer and host always verified.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::platform {

struct HttpOptions {
  long connect_timeout_ms = 5'000;
  long request_timeout_ms = 15'000;
  // Largest reply body accepted; a longer one ends the transfer with TooLarge.
  std::uint64_t max_body = 4u << 20;
  std::string user_agent = "Quorel-Vedu";
  // Tests only: also accept plain HTTP to 127.0.0.1 (a server the test started).
  bool allow_loopback_http = false;
  // Tests only: trust this CA file (PEM) in place of the system's store.
  std::string ca_file;
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body unless `body_source` is set. Without a body (empty, not streamed) a request
  // carries no Content-Type or Content-Length of the layer's own; POST and PUT still announce a
  // length of 0.
  std::string body;
  // Streams the body: fills the buffer and answers how much it wrote (0 ends the body; nullopt
  // aborts the transfer). `body_size` must then give the exact length.
  std::function<std::optional<std::size_t>(std::span<char>)> body_source;
  std::uint64_t body_size = 0;
  // Streams the reply body in place of collecting it; false aborts the transfer (Aborted).
  std::function<bool(std::string_view)> body_sink;
  // Shown the final reply's status and headers (its body empty) before any byte of the body;
  // false ends the transfer there (Aborted), the body unread.
  std::function<bool(const HttpResponse&)> head_check;
  // Asked while the transfer runs; true ends it with Cancelled.
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;
  // Header names in lower case, values trimmed, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty when the body was streamed to a sink.
  std::string body;

  // The first header of that name (any case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailure {
  NotAllowed,   // the address is not one the options allow; nothing was sent
  Unreachable,  // no connection, TLS refused, or the transfer broke off
  TimedOut,
  TooLarge,     // the reply body passed `max_body`
  Cancelled,
  Aborted,      // the body source or sink ended the transfer
};

// True for an https:// address, or, when `allow_loopback_http`, http://127.0.0.1.
bool http_url_allowed(std::string_view url, bool allow_loopback_http);

// One connection cache: requests to the same server reuse the connection. Not for use by two
// threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  const HttpOptions& options() const { return options_; }
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request);

 private:
  struct Handle;
  HttpOptions options_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace quorel::platform
