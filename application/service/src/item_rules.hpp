#pragma once
// The rules an item input must meet before it is stored, and how each input value replaces,
// clears or keeps the stored one. Values the front end is shown again are replaced (left out:
// cleared); secrets it never receives are kept when left out, cleared by "" and replaced otherwise.
// Every check runs before anything is applied, so a failure leaves the item untouched.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/records/item_input.hpp"
#include "error_internal.hpp"

namespace quorel::service {

inline constexpr std::size_t kPasswordHistoryMax = 100;

// Checks every rule, then writes the new values into `item` with modified_at = now. The input's
// password, notes and field values are moved out.
AppResult<void> item_input_validate(core::Item& item, records::ItemInput& input, std::int64_t now);

// The text to store for a typed TOTP: an otpauth URI trimmed as typed, or a bare secret written as
// an otpauth URI labelled "Quorel".
AppResult<core::SecretString> totp_input_check(std::string_view text);

AppResult<core::WipedList<core::CustomField>> custom_fields_apply(const core::WipedList<core::CustomField>& stored,
                                                                  records::CustomFieldInputList& input);

AppResult<std::optional<core::CardData>> card_input_apply(const std::optional<core::CardData>& stored,
                                                          const records::CardInput& input);
AppResult<std::optional<core::IdentityData>> identity_input_apply(const std::optional<core::IdentityData>& stored,
                                                                  const records::IdentityInput& input);

// "AAAA-MM-GG" with ASCII digits only; "data non valida (AAAA-MM-GG)".
AppResult<std::optional<core::CalendarDate>> date_input_parse(const std::optional<core::SecretString>& text);
// Left out keeps the stored code; "" clears; else at most 64 characters without control characters.
AppResult<core::OptText> check_codice_fiscale(const std::optional<core::SecretString>& input,
                                              const core::OptText& stored);

}  // namespace quorel::service
