#pragma once
// The parts of quorel/service/search.hpp used only inside the service.

#include "quorel/service/search.hpp"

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
// Every term occurs in the entry's search text.
bool search_terms_match(const std::vector<std::string>& terms, const ItemIndexEntry& entry);
// Titles in the Italian collation (letters, then accents; not case), then their exact bytes: negative, zero or positive.
int title_compare(std::string_view a, std::string_view b);
records::ItemSummary item_summary_of(const core::Id& id, const ItemIndexEntry& entry);
// The same into a row made empty (default-constructed).
void item_summary_fill(records::ItemSummary& row, const core::Id& id, const ItemIndexEntry& entry);

}  // namespace quorel::service
