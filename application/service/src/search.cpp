#include "search_internal.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <optional>
#include <span>
#include <vector>

#include "collect.hpp"
#include "item_index.hpp"
#include "item_order.hpp"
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

bool search_terms_match(const std::vector<std::string>& terms, std::string_view text) {
  for (const auto& term : terms) {
    if (text.find(term) == std::string_view::npos) return false;
  }
  return true;
}

bool search_terms_match(const std::vector<std::string>& terms, const ItemIndexEntry& entry) {
  return search_terms_match(terms, std::string_view(entry.search_text));
}

int title_compare(std::string_view a, std::string_view b) {
  if (const int c = bytes_compare(title_sort_key(a), title_sort_key(b)); c != 0) return c;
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

namespace {

// The argument checks every listing makes before it looks at the vault; the folder id read.
AppResult<std::optional<core::Id>> search_arguments_check(std::string_view query, const records::SearchFilters& filters) {
  if (scalar_count(query) > kSearchQueryMaxChars) return app_fail("ricerca troppo lunga", ErrorKind::InvalidInput);
  if (filters.tag && scalar_count(*filters.tag) > kSearchTagMaxChars)
    return app_fail("etichetta troppo lunga", ErrorKind::InvalidInput);
  std::optional<core::Id> folder;
  if (filters.folder_id) {
    auto id = id_from_hex(*filters.folder_id);
    if (!id) return std::unexpected(std::move(id.error()));
    folder = *id;
  }
  return folder;
}

// The index entries the query and filters keep, in no fixed order.
SearchHits search_hits_find(const ItemIndex& index, std::string_view query, const records::SearchFilters& filters,
                            const std::optional<core::Id>& folder) {
  SearchSelection selection{filters.scope, filters.kind, folder, std::nullopt, search_terms_make(query)};
  if (filters.tag) selection.tag = *filters.tag;
  return search_hits_collect(index, selection);
}

}  // namespace

// A total order, as the index hands its entries in no fixed order.
bool search_hit_before(const SearchHits& found, records::SearchSort sort, const SearchHit& a, const SearchHit& b) {
  switch (sort) {
    case records::SearchSort::Title:
      break;
    case records::SearchSort::Modified:
      if (a.modified_at != b.modified_at) return a.modified_at > b.modified_at;
      break;
    case records::SearchSort::Created:
      if (a.created_at != b.created_at) return a.created_at > b.created_at;
      break;
  }
  if (const int c = search_hit_title_compare(found, a, b); c != 0) return c < 0;
  return a.id < b.id;
}

namespace {

// The index entries the query and filters keep, in the order of `sort`.
SearchHits search_hits_sorted(const ItemIndex& index, std::string_view query, const records::SearchFilters& filters,
                              const std::optional<core::Id>& folder, records::SearchSort sort) {
  auto found = search_hits_find(index, query, filters, folder);
  std::sort(found.hits.begin(), found.hits.end(),
            [&](const SearchHit& a, const SearchHit& b) { return search_hit_before(found, sort, a, b); });
  return found;
}

}  // namespace

AppResult<std::vector<records::ItemSummary>> items_search_run(AppService& service, std::string_view query,
                                                              const records::SearchFilters& filters,
                                                              records::SearchSort sort) {
  auto folder = search_arguments_check(query, filters);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return with_open_session(service, [&](VaultSession& session) -> AppResult<std::vector<records::ItemSummary>> {
    const auto found = search_hits_sorted(session.index, query, filters, *folder, sort);
    return search_rows_collect(found.hits);
  });
}

AppResult<records::ItemCounts> items_counts_run(AppService& service) {
  return with_open_session(service, [&](VaultSession& session) -> AppResult<records::ItemCounts> {
    records::ItemCounts out;
    std::array<std::uint64_t, 5> kinds{};
    std::unordered_map<core::Id, std::uint64_t, IdHash> folders;
    std::unordered_map<std::string_view, std::uint64_t> tags;
    for (const auto& [id, e] : session.index) {
      if (e.kind == records::ItemKind::Folder) continue;
      if (e.trashed) {
        ++out.trash;
        continue;
      }
      ++out.all;
      if (e.favorite) ++out.favorites;
      ++kinds[static_cast<std::size_t>(e.kind)];
      if (e.folder) ++folders[*e.folder];
      for (const auto& tag : e.tags) ++tags[tag];
    }
    for (std::size_t k = 0; k < kinds.size(); ++k)
      if (kinds[k] != 0) out.kinds.emplace(records::enum_name(static_cast<records::ItemKind>(k)), kinds[k]);
    for (const auto& [folder, n] : folders) out.folders.emplace(core::id_to_hex(folder), n);
    for (const auto& [tag, n] : tags) out.tags.emplace(tag, n);
    return out;
  });
}

namespace {

// A window request with its ids read.
struct WindowRequest {
  std::string_view query;
  const records::SearchFilters& filters;
  std::optional<core::Id> folder;
  records::SearchSort sort;
  const records::ItemWindowOptions& options;
  std::vector<core::Id> only;  // sorted
  std::optional<core::Id> find;
};

AppResult<WindowRequest> window_request_read(std::string_view query, const records::SearchFilters& filters,
                                             records::SearchSort sort, const records::ItemWindowOptions& options) {
  auto folder = search_arguments_check(query, filters);
  if (!folder) return std::unexpected(std::move(folder.error()));
  WindowRequest out{query, filters, *folder, sort, options, {}, std::nullopt};
  if (options.only) {
    out.only.reserve(options.only->size());
    for (const auto& hex : *options.only) {
      auto id = id_from_hex(hex);
      if (!id) return std::unexpected(std::move(id.error()));
      out.only.push_back(*id);
    }
    std::sort(out.only.begin(), out.only.end());
  }
  if (options.find) {
    auto id = id_from_hex(*options.find);
    if (!id) return std::unexpected(std::move(id.error()));
    out.find = *id;
  }
  return out;
}

// The window by a pass over every entry the filters keep.
records::ItemWindow window_scan(const ItemIndex& index, const WindowRequest& request) {
  const auto& options = request.options;
  const auto& only = request.only;
  const auto& find = request.find;
  auto found = search_hits_find(index, request.query, request.filters, request.folder);
  auto& hits = found.hits;
  records::ItemWindow out;
  out.matched = hits.size();
  if (options.totp_only || options.only) {
    std::erase_if(hits, [&](const SearchHit& h) {
      if (options.totp_only && !h.entry->has_totp) return true;
      return options.only && !std::binary_search(only.begin(), only.end(), h.id);
    });
  }
  // Favourites lead where asked, each group in the sort's order.
  auto before = [&](const SearchHit& a, const SearchHit& b) {
    if (options.favorites_first && a.entry->favorite != b.entry->favorite) return a.entry->favorite;
    return search_hit_before(found, request.sort, a, b);
  };
  if (options.favorites_first)
    out.favorites = static_cast<std::uint64_t>(std::count_if(hits.begin(), hits.end(), [](const SearchHit& h) { return h.entry->favorite; }));
  out.total = hits.size();
  out.from = options.from;
  if (find) {
    // Its place is the number of hits ahead of it, so the list need not be ordered to know it.
    const auto at = std::find_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.id == *find; });
    if (at != hits.end()) {
      const SearchHit& target = *at;
      out.found = static_cast<std::uint64_t>(
          std::count_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return before(h, target); }));
    }
  }
  // Only the rows asked for are put in order: every keystroke and the unlock's first block cost
  // a pass over the hits, not a sort of them all.
  const std::size_t from = std::min<std::size_t>(options.from, hits.size());
  const std::size_t count = std::min<std::size_t>(options.count, hits.size() - from);
  const auto first = hits.begin() + static_cast<std::ptrdiff_t>(from);
  const auto last = first + static_cast<std::ptrdiff_t>(count);
  if (from > 0 && from < hits.size()) std::nth_element(hits.begin(), first, hits.end(), before);
  std::partial_sort(first, last, hits.end(), before);
  out.rows = search_rows_collect(std::span<const SearchHit>(hits).subspan(from, count));
  return out;
}

// The rows of the block asked for, from places in the kept order in the list's order.
std::vector<records::ItemSummary> kept_rows(const ItemIndexOrder& order, const std::vector<std::uint32_t>& listed,
                                            const records::ItemWindowOptions& options) {
  const std::size_t from = std::min<std::size_t>(options.from, listed.size());
  const std::size_t count = std::min<std::size_t>(options.count, listed.size() - from);
  std::vector<SearchHit> hits(count);
  for (std::size_t k = 0; k < count; ++k) {
    const auto& place = order.places[listed[from + k]];
    hits[k].id = place.id;
    hits[k].entry = place.entry;
  }
  return search_rows_collect(hits);
}

// Where the item the request finds stands in the cut; none when it asks for none or the cut lacks it.
std::optional<std::uint64_t> kept_place(const ItemIndex& index, const WindowRequest& request,
                                        const ItemIndexOrder& order, const OrderCut& cut) {
  if (!request.find) return std::nullopt;
  const auto at = index.find(*request.find);
  if (at == index.end()) return std::nullopt;
  return order.place_in(cut, at->first, at->second);
}

// A search with terms over a cut: one pass over the kept texts in the cut's order, so the matches
// come out in the list's order and the block is a slice of them.
records::ItemWindow window_kept_search(const ItemIndex& index, const WindowRequest& request,
                                       const ItemIndexOrder& order, const OrderCut& cut,
                                       const std::vector<std::string>& terms) {
  const auto& options = request.options;
  const auto& texts = order.texts();
  const std::optional<std::uint64_t> target = kept_place(index, request, order, cut);
  records::ItemWindow out;
  std::vector<std::uint32_t> matches;
  std::uint64_t favorites = 0;
  const auto& members = cut.members;
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (!search_terms_match(terms, texts.of(members[k]))) continue;
    if (target && *target == k) out.found = matches.size();
    if (k < cut.favorites) ++favorites;
    matches.push_back(members[k]);
  }
  out.matched = matches.size();
  out.total = matches.size();
  if (options.favorites_first) out.favorites = favorites;
  out.from = options.from;
  out.rows = kept_rows(order, matches, options);
  return out;
}

// The window as a slice of the index's kept title order, or of the matches a pass over its kept
// texts finds: title sort, no code or id filter. None for any other request.
std::optional<records::ItemWindow> window_kept(const ItemIndex& index, const WindowRequest& request) {
  const auto& options = request.options;
  if (request.sort != records::SearchSort::Title || options.totp_only || options.only) return std::nullopt;
  const auto& order = index.title_order();
  OrderCutKey key{request.filters.scope, request.filters.kind, request.folder, request.filters.tag,
                  options.favorites_first};
  const auto& cut = order.cut(key);
  if (const auto terms = search_terms_make(request.query); !terms.empty())
    return window_kept_search(index, request, order, cut, terms);
  const auto& members = cut.members;
  records::ItemWindow out;
  out.matched = members.size();
  out.total = members.size();
  if (options.favorites_first) out.favorites = cut.favorites;
  out.from = options.from;
  out.found = kept_place(index, request, order, cut);
  out.rows = kept_rows(order, members, options);
  return out;
}

}  // namespace

AppResult<records::ItemWindow> items_window_scan(const ItemIndex& index, std::string_view query,
                                                 const records::SearchFilters& filters, records::SearchSort sort,
                                                 const records::ItemWindowOptions& options) {
  auto request = window_request_read(query, filters, sort, options);
  if (!request) return std::unexpected(std::move(request.error()));
  return window_scan(index, *request);
}

AppResult<std::optional<records::ItemWindow>> items_window_kept(const ItemIndex& index, std::string_view query,
                                                                const records::SearchFilters& filters,
                                                                records::SearchSort sort,
                                                                const records::ItemWindowOptions& options) {
  auto request = window_request_read(query, filters, sort, options);
  if (!request) return std::unexpected(std::move(request.error()));
  return window_kept(index, *request);
}

AppResult<records::ItemWindow> items_window_run(AppService& service, std::string_view query,
                                                const records::SearchFilters& filters, records::SearchSort sort,
                                                const records::ItemWindowOptions& options) {
  auto request = window_request_read(query, filters, sort, options);
  if (!request) return std::unexpected(std::move(request.error()));
  // The kept order is made and cut inside this read: the session lock keeps every other caller
  // out of the session, readers as well as writers, for the whole body.
  return with_open_session(service, [&](VaultSession& session) -> AppResult<records::ItemWindow> {
    if (auto kept = window_kept(session.index, *request)) return std::move(*kept);
    return window_scan(session.index, *request);
  });
}

}  // namespace quorel::service
