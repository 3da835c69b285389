// Scoring half of the estimator: guesses per match, the least-guessable cover of the
// password, the score and the feedback.

#include "health/estimator.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "health/model.hpp"

namespace quorel::core::health {
namespace {

// Cost factor for each further step in a cover; it steers the search towards few steps unless
// splitting saves more.
constexpr double kMinGuessesBeforeGrowingSequence = 10000;
constexpr double kMinSubmatchGuessesSingleChar = 10;
constexpr double kMinSubmatchGuessesMultiChar = 50;
// Keeps years close to the reference year from counting as almost free.
constexpr double kMinYearSpace = 20;

// Powers and factorials up to the longest cover a password can have.
struct Tables {
  // The arrays are indexed by step count or length. A cover has at most one step per character, so
  // l stays within them. growth[0] keeps its zero and is not needed, since a cover has at least
  // one step.
  std::array<double, kEstimatorMaxChars + 2> factorial{};
  std::array<double, kEstimatorMaxChars + 2> growth{};  // 10000^(l-1)
  std::array<double, kEstimatorMaxChars + 2> ten{};     // 10^len
  Tables() {
    factorial[0] = 1;
    ten[0] = 1;
    for (std::size_t l = 1; l < factorial.size(); ++l) {
      factorial[l] = factorial[l - 1] * static_cast<double>(l);
      growth[l] = std::pow(kMinGuessesBeforeGrowingSequence, static_cast<double>(l - 1));
      ten[l] = ten[l - 1] * 10;
    }
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

double n_choose_k(double n, double k) {
  if (k > n) return 0;
  if (k == 0) return 1;
  double r = 1;
  for (double d = 1; d <= k; ++d) {
    // Multiplying before dividing keeps each intermediate result a binomial coefficient: for 5
    // over 2, r goes 5, then 5 * 4 / 2 = 10.
    r *= n;
    r /= d;
    n -= 1;
  }
  return r;
}

// Ways to place up to min(a, b) marks among a + b places, at least one.
double variations(double a, double b) {
  double sum = 0;
  const double top = std::min(a, b);
  // With a = 2 and b = 3 this adds C(5,1) = 5 and C(5,2) = 10, giving 15.
  for (double i = 1; i <= top; ++i) sum += n_choose_k(a + b, i);
  return sum;
}

bool is_ascii_lower(char32_t c) noexcept { return c >= U'a' && c <= U'z'; }
bool is_ascii_upper(char32_t c) noexcept { return c >= U'A' && c <= U'Z'; }
char32_t to_lower(char32_t c) noexcept { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

bool starts_upper(Text w) {
  // A single capital does not count here; no_ascii_lower covers it.
  if (w.size() < 2 || !is_ascii_upper(w[0])) return false;
  return std::none_of(w.begin() + 1, w.end(), is_ascii_upper);
}
bool ends_upper(Text w) {
  if (w.size() < 2 || !is_ascii_upper(w.back())) return false;
  return std::none_of(w.begin(), w.end() - 1, is_ascii_upper);
}
bool no_ascii_lower(Text w) { return !w.empty() && std::none_of(w.begin(), w.end(), is_ascii_lower); }
bool changes_when_lowered(Text w) {
  return std::any_of(w.begin(), w.end(), [](char32_t c) { return to_lower(c) != c; });
}

double bruteforce_guesses(std::size_t length) {
  double g = length < tables().ten.size() ? tables().ten[length] : HUGE_VAL;
  // Kept finite so that the products and comparisons in the search stay meaningful.
  if (!std::isfinite(g)) g = DBL_MAX;
  // One more than the floor of a real match over the same span, so that the match wins.
  const double floor = length == 1 ? kMinSubmatchGuessesSingleChar + 1 : kMinSubmatchGuessesMultiChar + 1;
  // The floor matters only for one character: max(10, 11) is 11, while two characters already give
  // 100 against 51.
  return std::max(g, floor);
}

double uppercase_variations(Text word) {
  if (std::none_of(word.begin(), word.end(), is_ascii_upper)) return 1;
  // The usual capitalizations cost one extra try per word, hence the factor 2. Other mixes count
  // placements: "heLLo" has 2 upper and 3 lower letters, which gives 15.
  if (starts_upper(word) || ends_upper(word) || no_ascii_lower(word)) return 2;
  const auto upper = static_cast<double>(std::count_if(word.begin(), word.end(), is_ascii_upper));
  const auto lower = static_cast<double>(std::count_if(word.begin(), word.end(), is_ascii_lower));
  return variations(upper, lower);
}

double l33t_variations(const Match& m, Text word) {
  if (!m.l33t) return 1;
  double v = 1;
  for (std::size_t s = 0; s < m.sub_count; ++s) {
    double subbed = 0, unsubbed = 0;
    for (char32_t c : word) {
      const char32_t l = to_lower(c);
      subbed += l == m.subs[s].symbol;
      unsubbed += l == m.subs[s].letter;
    }
    // Counts how the symbols could be spread over the places where letter or symbol stands: "4a4"
    // with 4 for a has 2 symbols and 1 letter, giving C(3,1) = 3. If only one of the two forms
    // occurs, the choice is all or nothing, so 2.
    v *= (subbed == 0 || unsubbed == 0) ? 2 : variations(unsubbed, subbed);
  }
  return v;
}

double spatial_guesses(const Match& m) {
  const Lexicon& lx = lexicon();
  const double starts = m.keyboard ? lx.keyboard_starts : lx.keypad_starts;
  const double degree = m.keyboard ? lx.keyboard_degree : lx.keypad_degree;
  const std::int32_t length = m.length();
  double g = 0;
  // Adds up all patterns of length 2 up to this one, with up to the same number of turns. Length 3
  // with one turn gives starts * degree twice, once for i = 2 and once for i = 3.
  for (std::int32_t i = 2; i <= length; ++i) {
    // A path over i keys has only i - 1 moves, so it cannot have more turns than that.
    const std::int32_t turns = std::min(m.turns, i - 1);
    for (std::int32_t j = 1; j <= turns; ++j)
      g += n_choose_k(i - 1, j - 1) * starts * std::pow(degree, static_cast<double>(j));
  }
  if (m.shifted_count > 0) {
    const double shifted = m.shifted_count;
    const double unshifted = length - m.shifted_count;
    // With every key shifted there is one alternative, so the count doubles; a mixture counts the
    // placements of the shifted keys.
    g *= (unshifted == 0) ? 2 : variations(shifted, unshifted);
  }
  return g;
}

double sequence_guesses(const Match& m, Text token) {
  // The token must not be empty. Obvious starting characters get a base of 4, other digits 10 and
  // the rest 26: "abcdef" costs 4 * 6 = 24, and the descending "9876" costs 4 * 2 * 4 = 32.
  const char32_t first = token[0];
  double base = 26;
  if (first == U'a' || first == U'A' || first == U'z' || first == U'Z' || first == U'0' || first == U'1' ||
      first == U'9')
    base = 4;
  else if (u_isdigit(static_cast<UChar32>(first)))
    base = 10;
  if (!m.ascending) base *= 2;
  return base * static_cast<double>(token.size());
}

double year_space(std::int32_t year) {
  return std::max(static_cast<double>(std::abs(year - kReferenceYear)), kMinYearSpace);
}

void estimate_match(Match& m, Text password) {
  // A negative value marks a match not yet estimated; one that already has its guesses is left
  // alone.
  if (m.guesses >= 0) return;
  const Text token = password.subspan(static_cast<std::size_t>(m.i), static_cast<std::size_t>(m.length()));
  double floor = 1;
  // The floor applies only to a match that is part of the password. One that spans it all may go
  // down to 1, as the dictionary word of rank 1 does.
  if (token.size() < password.size())
    floor = token.size() == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
  double g = 0;
  switch (m.pattern) {
    case Pattern::Dictionary:
      g = static_cast<double>(m.rank) * uppercase_variations(token) * l33t_variations(m, token) * (m.reversed ? 2 : 1);
      break;
    case Pattern::Spatial:
      g = spatial_guesses(m);
      break;
    case Pattern::Repeat:
      g = m.base_guesses * m.repeat_count;
      break;
    case Pattern::Sequence:
      g = sequence_guesses(m, token);
      break;
    case Pattern::RecentYear:
      g = year_space(m.year);
      break;
    case Pattern::Date:
      // Any day of a year, times 4 for the choice of separator when there is one.
      g = year_space(m.year) * 365 * (m.separator ? 4 : 1);
      break;
    case Pattern::Bruteforce:
      g = bruteforce_guesses(token.size());
      break;
  }
  m.guesses = std::max(g, floor);
  m.guesses_log10 = std::log10(m.guesses);
}

// Best covers of one prefix, by number of steps, in the order they were first found.
struct Best {
  std::int32_t l;
  double g;   // the whole metric: l! * pi + 10000^(l-1)
  double pi;  // product of the steps' guesses
  Step step;
};
using Bests = std::vector<Best>;

// update keeps at most one entry per step count at each position, so the first hit is the only
// one.
const Best* find_best(const Bests& bests, std::int32_t l) {
  for (const Best& b : bests)
    if (b.l == l) return &b;
  return nullptr;
}

class Search {
 public:
  explicit Search(std::size_t n) : optimal_(n) {}

  // A cover of l steps ending with this step; pi_before is the product of the l - 1 before it.
  void update(const Step& step, double guesses, std::int32_t l, double pi_before) {
    const double pi = guesses * pi_before;
    // Two steps of 100 and 50 guesses cost 2! * 5000 + 10000 = 20000. The factorial stands for the
    // unknown order of the steps.
    const double g = tables().factorial[static_cast<std::size_t>(l)] * pi + tables().growth[static_cast<std::size_t>(l)];
    Bests& here = optimal_[static_cast<std::size_t>(step.j)];
    for (const Best& b : here) {
      // Only a cover with the same number of steps or fewer can rule out the new one; a longer one
      // is no reason to drop it. On a tie the earlier entry stays.
      if (b.l > l) continue;
      if (b.g <= g) return;
    }
    for (Best& b : here)
      if (b.l == l) {
        b = {l, g, pi, step};
        return;
      }
    here.push_back({l, g, pi, step});
  }

  // Extends every cover of [0, i) (not ending in brute force) by a brute-force stretch [i, k].
  void bruteforce_update(std::int32_t k) {
    // Match index -1 marks a brute-force step. This one takes the whole prefix as a single
    // stretch.
    update({-1, 0, k}, bruteforce_guesses(static_cast<std::size_t>(k) + 1), 1, 1);
    // Only prefixes with a cover ending in a real match can take a brute-force stretch next.
    for (const std::int32_t end : match_ends_) {
      const std::int32_t i = end + 1;
      const double g = bruteforce_guesses(static_cast<std::size_t>(k - i + 1));
      const Bests& before = optimal_[static_cast<std::size_t>(end)];
      for (std::size_t x = 0; x < before.size(); ++x) {
        // Two brute-force stretches in a row are the same as one longer stretch, which is tried
        // separately.
        if (before[x].step.match < 0) continue;
        update({-1, i, k}, g, before[x].l + 1, before[x].pi);
      }
    }
  }

  // Called once position k is final.
  void close(std::int32_t k) {
    const Bests& here = optimal_[static_cast<std::size_t>(k)];
    if (std::any_of(here.begin(), here.end(), [](const Best& b) { return b.step.match >= 0; }))
      match_ends_.push_back(k);
  }

  const Bests& at(std::size_t k) const { return optimal_[k]; }

 private:
  std::vector<Bests> optimal_;
  std::vector<std::int32_t> match_ends_;  // ascending
};

}  // namespace

// Finds the cover with the lowest metric by dynamic programming over end positions, filling in the
// guesses of each match on the way. Match bounds i and j are both inclusive and must lie inside
// the password.
Cover most_guessable(Text password, MatchList& matches) {
  Cover cover;
  const std::size_t n = password.size();
  if (n == 0) return cover;
  for (Match& m : matches) estimate_match(m, password);

  std::vector<std::vector<std::int32_t>> by_end(n);
  for (std::size_t x = 0; x < matches.size(); ++x) by_end[static_cast<std::size_t>(matches[x].j)].push_back(static_cast<std::int32_t>(x));
  // Sorted by start, with the given order kept among equals, because update resolves ties in
  // favour of the cover found first.
  for (auto& list : by_end)
    std::stable_sort(list.begin(), list.end(), [&](std::int32_t a, std::int32_t b) {
      return matches[static_cast<std::size_t>(a)].i < matches[static_cast<std::size_t>(b)].i;
    });

  Search search(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::int32_t x : by_end[k]) {
      const Match& m = matches[static_cast<std::size_t>(x)];
      const Step step{x, m.i, m.j};
      if (m.i > 0) {
        const Bests& before = search.at(static_cast<std::size_t>(m.i - 1));
        // Position m.i - 1 lies before k and is final. update writes to position m.j, so this
        // reference and its indexes stay valid during the loop.
        for (std::size_t y = 0; y < before.size(); ++y) search.update(step, m.guesses, before[y].l + 1, before[y].pi);
      } else {
        search.update(step, m.guesses, 1, 1);
      }
    }
    // Runs after the matches ending at k, so on equal cost a match wins over brute force. close
    // comes last and records k only for later positions.
    search.bruteforce_update(static_cast<std::int32_t>(k));
    search.close(static_cast<std::int32_t>(k));
  }

  // Walk back from the end along the cheapest cover.
  const Bests& last = search.at(n - 1);
  // The last position has at least one entry, because bruteforce_update offers a cover of the
  // whole prefix everywhere; best is therefore set by the loop.
  const Best* best = nullptr;
  for (const Best& b : last)
    if (!best || b.g < best->g) best = &b;
  cover.guesses = best->g;
  std::int32_t l = best->l;
  auto k = static_cast<std::int32_t>(n) - 1;
  while (k >= 0) {
    // The rest of the cover has one step fewer and ends just before this step: after step 5..7
    // with l = 2, position 4 is looked up with l = 1. Entries are replaced but not removed, so one
    // with that count is there.
    const Best* b = find_best(search.at(static_cast<std::size_t>(k)), l);
    cover.steps.push_back(b->step);
    k = b->step.i - 1;
    --l;
  }
  std::reverse(cover.steps.begin(), cover.steps.end());
  return cover;
}

namespace {

std::uint8_t score_of(double guesses) {
  // Shifts each threshold slightly upwards: 1004 guesses still score 0, while 1005 score 1.
  constexpr double kDelta = 5;
  if (guesses < 1e3 + kDelta) return 0;
  if (guesses < 1e6 + kDelta) return 1;
  if (guesses < 1e8 + kDelta) return 2;
  if (guesses < 1e10 + kDelta) return 3;
  return 4;
}

void dictionary_feedback(const Match& m, Text token, bool sole, Estimate& e) {
  switch (m.list) {
    case ListKind::Passwords:
      // The rank warnings need the plain word to be the whole password. A disguised or partial one
      // is called similar, and only up to 10000 guesses.
      if (sole && !m.l33t && !m.reversed) {
        e.warning = m.rank <= 10 ? Warning::Top10Password : m.rank <= 100 ? Warning::Top100Password : Warning::CommonPassword;
      } else if (m.guesses_log10 <= 4) {
        e.warning = Warning::SimilarToCommonPassword;
      }
      break;
    case ListKind::English:
      if (sole) e.warning = Warning::WordByItself;
      break;
    case ListKind::Names:
      e.warning = sole ? Warning::NamesByThemselves : Warning::CommonNames;
      break;
    case ListKind::Other:
    case ListKind::UserInputs:
      break;
  }
  // no_ascii_lower also holds for a token of digits, so the second test makes sure there is
  // something to lower before the text is called uppercase.
  if (starts_upper(token))
    e.suggestions.push_back(Suggestion::CapitalizationDoesntHelp);
  else if (no_ascii_lower(token) && changes_when_lowered(token))
    e.suggestions.push_back(Suggestion::AllUppercase);
  if (m.reversed && token.size() >= 4) e.suggestions.push_back(Suggestion::ReversedWords);
  if (m.l33t) e.suggestions.push_back(Suggestion::PredictableSubstitutions);
}

void feedback(Text password, const MatchList& matches, const Steps& steps, Estimate& e) {
  // Scores of 3 and 4 get no warning or suggestion.
  if (e.score > 2) return;
  // Needs at least one step. The comparison is strict, so of equally long steps the first one
  // decides the feedback.
  const Step* longest = &steps.front();
  for (const Step& s : steps)
    if (s.j - s.i > longest->j - longest->i) longest = &s;
  e.suggestions.push_back(Suggestion::AddAnotherWord);
  // A brute-force stretch has no match to look up, so only the general suggestion is given.
  if (longest->match < 0) return;
  const Match& m = matches[static_cast<std::size_t>(longest->match)];
  const bool sole = steps.size() == 1;
  switch (m.pattern) {
    case Pattern::Dictionary:
      dictionary_feedback(m, password.subspan(static_cast<std::size_t>(m.i), static_cast<std::size_t>(m.length())),
                          sole, e);
      break;
    case Pattern::Spatial:
      e.warning = m.turns == 1 ? Warning::StraightRowsOfKeys : Warning::ShortKeyboardPatterns;
      e.suggestions.push_back(Suggestion::LongerKeyboardPattern);
      break;
    case Pattern::Repeat:
      e.warning = m.base_length == 1 ? Warning::RepeatsLikeAaa : Warning::RepeatsLikeAbcabc;
      e.suggestions.push_back(Suggestion::AvoidRepeats);
      break;
    case Pattern::Sequence:
      e.warning = Warning::SequencesLikeAbc;
      e.suggestions.push_back(Suggestion::AvoidSequences);
      break;
    case Pattern::RecentYear:
      e.warning = Warning::RecentYears;
      e.suggestions.push_back(Suggestion::AvoidRecentYears);
      e.suggestions.push_back(Suggestion::AvoidPersonalYears);
      break;
    case Pattern::Date:
      e.warning = Warning::Dates;
      e.suggestions.push_back(Suggestion::AvoidPersonalDates);
      break;
    case Pattern::Bruteforce:
      break;
  }
}

}  // namespace

Estimate estimate(std::span<const char32_t> password, std::span<const CodePoints> user_inputs) {
  // Longer input is cut here, which bounds the work and keeps step counts within the tables. The
  // characters beyond the limit have no effect on the result.
  const Text text = password.first(std::min(password.size(), kEstimatorMaxChars));
  Estimate e;
  if (text.empty()) {
    e.guesses = 0;
    // Set by hand as the limit of log10 at zero, since the search is not run for an empty
    // password.
    e.guesses_log10 = -HUGE_VAL;
    e.suggestions = {Suggestion::UseAFewWords, Suggestion::NoNeedForSymbols};
    return e;
  }

  UserDictionary user;
  std::uint32_t rank = 0;
  for (const CodePoints& input : user_inputs) {
    // Counted before empty inputs are skipped, so the rank is the position in the list. A repeated
    // word takes its last position: "Anna", "", "anna" leaves one entry "anna" with rank 3.
    ++rank;
    CodePoints lower;
    lower.reserve(input.size());
    for (char32_t c : input) lower.push_back(to_lower(c));
    if (lower.empty()) continue;
    auto same = std::find_if(user.begin(), user.end(), [&](const UserWord& w) { return w.word == lower; });
    if (same != user.end())
      same->rank = rank;
    else
      user.push_back({std::move(lower), rank});
  }

  MatchList matches = omnimatch(text, user);
  const Cover cover = most_guessable(text, matches);
  e.guesses = cover.guesses;
  e.guesses_log10 = std::log10(cover.guesses);
  e.score = score_of(cover.guesses);
  feedback(text, matches, cover.steps, e);
  return e;
}

}  // namespace quorel::core::health
