/*
 * Turns the generated word lists and key layouts into the lookup structures that pattern matching
 * reads. On the first call of lexicon(), build() cuts the lists into ranked entries, hands them
 * all to one WordTrie, then fills a graph per layout and the averages for the guess model. The
 * trie is sorted, drafted as linked siblings and then flattened into arrays; child() relies on the
 * ascending edge order this leaves. A term stores the number of its list, which is also the index
 * into list_kinds, so the two must be numbered alike.
 */
#include "health/lexicon.hpp"

#include <algorithm>
#include <string_view>

#include "health/tables.hpp"
#include "health/utf8.hpp"

namespace quorel::core::health {

std::uint32_t WordTrie::child(std::uint32_t node, char32_t c) const noexcept {
  const Node& n = nodes_[node];
  const Edge* first = edges_.data() + n.first_edge;
  const Edge* last = first + n.edge_count;
  if (n.edge_count <= 8) {
    for (const Edge* e = first; e != last; ++e)
      if (e->ch == c) return e->child;
    return kNone;
  }
  // Binary search needs the edges in ascending order of ch, which the constructor gets from
  // inserting sorted words.
  const Edge* it = std::lower_bound(first, last, c, [](const Edge& e, char32_t x) { return e.ch < x; });
  return (it != last && it->ch == c) ? it->child : kNone;
}

WordTrie::WordTrie(std::vector<Entry> entries) {
  // Bytewise order of UTF-8 is the order of the scalar values.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (const int c = a.word.compare(b.word); c != 0) return c < 0;
    // Equal words end up adjacent, grouped by list with the largest rank last, which the merging
    // of terms below depends on.
    return a.list != b.list ? a.list < b.list : a.rank < b.rank;
  });

  // Inserted in sorted order, every node's children arrive in ascending order; they are kept
  // as sibling chains first and laid out side by side afterwards.
  struct Draft {
    char32_t ch = 0;
    std::uint32_t first_child = kNone;
    std::uint32_t last_child = kNone;
    std::uint32_t next_sibling = kNone;
    std::uint32_t first_term = 0;
    std::uint32_t term_count = 0;
  };
  // One node for the root and at most one per byte, since a character takes at least one byte.
  std::size_t chars = 1;
  for (const Entry& e : entries) chars += e.word.size();
  std::vector<Draft> draft;
  draft.reserve(chars);  // an upper bound: pages never touched cost nothing
  draft.emplace_back();
  terms_.reserve(entries.size());
  // path[d] is the draft node reached after the first d characters of the previous word.
  std::vector<std::uint32_t> path{kRoot};
  std::u32string previous, current;
  for (const Entry& e : entries) {
    current.clear();
    std::size_t pos = 0;
    while (pos < e.word.size())
      current.push_back(utf8_next(reinterpret_cast<const unsigned char*>(e.word.data()), e.word.size(), pos));
    // An empty word would put its terms on the root, which stands for no text at all.
    if (current.empty()) continue;
    std::size_t common = 0;
    while (common < previous.size() && common < current.size() && previous[common] == current[common]) ++common;
    // Only the part after the shared prefix needs new nodes: after "car", the word "cat" keeps
    // root, "c" and "ca" and adds one node.
    path.resize(common + 1);
    for (std::size_t d = common; d < current.size(); ++d) {
      const auto id = static_cast<std::uint32_t>(draft.size());
      Draft& parent = draft[path.back()];
      if (parent.last_child == kNone)
        parent.first_child = id;
      else
        draft[parent.last_child].next_sibling = id;
      parent.last_child = id;
      draft.push_back({});
      draft.back().ch = current[d];
      path.push_back(id);
    }
    Draft& node = draft[path.back()];
    // Equal words come one after another, so the terms of a node are contiguous and a start plus a
    // count describes them.
    if (node.term_count == 0) node.first_term = static_cast<std::uint32_t>(terms_.size());
    // The term_count test comes first because terms_.back() may belong to another word's node.
    if (node.term_count > 0 && terms_.back().list == e.list) {
      terms_.back().rank = e.rank;
    } else {
      terms_.push_back({e.rank, e.list});
      ++node.term_count;
    }
    max_depth_ = std::max(max_depth_, current.size());
    std::swap(previous, current);
  }

  // Breadth first, so that each node's edges sit together.
  nodes_.resize(draft.size());
  edges_.reserve(draft.size());
  std::vector<std::uint32_t> order{kRoot};
  std::vector<std::uint32_t> new_id(draft.size(), 0);
  // The list grows while it is walked; a node's position in it is its final number, so the root
  // stays 0, as kRoot demands.
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t old = order[k];
    Node& n = nodes_[k];
    n.first_term = draft[old].first_term;
    n.term_count = draft[old].term_count;
    n.first_edge = static_cast<std::uint32_t>(edges_.size());
    for (std::uint32_t c = draft[old].first_child; c != kNone; c = draft[c].next_sibling) {
      new_id[c] = static_cast<std::uint32_t>(order.size());
      order.push_back(c);
      edges_.push_back({draft[c].ch, new_id[c]});
    }
    n.edge_count = static_cast<std::uint32_t>(edges_.size()) - n.first_edge;
  }
}

std::u32string decode_utf8_plain(const char* data, std::size_t size) {
  std::u32string out;
  out.reserve(size);
  std::size_t pos = 0;
  while (pos < size) out.push_back(utf8_next(reinterpret_cast<const unsigned char*>(data), size, pos));
  return out;
}

namespace {

ListKind kind_of_list(std::string_view name) {
  if (name == "passwords") return ListKind::Passwords;
  if (name == "english_wikipedia") return ListKind::English;
  if (name == "female_names" || name == "male_names" || name == "surnames") return ListKind::Names;
  return ListKind::Other;
}

Lexicon build() {
  Lexicon lx;
  std::vector<WordTrie::Entry> entries;
  for (std::size_t l = 0; l < tables::kWordListCount; ++l) {
    const tables::WordList& list = tables::kWordLists[l];
    lx.list_kinds.push_back(kind_of_list(list.name));
    std::string_view words(list.words, list.bytes);
    std::uint32_t rank = 0;
    std::size_t start = 0;
    while (start < words.size()) {
      std::size_t end = words.find('\n', start);
      if (end == std::string_view::npos) end = words.size();
      // The rank is the line number from 1; an empty line uses one up although the trie drops its
      // entry.
      ++rank;
      entries.push_back({words.substr(start, end - start), static_cast<std::uint8_t>(l), rank});
      start = end + 1;
    }
  }
  lx.trie = WordTrie(std::move(entries));

  for (std::size_t g = 0; g < tables::kGraphCount; ++g) {
    const tables::Graph& table = tables::kGraphs[g];
    std::string_view name(table.name);
    KeyGraph graph;
    graph.keyboard = name == "qwerty" || name == "dvorak";
    graph.slots = table.slots;
    std::size_t links = 0;
    for (std::size_t k = 0; k < table.key_count; ++k) {
      const tables::GraphKey& key = table.keys[k];
      std::u32string face = decode_utf8_plain(key.key, std::char_traits<char>::length(key.key));
      if (face.size() != 1) continue;
      // The key's row number comes from the rows stored so far, so a skipped key leaves no gap
      // between index and neighbours.
      graph.index.emplace(face[0], static_cast<std::uint32_t>(graph.neighbours.size() / graph.slots));
      for (std::size_t s = 0; s < table.slots; ++s) {
        const char* n = key.neighbours[s];
        graph.neighbours.push_back(n ? decode_utf8_plain(n, std::char_traits<char>::length(n)) : std::u32string());
        // Counts the slots that hold a neighbour; divided by the number of keys this gives the
        // average degree.
        if (n && *n) ++links;
      }
    }
    // The guess model takes its key counts and average degrees from these two layouts.
    const double keys = static_cast<double>(graph.index.size());
    if (name == "qwerty" && keys > 0) {
      lx.keyboard_starts = keys;
      lx.keyboard_degree = static_cast<double>(links) / keys;
    } else if (name == "keypad" && keys > 0) {
      lx.keypad_starts = keys;
      lx.keypad_degree = static_cast<double>(links) / keys;
    }
    lx.graphs.push_back(std::move(graph));
  }
  return lx;
}

}  // namespace

const Lexicon& lexicon() {
  static const Lexicon lx = build();
  return lx;
}

}  // namespace quorel::core::health
