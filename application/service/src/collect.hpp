#pragma once
// Pure list steps the tool, import and hardware-key bodies run over data their caller holds
// (under the caller's locks): which logins the health report and the breach check look at, the
// pairs an import stores, the descriptors handed to an authenticator. None keeps state or locks.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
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
#include "quorel/records/account_replies.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/adapters.hpp"
#include "error_internal.hpp"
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

// What a search keeps of the index: scope, kind (none: every kind but folders), folder, tag (exact
// bytes) and terms (lower-cased; each must occur in the entry's search text).
struct SearchSelection {
  records::SearchScope scope = records::SearchScope::All;
  std::optional<records::ItemKind> kind;
  std::optional<core::Id> folder;
  std::optional<std::string_view> tag;
  std::vector<std::string> terms;
};
// One index entry a search keeps, by reference, with what a sort compares: its title's sort key
// (the first 24 bytes as three big-endian words, zero-padded, the rest copied into the hits' own
// text, so comparing titles does not reach into the index), its times and its id.
inline constexpr std::size_t kSearchKeyWordBytes = 24;
struct SearchHit {
  std::array<std::uint64_t, 3> key_words{};
  std::int64_t modified_at = 0;
  std::int64_t created_at = 0;
  core::Id id{};
  const ItemIndexEntry* entry = nullptr;
  std::uint32_t key_rest_at = 0;  // where the title's bytes after the 24th start in `keys`
  std::uint32_t key_size = 0;     // the sort key's full length
};
struct SearchHits {
  std::vector<SearchHit> hits;
  std::string keys;
};
// Whether the selection keeps the entry.
bool search_keeps(const ItemIndexEntry& entry, const SearchSelection& selection);
// The entries the selection keeps, in the index's iteration order. The index must outlive them.
SearchHits search_hits_collect(const ItemIndex& index, const SearchSelection& selection);
// Every entry, folders and the trash included, in the index's iteration order.
SearchHits search_hits_collect_every(const ItemIndex& index);
// Title sort keys byte by byte, then the exact titles: negative, zero or positive. Inline, as a
// sort calls it for every comparison.
inline int search_hit_title_compare(const SearchHits& all, const SearchHit& a, const SearchHit& b) noexcept {
  for (std::size_t i = 0; i < a.key_words.size(); ++i)
    if (a.key_words[i] != b.key_words[i]) return a.key_words[i] < b.key_words[i] ? -1 : 1;
  // Equal words: the first 24 bytes agree, or the shorter key ends there (padded with zeros).
  auto rest = [&](const SearchHit& h) {
    const std::size_t size = h.key_size > kSearchKeyWordBytes ? h.key_size - kSearchKeyWordBytes : 0;
    return std::string_view(all.keys).substr(h.key_rest_at, size);
  };
  if (const int c = rest(a).compare(rest(b)); c != 0) return c < 0 ? -1 : 1;
  if (a.key_size != b.key_size) return a.key_size < b.key_size ? -1 : 1;
  const int c = a.entry->title.compare(b.entry->title);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Whether `a` comes before `b` in the order of `sort`: a total order, the last tie broken by id.
bool search_hit_before(const SearchHits& found, records::SearchSort sort, const SearchHit& a, const SearchHit& b);

// One summary row per hit, in the hits' order.
std::vector<records::ItemSummary> search_rows_collect(std::span<const SearchHit> hits);

// Owned copies of borrowed texts, in order.
std::vector<std::string> texts_to_owned(std::span<const core::SecretString> texts);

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

// Account-server lists, each record converted in server order. None as soon as the converter
// refuses a record: a record that fails its form refuses the whole answer.
std::optional<std::vector<records::SyncDevice>> sync_devices_convert(std::span<const records::DeviceReply> replies);
// `names` gives the local display name by vault id.
std::optional<std::vector<records::CloudEntry>> cloud_backups_convert(std::span<const records::BackupReply> replies,
                                                                      const std::map<std::string, std::string>& names);

// Member-wise equality where an absent member equals only an absent one.
bool address_equals(const core::Address& a, const core::Address& b) noexcept;
bool identity_document_equals(const core::IdentityDocument& a, const core::IdentityDocument& b) noexcept;

}  // namespace quorel::service
