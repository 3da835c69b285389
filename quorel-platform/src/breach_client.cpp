#include "quorel/platform/breach_client.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "quorel/core/utf8.hpp"

namespace quorel::platform {
namespace {

using core::BreachError;

bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct Transfer {
  std::string body;
  bool too_large = false;
  const core::BreachCancel* cancelled = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > core::kPwnedMaxBody - t->body.size()) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return (t->cancelled && *t->cancelled && (*t->cancelled)()) ? 1 : 0;
}

bool is_prefix(std::string_view p) {
  if (p.size() != 5) return false;
  for (char c : p)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool base_allowed(const BreachClientOptions& o) {
  const std::string_view b = o.base_url;
  if (b.starts_with("https://") && b.size() > 8) return true;
  return o.allow_loopback_http && (b.starts_with("http://127.0.0.1:") || b.starts_with("http://127.0.0.1/"));
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

CurlBreachApi::CurlBreachApi(BreachClientOptions options) : options_(std::move(options)) {}

std::expected<std::vector<std::string>, BreachError> CurlBreachApi::fetch_ranges(
    std::span<const std::string> prefixes, const core::BreachCancel& cancelled) {
  if (!curl_ready() || !base_allowed(options_)) return std::unexpected(BreachError::Unreachable);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Add-Padding: true"));
  if (!curl || !headers) return std::unexpected(BreachError::Unreachable);

  Transfer transfer;
  transfer.cancelled = &cancelled;
  CURL* c = curl.get();
  const bool set =
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.allow_loopback_http ? "http,https" : "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_USERAGENT, kBreachUserAgent) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.request_timeout_ms) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(core::kPwnedMaxBody)) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!set) return std::unexpected(BreachError::Unreachable);
  if (!options_.ca_file.empty() && curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str()) != CURLE_OK)
    return std::unexpected(BreachError::Unreachable);

  std::vector<std::string> replies;
  replies.reserve(prefixes.size());
  for (const std::string& prefix : prefixes) {
    if (cancelled && cancelled()) return std::unexpected(BreachError::Cancelled);
    if (!is_prefix(prefix)) return std::unexpected(BreachError::Unreachable);
    const std::string url = options_.base_url + prefix;
    if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK) return std::unexpected(BreachError::Unreachable);
    transfer.body.clear();
    transfer.too_large = false;
    const CURLcode rc = curl_easy_perform(c);
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(BreachError::BadResponse);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(BreachError::Cancelled);
    if (rc != CURLE_OK) return std::unexpected(BreachError::Unreachable);
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::unexpected(BreachError::Unreachable);
    // Only a 200 answer carries a range; a redirect, a 204 or any error is no answer at all.
    if (status != 200) return std::unexpected(BreachError::Unreachable);
    if (!core::utf8_valid(transfer.body)) return std::unexpected(BreachError::BadResponse);
    replies.push_back(std::move(transfer.body));
    transfer.body = std::string();
  }
  return replies;
}

}  // namespace quorel::platform
