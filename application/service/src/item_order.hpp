#pragma once
// The index's entries kept in title order, and the selections the plain list cuts from it: a block
// of the list is then a slice, and its counts need no pass over the index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// What a plain list keeps (an empty query): scope, kind (none: every kind but folders), folder,
// tag, and whether favourites lead.
struct OrderCutKey {
  records::SearchScope scope = records::SearchScope::All;
  std::optional<records::ItemKind> kind;
  std::optional<core::Id> folder;
  std::optional<std::string> tag;
  bool favorites_first = false;

  friend bool operator==(const OrderCutKey&, const OrderCutKey&) = default;
};

// The entries one key keeps, as places in the title order: ascending, or with favorites_first the
// favourites ascending and then the others ascending.
struct OrderCut {
  OrderCutKey key;
  std::vector<std::uint32_t> members;
  std::size_t favorites = 0;  // the leading favourites, with favorites_first
};

struct ItemIndexOrder {
  struct Place {
    core::Id id{};
    const ItemIndexEntry* entry = nullptr;
  };
  // Every entry (folders and the trash too) in the title sort's order: sort key, title bytes, id.
  std::vector<Place> places;

  // The cut for `key`, made here on its first use since the order was; the last few are kept.
  // The reference holds until the next call.
  const OrderCut& cut(const OrderCutKey& key) const;
  // Where the entry under `id` stands in the cut; none when the cut does not keep it.
  std::optional<std::uint64_t> place_in(const OrderCut& cut, const core::Id& id, const ItemIndexEntry& entry) const;

  // The entries' search texts in title order, back to back, so a search walks one buffer: place
  // k's text is bytes[at[k], at[k + 1]).
  struct Texts {
    std::string bytes;
    std::vector<std::size_t> at;
    std::string_view of(std::size_t place) const noexcept {
      return std::string_view(bytes).substr(at[place], at[place + 1] - at[place]);
    }
  };
  // Made here on the first search with terms since the order was.
  const Texts& texts() const;

 private:
  mutable std::vector<OrderCut> cuts_;
  mutable std::optional<Texts> texts_;
};

// The order of the entries as they are now: one sort of them all.
ItemIndexOrder item_index_order_make(const ItemIndex& index);

}  // namespace quorel::service
