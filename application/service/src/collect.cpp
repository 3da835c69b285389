#include "quorel/service/collect.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorel::service {

std::vector<core::health::HealthEntry> item_domain_flags(std::span<const storage::StoredItem> entries) {
  return core::health::health_entries_collect(entries);
}

BreachCandidates breach_candidates_collect(std::span<const storage::StoredItem> entries) {
  BreachCandidates out;
  for (const auto& e : entries) {
    if (e.item.type != core::ItemKind::Login || e.item.trashed_at || !e.item.password) continue;
    if (auto c = core::breach_candidate_new(e.id, e.item.password->view())) out.push_back(std::move(*c));
  }
  return out;
}

ItemPairs import_items_collect(ItemPairs&& first, ItemPairs&& second) {
  ItemPairs out(std::move(first));
  out.reserve(out.size() + second.size());
  for (auto& pair : second) out.push_back(std::move(pair));
  second.clear();
  return out;
}

std::vector<core::Id> trashed_ids_collect(const ItemIndex& index) {
  std::vector<core::Id> out;
  for (const auto& [id, entry] : index)
    if (entry.trashed) out.push_back(id);
  return out;
}

std::vector<core::Id> folder_ids_collect(const ItemIndex& index, const core::Id& folder) {
  std::vector<core::Id> out;
  for (const auto& [id, entry] : index)
    if (entry.folder && *entry.folder == folder) out.push_back(id);
  return out;
}

std::vector<std::string> query_terms_collect(std::string_view text) {
  std::vector<std::string> out;
  std::string term;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (!term.empty()) out.push_back(std::move(term));
      term.clear();
    } else {
      term.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!term.empty()) out.push_back(std::move(term));
  return out;
}

std::vector<std::vector<std::uint8_t>> key_names_collect(std::span<const storage::HardwareKeyCredential> keys) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.credential_id);
  return out;
}

std::vector<HardwareKeyAllowed> credential_ids_collect(std::span<const storage::HardwareKeyCredential> keys) {
  std::vector<HardwareKeyAllowed> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back({k.credential_id, k.salt});
  return out;
}

AppResult<std::vector<HardwareKeyRenewal>> hardware_key_entries_renew(
    std::span<const storage::HardwareKeyCredential> keys) {
  std::vector<HardwareKeyRenewal> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto fresh = core::hardware_key_params_new(k.credential_id);
    if (!fresh) return std::unexpected(app_error_from_core(fresh.error()));
    out.push_back({k.credential_id, k.salt, std::move(*fresh)});
  }
  return out;
}

std::vector<HardwareKeyAllowed> key_entries_collect(std::span<const HardwareKeyRenewal> renewed) {
  std::vector<HardwareKeyAllowed> out;
  out.reserve(renewed.size());
  for (const auto& r : renewed) out.push_back({r.fresh.credential_id, r.fresh.salt});
  return out;
}

bool address_equals(const core::Address& a, const core::Address& b) noexcept { return a == b; }

bool identity_document_equals(const core::IdentityDocument& a, const core::IdentityDocument& b) noexcept {
  return a.kind == b.kind && a.number == b.number && a.issuer == b.issuer && a.issued_on == b.issued_on &&
         a.expires_on == b.expires_on;
}

}  // namespace quorel::service
