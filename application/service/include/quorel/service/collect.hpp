#pragma once
// Pure list steps the tool, import and hardware-key bodies run over data their caller holds
// (under the caller's locks): which logins the health report and the breach check look at, the
// pairs an import stores, the descriptors handed to an authenticator. None keeps state or locks.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel/core/breach.hpp"
#include "quorel/core/health/report.hpp"
#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/service/adapters.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/rows.hpp"

namespace quorel::service {

// One entry per login (trashed ones included), in entry order, marked important when its site is
// one of the built-in domains or below one. The entries must outlive the list.
std::vector<core::health::HealthEntry> item_domain_flags(std::span<const storage::StoredItem> entries);

using BreachCandidates = core::WipedList<core::BreachCandidate>;
// One candidate per live login with a non-empty password, in entry order.
BreachCandidates breach_candidates_collect(std::span<const storage::StoredItem> entries);

using ItemPairs = core::WipedList<std::pair<core::Id, core::Item>>;
// The first list's pairs followed by the second's, in order (both are emptied).
ItemPairs import_items_collect(ItemPairs&& first, ItemPairs&& second);

// Ids of the index entries in the trash, and of those filed in `folder`, in the index's order.
std::vector<core::Id> trashed_ids_collect(const ItemIndex& index);
std::vector<core::Id> folder_ids_collect(const ItemIndex& index, const core::Id& folder);
// The pieces of a query between runs of Unicode white space, empty ones dropped.
std::vector<std::string> query_terms_collect(std::string_view text);

// Copies of the registered keys' credential ids, in order.
std::vector<std::vector<std::uint8_t>> key_names_collect(std::span<const storage::HardwareKeyCredential> keys);
// What an assertion over the registered keys offers the authenticator, in order.
std::vector<HardwareKeyAllowed> credential_ids_collect(std::span<const storage::HardwareKeyCredential> keys);

// One registered key with fresh parameters for the same credential (a new random salt).
struct HardwareKeyRenewal {
  std::vector<std::uint8_t> credential_id;
  std::array<std::uint8_t, 32> current_salt{};
  core::HardwareKeyParams fresh;
};
// The first failure of the random source stops the step and is answered.
AppResult<std::vector<HardwareKeyRenewal>> hardware_key_entries_renew(std::span<const storage::HardwareKeyCredential> keys);
// The descriptors with the new salts.
std::vector<HardwareKeyAllowed> key_entries_collect(std::span<const HardwareKeyRenewal> renewed);

// Member-wise equality where an absent member equals only an absent one.
bool address_equals(const core::Address& a, const core::Address& b) noexcept;
bool identity_document_equals(const core::IdentityDocument& a, const core::IdentityDocument& b) noexcept;

}  // namespace quorel::service
