/*
 * Pins down how passwords are rated: score, label, warning, suggestions, guess count and crack
 * times, along with the gate that accepts or refuses a main password. Two table-driven suites
 * cover the kinds of warning and the wording of durations, and single tests cover the edges:
 * empty, malformed and very long input, and length counted in characters. Most tests rate a
 * password with `strength_rate` and several put the same password through `master_password_check`,
 * because the two must agree. The expected texts are the Italian ones shown to users, so a change
 * of wording has to be made here as well.
 */
#include "quorel/core/health/strength.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace quorel::core;
using namespace quorel::core::health;

using Codes = std::vector<std::string>;

TEST(StrengthRate, EmptyPasswordIsWorstWithFiniteFigures) {
  const StrengthRating r = strength_rate("");
  EXPECT_EQ(r.score, 0);
  EXPECT_EQ(r.label, "Pessima");
  // Zero is the logarithm of one guess. A count of zero guesses would give minus infinity, which
  // is what "finite" in the test's name rules out.
  EXPECT_EQ(r.guesses_log10, 0.0);
  EXPECT_EQ(r.crack_time_offline_slow.display, "meno di un secondo");
  EXPECT_EQ(r.crack_time_offline_fast.display, "meno di un secondo");
  EXPECT_FALSE(r.warning_code.has_value());
  EXPECT_FALSE(r.warning.has_value());
  // Codes and texts are two parallel lists, compared with their order and length.
  EXPECT_EQ(r.suggestion_codes, (Codes{"min_length", "use_a_few_words", "no_need_for_symbols"}));
  EXPECT_EQ(r.suggestions, (Codes{"Usa almeno 12 caratteri.", "Usa più parole, evitando frasi fatte.",
                                  "Non servono per forza simboli, cifre o maiuscole."}));
  EXPECT_FALSE(r.acceptable_as_primary);
  // An empty password is refused for its length, not as a weak one.
  EXPECT_EQ(master_password_check("").error(), CoreError(CoreErrorKind::PasswordTooShort));
}

// One password per kind of warning, each with the suggestions that come with it. The gate
// must agree with acceptable_as_primary on every one.
struct Case {
  const char* password;
  int score;
  // The labels follow the score: 0 Pessima, 1 Debole, 2 Discreta, 3 Buona, 4 Ottima.
  const char* label;
  const char* warning_code;  // nullptr: none
  const char* warning;
  // The codes in the exact order expected; `min_length` comes first wherever it applies.
  Codes suggestions;
};

// GoogleTest finds this by argument lookup and prints the warning code in place of the raw bytes
// of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << (c.warning_code ? c.warning_code : "no warning"); }

// The index keeps the names unique, as GoogleTest requires: two cases share a warning code and
// become "7_similar_to_common_password" and "8_similar_to_common_password", and three have none.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::to_string(info.index) + "_" + (info.param.warning_code ? info.param.warning_code : "none");
}

// The Italian text that must stand beside each suggestion code.
const std::map<std::string, std::string> kSuggestionTexts = {
    {"min_length", "Usa almeno 12 caratteri."},
    {"use_a_few_words", "Usa più parole, evitando frasi fatte."},
    {"no_need_for_symbols", "Non servono per forza simboli, cifre o maiuscole."},
    {"add_another_word", "Aggiungi una o due parole, meglio se poco comuni."},
    {"capitalization_doesnt_help", "Le maiuscole aiutano poco."},
    {"all_uppercase", "Tutto maiuscolo è facile quasi quanto tutto minuscolo."},
    {"reversed_words", "Le parole al contrario non sono molto più difficili."},
    {"predictable_substitutions", "Sostituzioni prevedibili come \"@\" al posto di \"a\" aiutano poco."},
    {"longer_keyboard_pattern", "Usa un percorso sulla tastiera più lungo e con più svolte."},
    {"avoid_repeats", "Evita parole e caratteri ripetuti."},
    {"avoid_sequences", "Evita le sequenze."},
    {"avoid_recent_years", "Evita gli anni recenti."},
    {"avoid_personal_years", "Evita gli anni legati a te."},
    {"avoid_personal_dates", "Evita date e anni legati a te."},
};

class StrengthCases : public ::testing::TestWithParam<Case> {};

TEST_P(StrengthCases, RatesAsTheModelSays) {
  const Case& c = GetParam();
  const StrengthRating r = strength_rate(c.password);
  EXPECT_EQ(r.score, c.score);
  EXPECT_EQ(r.label, c.label);
  // A null `warning_code` must not reach the comparison, which would read it as text. An absent
  // warning is therefore checked on its own branch.
  if (c.warning_code) {
    EXPECT_EQ(r.warning_code, c.warning_code);
    EXPECT_EQ(r.warning, c.warning);
  } else {
    EXPECT_FALSE(r.warning_code.has_value());
    EXPECT_FALSE(r.warning.has_value());
  }
  EXPECT_EQ(r.suggestion_codes, c.suggestions);
  // Stops here on a mismatch, because the loop uses one index for both lists. In the loop, `at`
  // throws on a code that the map lacks, so a new suggestion needs its text added there.
  ASSERT_EQ(r.suggestions.size(), r.suggestion_codes.size());
  for (std::size_t k = 0; k < r.suggestions.size(); ++k)
    EXPECT_EQ(r.suggestions[k], kSuggestionTexts.at(r.suggestion_codes[k])) << r.suggestion_codes[k];
  // The gate and the flag are compared with each other, so each row also checks that they have not
  // drifted apart.
  EXPECT_EQ(master_password_check(c.password).has_value(), r.acceptable_as_primary);
}

// `min_length` depends on length alone, not on the score. "smithjohnson" has 12 characters and
// scores 1 without it, while "Xk9#mQ2$vLp" has 11 and gets it despite a 4. When editing a row,
// count the characters as well as checking the warning.
INSTANTIATE_TEST_SUITE_P(
    Warnings, StrengthCases,
    ::testing::Values(
        Case{"hjkl;", 1, "Debole", "straight_rows_of_keys", "Le file di tasti vicini sono facili da indovinare.",
             {"min_length", "add_another_word", "longer_keyboard_pattern"}},
        Case{"kiuhbn", 1, "Debole", "short_keyboard_patterns",
             "I brevi percorsi sulla tastiera sono facili da indovinare.",
             {"min_length", "add_another_word", "longer_keyboard_pattern"}},
        Case{"aaaaaa", 0, "Pessima", "repeats_like_aaa", "Le ripetizioni come \"aaa\" sono facili da indovinare.",
             {"min_length", "add_another_word", "avoid_repeats"}},
        Case{"abcabcabc", 0, "Pessima", "repeats_like_abcabc", "Ripetere \"abcabc\" è appena più difficile di \"abc\".",
             {"min_length", "add_another_word", "avoid_repeats"}},
        Case{"PASSWORD", 0, "Pessima", "top10_password", "È una delle 10 password più usate.",
             {"min_length", "add_another_word", "all_uppercase"}},
        Case{"Sunshine", 0, "Pessima", "top100_password", "È una delle 100 password più usate.",
             {"min_length", "add_another_word", "capitalization_doesnt_help"}},
        Case{"football1", 1, "Debole", "common_password", "È una password molto comune.",
             {"min_length", "add_another_word"}},
        Case{"p@ssw0rd", 0, "Pessima", "similar_to_common_password", "Somiglia a una password molto usata.",
             {"min_length", "add_another_word", "predictable_substitutions"}},
        Case{"drowssap", 0, "Pessima", "similar_to_common_password", "Somiglia a una password molto usata.",
             {"min_length", "add_another_word", "reversed_words"}},
        Case{"xyz789", 1, "Debole", "sequences_like_abc", "Le sequenze come abc o 6543 sono facili da indovinare.",
             {"min_length", "add_another_word", "avoid_sequences"}},
        Case{"1998", 0, "Pessima", "recent_years", "Gli anni recenti sono facili da indovinare.",
             {"min_length", "add_another_word", "avoid_recent_years", "avoid_personal_years"}},
        Case{"descends", 1, "Debole", "word_by_itself", "Una parola da sola è facile da indovinare.",
             {"min_length", "add_another_word"}},
        Case{"12/25/1987", 1, "Debole", "dates", "Le date sono spesso facili da indovinare.",
             {"min_length", "add_another_word", "avoid_personal_dates"}},
        Case{"jennifer", 0, "Pessima", "names_by_themselves", "Nomi e cognomi da soli sono facili da indovinare.",
             {"min_length", "add_another_word"}},
        Case{"smithjohnson", 1, "Debole", "common_names", "I nomi e i cognomi comuni sono facili da indovinare.",
             {"add_another_word"}},
        // No warning: a score of 3 or more gives no feedback at all.
        Case{"correcthorse", 2, "Discreta", nullptr, nullptr, {"add_another_word"}},
        Case{"ladiesmanxyz", 3, "Buona", nullptr, nullptr, {}},
        Case{"Xk9#mQ2$vLp", 4, "Ottima", nullptr, nullptr, {"min_length"}}),
    case_name);

TEST(StrengthRate, TwelveCharacterRuleCountsScalarValuesNotBytes) {
  // 11 and 12 two-byte letters (22 and 24 bytes), both rated 4.
  const std::string eleven = "àèìòùáéíóúâ";
  // One more letter makes 12 characters. Counting bytes would have let the shorter one through,
  // with its 22.
  const std::string twelve = eleven + "ê";

  const StrengthRating short_one = strength_rate(eleven);
  EXPECT_EQ(short_one.score, 4);
  EXPECT_EQ(short_one.label, "Ottima");
  // `front` on an empty vector is undefined, so this check has to stop the test.
  ASSERT_FALSE(short_one.suggestion_codes.empty());
  EXPECT_EQ(short_one.suggestion_codes.front(), "min_length");
  EXPECT_FALSE(short_one.acceptable_as_primary);
  EXPECT_EQ(master_password_check(eleven).error(), CoreError(CoreErrorKind::PasswordTooShort));
  EXPECT_EQ(core_error_text(master_password_check(eleven).error()),
            "la password principale deve avere almeno 12 caratteri");

  const StrengthRating long_one = strength_rate(twelve);
  EXPECT_EQ(long_one.score, 4);
  EXPECT_TRUE(long_one.suggestion_codes.empty());
  EXPECT_TRUE(long_one.acceptable_as_primary);
  EXPECT_TRUE(master_password_check(twelve).has_value());
}

// Both passwords have exactly 12 characters, so the length rule is met and only the score decides.
TEST(StrengthRate, TwelveCharactersPassOnlyFromScoreThree) {
  EXPECT_TRUE(master_password_check("ladiesmanxyz").has_value());  // score 3
  const auto weak = master_password_check("correcthorse");        // score 2
  // `error` may be read only when there is no value, hence an assertion that ends the test.
  ASSERT_FALSE(weak.has_value());
  EXPECT_EQ(weak.error(), CoreError(CoreErrorKind::WeakPassword));
  EXPECT_EQ(core_error_text(weak.error()),
            "la password principale è troppo facile da indovinare: usa una frase di più parole");
}

// Runs once with a one-byte and once with a two-byte letter, so that a cut by characters can be
// told from a cut by bytes.
TEST(StrengthRate, OnlyTheFirstHundredCharactersAreRated) {
  // A weak start followed by a strong tail: the tail is not looked at, yet counts for length.
  for (const std::string unit : {"a", "é"}) {
    std::string head;
    for (int k = 0; k < 100; ++k) head += unit;
    const StrengthRating head_only = strength_rate(head);
    // The tail has 12 characters, making 112 in all. On its own it would be a strong password, so
    // any look at it would move the figures away from those of the head.
    const StrengthRating whole = strength_rate(head + "Xk9#mQ2$vLpZ");
    EXPECT_EQ(whole.score, head_only.score);
    EXPECT_EQ(whole.guesses_log10, head_only.guesses_log10);
    EXPECT_EQ(whole.warning_code, head_only.warning_code);
    EXPECT_EQ(whole.warning_code, "repeats_like_aaa");
    EXPECT_LT(whole.score, 3);
    // The error is weakness, not length: the gate finds enough characters and then refuses the
    // score.
    EXPECT_EQ(master_password_check(head + "Xk9#mQ2$vLpZ").error(), CoreError(CoreErrorKind::WeakPassword));

    // A cut by bytes would have rated 50 copies of a two-byte letter instead.
    std::string fifty;
    for (int k = 0; k < 50; ++k) fifty += unit;
    // This also shows that the figure tells 50 copies from 100; otherwise the equality with
    // `head_only` above would prove little.
    EXPECT_NE(strength_rate(fifty).guesses_log10, head_only.guesses_log10);
  }
}

TEST(StrengthRate, CrackTimesDivideTheGuessCount) {
  // Nothing but brute force: 10^11 + 1 guesses.
  const StrengthRating r = strength_rate("Xk9#mQ2$vLp");
  EXPECT_DOUBLE_EQ(r.guesses_log10, std::log10(1e11 + 1));
  // The slow case assumes 10^4 guesses a second: about 10^7 seconds, or 3.7 months of 31 days,
  // shown as "3 mesi". The fast one assumes 10^10 a second, which leaves 10 seconds.
  EXPECT_DOUBLE_EQ(r.crack_time_offline_slow.seconds, (1e11 + 1) / 1e4);
  EXPECT_EQ(r.crack_time_offline_slow.display, "3 mesi");
  EXPECT_DOUBLE_EQ(r.crack_time_offline_fast.seconds, (1e11 + 1) / 1e10);
  EXPECT_EQ(r.crack_time_offline_fast.display, "10 secondi");
}

TEST(StrengthFeedback, UserInputsActAsOneMoreWordList) {
  // "Quorel" has a capital and the password does not, so inputs have to match whatever their case.
  const std::string_view inputs[] = {"Quorel", "vedu"};
  const StrengthRating plain = strength_rate("quorelvedu");
  const StrengthRating known = strength_feedback("quorelvedu", inputs);
  // Two matched inputs, each at the floor of 50 guesses for part of a password:
  // 2! * 50 * 50 + 10000 for a cover of two steps.
  EXPECT_DOUBLE_EQ(known.guesses_log10, std::log10(15000.0));
  // Without the inputs the same password needs over 10^9 guesses against 15000, so the drop comes
  // from the inputs alone.
  EXPECT_GT(plain.guesses_log10, 9);
}

TEST(StrengthRate, MalformedUtf8IsRatedNotRefused) {
  // 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte character that does not follow.
  // Three bytes cannot make 12 characters, so `min_length` is expected first.
  const StrengthRating r = strength_rate(std::string("\xff\xfe\xc3", 3));
  EXPECT_EQ(r.suggestion_codes.front(), "min_length");
  EXPECT_LE(r.score, 4);
}

struct TimeCase {
  double seconds;
  const char* display;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.seconds << " s"; }

// Checks the wording of a duration, and that the number of seconds is handed back unchanged, even
// when it is negative or infinite.
class CrackTimeFormat : public ::testing::TestWithParam<TimeCase> {};

TEST_P(CrackTimeFormat, ShowsTheLargestWholeUnit) {
  const CrackTime t = crack_time_format(GetParam().seconds);
  EXPECT_EQ(t.display, GetParam().display);
  // NaN is not equal to itself, so `EXPECT_EQ` would fail on it even when the value is kept.
  if (std::isnan(GetParam().seconds))
    EXPECT_TRUE(std::isnan(t.seconds));
  else
    EXPECT_EQ(t.seconds, GetParam().seconds);
}

// Values sit on either side of the unit limits and fractions are dropped: 59.9 is "59 secondi", 60
// is "1 minuto". A month is 31 days (2678400 seconds), a year 12 such months (32140800), and from
// 100 of those years the text is "secoli". Negative numbers and NaN read as less than a second.
INSTANTIATE_TEST_SUITE_P(
    Table, CrackTimeFormat,
    ::testing::Values(TimeCase{0.5, "meno di un secondo"}, TimeCase{1, "1 secondo"}, TimeCase{59.9, "59 secondi"},
                      TimeCase{60, "1 minuto"}, TimeCase{3599.9, "59 minuti"}, TimeCase{3600, "1 ora"},
                      TimeCase{7200, "2 ore"}, TimeCase{86400, "1 giorno"}, TimeCase{2678399, "30 giorni"},
                      TimeCase{2678400, "1 mese"}, TimeCase{32140800, "1 anno"}, TimeCase{3214079999, "99 anni"},
                      TimeCase{3214080000, "secoli"}, TimeCase{-5, "meno di un secondo"},
                      TimeCase{std::numeric_limits<double>::quiet_NaN(), "meno di un secondo"},
                      TimeCase{std::numeric_limits<double>::infinity(), "secoli"}));

}  // namespace
