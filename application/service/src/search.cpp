#include "quorel/service/search.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "quorel/service/text.hpp"
#include "session_frame.hpp"

namespace quorel::service {

namespace {

int bytes_compare(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// One kept entry while sorting: the first bytes of its lower-cased title (prepared when it was
// indexed) ride along as two big-endian words, so most comparisons touch no entry at all.
struct Row {
  std::uint64_t key_head = 0;
  std::uint64_t key_next = 0;
  const core::Id* id = nullptr;
  const ItemIndexEntry* entry = nullptr;
};

std::uint64_t big_endian_word(std::string_view bytes, std::size_t from) noexcept {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    w <<= 8;
    if (from + i < bytes.size()) w |= static_cast<std::uint8_t>(bytes[from + i]);
  }
  return w;
}

Row row_of(const core::Id& id, const ItemIndexEntry& e) noexcept {
  const auto key = e.title_key();
  return Row{big_endian_word(key, 0), big_endian_word(key, 8), &id, &e};
}

// The title order: lower-cased titles, then the exact ones. Equal words fall through to the full
// texts, so a shorter key padded with zero bytes never decides alone.
int row_title_compare(const Row& a, const Row& b) noexcept {
  if (a.key_head != b.key_head) return a.key_head < b.key_head ? -1 : 1;
  if (a.key_next != b.key_next) return a.key_next < b.key_next ? -1 : 1;
  if (const int c = bytes_compare(a.entry->title_key(), b.entry->title_key()); c != 0) return c;
  return bytes_compare(a.entry->title, b.entry->title);
}

}  // namespace

std::vector<std::string> search_terms_make(std::string_view query) {
  const std::string lowered = lower_case(trim_white_space(query));
  std::vector<std::string> terms;
  std::string current;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lowered.data());
  const auto length = static_cast<std::int32_t>(lowered.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (!current.empty()) terms.push_back(std::move(current));
      current.clear();
    } else {
      current.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

bool search_terms_match(const std::vector<std::string>& terms, const ItemIndexEntry& entry) {
  const std::string_view text = entry.search_text;
  for (const auto& term : terms) {
    if (text.find(term) == std::string_view::npos) return false;
  }
  return true;
}

int title_compare(std::string_view a, std::string_view b) {
  if (const int c = bytes_compare(lower_case(a), lower_case(b)); c != 0) return c;
  return bytes_compare(a, b);
}

records::ItemSummary item_summary_of(const core::Id& id, const ItemIndexEntry& e) {
  records::ItemSummary s;
  s.id = core::id_to_hex(id);
  s.kind = e.kind;
  s.title = e.title;
  s.site = e.site;
  s.username = e.username;
  if (e.folder) s.folder_id = core::id_to_hex(*e.folder);
  s.tags = e.tags;
  s.favorite = e.favorite;
  s.trashed = e.trashed;
  s.has_password = e.has_password;
  s.has_totp = e.has_totp;
  s.modified_at = e.modified_at;
  return s;
}

AppResult<std::vector<records::ItemSummary>> items_search_run(AppService& service, std::string_view query,
                                                              const records::SearchFilters& filters,
                                                              records::SearchSort sort) {
  if (scalar_count(query) > kSearchQueryMaxChars) return app_fail("ricerca troppo lunga", ErrorKind::InvalidInput);
  if (filters.tag && scalar_count(*filters.tag) > kSearchTagMaxChars)
    return app_fail("etichetta troppo lunga", ErrorKind::InvalidInput);
  std::optional<core::Id> folder;
  if (filters.folder_id) {
    auto id = id_from_hex(*filters.folder_id);
    if (!id) return std::unexpected(std::move(id.error()));
    folder = *id;
  }
  return with_open_session(service, [&](VaultSession& session) -> AppResult<std::vector<records::ItemSummary>> {
    const auto terms = search_terms_make(query);
    std::vector<Row> rows;
    rows.reserve(session.index.size());
    for (const auto& [id, e] : session.index) {
      switch (filters.scope) {
        case records::SearchScope::All:
          if (e.trashed) continue;
          break;
        case records::SearchScope::Favorites:
          if (e.trashed || !e.favorite) continue;
          break;
        case records::SearchScope::Trash:
          if (!e.trashed) continue;
          break;
      }
      if (filters.kind ? e.kind != *filters.kind : e.kind == records::ItemKind::Folder) continue;
      if (folder && e.folder != folder) continue;
      if (filters.tag && std::find(e.tags.begin(), e.tags.end(), *filters.tag) == e.tags.end()) continue;
      if (!search_terms_match(terms, e)) continue;
      rows.push_back(row_of(id, e));
    }
    // The index hands its entries in no fixed order, so the last tie is always broken by id.
    switch (sort) {
      case records::SearchSort::Title:
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
          if (const int c = row_title_compare(a, b); c != 0) return c < 0;
          return *a.id < *b.id;
        });
        break;
      case records::SearchSort::Modified:
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
          if (a.entry->modified_at != b.entry->modified_at) return a.entry->modified_at > b.entry->modified_at;
          if (const int c = row_title_compare(a, b); c != 0) return c < 0;
          return *a.id < *b.id;
        });
        break;
      case records::SearchSort::Created:
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
          if (a.entry->created_at != b.entry->created_at) return a.entry->created_at > b.entry->created_at;
          if (const int c = row_title_compare(a, b); c != 0) return c < 0;
          return *a.id < *b.id;
        });
        break;
    }
    std::vector<records::ItemSummary> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(item_summary_of(*row.id, *row.entry));
    return out;
  });
}

}  // namespace quorel::service
