// Any body as a range reply: the parser never crashes, and a hit is only ever reported for a line
// that carries the digest's suffix.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorel/core/breach.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel::core;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view digest = "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8";
  const auto count = parse_pwned_range(digest, body);
  if (count && *count > 0) {
    bool present = false;
    for (std::size_t i = 0; i + 35 <= body.size() && !present; ++i) {
      present = true;
      for (std::size_t k = 0; k < 35 && present; ++k) {
        char c = body[i + k];
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        present = c == digest[5 + k];
      }
    }
    if (!present) __builtin_trap();
  }
  return 0;
}
