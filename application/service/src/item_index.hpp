#pragma once
// The open vault's item index: one entry per item without its secrets, built when the vault is
// unlocked; lists, counts and searches read it alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// The host of the first URL, lower-cased, without "www."; none when there is none.
std::optional<std::string> site_from_urls(std::span<const core::SecretString> urls);
// The title's sort key under the Italian collation, letters and accents compared, case not: keys
// compare byte by byte as the titles do (equal keys are broken by the titles' own bytes). Bytes
// that are not UTF-8 count as U+FFFD.
std::string title_sort_key(std::string_view title);
// Eight bytes of a title key from `from` on as one big-endian word, zero-padded past its end:
// words compare as the bytes do.
std::uint64_t title_key_word(std::string_view key, std::size_t from) noexcept;
// The item's entry.
ItemIndexEntry item_summary_new(const core::Item& item);
// Builds the item's entry and puts it under `id`, replacing any entry there.
void item_summary_build(ItemIndex& index, const core::Id& id, const core::Item& item);
// Items that are neither folders nor in the trash.
std::uint64_t item_index_count(const ItemIndex& index);

}  // namespace quorel::service
