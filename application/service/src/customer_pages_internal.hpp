#pragma once
// The parts of quorel/service/customer_pages.hpp used only inside the service.

#include "quorel/service/customer_pages.hpp"

#include <functional>
#include <string>
#include <string_view>

#include "quorel/records/enums.hpp"
#include "error_internal.hpp"

namespace quorel::service {

// "https://" and a host of 1 to 253 letters, digits, "-" and "." with an optional port ("+" and
// up to 65535 in at most 5 characters); "http://" only for localhost and 127.0.0.1.
bool account_origin_valid(std::string_view origin) noexcept;
// Four code symbols, "-", four code symbols (digits and upper-case letters without I, L, O, U).
bool link_code_valid(std::string_view code) noexcept;
// The origin (unchecked), "/it/collega/" or "/en/link/" and the code; internal "codice di
// collegamento non valido" for a code of another form.
AppResult<std::string> link_page_url(std::string_view origin, records::NotesLanguage lang, std::string_view code);

}  // namespace quorel::service
