/*
 * Checks the origin of the customer area and builds page addresses from it by appending a path
 * picked by language. Opening the account page validates the origin first, then hands the finished
 * address to the caller's opener and returns its result as is. The link page builder checks only
 * the code.
 */
#include "customer_pages_internal.hpp"

#include <algorithm>
#include <charconv>

#include "quorel/records/server_forms.hpp"

namespace quorel::service {

// No slash at the end: the paths appended to it start with one.
std::string_view account_base_url() noexcept { return "https://area.quorel.app"; }

bool account_origin_valid(std::string_view origin) noexcept {
  bool https = false;
  if (origin.starts_with("https://")) {
    https = true;
    origin.remove_prefix(8);
  } else if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
  } else {
    return false;
  }
  // Splits at the first colon, so a second colon or a path lands in the host or port and fails the
  // character checks there.
  const auto colon = origin.find(':');
  const std::string_view host = origin.substr(0, colon);
  if (host.empty() || host.size() > 253) return false;
  const bool host_chars = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!host_chars) return false;
  if (colon != std::string_view::npos) {
    std::string_view port = origin.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    // from_chars takes no plus sign, so it is dropped here, after the length check: "+8080" passes
    // as 8080, while "+65535" is refused for its six characters.
    if (port.front() == '+') port.remove_prefix(1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return false;
  }
  return https || host == "localhost" || host == "127.0.0.1";
}

bool link_code_valid(std::string_view code) noexcept { return records::link_code_valid(code); }

AppResult<std::string> link_page_url(std::string_view origin, records::NotesLanguage lang, std::string_view code) {
  if (!link_code_valid(code)) return app_fail("codice di collegamento non valido", ErrorKind::Internal);
  std::string url(origin);
  url.append(lang == records::NotesLanguage::En ? "/en/link/" : "/it/collega/");
  url.append(code);
  return url;
}

AppError browser_not_started_error() { return AppError{"browser di sistema non avviato", ErrorKind::Io}; }

AppResult<void> account_page_open(std::string_view origin, records::AccountPage, records::AccountLang lang,
                                  const UrlOpener& open) {
  if (!account_origin_valid(origin)) return app_fail("origine dell'area clienti non valida", ErrorKind::Internal);
  std::string url(origin);
  url.append(lang == records::AccountLang::En ? "/en/devices" : "/it/dispositivi");
  // An empty opener gives an error here instead of being called.
  if (!open) return std::unexpected(browser_not_started_error());
  return open(url);
}

}  // namespace quorel::service
