#pragma once
// Word lists and keyboard graphs of the strength estimator, generated at build time.

#include <cstddef>

namespace quorel::core::health::tables {

// One ranked word list: its words in rank order, each followed by '\n' (UTF-8).
struct WordList {
  const char* name;
  const char* words;
  std::size_t bytes;
  std::size_t count;
};

// One key of a keyboard and its neighbours, one slot per direction; nullptr where the
// keyboard ends. A neighbour names the unshifted character first, then the shifted one.
struct GraphKey {
  const char* key;
  const char* neighbours[8];
};

struct Graph {
  const char* name;
  std::size_t slots;
  const GraphKey* keys;
  std::size_t key_count;
};

extern const WordList kWordLists[];
extern const std::size_t kWordListCount;
extern const Graph kGraphs[];
extern const std::size_t kGraphCount;

}  // namespace quorel::core::health::tables
