/*
 * Checks the password and passphrase generator from two sides. A scripted random source fixes the
 * 32-bit draws, so those tests can state the exact text, the order of the draws and the number of
 * fills. The tests that pass no source check what must hold whatever is drawn: refused options,
 * entropy figures, character sets and the shape of a passphrase. A draw becomes a choice by its
 * remainder, after draws above the largest multiple of the choice count have been thrown away. The
 * word lists are checked directly.
 */
#include "quorel/core/generator.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorel::core {
namespace {

// Hands out a scripted list of 32-bit draws, 64 per fill as the generator asks; zeros once the script is spent.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  // Counts the call even when it is told to fail. Each value is laid out with its lowest byte
  // first, so 0x01020304 becomes 04 03 02 01.
  CoreResult<void> fill(std::span<std::uint8_t> out) override {
    ++fills;
    if (fail) return std::unexpected(CoreError(CoreErrorKind::Rng));
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
      const std::uint32_t v = next < values_.size() ? values_[next] : 0;
      // Moves on past the end of the script as well, so next is the number of draws handed out,
      // including those the generator never uses.
      ++next;
      for (std::size_t b = 0; b < 4; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return {};
  }
  int fills = 0;
  std::size_t next = 0;
  // When set, fill returns an Rng error and leaves the buffer untouched.
  bool fail = false;

 private:
  std::vector<std::uint32_t> values_;
};

PasswordOptions password(std::uint64_t length, bool lower, bool upper, bool digits, bool symbols, bool exclude) {
  return {length, lower, upper, digits, symbols, exclude};
}

// A failed result is recorded as a test failure and turned into an empty string, so the caller's
// comparison goes on without touching a missing value.
std::string text_of(const CoreResult<GeneratedSecret>& r) {
  EXPECT_TRUE(r.has_value());
  return r ? std::string(r->text.view()) : std::string();
}

TEST(Generator, PasswordDrawOrderWithRejectedDraw) {
  // 2^32 mod 26 = 22, so 0xFFFFFFFF lies above the zone and is drawn again.
  ScriptedRandom random({0xFFFFFFFFu, 0, 1, 2, 3, 4, 5, 6, 25 + 26 * 1000});
  // The zone ends at 2^32 - 22 = 4294967274. The draws 0 to 6 then give a to g, and 25 + 26 * 1000
  // = 26025 leaves 25, which is z.
  EXPECT_EQ(text_of(generate_password(password(8, true, false, false, false, false), random)), "abcdefgz");
  // Nine draws were used, the rejected one among them, and a single fill of 64 covers them.
  EXPECT_EQ(random.fills, 1);
}

TEST(Generator, FailedAttemptIsRebuiltFromNothing) {
  // Pool: 26 letters then 10 digits. The first attempt has no digit; the second starts afresh.
  std::vector<std::uint32_t> v(8, 0);
  // In the pool of 36, index 26 is the digit 0 and 1 to 7 are b to h. Had any letter of the first
  // attempt been kept, the text would hold an a.
  v.insert(v.end(), {26, 1, 2, 3, 4, 5, 6, 7});
  ScriptedRandom random(v);
  EXPECT_EQ(text_of(generate_password(password(8, true, false, true, false, false), random)), "0bcdefgh");
}

TEST(Generator, OneFillServesSixtyFourDraws) {
  std::vector<std::uint32_t> v;
  std::string expected;
  // These values are far below the zone of 26, so none is rejected and position i gets the letter
  // i mod 26.
  for (std::uint32_t i = 0; i < 128; ++i) {
    v.push_back(i);
    expected.push_back(static_cast<char>('a' + i % 26));
  }
  ScriptedRandom random(v);
  EXPECT_EQ(text_of(generate_password(password(128, true, false, false, false, false), random)), expected);
  EXPECT_EQ(random.fills, 2);
  // 128 draws end exactly with the second fill, so a third fill would mean that random bytes were
  // asked for without need.
  EXPECT_EQ(random.next, 128u);
}

TEST(Generator, PassphraseDrawsPositionThenDigitThenWords) {
  // Position 1, digit 7 (after a draw above the zone of 10), then three words.
  ScriptedRandom random({1, 4294967290u, 7, 0, 1, 2047});
  // 2^32 mod 10 is 6, so 4294967290 is the first value above the zone of 10. Position 1 counts
  // from zero and puts the 7 behind the second word; 0, 1 and 2047 pick the first two words and
  // the last.
  PassphraseOptions o{3, "-", true, true, WordList::English};
  EXPECT_EQ(text_of(generate_passphrase(o, random)), "Abandon-Ability7-Zoo");
  ScriptedRandom again({2, 3, 0, 1, 2047});
  o = {3, "", false, true, WordList::Italian};
  // The separator is one character but three bytes, and has to come through whole between the
  // words.
  o.separator = "€";
  EXPECT_EQ(text_of(generate_passphrase(o, again)), "abaco€abbaglio€zuppa3");
}

TEST(Generator, RandomSourceFailureAndExhaustedAttempts) {
  ScriptedRandom broken({});
  broken.fail = true;
  EXPECT_EQ(generate_password(password(20, true, true, true, true, false), broken).error().kind, CoreErrorKind::Rng);
  EXPECT_EQ(generate_passphrase({5, "-", false, false, WordList::Italian}, broken).error().kind, CoreErrorKind::Rng);
  // Draws of zero only ever give 'a': no attempt ever holds an upper-case letter.
  ScriptedRandom zeros({});
  EXPECT_EQ(generate_password(password(8, true, true, false, false, false), zeros).error().kind, CoreErrorKind::Rng);
  // 10,000 attempts of 8 draws make 80,000, and the second term rounds up to whole fills of 64.
  // 80,000 is already 1250 fills, so it adds 0 here, but it keeps the sum right if the attempts or
  // the length change.
  EXPECT_EQ(zeros.next, 10000u * 8u + (64 - (10000u * 8u) % 64) % 64);
}

TEST(Generator, EveryOptionRefusal) {
  const auto reason = [](const CoreResult<GeneratedSecret>& r) -> std::string {
    if (r) return "accepted";
    return core_error_text(r.error());
  };
  const std::string p = "opzioni del generatore non valide: ";
  EXPECT_EQ(reason(generate_password(password(7, true, true, true, true, false))), p + "lunghezza fuori dai limiti");
  EXPECT_EQ(reason(generate_password(password(129, true, true, true, true, false))),
            p + "lunghezza fuori dai limiti");
  // Both the length and the sets are wrong here; the message shows that the length is checked
  // first.
  EXPECT_EQ(reason(generate_password(password(5, false, false, false, false, false))),
            p + "lunghezza fuori dai limiti");
  // Excluding ambiguous characters only narrows the chosen sets and does not count as a set
  // itself.
  EXPECT_EQ(reason(generate_password(password(8, false, false, false, false, true))),
            p + "nessun set di caratteri scelto");
  EXPECT_EQ(reason(generate_password(password(8, true, true, true, true, false))), "accepted");
  EXPECT_EQ(reason(generate_password(password(128, true, true, true, true, true))), "accepted");

  struct Row {
    std::uint64_t words;
    std::string separator;
    std::string expected;
  };
  // Length is counted in characters: five hyphens are refused, while four euro signs pass although
  // they take twelve bytes. Letters are refused, accented ones included, as are control characters
  // and bytes that are not UTF-8; digits, the space and punctuation pass.
  const std::vector<Row> rows = {
      {2, "-", p + "numero di parole fuori dai limiti"},
      {11, "-", p + "numero di parole fuori dai limiti"},
      {2, "", p + "numero di parole fuori dai limiti"},  // words are checked first
      {3, "-", "accepted"},
      {10, "-", "accepted"},
      {5, "", p + "lunghezza del separatore"},
      {5, "-----", p + "lunghezza del separatore"},
      {5, "€€€€", "accepted"},
      {5, "a", p + "caratteri del separatore"},
      {5, "é", p + "caratteri del separatore"},
      {5, "\t", p + "caratteri del separatore"},
      {5, "\xC2\x85", p + "caratteri del separatore"},  // U+0085, a C1 control
      {5, "\xFF", p + "caratteri del separatore"},
      {5, "1", "accepted"},
      {5, " ", "accepted"},
      {5, ".", "accepted"},
      {5, "\xF0\x9F\x94\x91", "accepted"},  // an emoji
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.separator + " / " + std::to_string(r.words));
    EXPECT_EQ(reason(generate_passphrase({r.words, r.separator, false, false, WordList::English})), r.expected);
  }
}

TEST(Generator, EntropyFigures) {
  // With one set the figure is length times log2 of the pool: eight digits without the ambiguous
  // ones leave 8 characters of 3 bits, so 24. With several sets it is lower, because texts lacking
  // a chosen set are never returned: 8 * log2(83) is about 51.0, and 49.8 is expected.
  auto bits = [](const PasswordOptions& o) { return generate_password(o)->entropy_bits; };
  EXPECT_NEAR(bits(password(20, true, true, true, true, false)), 129.68905033853216, 1e-9);
  EXPECT_NEAR(bits(password(20, true, false, false, false, false)), 94.00879436282183, 1e-9);
  EXPECT_EQ(bits(password(8, false, false, true, false, true)), 24.0);
  EXPECT_NEAR(bits(password(8, true, true, true, true, true)), 49.80630886799494, 1e-9);

  auto phrase = [](std::uint64_t words, bool digit, const char* sep, bool caps) {
    return generate_passphrase({words, sep, caps, digit, WordList::Italian})->entropy_bits;
  };
  // A word out of 2048 gives 11 bits, so five give 55. The digit adds log2(10) for its value and
  // log2(words) for its position, about 3.32 + 2.32 for five words. Separator and capitals are
  // fixed by the options and add nothing.
  EXPECT_DOUBLE_EQ(phrase(5, false, "-", false), 55.0);
  EXPECT_NEAR(phrase(5, true, "-", false), 60.64385618977472, 1e-9);
  EXPECT_NEAR(phrase(10, true, "-", false), 116.64385618977472, 1e-9);
  EXPECT_DOUBLE_EQ(phrase(5, true, "::", true), phrase(5, true, "-", false));
}

TEST(Generator, EveryCharacterOfEachChosenSetAppears) {
  const std::string pool_excluded = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#$%&()*+,-./:;<=>?@[]^_{}~";
  ASSERT_EQ(pool_excluded.size(), 83u);
  std::set<char> seen;
  for (int i = 0; i < 60; ++i) {
    const std::string s = text_of(generate_password(password(128, true, true, true, true, true)));
    ASSERT_EQ(s.size(), 128u);
    EXPECT_EQ(s.find_first_of(kAmbiguousChars), std::string::npos);
    // The sets are checked in each password and not over the whole run, since an attempt that
    // lacks one must be discarded.
    for (std::string_view set : {"abcdefghijkmnpqrstuvwxyz", "ABCDEFGHJKLMNPQRSTUVWXYZ", "23456789",
                                 "!#$%&()*+,-./:;<=>?@[]^_{}~"})
      EXPECT_NE(s.find_first_of(set), std::string::npos);
    seen.insert(s.begin(), s.end());
  }
  // 7,680 draws over 83 characters: a character is missed with probability below 1e-38.
  EXPECT_EQ(std::string(seen.begin(), seen.end()).size(), 83u);
  // Together with the count of 83, this proves that the characters seen are exactly the pool, with
  // none from outside it.
  for (char c : pool_excluded) EXPECT_TRUE(seen.count(c)) << c;

  // At the shortest length chance leaves out a set far more often than at 128, so these rounds
  // exercise the repeated attempts.
  for (int i = 0; i < 50; ++i) {
    const std::string s = text_of(generate_password(password(8, true, true, true, true, false)));
    for (std::string_view set : {kLowercaseSet, kUppercaseSet, kDigitSet, kSymbolSet})
      EXPECT_NE(s.find_first_of(set), std::string::npos) << "a chosen set is missing";
  }
}

TEST(Generator, WordListsAreThePublishedFiles) {
  struct Row {
    WordList list;
    std::size_t bytes;
    const char* first;
    const char* last;
  };
  for (const Row& r : {Row{WordList::English, 13116, "abandon", "zoo"}, Row{WordList::Italian, 16033, "abaco", "zuppa"}}) {
    const auto words = word_list_words(r.list);
    ASSERT_EQ(words.size(), 2048u);
    std::size_t bytes = 0;
    // One byte is added per word for its line end, so the sum is the size of a file with one word
    // per line.
    for (auto w : words) bytes += w.size() + 1;
    EXPECT_EQ(bytes, r.bytes);
    EXPECT_EQ(words.front(), r.first);
    EXPECT_EQ(words.back(), r.last);
    // Repeated words would make the 11 bits per word in the entropy figures too high.
    EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), 2048u);
  }
}

TEST(Generator, PassphraseShapeFromEachList) {
  for (WordList list : {WordList::English, WordList::Italian}) {
    const auto words = word_list_words(list);
    const std::set<std::string_view> known(words.begin(), words.end());
    for (int i = 0; i < 20; ++i) {
      const std::string s = text_of(generate_passphrase({6, " ~ ", true, true, list}));
      std::vector<std::string> parts;
      std::size_t start = 0;
      // Splits on the separator. At the last word find returns npos, and substr cuts the oversized
      // length to the end of the text.
      while (true) {
        const std::size_t at = s.find(" ~ ", start);
        parts.push_back(s.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 3;
      }
      ASSERT_EQ(parts.size(), 6u);
      int digits = 0;
      // Taken by value because the digit and the capital are undone before the lookup: "Ability7"
      // becomes "ability".
      for (std::string part : parts) {
        ASSERT_FALSE(part.empty());
        EXPECT_TRUE(part[0] >= 'A' && part[0] <= 'Z');
        if (part.back() >= '0' && part.back() <= '9') {
          ++digits;
          part.pop_back();
        }
        part[0] = static_cast<char>(part[0] - 'A' + 'a');
        EXPECT_TRUE(known.count(part)) << "a word outside the chosen list";
      }
      EXPECT_EQ(digits, 1);
    }
  }
}

}  // namespace
}  // namespace quorel::core
