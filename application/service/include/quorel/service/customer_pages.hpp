#pragma once
// The maker's customer-area pages, opened in the system browser: the account's devices page and
// the device-link page of a pending link code. This part only forms the addresses; the opening is
// the caller's (the platform's URL handler).

#include <functional>
#include <string>
#include <string_view>

#include "quorel/records/enums.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {

// The customer area's https origin, without a path or a trailing slash.
std::string_view account_base_url() noexcept;

// Starts the system's URL handler with the address; io "browser di sistema non avviato" when it
// cannot be started.
using UrlOpener = std::function<AppResult<void>(const std::string& url)>;

// Checks the origin (internal "origine dell'area clienti non valida"), appends "/it/dispositivi" or
// "/en/devices" and opens the address. The customer area has one account page, the devices page:
// both page names lead there.
AppResult<void> account_page_open(std::string_view origin, records::AccountPage page, records::AccountLang lang,
                                  const UrlOpener& open);

AppError browser_not_started_error();

}  // namespace quorel::service
