#pragma once
// Internals of the estimator shared by its matching and scoring halves.

#include <cstdint>
#include <span>
#include <vector>

#include "health/estimator.hpp"
#include "health/lexicon.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core::health {

using Text = std::span<const char32_t>;

enum class Pattern : std::uint8_t { Dictionary, Spatial, Repeat, Sequence, RecentYear, Date, Bruteforce };

// One l33t substitution in use by a dictionary match: symbol -> letter.
struct L33tSub {
  char32_t symbol;
  char32_t letter;
};

inline constexpr std::size_t kMaxL33tSubs = 20;

struct Match {
  Pattern pattern = Pattern::Bruteforce;
  std::int32_t i = 0;  // first character, inclusive
  std::int32_t j = 0;  // last character, inclusive
  double guesses = -1;  // cached once estimated
  double guesses_log10 = 0;

  // Dictionary.
  std::uint32_t rank = 0;
  ListKind list = ListKind::Other;
  bool reversed = false;
  bool l33t = false;
  std::uint8_t sub_count = 0;
  L33tSub subs[kMaxL33tSubs] = {};

  // Keyboard walk.
  bool keyboard = false;
  std::int32_t turns = 0;
  std::int32_t shifted_count = 0;

  // Repeat: the repeated unit is the first base_length characters of the token.
  std::int32_t base_length = 0;
  double base_guesses = 0;
  std::int32_t repeat_count = 0;

  // Sequence.
  bool ascending = false;

  // Recent year and date.
  std::int32_t year = 0;
  bool separator = false;

  std::int32_t length() const noexcept { return j - i + 1; }
};

using MatchList = std::vector<Match, WipingAllocator<Match>>;

struct UserWord {
  CodePoints word;  // lower case
  std::uint32_t rank;
};
using UserDictionary = std::vector<UserWord>;

// Every pattern found in the password, ordered by (i, j).
MatchList omnimatch(Text password, const UserDictionary& user);

// One step of the chosen cover: a match of the list, or a stretch of brute force.
struct Step {
  std::int32_t match;  // index into the match list, or -1 for brute force
  std::int32_t i;
  std::int32_t j;
};
using Steps = std::vector<Step, WipingAllocator<Step>>;

struct Cover {
  double guesses = 1;
  Steps steps;
};

// The cover of the whole password with the fewest guesses; estimates the matches on the way.
Cover most_guessable(Text password, MatchList& matches);

}  // namespace quorel::core::health
