/*
 * Keeps the index's entries in title order and derives lists from it. The sort is done once; a cut
 * then filters the places in a single walk and stores their positions, already in order. Places
 * point at the index's entries. The order, the cuts and the joined texts are filled on first use
 * inside const methods without a lock, so even reading calls must not run at the same time.
 */
#include "item_order.hpp"

#include <algorithm>
#include <memory>

namespace quorel::service {

namespace {

// Cuts kept at once: the lists a person moves between (all, favourites, trash, a kind, a folder).
constexpr std::size_t kKeptCuts = 8;

// The title sort's order between a place and an entry: the sort key's bytes, the title's bytes,
// the id. The sort key compared whole orders as the hits' words, rest and length do.
bool place_before(const ItemIndexOrder::Place& place, const core::Id& id, const ItemIndexEntry& entry) {
  // Must agree with the sort in `item_index_order_make`, or the binary search in `place_in` misses
  // entries.
  if (const int c = place.entry->title_sort_key.compare(entry.title_sort_key); c != 0) return c < 0;
  if (const int c = place.entry->title.compare(entry.title); c != 0) return c < 0;
  return place.id < id;
}

}  // namespace

ItemIndexOrder item_index_order_make(const ItemIndex& index) {
  auto found = search_hits_collect_every(index);
  std::sort(found.hits.begin(), found.hits.end(), [&](const SearchHit& a, const SearchHit& b) {
    return search_hit_before(found, records::SearchSort::Title, a, b);
  });
  ItemIndexOrder out;
  out.places.reserve(found.hits.size());
  for (const auto& hit : found.hits) out.places.push_back({hit.id, hit.entry});
  return out;
}

// The reference points into `cuts_`: a later call that makes a new cut can move or drop it.
const OrderCut& ItemIndexOrder::cut(const OrderCutKey& key) const {
  for (const auto& kept : cuts_)
    if (kept.key == key) return kept;
  // The cut made first goes, however recently it was used: a ninth key drops the first.
  if (cuts_.size() >= kKeptCuts) cuts_.erase(cuts_.begin());
  SearchSelection selection{key.scope, key.kind, key.folder, std::nullopt, {}};
  if (key.tag) selection.tag = *key.tag;
  OrderCut made{key, {}, 0};
  std::vector<std::uint32_t> others;
  constexpr std::size_t kAhead = 8;  // the entries lie about the index in title order
  for (std::size_t at = 0; at < places.size(); ++at) {
    if (at + kAhead < places.size()) __builtin_prefetch(&places[at + kAhead].entry->folder);
    const auto& entry = *places[at].entry;
    if (!search_keeps(entry, selection)) continue;
    const auto place = static_cast<std::uint32_t>(at);
    if (key.favorites_first && !entry.favorite) {
      others.push_back(place);
    } else {
      made.members.push_back(place);
    }
  }
  // Both halves stay in title order: with places 1 and 3 favourites out of 0 to 3, the members are
  // 1, 3, 0, 2 and `favorites` is 2.
  if (key.favorites_first) {
    made.favorites = made.members.size();
    made.members.insert(made.members.end(), others.begin(), others.end());
  }
  cuts_.push_back(std::move(made));
  return cuts_.back();
}

std::optional<std::uint64_t> ItemIndexOrder::place_in(const OrderCut& cut, const core::Id& id,
                                                      const ItemIndexEntry& entry) const {
  auto first = cut.members.begin();
  auto last = cut.members.end();
  // The members are then two sorted runs, not one, so the search stays in the half the entry
  // belongs to.
  if (cut.key.favorites_first) {
    const auto split = cut.members.begin() + static_cast<std::ptrdiff_t>(cut.favorites);
    if (entry.favorite) {
      last = split;
    } else {
      first = split;
    }
  }
  // The 0 is a placeholder; the comparison uses `id` and `entry`, which must still hold the title
  // the order was sorted by.
  const auto at = std::lower_bound(first, last, 0, [&](std::uint32_t member, int) {
    return place_before(places[member], id, entry);
  });
  if (at == last || places[*at].id != id) return std::nullopt;
  // Counted from the start of the whole cut: in 1, 3, 0, 2 place 2 answers 3, not 1.
  return static_cast<std::uint64_t>(at - cut.members.begin());
}

// Text i runs from `at[i]` to `at[i + 1]`: lengths 5 and 3 give 0, 5, 8. The last offset closes
// the final text.
const ItemIndexOrder::Texts& ItemIndexOrder::texts() const {
  if (texts_) return *texts_;
  Texts made;
  std::size_t size = 0;
  for (const auto& place : places) size += place.entry->search_text.size();
  made.bytes.reserve(size);
  made.at.reserve(places.size() + 1);
  for (const auto& place : places) {
    made.at.push_back(made.bytes.size());
    made.bytes += place.entry->search_text;
  }
  made.at.push_back(made.bytes.size());
  texts_ = std::move(made);
  return *texts_;
}

// Sorted at the first call and answered from `order_` while that is set.
const ItemIndexOrder& ItemIndex::title_order() const {
  if (!order_) order_ = std::make_shared<ItemIndexOrder>(item_index_order_make(*this));
  return *order_;
}

}  // namespace quorel::service
