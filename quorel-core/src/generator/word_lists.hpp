#pragma once
// The published BIP-39 word lists, embedded at build time (one lower-case word per line).

#include <cstddef>

namespace quorel::core::generator {

inline constexpr std::size_t kEnglishWordsBytes = 13116;
inline constexpr std::size_t kItalianWordsBytes = 16033;

extern const char kEnglishWordsText[kEnglishWordsBytes + 1];
extern const char kItalianWordsText[kItalianWordsBytes + 1];

}  // namespace quorel::core::generator
