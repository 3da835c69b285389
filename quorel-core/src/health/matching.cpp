// Pattern matching of the estimator: every way a piece of the password could have been
// produced by a guesser's rule.

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <string_view>

#include "health/model.hpp"

namespace quorel::core::health {
namespace {
// Positions are signed (the matcher works with spans like j - 1); every index here is within the text.
char32_t at(Text s, std::int32_t i) noexcept { return s[static_cast<std::size_t>(i)]; }


// ICU accepts decimal digits of all scripts here, not just 0 to 9, so values must come from
// digit_value() and not from subtracting '0'.
bool is_digit(char32_t c) noexcept { return u_isdigit(static_cast<UChar32>(c)) != 0; }
// Gives -1 for a character that is no digit; callers test with is_digit() or against a literal
// digit first.
int digit_value(char32_t c) noexcept { return u_charDigitValue(static_cast<UChar32>(c)); }

// Python's \s: the characters str.isspace() accepts.
bool is_space(char32_t c) noexcept {
  if (c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0) return true;
  // Nothing between 0xA0 and 0x1680 counts as a space, so most text leaves here.
  if (c < 0x1680) return false;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

CodePoints lower_case(Text password) {
  CodePoints lower;
  lower.reserve(password.size());
  // The simple case mapping gives one character for one, so an index into the lowered text is
  // valid in the password too.
  for (char32_t c : password) lower.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  return lower;
}

Match dictionary_match(std::int32_t i, std::int32_t j, std::uint32_t rank, ListKind list) {
  Match m;
  m.pattern = Pattern::Dictionary;
  m.i = i;
  m.j = j;
  m.rank = rank;
  m.list = list;
  return m;
}

// ---- dictionaries, forwards and reversed ----

void match_words(Text lower, const UserDictionary& user, MatchList& out) {
  const Lexicon& lx = lexicon();
  const auto n = static_cast<std::int32_t>(lower.size());
  // One walk down the trie per start finds all words beginning there, nested ones included:
  // "password" can yield "pass" on the way. It ends at the first character no listed word
  // continues with.
  for (std::int32_t i = 0; i < n; ++i) {
    std::uint32_t node = WordTrie::kRoot;
    for (std::int32_t j = i; j < n; ++j) {
      node = lx.trie.child(node, at(lower, j));
      if (node == WordTrie::kNone) break;
      for (auto* t = lx.trie.terms_begin(node); t != lx.trie.terms_end(node); ++t)
        out.push_back(dictionary_match(i, j, t->rank, lx.list_kinds[t->list]));
    }
  }
  // The user's words are not in the shared trie, which is built once for all calls, so they are
  // compared at each position.
  for (const UserWord& w : user) {
    const auto len = static_cast<std::int32_t>(w.word.size());
    for (std::int32_t i = 0; i + len <= n; ++i)
      if (std::equal(w.word.begin(), w.word.end(), lower.begin() + i))
        out.push_back(dictionary_match(i, i + len - 1, w.rank, ListKind::UserInputs));
  }
}

void match_reversed_words(Text lower, const UserDictionary& user, MatchList& out) {
  const Lexicon& lx = lexicon();
  const auto n = static_cast<std::int32_t>(lower.size());
  // Walking left from each end reads the text backwards without a reversed copy: in "drowssap" the
  // walk from j = 7 spells "password" and reports i = 0, j = 7. A palindrome is found here as well
  // as by match_words().
  for (std::int32_t j = n - 1; j >= 0; --j) {
    std::uint32_t node = WordTrie::kRoot;
    for (std::int32_t i = j; i >= 0; --i) {
      node = lx.trie.child(node, at(lower, i));
      if (node == WordTrie::kNone) break;
      for (auto* t = lx.trie.terms_begin(node); t != lx.trie.terms_end(node); ++t) {
        Match m = dictionary_match(i, j, t->rank, lx.list_kinds[t->list]);
        m.reversed = true;
        out.push_back(m);
      }
    }
  }
  for (const UserWord& w : user) {
    const auto len = static_cast<std::int32_t>(w.word.size());
    for (std::int32_t i = 0; i + len <= n; ++i)
      if (std::equal(w.word.rbegin(), w.word.rend(), lower.begin() + i)) {
        Match m = dictionary_match(i, i + len - 1, w.rank, ListKind::UserInputs);
        m.reversed = true;
        out.push_back(m);
      }
  }
}

// ---- l33t ----

struct L33tRow {
  char32_t letter;
  std::u32string_view symbols;
};
constexpr L33tRow kL33tTable[] = {
    {U'a', U"4@"}, {U'b', U"8"},  {U'c', U"({[<"}, {U'e', U"3"},  {U'g', U"69"}, {U'i', U"1!|"},
    {U'l', U"1|7"}, {U'o', U"0"}, {U's', U"$5"},   {U't', U"+7"}, {U'x', U"%"},  {U'z', U"2"},
};

// Every symbol of the table, with the letters it may stand for. A substitution is packed in
// 2 bits per symbol: 0 when the symbol stays as it is, else 1 + the index of its letter.
struct L33tSymbols {
  // A symbol's index is the order of its first appearance in the table: '4' is 0, '@' is 1, '8' is
  // 2.
  std::array<char32_t, kMaxL33tSubs> symbol{};
  std::array<std::array<char32_t, 3>, kMaxL33tSubs> letters{};
  std::size_t count = 0;

  constexpr L33tSymbols() {
    for (const L33tRow& row : kL33tTable)
      for (char32_t s : row.symbols) {
        // For a new symbol x equals the old count, which is the slot the next line fills, so
        // letters[x] is right in both cases.
        std::size_t x = find(s);
        if (x == count) symbol[count++] = s;
        for (char32_t& l : letters[x])
          if (l == 0) {
            // Letters are stored in row order, so '1' gets 'i' first and 'l' second; the codes 1
            // and 2 follow from that.
            l = row.letter;
            break;
          }
      }
  }
  constexpr std::size_t find(char32_t s) const {
    std::size_t x = 0;
    while (x < count && symbol[x] != s) ++x;
    // Equals count when the symbol is not in the table.
    return x;
  }
  // The letter must be one the table gives to symbol x, or the search would run past the array.
  // For '1' read as 'l' the result is 2.
  constexpr std::uint64_t code(std::size_t x, char32_t letter) const {
    std::uint64_t k = 0;
    while (letters[x][k] != letter) ++k;
    return k + 1;
  }
};
constexpr L33tSymbols kSymbols;
// The constant sizes the arrays and bounds the loops over symbols. It cannot grow beyond 32, as a
// table packs 2 bits per symbol into 64 and emit() keeps one bit per symbol in 32.
static_assert(kSymbols.count == kMaxL33tSubs);

int symbol_index(char32_t c) noexcept {
  // The table's symbols are all ASCII, so other characters need no search.
  if (c > 0x7F) return -1;
  const std::size_t x = kSymbols.find(c);
  return x < kSymbols.count ? static_cast<int>(x) : -1;
}

// The substitution tables tried on a password: for each letter in table order, every symbol
// of it that the password holds is tried in turn, either newly or in place of the letter an
// earlier row gave that symbol. Each letter is thus given to at most one symbol at a time.
std::vector<std::uint64_t> l33t_substitutions(Text password) {
  std::array<bool, kMaxL33tSubs> present{};
  bool any = false;
  for (char32_t c : password) {
    const int x = symbol_index(c);
    if (x >= 0) present[static_cast<std::size_t>(x)] = any = true;
  }
  std::vector<std::uint64_t> subs;
  if (!any) return subs;
  // The empty table is only a seed: a symbol that is present belongs to some row, and the first
  // such row replaces the seed with tables that hold a substitution.
  subs.push_back(0);
  std::vector<std::uint64_t> next, seen;
  for (const L33tRow& row : kL33tTable) {
    bool relevant = false;
    for (char32_t s : row.symbols) relevant = relevant || present[kSymbols.find(s)];
    // A row without a present symbol would leave next empty and so wipe out the tables built so
    // far.
    if (!relevant) continue;
    next.clear();
    for (char32_t s : row.symbols) {
      const std::size_t x = kSymbols.find(s);
      if (!present[x]) continue;
      const unsigned shift = static_cast<unsigned>(2 * x);
      const std::uint64_t code = kSymbols.code(x, row.letter) << shift;
      for (std::uint64_t sub : subs) {
        // Take a password with '1' and '7'. Row 'i' gives {1=i}; row 'l' finds '1' taken and keeps
        // {1=i} beside {1=l}, then adds {1=i,7=l} for the free '7'. Row 't' makes four tables from
        // these three, two of them equal, so {1=i,7=t}, {1=l,7=t} and {1=i,7=l} remain.
        if (((sub >> shift) & 3u) == 0) {
          next.push_back(sub | code);
        } else {
          next.push_back(sub);
          next.push_back((sub & ~(std::uint64_t{3} << shift)) | code);
        }
      }
    }
    // Keep the first of equal tables (open addressing; a table is never 0 here).
    std::size_t size = 16;
    while (size < 2 * next.size()) size *= 2;
    // Zero marks a free slot. The size is a power of two, so the mask works as a modulus, and at
    // least twice the number of tables, so probing ends.
    seen.assign(size, 0);
    subs.clear();
    for (std::uint64_t sub : next) {
      std::size_t h = static_cast<std::size_t>((sub * 0x9E3779B97F4A7C15ull) >> 20) & (size - 1);
      while (seen[h] != 0 && seen[h] != sub) h = (h + 1) & (size - 1);
      if (seen[h] == sub) continue;
      seen[h] = sub;
      // Keeping the order of first appearance matters: a table's index here later orders l33t
      // matches of the same span.
      subs.push_back(sub);
    }
  }
  return subs;
}

// Which substitution tables give each symbol each value, as bit sets over the tables.
class SubSets {
 public:
  // The bit sets lie one after another, four per symbol for the values 0 to 3, each words_ long;
  // bit s stands for subs[s]. With 65 tables a set takes 2 words.
  explicit SubSets(const std::vector<std::uint64_t>& subs) : words_((subs.size() + 63) / 64) {
    bits_.assign(kMaxL33tSubs * 4 * words_, 0);
    std::uint64_t used = 0;
    for (std::uint64_t sub : subs) used |= sub;
    for (std::size_t s = 0; s < subs.size(); ++s)
      for (std::size_t x = 0; x < kMaxL33tSubs; ++x) {
        // A symbol that no table substitutes keeps four empty sets. A symbol the password holds is
        // substituted in at least one table, so narrow() is not asked about such a one.
        if (((used >> (2 * x)) & 3u) == 0) continue;
        const auto v = static_cast<std::size_t>((subs[s] >> (2 * x)) & 3u);
        bits_[(x * 4 + v) * words_ + s / 64] |= std::uint64_t{1} << (s % 64);
      }
  }
  std::size_t words() const noexcept { return words_; }
  void fill_all(std::uint64_t* out, std::size_t count) const noexcept {
    for (std::size_t w = 0; w < words_; ++w) {
      // With 70 tables the first word is full and the second has 6 left, giving 63. The min keeps
      // the unsigned subtraction from wrapping, and the test for 64 avoids a shift by the full
      // width.
      const std::size_t left = count - std::min(count, w * 64);
      out[w] = left >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << left) - 1);
    }
  }
  // out = in & tables(symbol x has value v); false when none is left.
  bool narrow(const std::uint64_t* in, std::size_t x, std::size_t v, std::uint64_t* out) const noexcept {
    const std::uint64_t* m = &bits_[(x * 4 + v) * words_];
    std::uint64_t any = 0;
    // The whole output is written even when nothing is left, so a caller must not use it after a
    // false result.
    for (std::size_t w = 0; w < words_; ++w) any |= out[w] = in[w] & m[w];
    return any != 0;
  }
  std::size_t first(const std::uint64_t* set) const noexcept {
    for (std::size_t w = 0; w < words_; ++w)
      if (set[w]) return w * 64 + static_cast<std::size_t>(std::countr_zero(set[w]));
    // Reached only for an empty set; emit() passes sets that still hold a table.
    return 0;
  }

 private:
  std::size_t words_;
  std::vector<std::uint64_t> bits_;
};

// The match carries password characters in its substitutions, which is why lists of these use the
// wiping allocator.
struct L33tFound {
  Match match;
  std::size_t first_sub;  // the first table that yields it, which orders equal spans
};
using L33tFoundList = std::vector<L33tFound, WipingAllocator<L33tFound>>;

// Walks the trie from one start position, trying at each symbol every value some table gives
// it, as long as one table agrees with all the choices made so far on the way.
class L33tWalk {
 public:
  L33tWalk(Text password, Text lower, const SubSets& sets, std::size_t sub_count, std::size_t depth,
           L33tFoundList& out)
      : password_(password), lower_(lower), sets_(sets), out_(out),
        stack_((depth + 2) * sets.words()), choice_(depth + 2, 0) {
    // Level 0 of the stack is the set of all tables; level d is what remains after d characters. A
    // walk that has reached the longest word still writes one level further before the trie
    // refuses it, hence depth + 2 levels.
    sets_.fill_all(stack_.data(), sub_count);
  }

  void from(std::int32_t i) {
    i_ = i;
    step(i, WordTrie::kRoot, 0, false);
  }

  // A word of the user's list at this start, if some table makes the password read it.
  void user_word(std::int32_t i, const UserWord& w) {
    const auto len = static_cast<std::int32_t>(w.word.size());
    // Single characters are left out, as advance() does for the shared lists.
    if (len < 2 || i + len > static_cast<std::int32_t>(password_.size())) return;
    bool substituted = false;
    const std::size_t words = sets_.words();
    for (std::int32_t k = 0; k < len; ++k) {
      const auto p = static_cast<std::size_t>(i + k);
      const char32_t target = w.word[static_cast<std::size_t>(k)];
      const int x = symbol_index(password_[p]);
      const std::uint64_t* in = &stack_[static_cast<std::size_t>(k) * words];
      std::uint64_t* next = &stack_[static_cast<std::size_t>(k + 1) * words];
      // The wanted word fixes the value of each symbol, so one pass is enough and there is nothing
      // to go back to, unlike in step().
      std::size_t v = 0;
      if (x < 0) {
        if (lower_[p] != target) return;
        std::copy(in, in + words, next);
      } else {
        if (password_[p] != target) {
          const auto& letters = kSymbols.letters[static_cast<std::size_t>(x)];
          while (v < 3 && letters[v] != target) ++v;
          if (v == 3 || letters[v] == 0) return;
          ++v;
        }
        // Fails when the reading clashes with an earlier one in the word, such as two symbols both
        // read as 'a'.
        if (!sets_.narrow(in, static_cast<std::size_t>(x), v, next)) return;
      }
      choice_[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v);
      substituted = substituted || v != 0;
    }
    // Without a substitution this is a plain word, which match_words() already reports.
    if (substituted) emit(i, i + len - 1, w.rank, ListKind::UserInputs, static_cast<std::size_t>(len));
  }

 private:
  void step(std::int32_t j, std::uint32_t node, std::size_t depth, bool substituted) {
    if (j >= static_cast<std::int32_t>(password_.size())) return;
    const auto p = static_cast<std::size_t>(j);
    const std::size_t words = sets_.words();
    const std::uint64_t* in = &stack_[depth * words];
    std::uint64_t* next = &stack_[(depth + 1) * words];
    const int x = symbol_index(password_[p]);
    if (x < 0) {
      // A character that is no symbol puts no condition on the tables, so the set passes on
      // unchanged.
      std::copy(in, in + words, next);
      choice_[depth] = 0;
      advance(j, lx().trie.child(node, lower_[p]), depth, substituted);
      return;
    }
    const auto& letters = kSymbols.letters[static_cast<std::size_t>(x)];
    for (std::size_t v = 0; v <= 3; ++v) {
      if (v > 0 && letters[v - 1] == 0) break;
      // With '4' and '@' in the password the tables are {4=a} and {@=a}. Once '4' is read as 'a',
      // only the first is left and '@' can only stand for itself. The values share one output
      // level, which works because each is followed to its end before the next is tried.
      if (!sets_.narrow(in, static_cast<std::size_t>(x), v, next)) continue;
      choice_[depth] = static_cast<std::uint8_t>(v);
      const char32_t c = v == 0 ? password_[p] : letters[v - 1];
      advance(j, lx().trie.child(node, c), depth, substituted || v != 0);
    }
  }

  void advance(std::int32_t j, std::uint32_t node, std::size_t depth, bool substituted) {
    if (node == WordTrie::kNone) return;
    // A match needs two characters or more and at least one substitution; words without one belong
    // to match_words().
    if (j > i_ && substituted)
      for (auto* t = lx().trie.terms_begin(node); t != lx().trie.terms_end(node); ++t)
        emit(i_, j, t->rank, lx().list_kinds[t->list], depth + 1);
    // Goes on even when a word ended here or nothing was substituted yet, since a longer word may
    // follow. The length of the longest word bounds the recursion.
    step(j + 1, node, depth + 1, substituted);
  }

  // depth is the number of characters matched, so level depth of the stack holds the tables that
  // agree with the whole word.
  void emit(std::int32_t i, std::int32_t j, std::uint32_t rank, ListKind list, std::size_t depth) {
    Match m = dictionary_match(i, j, rank, list);
    m.l33t = true;
    std::uint32_t used = 0;
    for (std::int32_t p = i; p <= j; ++p) {
      const std::uint8_t v = choice_[static_cast<std::size_t>(p - i)];
      const int x = symbol_index(password_[static_cast<std::size_t>(p)]);
      // Lists each symbol once, at its first use. One table covers the whole match, so later uses
      // have the same letter.
      if (v == 0 || x < 0 || ((used >> x) & 1u)) continue;
      used |= 1u << x;
      m.subs[m.sub_count++] = {password_[static_cast<std::size_t>(p)],
                               kSymbols.letters[static_cast<std::size_t>(x)][v - 1]};
    }
    out_.push_back({m, sets_.first(&stack_[depth * sets_.words()])});
  }

  static const Lexicon& lx() { return lexicon(); }

  Text password_, lower_;
  const SubSets& sets_;
  L33tFoundList& out_;
  // Table sets by depth, reused from one start to the next; level 0 must stay as the constructor
  // filled it.
  std::vector<std::uint64_t> stack_;
  // The value taken at each offset from the start of the match, 0 where the character stands for
  // itself.
  std::vector<std::uint8_t> choice_;
  std::int32_t i_ = 0;
};

void match_l33t(Text password, Text lower, const UserDictionary& user, MatchList& out) {
  const std::vector<std::uint64_t> subs = l33t_substitutions(password);
  // Without a symbol in the password there is no table and nothing to substitute.
  if (subs.empty()) return;
  std::size_t depth = lexicon().trie.max_depth();
  // The walk's buffers are sized once, so they must cover the longest of the user's words as well
  // as the trie.
  for (const UserWord& w : user) depth = std::max(depth, w.word.size());
  const SubSets sets(subs);
  L33tFoundList found;
  L33tWalk walk(password, lower, sets, subs.size(), depth, found);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(password.size()); ++i) {
    walk.from(i);
    for (const UserWord& w : user) walk.user_word(i, w);
  }
  // The walk finds matches in trie order; sorting by span and then by first table restores the
  // order of trying one table after another.
  std::stable_sort(found.begin(), found.end(), [](const L33tFound& a, const L33tFound& b) {
    if (a.match.i != b.match.i) return a.match.i < b.match.i;
    if (a.match.j != b.match.j) return a.match.j < b.match.j;
    return a.first_sub < b.first_sub;
  });
  for (const L33tFound& f : found) out.push_back(f.match);
}

// ---- keyboard walks ----

bool is_shifted(char32_t c) noexcept {
  // Used for the first key of a walk only; later keys are judged by their place in the neighbour
  // string.
  static constexpr std::u32string_view kShifted = U"~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";
  return kShifted.find(c) != std::u32string_view::npos;
}

void match_spatial(Text password, MatchList& out) {
  const auto n = static_cast<std::int32_t>(password.size());
  for (const KeyGraph& graph : lexicon().graphs) {
    std::int32_t i = 0;
    while (i < n - 1) {
      std::int32_t j = i + 1;
      // No direction equals -1, so the first step counts as a turn and a straight row such as
      // "asdf" ends with turns = 1.
      std::int32_t last_direction = -1;
      std::int32_t turns = 0;
      // The list of shifted characters includes '*' and '+', so a graph that is no full keyboard
      // must not be tested against it.
      std::int32_t shifted = graph.keyboard && is_shifted(at(password, i)) ? 1 : 0;
      for (;;) {
        bool found = false;
        if (j < n) {
          auto key = graph.index.find(at(password, j - 1));
          if (key != graph.index.end()) {
            const char32_t cur = at(password, j);
            for (std::size_t d = 0; d < graph.slots; ++d) {
              const std::u32string& adj = graph.neighbours[key->second * graph.slots + d];
              const auto at = adj.find(cur);
              if (adj.empty() || at == std::u32string::npos) continue;
              found = true;
              // A neighbour string holds the plain face first and the shifted one second, so
              // position 1 means the shift key was down.
              if (at == 1) ++shifted;
              if (last_direction != static_cast<std::int32_t>(d)) {
                ++turns;
                last_direction = static_cast<std::int32_t>(d);
              }
              break;
            }
          }
        }
        if (found) {
          ++j;
          continue;
        }
        // The walk covers i to j - 1; one or two keys are too short to report.
        if (j - i > 2) {
          Match m;
          m.pattern = Pattern::Spatial;
          m.i = i;
          m.j = j - 1;
          m.keyboard = graph.keyboard;
          m.turns = turns;
          m.shifted_count = shifted;
          out.push_back(m);
        }
        // The next walk starts at the character that broke this one, so walks on one graph do not
        // overlap.
        i = j;
        break;
      }
    }
  }
}

// ---- repeats ----

bool same_run(Text s, std::size_t a, std::size_t b, std::size_t len) noexcept {
  return std::equal(s.begin() + static_cast<std::ptrdiff_t>(a), s.begin() + static_cast<std::ptrdiff_t>(a + len),
                    s.begin() + static_cast<std::ptrdiff_t>(b));
}

// How many more copies of s[p, p+len) follow it.
std::size_t copies_after(Text s, std::size_t p, std::size_t len) noexcept {
  // The bound makes sure the next copy fits: in "abababx" with len 2, k reaches 2 and then 8
  // characters would be needed where 7 exist.
  std::size_t k = 0;
  while (p + (k + 2) * len <= s.size() && same_run(s, p, p + (k + 1) * len, len)) ++k;
  return k;
}

void match_repeats(Text password, const UserDictionary& user, MatchList& out) {
  const std::size_t n = password.size();
  std::size_t from = 0;
  while (from < n) {
    // The leftmost place where some unit (without a line break) is followed by a copy of itself;
    // there the longest such unit and the shortest compete.
    std::size_t p = from;
    std::size_t longest = 0, shortest = 0;
    for (; p < n; ++p) {
      std::size_t line = 0;
      while (p + line < n && password[p + line] != U'\n') ++line;
      // The unit must end before the next line break, and two copies must fit into the rest of the
      // text.
      const std::size_t top = std::min(line, (n - p) / 2);
      for (std::size_t len = 1; len <= top; ++len)
        if (same_run(password, p, p + len, len)) {
          if (shortest == 0) shortest = len;
          longest = len;
        }
      if (shortest != 0) break;
    }
    if (shortest == 0) break;
    // In "aabaab" the units "a" and "aab" both repeat at 0: the longest covers 6 characters, the
    // shortest 2, so the longest wins. In "aaaaa" the longest unit "aa" covers 4 and "a" covers 5,
    // so the shortest wins.
    const std::size_t greedy = longest * (1 + copies_after(password, p, longest));
    const std::size_t lazy = shortest * (1 + copies_after(password, p, shortest));
    std::size_t span = lazy, unit = shortest;
    if (greedy > lazy) {
      span = greedy;
      // The longest unit may itself consist of copies, so the smallest period of the span is
      // sought. The search stops at longest at the latest, as the span is made of whole copies of
      // it.
      unit = 1;
      while (span % unit != 0 || !std::equal(password.begin() + static_cast<std::ptrdiff_t>(p),
                                              password.begin() + static_cast<std::ptrdiff_t>(p + span - unit),
                                              password.begin() + static_cast<std::ptrdiff_t>(p + unit)))
        ++unit;
    }
    const Text base = password.subspan(p, unit);
    // This calls back into omnimatch(), which calls match_repeats() again. It ends because the
    // unit is at most half of the text it came from.
    MatchList base_matches = omnimatch(base, user);
    const Cover base_cover = most_guessable(base, base_matches);
    Match m;
    m.pattern = Pattern::Repeat;
    m.i = static_cast<std::int32_t>(p);
    m.j = static_cast<std::int32_t>(p + span - 1);
    m.base_length = static_cast<std::int32_t>(unit);
    m.base_guesses = base_cover.guesses;
    m.repeat_count = static_cast<std::int32_t>(span / unit);
    out.push_back(m);
    // Resuming behind the span keeps repeats from overlapping.
    from = p + span;
  }
}

// ---- sequences ----

void match_sequences(Text password, MatchList& out) {
  const auto n = static_cast<std::int32_t>(password.size());
  if (n <= 1) return;
  constexpr std::int64_t kMaxDelta = 5;
  auto emit = [&](std::int32_t i, std::int32_t j, std::int64_t delta) {
    // A run of two characters counts only for neighbours such as "ab" or "ba"; with three or more,
    // steps of up to kMaxDelta pass. A step of 0 is refused, since that is a repeat.
    if (!(j - i > 1 || std::llabs(delta) == 1)) return;
    if (!(std::llabs(delta) > 0 && std::llabs(delta) <= kMaxDelta)) return;
    Match m;
    m.pattern = Pattern::Sequence;
    m.i = i;
    m.j = j;
    m.ascending = delta > 0;
    out.push_back(m);
  };
  std::int32_t i = 0;
  std::int64_t last_delta = 0;
  bool have_delta = false;
  for (std::int32_t k = 1; k < n; ++k) {
    // Widened to signed 64 bits because the difference of two unsigned characters would wrap for a
    // descending step.
    const std::int64_t delta = static_cast<std::int64_t>(at(password, k)) - static_cast<std::int64_t>(at(password, k - 1));
    if (!have_delta) {
      last_delta = delta;
      have_delta = true;
    }
    if (delta == last_delta) continue;
    const std::int32_t j = k - 1;
    emit(i, j, last_delta);
    // The character at the turn belongs to both runs: "abcb" gives "abc" ascending and then "cb"
    // descending.
    i = j;
    last_delta = delta;
  }
  // The last run ends with the text and not with a change of step, so the loop has not reported
  // it.
  emit(i, n - 1, last_delta);
}

// ---- recent years ----

void match_recent_years(Text password, MatchList& out) {
  const std::size_t n = password.size();
  std::size_t p = 0;
  while (p + 4 <= n) {
    const char32_t a = password[p], b = password[p + 1], c = password[p + 2], d = password[p + 3];
    const bool year = (a == U'1' && b == U'9' && is_digit(c) && is_digit(d)) ||
                      (a == U'2' && b == U'0' && (c == U'0' || c == U'1') && is_digit(d));
    // Accepted are 1900 to 1999 and 2000 to 2019; "2020" moves on by one character.
    if (!year) {
      ++p;
      continue;
    }
    Match m;
    m.pattern = Pattern::RecentYear;
    m.i = static_cast<std::int32_t>(p);
    m.j = static_cast<std::int32_t>(p + 3);
    m.year = digit_value(a) * 1000 + digit_value(b) * 100 + digit_value(c) * 10 + digit_value(d);
    out.push_back(m);
    // Years do not overlap: in "192019" the match "1920" uses up the "20", so 2019 is not found.
    p += 4;
  }
}

// ---- dates ----

constexpr int kDateMinYear = 1000;
constexpr int kDateMaxYear = 2050;

struct Dmy {
  int year, month, day;
};

// Day first wins when both orders fit: (5, 6) is day 5 of month 6, while (6, 25) only fits as day
// 25 of month 6. The outputs are left untouched on failure.
bool day_month(int a, int b, int& day, int& month) {
  if (a >= 1 && a <= 31 && b >= 1 && b <= 12) {
    day = a, month = b;
    return true;
  }
  if (b >= 1 && b <= 31 && a >= 1 && a <= 12) {
    day = b, month = a;
    return true;
  }
  return false;
}

// 51 to 99 become 1951 to 1999 and 0 to 50 become 2000 to 2050; a larger number is taken as a full
// year.
int four_digit_year(int y) { return y > 99 ? y : (y > 50 ? y + 1900 : y + 2000); }

std::optional<Dmy> ints_to_dmy(const int (&ints)[3]) {
  // The year stands first or last, so the middle number must be a day or a month.
  if (ints[1] > 31 || ints[1] <= 0) return std::nullopt;
  int over_12 = 0, over_31 = 0, under_1 = 0;
  for (int v : ints) {
    if ((v > 99 && v < kDateMinYear) || v > kDateMaxYear) return std::nullopt;
    over_31 += v > 31;
    over_12 += v > 12;
    under_1 += v <= 0;
  }
  // Only the year may exceed 31 or be 0, and one of the three numbers has to fit a month.
  if (over_31 >= 2 || over_12 == 3 || under_1 >= 2) return std::nullopt;
  // Year last, then year first.
  const int splits[2][3] = {{ints[2], ints[0], ints[1]}, {ints[0], ints[1], ints[2]}};
  for (const auto& s : splits)
    if (s[0] >= kDateMinYear && s[0] <= kDateMaxYear) {
      int day = 0, month = 0;
      // A four-digit year settles the reading: if the other two are no day and month, no two-digit
      // year is tried.
      if (!day_month(s[1], s[2], day, month)) return std::nullopt;
      return Dmy{s[0], month, day};
    }
  for (const auto& s : splits) {
    int day = 0, month = 0;
    // With a short year at either end the last place wins: 13, 5, 12 is read as 13 May 2012 and
    // not as a date in 2013.
    if (day_month(s[1], s[2], day, month)) return Dmy{four_digit_year(s[0]), month, day};
  }
  return std::nullopt;
}

// Callers pass at most four digits, so the int cannot overflow.
int number(Text s, std::size_t from, std::size_t to) {
  int v = 0;
  for (std::size_t p = from; p < to; ++p) v = v * 10 + digit_value(s[p]);
  return v;
}

bool is_separator(char32_t c) noexcept {
  return is_space(c) || c == U'/' || c == U'\\' || c == U'_' || c == U'.' || c == U'-';
}

void match_dates(Text password, MatchList& out) {
  const auto n = static_cast<std::int32_t>(password.size());
  MatchList found;
  // Runs of 4 to 8 digits, split in every way a day, month and year could be written.
  static constexpr int kSplits[9][4][2] = {
      {}, {}, {}, {},
      {{1, 2}, {2, 3}},
      {{1, 3}, {2, 3}},
      {{1, 2}, {2, 4}, {4, 5}},
      {{1, 3}, {2, 3}, {4, 5}, {4, 6}},
      {{2, 4}, {4, 6}},
  };
  for (std::int32_t i = 0; i + 3 < n; ++i) {
    for (std::int32_t j = i + 3; j <= i + 7 && j < n; ++j) {
      bool digits = true;
      for (std::int32_t p = i; p <= j && digits; ++p) digits = is_digit(at(password, p));
      if (!digits) continue;
      const Text token = password.subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
      std::optional<Dmy> best;
      int best_distance = 0;
      // A pair {k, l} cuts the token before positions k and l; unused entries are zero, and as no
      // cut falls at 0, that ends the list.
      for (const auto& split : kSplits[token.size()]) {
        if (split[0] == 0) break;
        const auto k = static_cast<std::size_t>(split[0]), l = static_cast<std::size_t>(split[1]);
        const int ints[3] = {number(token, 0, k), number(token, k, l), number(token, l, token.size())};
        const std::optional<Dmy> dmy = ints_to_dmy(ints);
        if (!dmy) continue;
        const int distance = std::abs(dmy->year - kReferenceYear);
        // The year nearest to kReferenceYear wins, and the earlier split on a tie. "1191" reads as
        // 1/1/91, 26 years away, or as 11/9/1, 16 years away, so 2001 is kept.
        if (!best || distance < best_distance) {
          best = dmy;
          best_distance = distance;
        }
      }
      if (!best) continue;
      Match m;
      m.pattern = Pattern::Date;
      m.i = i;
      m.j = j;
      m.year = best->year;
      found.push_back(m);
    }
  }
  // d?d?d?d sep d?d sep d?d?d?d, the same separator twice.
  for (std::int32_t i = 0; i + 5 < n; ++i) {
    for (std::int32_t j = i + 5; j <= i + 9 && j < n; ++j) {
      const Text t = password.subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
      std::size_t a = 0;
      while (a < t.size() && is_digit(t[a])) ++a;
      if (a < 1 || a > 4 || a >= t.size() || !is_separator(t[a])) continue;
      const char32_t sep = t[a];
      std::size_t b = a + 1;
      while (b < t.size() && is_digit(t[b])) ++b;
      if (b - (a + 1) < 1 || b - (a + 1) > 2 || b >= t.size() || t[b] != sep) continue;
      std::size_t c = b + 1;
      while (c < t.size() && is_digit(t[c])) ++c;
      // The third number must reach the end of the window, so a date with text behind it is left
      // to a shorter window.
      if (c != t.size() || c - (b + 1) < 1 || c - (b + 1) > 4) continue;
      const int ints[3] = {number(t, 0, a), number(t, a + 1, b), number(t, b + 1, c)};
      const std::optional<Dmy> dmy = ints_to_dmy(ints);
      if (!dmy) continue;
      Match m;
      m.pattern = Pattern::Date;
      m.i = i;
      m.j = j;
      m.year = dmy->year;
      m.separator = true;
      found.push_back(m);
    }
  }
  // A date inside a longer date is noise ("2015_06_04" holds "15_06_04", "5_06_04" ...).
  MatchList kept;
  for (std::size_t x = 0; x < found.size(); ++x) {
    bool inside = false;
    for (std::size_t y = 0; y < found.size() && !inside; ++y)
      inside = x != y && found[y].i <= found[x].i && found[y].j >= found[x].j;
    if (!inside) kept.push_back(found[x]);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Match& a, const Match& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
  out.insert(out.end(), kept.begin(), kept.end());
}

}  // namespace

// Dictionary matching gets the lowered text and l33t matching both texts, while the other matchers
// see the password as typed, since case matters to shifted keys and to character steps.
// match_repeats() calls this again for the repeated unit.
MatchList omnimatch(Text password, const UserDictionary& user) {
  const CodePoints lower = lower_case(password);
  MatchList all;
  match_words(lower, user, all);
  match_reversed_words(lower, user, all);
  match_l33t(password, lower, user, all);
  match_spatial(password, all);
  match_repeats(password, user, all);
  match_sequences(password, all);
  match_recent_years(password, all);
  match_dates(password, all);
  // Being stable, the sort leaves matches of the same span in the order of the calls above, so
  // reordering those calls changes the result.
  std::stable_sort(all.begin(), all.end(),
                   [](const Match& a, const Match& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
  return all;
}

}  // namespace quorel::core::health
