#include "search_internal.hpp"

#include <algorithm>

#include "collect.hpp"
#include "text_internal.hpp"
#include "session_frame.hpp"

namespace quorel::service {

namespace {

int bytes_compare(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The id as 32 lower-case hex digits into an empty text, allocated once.
void hex_into(const core::Id& id, std::string& out) {
  out.reserve(id.size() * 2);
  core::id_to_hex(id, out);
}

}  // namespace

std::vector<std::string> search_terms_make(std::string_view query) {
  // Splitting at white space drops the ends, so no trimming is needed first.
  return query_terms_collect(lower_case(query));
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

void item_summary_fill(records::ItemSummary& s, const core::Id& id, const ItemIndexEntry& e) {
  hex_into(id, s.id);
  s.kind = e.kind;
  s.title = e.title;
  s.site = e.site;
  s.username = e.username;
  if (e.folder) hex_into(*e.folder, s.folder_id.emplace());
  s.tags = e.tags;
  s.favorite = e.favorite;
  s.trashed = e.trashed;
  s.has_password = e.has_password;
  s.has_totp = e.has_totp;
  s.modified_at = e.modified_at;
}

records::ItemSummary item_summary_of(const core::Id& id, const ItemIndexEntry& e) {
  records::ItemSummary s;
  item_summary_fill(s, id, e);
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
    SearchSelection selection{filters.scope, filters.kind, folder, std::nullopt, search_terms_make(query)};
    if (filters.tag) selection.tag = *filters.tag;
    auto found = search_hits_collect(session.index, selection);
    auto titles = [&](const SearchHit& a, const SearchHit& b) { return search_hit_title_compare(found, a, b); };
    auto& hits = found.hits;
    // The index hands its entries in no fixed order, so the last tie is always broken by id.
    switch (sort) {
      case records::SearchSort::Title:
        std::sort(hits.begin(), hits.end(), [&](const SearchHit& a, const SearchHit& b) {
          if (const int c = titles(a, b); c != 0) return c < 0;
          return a.id < b.id;
        });
        break;
      case records::SearchSort::Modified:
        std::sort(hits.begin(), hits.end(), [&](const SearchHit& a, const SearchHit& b) {
          if (a.modified_at != b.modified_at) return a.modified_at > b.modified_at;
          if (const int c = titles(a, b); c != 0) return c < 0;
          return a.id < b.id;
        });
        break;
      case records::SearchSort::Created:
        std::sort(hits.begin(), hits.end(), [&](const SearchHit& a, const SearchHit& b) {
          if (a.created_at != b.created_at) return a.created_at > b.created_at;
          if (const int c = titles(a, b); c != 0) return c < 0;
          return a.id < b.id;
        });
        break;
    }
    return search_rows_collect(hits);
  });
}

}  // namespace quorel::service
