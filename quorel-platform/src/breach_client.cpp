/*
 * Fetches breach ranges over HTTP, one GET per five-character hash prefix, through a single client
 * whose limits come from the options. The base URL is checked before the client is built, and each
 * prefix before it goes into a URL. The result is all or nothing: the first failure or
 * cancellation drops the replies gathered so far and returns one BreachError.
 */
#include "quorel/platform/breach_client.hpp"

#include "quorel/core/utf8.hpp"
#include "quorel/platform/http_client.hpp"

namespace quorel::platform {
namespace {

using core::BreachError;

// Accepts exactly five uppercase hex digits: "21BD1" passes, "21bd1" and "21BD" do not.
bool is_prefix(std::string_view p) {
  if (p.size() != 5) return false;
  for (char c : p)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

CurlBreachApi::CurlBreachApi(BreachClientOptions options) : options_(std::move(options)) {}

// Replies come back in the order of the prefixes, so the caller can pair them by index; an empty
// span gives an empty vector without sending a request.
std::expected<std::vector<std::string>, BreachError> CurlBreachApi::fetch_ranges(
    std::span<const std::string> prefixes, const core::BreachCancel& cancelled) {
  HttpOptions http;
  http.connect_timeout_ms = options_.connect_timeout_ms;
  http.request_timeout_ms = options_.request_timeout_ms;
  http.max_body = core::kPwnedMaxBody;
  http.user_agent = kBreachUserAgent;
  http.allow_loopback_http = options_.allow_loopback_http;
  http.ca_file = options_.ca_file;
  if (!http_url_allowed(options_.base_url, options_.allow_loopback_http)) return std::unexpected(BreachError::Unreachable);
  HttpClient client(std::move(http));  // one connection for every prefix

  HttpRequest request;
  // Asks the range service to pad its answer with made-up entries, so that the size tells an
  // observer less; the padding is still in the returned text.
  request.headers = {{"Add-Padding", "true"}};
  // Captures the caller's callback by reference, which holds because the request does not outlive
  // this call; an empty callback means no cancellation.
  request.cancelled = [&cancelled] { return cancelled && cancelled(); };
  std::vector<std::string> replies;
  replies.reserve(prefixes.size());
  for (const std::string& prefix : prefixes) {
    if (cancelled && cancelled()) return std::unexpected(BreachError::Cancelled);
    if (!is_prefix(prefix)) return std::unexpected(BreachError::Unreachable);
    // Plain concatenation: base_url must already end with its separator.
    request.url = options_.base_url + prefix;
    auto reply = client.send(request);
    if (!reply) {
      switch (reply.error()) {
        case HttpFailure::TooLarge: return std::unexpected(BreachError::BadResponse);
        case HttpFailure::Cancelled: return std::unexpected(BreachError::Cancelled);
        default: return std::unexpected(BreachError::Unreachable);
      }
    }
    // Only a 200 answer carries a range; a redirect, a 204 or any error is no answer at all.
    if (reply->status != 200) return std::unexpected(BreachError::Unreachable);
    if (!core::utf8_valid(reply->body)) return std::unexpected(BreachError::BadResponse);
    replies.push_back(std::move(reply->body));
  }
  return replies;
}

}  // namespace quorel::platform
