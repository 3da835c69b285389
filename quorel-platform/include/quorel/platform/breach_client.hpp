#pragma once
// The range service client over libcurl: HTTPS only, redirects never followed, 5 s to connect,
// 15 s per request, bodies capped at 4 MiB. Only a 200 answer is a reply.

#include <string>
#include <string_view>

#include "quorel/core/breach.hpp"

namespace quorel::platform {

struct BreachClientOptions {
  // An HTTPS address ending in "/range/"; each request appends the five prefix characters.
  std::string base_url;
  long connect_timeout_ms = 5'000;
  long request_timeout_ms = 15'000;
  // Tests only: also accept a plain-HTTP base address on 127.0.0.1 (a server the test started).
  bool allow_loopback_http = false;
  // Tests only: trust this CA file (PEM) in place of the system's store; peer and host are
  // verified either way.
  std::string ca_file;
};

class CurlBreachApi final : public core::BreachApi {
 public:
  explicit CurlBreachApi(BreachClientOptions options);
  std::expected<std::vector<std::string>, core::BreachError> fetch_ranges(
      std::span<const std::string> prefixes, const core::BreachCancel& cancelled) override;

 private:
  BreachClientOptions options_;
};

// The real range service.
inline constexpr std::string_view kBreachRangeBaseUrl = "https://api.pwnedpasswords.com/range/";

// The user agent sent with every request.
inline constexpr const char* kBreachUserAgent = "Quorel-Vedu";

}  // namespace quorel::platform
