/*
 * Each send builds a fresh curl client from the stored options and the request, runs the transfer,
 * and repacks the answer. The body goes either to the caller's sink or into a local string with a
 * size limit. Opening the browser is handed to the platform's URL handler.
 */
#include "quorel/adapters/sync_transport.hpp"

#include <limits>
#include <vector>

#include "quorel/platform/browser.hpp"
#include "quorel/platform/http_client.hpp"

namespace quorel::adapters {

std::optional<service::SyncHttpReply> CurlSyncTransport::send(const service::SyncHttpRequest& request) {
  platform::HttpOptions options;
  options.connect_timeout_ms = 5'000;
  options.request_timeout_ms = request.long_timeout ? 300'000 : 15'000;
  // The body limit is kept below, where a longer body is cut instead of refused.
  options.max_body = std::numeric_limits<std::int64_t>::max();
  // Both sides must agree: a request marked https_only refuses plain HTTP even when the transport
  // was built to allow it.
  options.allow_loopback_http = options_.allow_loopback_http && !request.https_only;
  options.ca_file = options_.ca_file;
  platform::HttpClient client(std::move(options));

  platform::HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  http.headers = request.headers;
  http.body = request.body;
  http.body_source = request.body_source;
  http.body_size = request.body_size;
  if (request.head_check) {
    // Capturing the request by reference works because the callback is used during client.send
    // below, while the request is still alive.
    http.head_check = [&request](const platform::HttpResponse& head) {
      service::SyncHttpReply seen;
      seen.status = head.status;
      seen.headers = head.headers;
      return request.head_check(seen);
    };
  }
  std::string collected;
  if (request.body_sink) {
    http.body_sink = request.body_sink;
  } else {
    const std::uint64_t limit = request.max_body;
    http.body_sink = [&collected, limit](std::string_view chunk) {
      // Only what still fits is kept: with a limit of 10 and 8 bytes collected, a chunk of 5 adds
      // 2 and later chunks add nothing. Returning true lets the transfer run on, so a long body
      // still yields a reply.
      if (collected.size() < limit) collected.append(chunk.substr(0, limit - collected.size()));
      return true;
    };
  }
  auto reply = client.send(http);
  // The cause of a failed transfer is dropped here; the caller learns only that there was no
  // reply.
  if (!reply) return std::nullopt;
  service::SyncHttpReply out;
  out.status = reply->status;
  out.headers = std::move(reply->headers);
  // Stays empty when the request brought its own body_sink, since the chunks went there.
  out.body = std::move(collected);
  return out;
}

bool XdgBrowserOpener::open(std::string_view url) { return platform::url_handler_start(url); }

}  // namespace quorel::adapters
