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
