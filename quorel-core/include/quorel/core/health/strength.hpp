#pragma once
// Password strength: the rating shown for any password, and the gate every new master
// password and separate backup password must pass.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/error.hpp"

namespace quorel::core::health {

// A new master password needs at least this many characters (Unicode scalar values).
inline constexpr std::size_t kMasterPasswordMinChars = 12;
// ... and at least this score.
inline constexpr std::uint8_t kMasterPasswordMinScore = 3;

struct CrackTime {
  double seconds = 0;   // as given to crack_time_format, not clamped
  std::string display;  // Italian, e.g. "2 ore", "meno di un secondo", "secoli"
};

struct StrengthRating {
  std::uint8_t score = 0;      // 0..4
  std::string label;           // "Pessima", "Debole", "Discreta", "Buona", "Ottima"
  double guesses_log10 = 0;    // 0 when the estimate is not finite (the empty password)
  CrackTime crack_time_offline_slow;  // guesses / 10^4
  CrackTime crack_time_offline_fast;  // guesses / 10^10
  std::optional<std::string> warning_code;
  std::optional<std::string> warning;
  std::vector<std::string> suggestion_codes;
  std::vector<std::string> suggestions;  // parallel to suggestion_codes
  bool acceptable_as_primary = false;    // score >= 3 and at least 12 characters
};

// Rates a password with no user inputs. Cannot fail. Only the first 100 characters are
// examined; the whole text counts for the length rule. Text that is not valid UTF-8 is read
// with U+FFFD in place of each stray byte.
StrengthRating strength_rate(std::string_view password);

// As strength_rate, with words the user is known by (names, addresses ...) taken as one
// more word list.
StrengthRating strength_feedback(std::string_view password, std::span<const std::string_view> user_inputs);

CrackTime crack_time_format(double seconds);

// PasswordTooShort below 12 characters (the estimator is not run), WeakPassword below score 3.
CoreResult<void> master_password_check(std::string_view password);

}  // namespace quorel::core::health
