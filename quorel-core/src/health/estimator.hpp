#pragma once
// Password-strength estimator on the zxcvbn model: pattern matching (dictionaries with l33t
// and reversed words, keyboard walks, repeats, sequences, years, dates), the search for the
// least-guessable cover of the password, the score and the feedback.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorel/core/secret.hpp"

namespace quorel::core::health {

// Characters (Unicode scalar values) beyond this many are not looked at.
inline constexpr std::size_t kEstimatorMaxChars = 100;

// The first year of the recent-year and date guess model.
inline constexpr int kReferenceYear = 2017;

enum class Warning : std::uint8_t {
  StraightRowsOfKeys,
  ShortKeyboardPatterns,
  RepeatsLikeAaa,
  RepeatsLikeAbcabc,
  Top10Password,
  Top100Password,
  CommonPassword,
  SimilarToCommonPassword,
  SequencesLikeAbc,
  RecentYears,
  WordByItself,
  Dates,
  NamesByThemselves,
  CommonNames,
};
inline constexpr std::size_t kWarningCount = 14;

enum class Suggestion : std::uint8_t {
  UseAFewWords,
  NoNeedForSymbols,
  AddAnotherWord,
  CapitalizationDoesntHelp,
  AllUppercase,
  ReversedWords,
  PredictableSubstitutions,
  LongerKeyboardPattern,
  AvoidRepeats,
  AvoidSequences,
  AvoidRecentYears,
  AvoidPersonalYears,
  AvoidPersonalDates,
};
inline constexpr std::size_t kSuggestionCount = 13;

// Password text as scalar values, wiped on release.
using CodePoints = std::vector<char32_t, WipingAllocator<char32_t>>;

struct Estimate {
  std::uint8_t score = 0;             // 0..4
  double guesses = 0;                 // 0 for the empty password
  double guesses_log10 = 0;           // minus infinity for the empty password
  std::optional<Warning> warning;
  std::vector<Suggestion> suggestions;
};

// Rates the first kEstimatorMaxChars characters of the password. The user inputs (names,
// e-mail addresses ...) form one more word list, ranked in the order given.
Estimate estimate(std::span<const char32_t> password, std::span<const CodePoints> user_inputs = {});

}  // namespace quorel::core::health
