/*
 * Generates random passwords and passphrases and states the entropy of each result. Both
 * generators check their options, then take all randomness through a DrawStream, which turns bytes
 * from the supplied source into unbiased indexes. Passwords are redrawn whole until each chosen
 * character set appears; passphrases pick words from an embedded list that is parsed once, on
 * first use. An error from the random source ends the generation.
 */
#include "quorel/core/generator.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <mutex>

#include <unicode/uchar.h>

#include "generator/word_lists.hpp"
#include "quorel/core/values.hpp"
#include "quorel/core/text.hpp"

namespace quorel::core {
namespace {

class SystemRandom final : public RandomSource {
 public:
  CoreResult<void> fill(std::span<std::uint8_t> out) override { return random_bytes(out); }
};

constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;
// Bounds the redraws in generate_password so that it ends even if no attempt contains every set.
constexpr std::size_t kMaxAttempts = 10000;

// 256 bytes fetched at a time, read as little-endian 32-bit draws; never reused, wiped at the end.
class DrawStream {
 public:
  explicit DrawStream(RandomSource& source) : source_(source) {}
  DrawStream(const DrawStream&) = delete;
  DrawStream& operator=(const DrawStream&) = delete;
  ~DrawStream() { secure_wipe(buf_.data(), buf_.size()); }

  CoreResult<std::uint32_t> draw() {
    // pos_ starts at the buffer size, so the first draw fetches. Each fill then serves 64 draws of
    // 4 bytes.
    if (pos_ > buf_.size() - 4) {
      if (auto r = source_.fill(buf_); !r) return std::unexpected(CoreError(CoreErrorKind::Rng));
      pos_ = 0;
    }
    const std::uint32_t v = static_cast<std::uint32_t>(buf_[pos_]) | static_cast<std::uint32_t>(buf_[pos_ + 1]) << 8 |
                            static_cast<std::uint32_t>(buf_[pos_ + 2]) << 16 |
                            static_cast<std::uint32_t>(buf_[pos_ + 3]) << 24;
    pos_ += 4;
    return v;
  }

  // Uniform below n by rejection above the largest multiple of n.
  CoreResult<std::uint32_t> below(std::uint64_t n) {
    if (n == 0 || n > kTwo32) return std::unexpected(CoreError::generator_options("intervallo"));
    // For n = 10, 2^32 % 10 is 6, so the zone is 4294967290 and the six draws from there up are
    // repeated. Without that, remainders 0 to 5 would come up slightly more often.
    const std::uint64_t zone = kTwo32 - (kTwo32 % n);
    while (true) {
      auto r = draw();
      if (!r) return std::unexpected(r.error());
      if (*r < zone) return static_cast<std::uint32_t>(*r % n);
    }
  }

 private:
  RandomSource& source_;
  std::array<std::uint8_t, 256> buf_{};
  // Must equal the size of buf_, or the first draws would return the zeros it starts with.
  std::size_t pos_ = 256;
};

struct Words {
  std::vector<std::string_view> list;
  std::size_t longest = 0;
};

// Lines end at a line feed (a carriage return before it dropped); each is trimmed; empty ones skipped.
Words word_lines_collect(std::string_view text) {
  // The collected words are views into text, which must outlive the result; the embedded arrays
  // do.
  Words w;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed leaves text empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white(line);
    if (line.empty()) continue;
    w.list.push_back(line);
    w.longest = std::max(w.longest, line.size());
  }
  return w;
}

const Words& words_of(WordList list) {
  // Each language has its own flag, so only the requested list is parsed, and concurrent first
  // calls wait for one parse. Afterwards the lists are only read.
  static std::once_flag english_once, italian_once;
  static Words english, italian;
  if (list == WordList::English) {
    std::call_once(english_once, [] {
      english = word_lines_collect({generator::kEnglishWordsText, generator::kEnglishWordsBytes});
    });
    return english;
  }
  std::call_once(italian_once, [] {
    italian = word_lines_collect({generator::kItalianWordsText, generator::kItalianWordsBytes});
  });
  return italian;
}

}  // namespace

RandomSource& system_random_source() noexcept {
  static SystemRandom source;
  return source;
}

bool ambiguous_char_keep(bool exclude_ambiguous, char c) noexcept {
  return !exclude_ambiguous || kAmbiguousChars.find(c) == std::string_view::npos;
}

std::span<const std::string_view> word_list_words(WordList list) { return words_of(list).list; }

// Computes length * log2(n) + log2(p), where p is the share of strings that contain every set,
// found by inclusion-exclusion. Sets of 26 and 10 at length 8 give p = 1 - (10/36)^8 - (26/36)^8,
// about 0.926, so 41.36 bits drop to about 41.25.
double password_entropy_bits(std::span<const std::size_t> set_sizes, std::uint64_t length) {
  std::size_t pool = 0;
  for (std::size_t s : set_sizes) pool += s;
  // An empty pool would divide by zero, and 16 sets hold the loop to 65536 masks.
  if (pool == 0 || set_sizes.size() > 16) return 0;
  const double n = static_cast<double>(pool);
  const int exponent = static_cast<int>(length);
  double p = 0;
  const std::size_t masks = std::size_t{1} << set_sizes.size();
  for (std::size_t mask = 0; mask < masks; ++mask) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < set_sizes.size(); ++i)
      if (mask & (std::size_t{1} << i)) removed += set_sizes[i];
    const double term = std::pow((n - static_cast<double>(removed)) / n, exponent);
    // Subsets with an odd number of removed sets are subtracted, even ones added.
    p += (std::popcount(mask) % 2 == 1) ? -term : term;
  }
  return static_cast<double>(length) * std::log2(n) + std::log2(p);
}

CoreResult<GeneratedSecret> generate_password(const PasswordOptions& o, RandomSource& random) {
  if (o.length < 8 || o.length > 128)
    return std::unexpected(CoreError::generator_options("lunghezza fuori dai limiti"));
  // charset_list_build: each chosen set in set order, filtered.
  const std::array<std::pair<bool, std::string_view>, 4> all = {
      {{o.lowercase, kLowercaseSet}, {o.uppercase, kUppercaseSet}, {o.digits, kDigitSet}, {o.symbols, kSymbolSet}}};
  std::vector<std::string> sets;
  for (const auto& [chosen, chars] : all) {
    if (!chosen) continue;
    std::string kept;
    for (char c : chars)
      if (ambiguous_char_keep(o.exclude_ambiguous, c)) kept.push_back(c);
    sets.push_back(std::move(kept));
  }
  if (sets.empty()) return std::unexpected(CoreError::generator_options("nessun set di caratteri scelto"));
  // The sets stay separate for the coverage test, while drawing uses this joined pool. Characters
  // are equally likely only as long as the sets share none.
  std::string pool;  // charset_pool_flatten
  std::vector<std::size_t> sizes;
  for (const auto& s : sets) {
    pool += s;
    sizes.push_back(s.size());
  }

  DrawStream stream(random);
  GeneratedSecret out;
  out.text.reserve(o.length);
  for (std::size_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The whole text is redrawn instead of patching in a missing character. That keeps every
    // accepted password equally likely, as the entropy formula assumes.
    out.text.clear();
    for (std::uint64_t i = 0; i < o.length; ++i) {
      auto idx = stream.below(pool.size());
      if (!idx) return std::unexpected(idx.error());
      out.text.push_back(pool[*idx]);
    }
    bool every_set = true;
    for (const auto& s : sets)
      if (out.text.view().find_first_of(s) == std::string_view::npos) every_set = false;
    if (every_set) {
      out.entropy_bits = password_entropy_bits(sizes, o.length);
      return out;
    }
  }
  return std::unexpected(CoreError(CoreErrorKind::Rng));
}

CoreResult<void> passphrase_options_check(const PassphraseOptions& o) {
  if (o.words < 3 || o.words > 10)
    return std::unexpected(CoreError::generator_options("numero di parole fuori dai limiti"));
  const std::string_view sep = o.separator;
  const auto bad_chars = std::unexpected(CoreError::generator_options("caratteri del separatore"));
  std::size_t count = 0, i = 0;
  bool malformed = false;
  while (i < sep.size()) {
    if (text::next_scalar(sep, i) < 0) malformed = true;
    // Counts code points, not bytes, so a two-byte character uses one of the four places.
    ++count;
  }
  if (count == 0 || count > 4) return std::unexpected(CoreError::generator_options("lunghezza del separatore"));
  if (malformed) return bad_chars;
  i = 0;
  while (i < sep.size()) {
    const UChar32 c = text::next_scalar(sep, i);
    // The ICU property covers letters outside ASCII, so é is refused as well as x.
    if (text::is_control(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (c < 0x80 && std::isalpha(c)))
      return bad_chars;
  }
  return {};
}

CoreResult<GeneratedSecret> generate_passphrase(const PassphraseOptions& o, RandomSource& random) {
  if (auto ok = passphrase_options_check(o); !ok) return std::unexpected(ok.error());
  const Words& words = words_of(o.word_list);
  const std::size_t m = words.list.size();

  DrawStream stream(random);
  std::uint32_t digit_at = 0;
  char digit = 0;
  // The digit and its place are drawn before the words. Changing this order changes the output for
  // a given byte sequence from the source.
  if (o.include_digit) {
    auto p = stream.below(o.words);
    if (!p) return std::unexpected(p.error());
    auto d = stream.below(10);
    if (!d) return std::unexpected(d.error());
    digit_at = *p;
    digit = static_cast<char>('0' + *d);
  }
  GeneratedSecret out;
  // Upper bound: every word at its longest, a separator for each, and one digit.
  out.text.reserve(o.words * (words.longest + o.separator.size()) + 1);
  for (std::uint64_t i = 0; i < o.words; ++i) {
    if (i > 0) out.text.append(o.separator);
    auto w = stream.below(m);
    if (!w) return std::unexpected(w.error());
    const std::string_view word = words.list[*w];
    // Only an ASCII first letter is raised; a word starting with anything else goes in unchanged.
    if (o.capitalize && !word.empty() && word[0] >= 'a' && word[0] <= 'z') {
      out.text.push_back(static_cast<char>(word[0] - 'a' + 'A'));
      out.text.append(word.substr(1));
    } else {
      out.text.append(word);
    }
    // The digit follows its word directly, before the next separator: with digit_at 1 it ends the
    // second word.
    if (o.include_digit && i == digit_at) out.text.push_back(digit);
  }
  secure_wipe(&digit, sizeof digit);
  secure_wipe(&digit_at, sizeof digit_at);
  // Four words from a list of 2048 give 44 bits; a digit in one of 4 places adds log2(40), about
  // 5.3. Capitalization is a fixed rule and adds nothing.
  out.entropy_bits = static_cast<double>(o.words) * std::log2(static_cast<double>(m));
  if (o.include_digit) out.entropy_bits += std::log2(static_cast<double>(o.words) * 10.0);
  return out;
}

CoreResult<GeneratedSecret> generate_from_options(const GeneratorOptions& options, RandomSource& random) {
  if (const auto* p = std::get_if<PasswordOptions>(&options)) return generate_password(*p, random);
  return generate_passphrase(std::get<PassphraseOptions>(options), random);
}

}  // namespace quorel::core
