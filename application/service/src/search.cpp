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

// The title order on entries whose lower-cased titles were prepared when they were indexed.
int entry_title_compare(const ItemIndexEntry& a, const ItemIndexEntry& b) noexcept {
  if (const int c = bytes_compare(a.title_key(), b.title_key()); c != 0) return c;
  return bytes_compare(a.title, b.title);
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
    using Row = std::pair<const core::Id*, const ItemIndexEntry*>;
    std::vector<Row> rows;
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
      rows.emplace_back(&id, &e);
    }
    // The index hands its entries in no fixed order, so the last tie is always broken by id.
    switch (sort) {
      case records::SearchSort::Title:
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
          if (const int c = entry_title_compare(*a.second, *b.second); c != 0) return c < 0;
          return *a.first < *b.first;
        });
        break;
      case records::SearchSort::Modified:
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
          if (a.second->modified_at != b.second->modified_at) return a.second->modified_at > b.second->modified_at;
          if (const int c = entry_title_compare(*a.second, *b.second); c != 0) return c < 0;
          return *a.first < *b.first;
        });
        break;
      case records::SearchSort::Created:
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
          if (a.second->created_at != b.second->created_at) return a.second->created_at > b.second->created_at;
          if (const int c = entry_title_compare(*a.second, *b.second); c != 0) return c < 0;
          return *a.first < *b.first;
        });
        break;
    }
    std::vector<records::ItemSummary> out;
    out.reserve(rows.size());
    for (const auto& [id, e] : rows) out.push_back(item_summary_of(*id, *e));
    return out;
  });
}

}  // namespace quorel::service
