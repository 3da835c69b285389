#pragma once
// The password and passphrase generator. Pure apart from the random source; every call has its
// own 256-byte random buffer, wiped when the call ends.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core {

enum class WordList : std::uint8_t { Italian = 0, English = 1 };

struct PasswordOptions {
  std::uint64_t length = 20;
  bool lowercase = true;
  bool uppercase = true;
  bool digits = true;
  bool symbols = true;
  bool exclude_ambiguous = false;
};

struct PassphraseOptions {
  std::uint64_t words = 5;
  std::string separator = "-";
  bool capitalize = false;
  bool include_digit = false;
  WordList word_list = WordList::Italian;
};

using GeneratorOptions = std::variant<PasswordOptions, PassphraseOptions>;

struct GeneratedSecret {
  SecretString text;
  double entropy_bits = 0;
};

// Where the generator's random bytes come from. The default is the operating system's source;
// tests script it to pin the exact draw order.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or fails with Rng.
  virtual CoreResult<void> fill(std::span<std::uint8_t> out) = 0;
};
RandomSource& system_random_source() noexcept;

// The four character sets, in set order, and the characters exclude_ambiguous removes.
inline constexpr std::string_view kLowercaseSet = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kUppercaseSet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kDigitSet = "0123456789";
inline constexpr std::string_view kSymbolSet = "!#$%&()*+,-./:;<=>?@[]^_{|}~";
inline constexpr std::string_view kAmbiguousChars = "0Oo1lI|";

bool ambiguous_char_keep(bool exclude_ambiguous, char c) noexcept;

CoreResult<GeneratedSecret> generate_from_options(const GeneratorOptions& options,
                                                  RandomSource& random = system_random_source());
CoreResult<GeneratedSecret> generate_password(const PasswordOptions& options,
                                              RandomSource& random = system_random_source());
CoreResult<GeneratedSecret> generate_passphrase(const PassphraseOptions& options,
                                                RandomSource& random = system_random_source());
CoreResult<void> passphrase_options_check(const PassphraseOptions& options);

// Entropy of a password of `length` characters over the chosen set sizes that must each appear.
double password_entropy_bits(std::span<const std::size_t> set_sizes, std::uint64_t length);

// The built-in list, split once per process (thread-safe) and kept.
std::span<const std::string_view> word_list_words(WordList list);

}  // namespace quorel::core
