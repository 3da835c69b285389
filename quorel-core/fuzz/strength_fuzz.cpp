// Any bytes, rated as a password (and, split at line breaks, as a password with user inputs):
// no crash, no runaway time, and the rating stays consistent with the gate.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quorel/core/health/strength.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel::core::health;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const StrengthRating r = strength_rate(text);
  if (r.score > 4 || r.suggestions.size() != r.suggestion_codes.size() ||
      r.warning.has_value() != r.warning_code.has_value())
    __builtin_trap();
  if (master_password_check(text).has_value() != r.acceptable_as_primary) __builtin_trap();

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size() && pieces.size() < 8) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() > 1) {
    const StrengthRating f = strength_feedback(pieces.back(), std::span(pieces).first(pieces.size() - 1));
    if (f.score > 4) __builtin_trap();
  }
  return 0;
}
