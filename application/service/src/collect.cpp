/*
 * Builds new lists out of vault entries, index entries, hardware keys and server replies, for
 * callers that go on to check, store, sort or show them. A search passes through here in steps:
 * query_terms_collect cuts the query into terms, search_keeps tests each index entry against the
 * selection, search_hits_collect turns the kept ones into small sortable hits, and
 * search_rows_collect fills the rows from them. A hit points into the index, so the index entries
 * must stay in place until the last row is filled. Hardware-key lists come with either the current
 * salts or the renewed ones.
 */
#include "collect.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "item_index.hpp"
#include "search_internal.hpp"
#include "error_internal.hpp"

namespace quorel::service {

std::vector<core::health::HealthEntry> item_domain_flags(std::span<const storage::StoredItem> entries) {
  return core::health::health_entries_collect(entries);
}

// Skips trashed entries, other kinds of item and logins without a password. breach_candidate_new
// can still answer none for a password it is given, and that entry is left out as well.
BreachCandidates breach_candidates_collect(std::span<const storage::StoredItem> entries) {
  BreachCandidates out;
  for (const auto& e : entries) {
    if (e.item.type != core::ItemKind::Login || e.item.trashed_at || !e.item.password) continue;
    if (auto c = core::breach_candidate_new(e.id, e.item.password->view())) out.push_back(std::move(*c));
  }
  return out;
}

// The pairs are moved, not copied. The clear at the end drops the moved-from pairs, so the caller
// is not left with a list of hollow items.
ItemPairs import_items_collect(ItemPairs&& first, ItemPairs&& second) {
  ItemPairs out(std::move(first));
  out.reserve(out.size() + second.size());
  for (auto& pair : second) out.push_back(std::move(pair));
  second.clear();
  return out;
}

// Copies the ids instead of pointing at entries, so the caller may change the index while it works
// through the list.
std::vector<core::Id> trashed_ids_collect(const ItemIndex& index) {
  std::vector<core::Id> out;
  for (const auto& [id, entry] : index)
    if (entry.trashed) out.push_back(id);
  return out;
}

std::vector<core::Id> folder_ids_collect(const ItemIndex& index, const core::Id& folder) {
  std::vector<core::Id> out;
  // An entry filed nowhere has no folder and is skipped before the comparison.
  for (const auto& [id, entry] : index)
    if (entry.folder && *entry.folder == folder) out.push_back(id);
  return out;
}

// Splits without changing a byte: terms keep their case, while SearchSelection wants them
// lower-cased, so that step lies with the caller. Two words with several blanks around and between
// them give two terms; a query of white space alone gives an empty list.
std::vector<std::string> query_terms_collect(std::string_view text) {
  std::vector<std::string> out;
  std::string term;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one character and sets c negative for ill-formed UTF-8. Such bytes do
    // not count as white space and go into the term as they are.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (!term.empty()) out.push_back(std::move(term));
      // A moved-from string has unspecified content, so it is cleared before the next term starts.
      term.clear();
    } else {
      term.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  // The last term has no white space after it that would have pushed it.
  if (!term.empty()) out.push_back(std::move(term));
  return out;
}

// All the tests that apply must pass. The term match comes last, so it runs just for entries the
// other tests let through.
bool search_keeps(const ItemIndexEntry& e, const SearchSelection& s) {
  switch (s.scope) {
    case records::SearchScope::All:
      if (e.trashed) return false;
      break;
    case records::SearchScope::Favorites:
      if (e.trashed || !e.favorite) return false;
      break;
    case records::SearchScope::Trash:
      if (!e.trashed) return false;
      break;
  }
  // Without a kind, folders are dropped; a search gets them by asking for the kind Folder.
  if (s.kind ? e.kind != *s.kind : e.kind == records::ItemKind::Folder) return false;
  // Compares two optionals: an entry without a folder differs from a set one and is dropped.
  if (s.folder && e.folder != s.folder) return false;
  if (s.tag && std::find(e.tags.begin(), e.tags.end(), *s.tag) == e.tags.end()) return false;
  return search_terms_match(s.terms, e);
}

namespace {

// Splits the sort key the way search_hit_title_compare reads it. A 30-byte key gives three words
// for bytes 0 to 23 and 6 bytes appended to keys, with key_size 30; a key of 24 bytes or fewer
// appends nothing.
void search_hit_push(SearchHits& out, const core::Id& id, const ItemIndexEntry& e) {
  const std::string_view key = e.title_key();
  // The min keeps substr from throwing when the key is shorter than 24 bytes.
  const std::string_view rest = key.substr(std::min(key.size(), kSearchKeyWordBytes));
  const std::uint64_t third = key.size() > 16 ? title_key_word(key, 16) : 0;
  // key_rest_at is the size of keys before this key's rest is added, so the push must come before
  // the append.
  out.hits.push_back({{e.title_key_words[0], e.title_key_words[1], third}, e.modified_at, e.created_at, id, &e,
                      static_cast<std::uint32_t>(out.keys.size()), static_cast<std::uint32_t>(key.size())});
  out.keys.append(rest);
}

}  // namespace

SearchHits search_hits_collect(const ItemIndex& index, const SearchSelection& selection) {
  SearchHits out;
  out.hits.reserve(index.size());
  for (const auto& [id, e] : index) {
    if (search_keeps(e, selection)) search_hit_push(out, id, e);
  }
  return out;
}

SearchHits search_hits_collect_every(const ItemIndex& index) {
  SearchHits out;
  out.hits.reserve(index.size());
  for (const auto& [id, e] : index) search_hit_push(out, id, e);
  return out;
}

namespace {

// Asks for an entry's memory a few rows ahead: its fields now, the texts they point to once the
// fields have arrived. Rows follow the sorted order, which jumps about the index.
void entry_prefetch(const ItemIndexEntry& e) {
  const auto* bytes = reinterpret_cast<const char*>(&e);
  for (std::size_t at = 0; at < sizeof(ItemIndexEntry); at += 64) __builtin_prefetch(bytes + at);
}
void texts_prefetch(const ItemIndexEntry& e) {
  __builtin_prefetch(e.title.data());
  if (e.username) __builtin_prefetch(e.username->data());
  if (e.site) __builtin_prefetch(e.site->data());
  __builtin_prefetch(e.tags.data());
}

}  // namespace

std::vector<records::ItemSummary> search_rows_collect(std::span<const SearchHit> hits) {
  constexpr std::size_t kAhead = 8;
  std::vector<records::ItemSummary> out(hits.size());
  for (std::size_t k = 0; k < hits.size(); ++k) {
    // At k = 10 this asks for the fields of row 26, and the next line for the texts of row 18,
    // whose fields were asked for at k = 2. The bounds tests are needed because hits itself is
    // read to find the entry.
    if (k + 2 * kAhead < hits.size()) entry_prefetch(*hits[k + 2 * kAhead].entry);
    if (k + kAhead < hits.size()) texts_prefetch(*hits[k + kAhead].entry);
    item_summary_fill(out[k], hits[k].id, *hits[k].entry);
  }
  return out;
}

std::vector<std::string> texts_to_owned(std::span<const core::SecretString> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text.view());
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

// Keeps the current salt next to the fresh parameters, so the caller has both at hand. On a
// failure the renewals made so far are discarded.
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

// An empty reply list gives an empty list, not none, so the caller can tell no devices from a
// refused answer.
std::optional<std::vector<records::SyncDevice>> sync_devices_convert(std::span<const records::DeviceReply> replies) {
  std::vector<records::SyncDevice> out;
  out.reserve(replies.size());
  for (const auto& reply : replies) {
    auto device = records::device_reply_convert(reply);
    if (!device) return std::nullopt;
    out.push_back(std::move(*device));
  }
  return out;
}

std::optional<std::vector<records::CloudEntry>> cloud_backups_convert(std::span<const records::BackupReply> replies,
                                                                      const std::map<std::string, std::string>& names) {
  std::vector<records::CloudEntry> out;
  out.reserve(replies.size());
  for (const auto& reply : replies) {
    auto entry = records::backup_reply_convert(reply, names);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

bool address_equals(const core::Address& a, const core::Address& b) noexcept { return a == b; }

// The fields are listed by hand: one added to core::IdentityDocument has to be added here too, or
// documents that differ in it alone compare equal.
bool identity_document_equals(const core::IdentityDocument& a, const core::IdentityDocument& b) noexcept {
  return a.kind == b.kind && a.number == b.number && a.issuer == b.issuer && a.issued_on == b.issued_on &&
         a.expires_on == b.expires_on;
}

}  // namespace quorel::service
