#pragma once
// Listing the open vault's items by query text, scope, kind, folder and tag, in one of three
// orders, from the item index alone (nothing is decrypted).

#include <string>
#include <string_view>
#include <vector>

#include "quorel/records/command_args.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

inline constexpr std::size_t kSearchQueryMaxChars = 256;
inline constexpr std::size_t kSearchTagMaxChars = 64;

// The query trimmed, lower-cased and split at runs of white space.
std::vector<std::string> search_terms_make(std::string_view query);
// Every term occurs in the entry's search text.
bool search_terms_match(const std::vector<std::string>& terms, const ItemIndexEntry& entry);
// Lower-cased titles byte by byte, then the exact titles: negative, zero or positive.
int title_compare(std::string_view a, std::string_view b);

records::ItemSummary item_summary_of(const core::Id& id, const ItemIndexEntry& entry);
// The same into a row made empty (default-constructed).
void item_summary_fill(records::ItemSummary& row, const core::Id& id, const ItemIndexEntry& entry);

AppResult<std::vector<records::ItemSummary>> items_search_run(AppService& service, std::string_view query,
                                                              const records::SearchFilters& filters,
                                                              records::SearchSort sort);

// The side bar's numbers, in one pass over the index.
AppResult<records::ItemCounts> items_counts_run(AppService& service);

// The same search's rows as a list shows them (see `ItemWindowOptions`), only the asked stretch
// made into rows: the reply grows with the stretch, not with the vault.
AppResult<records::ItemWindow> items_window_run(AppService& service, std::string_view query,
                                                const records::SearchFilters& filters, records::SearchSort sort,
                                                const records::ItemWindowOptions& options);

}  // namespace quorel::service
