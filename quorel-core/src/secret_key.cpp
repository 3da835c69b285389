/*
 * Turns the Secret Key and the recovery secret into text that people can type, and back. Both use
 * one pair of templates, steered by a TextForm: a prefix letter, the digit 1, then base-32 symbols
 * in dashed groups of five, the last symbol being a check value. Parsing forgives case, spacing
 * and look-alike letters, but then accepts only one symbol sequence for each secret. Scratch
 * copies live in self-wiping arrays.
 */
#include "quorel/core/secret_key.hpp"

#include <array>

namespace quorel::core {

namespace {

// I, L, O and U are left out. A symbol's value is its position, so reordering this string would
// make every text already handed out unreadable.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint8_t kNoSymbol = 0xff;

constexpr std::array<std::uint8_t, 256> make_symbol_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNoSymbol);
  for (std::uint8_t v = 0; v < 32; ++v) table[static_cast<unsigned char>(kAlphabet[v])] = v;
  return table;
}
constexpr auto kSymbolTable = make_symbol_table();

// Layout of one text form: NBytes secret bytes, NData data symbols (the bytes as one big-endian number
// with zero bits in front), one check symbol.
template <std::size_t NBytes, std::size_t NData>
struct TextForm {
  static constexpr std::size_t kSymbols = NData + 1;
  // 16 bytes in 26 symbols leave 130 - 128 = 2 zero bits in front, so the first symbol must be
  // below 1 << 3 = 8; 32 bytes in 52 symbols leave 4, and the limit is 2.
  static constexpr std::size_t kPadBits = NData * 5 - NBytes * 8;
  static constexpr std::uint8_t kFirstLimit = 1u << (5 - kPadBits);
  static_assert(kPadBits < 5);
  char prefix;
  CoreErrorKind error;
};

// Weighted sum modulo the prime 31, with weights 1 to 30 by position so that order counts: symbols
// 1, 2 followed by zeros give 1 + 4 = 5, swapped they give 2 + 2 = 4.
template <std::size_t NData>
std::uint8_t check_value(std::span<const std::uint8_t, NData> data) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < NData; ++i) sum += unsigned{data[i]} * static_cast<unsigned>((i % 30) + 1);
  return static_cast<std::uint8_t>(sum % 31);
}

template <std::size_t NBytes, std::size_t NData>
SecretString format_text(const TextForm<NBytes, NData>& form, std::span<const std::uint8_t, NBytes> bytes) {
  using Form = TextForm<NBytes, NData>;
  SecretArray<Form::kSymbols> symbols;
  auto sym = symbols.span();
  for (std::size_t i = 0; i < NData; ++i) {
    std::uint8_t v = 0;
    for (std::size_t b = 0; b < 5; ++b) {
      const std::size_t bit = i * 5 + b;
      std::uint8_t x = 0;
      // Bits before kPadBits stay zero. With 2 of them and a first byte of 0xFF, symbol 0 is
      // 00111, that is 7.
      if (bit >= Form::kPadBits) {
        const std::size_t k = bit - Form::kPadBits;
        x = static_cast<std::uint8_t>((bytes[k >> 3] >> (7 - (k & 7))) & 1);
      }
      v = static_cast<std::uint8_t>((v << 1) | x);
    }
    sym[i] = v;
  }
  sym[NData] = check_value<NData>(sym.template first<NData>());

  SecretString text;
  // Prefix and version, the symbols, and one dash for each group begun: 2 + 27 + 6 = 35 characters
  // for a Secret Key.
  text.reserve(2 + Form::kSymbols + (Form::kSymbols + 4) / 5);  // no reallocation leaves copies behind
  text.push_back(form.prefix);
  text.push_back('1');
  for (std::size_t i = 0; i < Form::kSymbols; ++i) {
    if (i % 5 == 0) text.push_back('-');
    text.push_back(kAlphabet[sym[i]]);
  }
  return text;  // the symbol array is wiped by its destructor
}

template <std::size_t NBytes, std::size_t NData>
CoreResult<SecretArray<NBytes>> parse_text(const TextForm<NBytes, NData>& form, std::string_view text) {
  using Form = TextForm<NBytes, NData>;
  constexpr std::size_t kKept = 2 + Form::kSymbols;
  const CoreError refused(form.error);

  // Both scratch buffers wipe themselves on every return below.
  SecretArray<kKept> kept_buf;
  auto kept = kept_buf.span();
  std::size_t n = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-') continue;
    // Look-alikes are folded before the version test too, so a typed "l" also passes as the
    // version digit 1.
    if (c == 'I' || c == 'L') c = '1';
    else if (c == 'O') c = '0';
    const bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (!ascii_alnum) return std::unexpected(refused);  // also every byte of a non-ASCII character
    // Tested before the write, so a long input cannot run past kept_buf.
    if (n == kKept) return std::unexpected(refused);    // too long already
    kept[n++] = c;
  }
  if (n != kKept || kept[0] != static_cast<unsigned char>(form.prefix) || kept[1] != '1')
    return std::unexpected(refused);

  SecretArray<Form::kSymbols> symbols;
  auto sym = symbols.span();
  for (std::size_t i = 0; i < Form::kSymbols; ++i) {
    const std::uint8_t v = kSymbolTable[kept[2 + i]];
    // Letters that pass the alphanumeric test may still have no symbol, as U.
    if (v == kNoSymbol) return std::unexpected(refused);
    sym[i] = v;
  }
  // The limit on the first symbol refuses set padding bits, which the loop below would drop
  // without notice; two texts could otherwise give the same secret.
  if (check_value<NData>(sym.template first<NData>()) != sym[NData] || sym[0] >= Form::kFirstLimit)
    return std::unexpected(refused);

  SecretArray<NBytes> out;
  auto bytes = out.span();
  // The inverse of the packing in format_text: with 2 padding bits, k = 0 reads bit 2 of symbol 0
  // and puts it in the top bit of byte 0.
  for (std::size_t k = 0; k < NBytes * 8; ++k) {
    const std::size_t bit = k + Form::kPadBits;
    const auto x = static_cast<std::uint8_t>((sym[bit / 5] >> (4 - bit % 5)) & 1);
    bytes[k >> 3] = static_cast<std::uint8_t>(bytes[k >> 3] | (x << (7 - (k & 7))));
  }
  return out;
}

constexpr TextForm<kSecretKeySize, 26> kSecretKeyForm{'A', CoreErrorKind::InvalidSecretKey};
constexpr TextForm<kRecoverySecretSize, 52> kRecoveryForm{'R', CoreErrorKind::InvalidRecoveryCode};

}  // namespace

SecretString format_secret_key(std::span<const std::uint8_t, kSecretKeySize> secret_key) {
  return format_text(kSecretKeyForm, secret_key);
}

CoreResult<SecretKeyBytes> parse_secret_key(std::string_view text) { return parse_text(kSecretKeyForm, text); }

SecretString format_recovery_code(std::span<const std::uint8_t, kRecoverySecretSize> secret) {
  return format_text(kRecoveryForm, secret);
}

CoreResult<RecoverySecret> parse_recovery_code(std::string_view text) { return parse_text(kRecoveryForm, text); }

// Strict, unlike parse_text: 'A' gives 10, while 'a', 'O' and '-' give nothing.
std::optional<std::uint8_t> base32_symbol_value(char c) noexcept {
  const std::uint8_t v = kSymbolTable[static_cast<unsigned char>(c)];
  if (v == kNoSymbol) return std::nullopt;
  return v;
}

}  // namespace quorel::core
