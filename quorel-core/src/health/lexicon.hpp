#pragma once
// The estimator's ranked word lists (one trie over all of them) and keyboard graphs, built
// once from the generated tables.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorel::core::health {

// What a word list means to the feedback.
enum class ListKind : std::uint8_t { Passwords, English, Names, Other, UserInputs };

class WordTrie {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint32_t kRoot = 0;

  struct Term {
    std::uint32_t rank;
    std::uint8_t list;
  };

  std::uint32_t child(std::uint32_t node, char32_t c) const noexcept;
  const Term* terms_begin(std::uint32_t node) const noexcept { return terms_.data() + nodes_[node].first_term; }
  const Term* terms_end(std::uint32_t node) const noexcept {
    return terms_begin(node) + nodes_[node].term_count;
  }
  // Length of the longest word, in characters.
  std::size_t max_depth() const noexcept { return max_depth_; }

  struct Entry {
    std::string_view word;  // UTF-8
    std::uint8_t list;
    std::uint32_t rank;
  };
  // Builds the trie of all words; a word listed twice in one list keeps its last rank.
  explicit WordTrie(std::vector<Entry> entries);
  WordTrie() : WordTrie(std::vector<Entry>{}) {}

 private:
  struct Node {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::uint32_t first_term = 0;
    std::uint32_t term_count = 0;
  };
  struct Edge {
    char32_t ch;
    std::uint32_t child;
  };
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<Term> terms_;
  std::size_t max_depth_ = 0;
};

struct KeyGraph {
  bool keyboard = false;  // a full keyboard, whose keys have a shifted face
  std::size_t slots = 0;
  std::unordered_map<char32_t, std::uint32_t> index;
  std::vector<std::u32string> neighbours;  // slots per key; empty where the keyboard ends
};

struct Lexicon {
  WordTrie trie;
  std::vector<ListKind> list_kinds;
  std::vector<KeyGraph> graphs;
  double keyboard_starts = 0;
  double keyboard_degree = 0;
  double keypad_starts = 0;
  double keypad_degree = 0;
};

// Built on first use; safe to call from any thread.
const Lexicon& lexicon();

// Decodes UTF-8; each byte that does not start a well-formed sequence becomes U+FFFD.
std::u32string decode_utf8_plain(const char* data, std::size_t size);

}  // namespace quorel::core::health
