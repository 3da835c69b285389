#pragma once
// The parts of quorel/service/items.hpp used only inside the service.

#include "quorel/service/items.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/totp.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/records/vault_replies.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// Exact, case-sensitive names; "field:" and "history:" with one to three ASCII digits. Anything
// else: "campo non valido" (invalid_input).
AppResult<RevealField> reveal_field_parse(std::string_view text);
// The id and the decrypted item; the caller holds the session lock and owns (and wipes) the item.
AppResult<std::pair<core::Id, core::Item>> item_find(VaultSession& session, std::string_view id_text);
// The parser's failure as invalid_input with its text.
AppResult<core::TotpParams> totp_text_parse(std::string_view text);
AppResult<TotpNow> item_totp_code(const core::Item& item, std::int64_t now);
records::ItemDetail item_detail_build(const core::Id& id, const core::Item& item);
records::CardView card_view_build(const core::CardData& card);
records::IdentityView identity_view_build(const core::IdentityData& identity);
// "YYYY-MM-DD", the year in at least four digits.
std::string calendar_date_text(const core::CalendarDate& date);
// "campo assente" (not_found) for a missing or empty value, section or index.
AppResult<FieldValue> item_field_value(const core::Item& item, const RevealField& field, std::int64_t now);
// Index queries; the id lists are in ascending byte order.
bool item_index_get(const ItemIndex& index, const core::Id& id);
std::vector<core::Id> trashed_item_ids(const ItemIndex& index);
std::vector<core::Id> folder_member_ids(const ItemIndex& index, const core::Id& folder);
// Two identity records hold the same values (absent equals absent only).
bool item_equals(const core::IdentityData& a, const core::IdentityData& b);
// Kinds shared by the stored item and the interface.
inline records::ItemKind kind_to_record(core::ItemKind kind) noexcept {
  return static_cast<records::ItemKind>(static_cast<std::uint8_t>(kind));
}
inline core::ItemKind kind_from_record(records::ItemKind kind) noexcept {
  return static_cast<core::ItemKind>(static_cast<std::uint8_t>(kind));
}

}  // namespace quorel::service
