#pragma once
// The parts of quorel/service/search.hpp used only inside the service.

#include "quorel/service/search.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/records/command_args.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// The query trimmed, lower-cased and split at runs of white space.
std::vector<std::string> search_terms_make(std::string_view query);
// Every term occurs in the search text (an entry's, or a copy of it).
bool search_terms_match(const std::vector<std::string>& terms, std::string_view text);
bool search_terms_match(const std::vector<std::string>& terms, const ItemIndexEntry& entry);
// Titles in the Italian collation (letters, then accents; not case), then their exact bytes: negative, zero or positive.
int title_compare(std::string_view a, std::string_view b);
records::ItemSummary item_summary_of(const core::Id& id, const ItemIndexEntry& entry);
// The same into a row made empty (default-constructed).
void item_summary_fill(records::ItemSummary& row, const core::Id& id, const ItemIndexEntry& entry);

// The list window by a pass over every entry the filters keep, and the same as a slice of the
// index's kept title order (none where the request is not one): items_window_run answers with the
// second where there is one, else the first. The caller holds the session lock.
AppResult<records::ItemWindow> items_window_scan(const ItemIndex& index, std::string_view query,
                                                 const records::SearchFilters& filters, records::SearchSort sort,
                                                 const records::ItemWindowOptions& options);
AppResult<std::optional<records::ItemWindow>> items_window_kept(const ItemIndex& index, std::string_view query,
                                                                const records::SearchFilters& filters,
                                                                records::SearchSort sort,
                                                                const records::ItemWindowOptions& options);

}  // namespace quorel::service
