/*
 * Turns the estimator's result into a rating with stable codes, Italian texts and readable crack
 * times, and decides whether a password may serve as master password. Passwords are decoded from
 * UTF-8 first, so lengths are counted in scalar values rather than bytes. The estimator sees a
 * bounded prefix, while the length rules use the full count. The rating and the master password
 * check share the same decoding and estimate, and so apply the same two thresholds.
 */
#include "quorel/core/health/strength.hpp"

#include <cmath>
#include <limits>

#include "health/estimator.hpp"
#include "health/utf8.hpp"

namespace quorel::core::health {
namespace {

struct CodedText {
  const char* code;
  const char* italian;
};

// Indexed by the numeric value of the estimator's warning, so the rows must stay in the order of
// that enumeration. A missing row would still compile and leave null pointers.
constexpr CodedText kWarnings[kWarningCount] = {
    {"straight_rows_of_keys", "Le file di tasti vicini sono facili da indovinare."},
    {"short_keyboard_patterns", "I brevi percorsi sulla tastiera sono facili da indovinare."},
    {"repeats_like_aaa", "Le ripetizioni come \"aaa\" sono facili da indovinare."},
    {"repeats_like_abcabc", "Ripetere \"abcabc\" è appena più difficile di \"abc\"."},
    {"top10_password", "È una delle 10 password più usate."},
    {"top100_password", "È una delle 100 password più usate."},
    {"common_password", "È una password molto comune."},
    {"similar_to_common_password", "Somiglia a una password molto usata."},
    {"sequences_like_abc", "Le sequenze come abc o 6543 sono facili da indovinare."},
    {"recent_years", "Gli anni recenti sono facili da indovinare."},
    {"word_by_itself", "Una parola da sola è facile da indovinare."},
    {"dates", "Le date sono spesso facili da indovinare."},
    {"names_by_themselves", "Nomi e cognomi da soli sono facili da indovinare."},
    {"common_names", "I nomi e i cognomi comuni sono facili da indovinare."},
};

// Indexed by the numeric value of Suggestion, with the same ordering rule as kWarnings.
constexpr CodedText kSuggestions[kSuggestionCount] = {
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

// The 12 is fixed in the text while the test uses kMasterPasswordMinChars, so the two have to be
// changed together.
constexpr CodedText kMinLength = {"min_length", "Usa almeno 12 caratteri."};

// floor(x) as an unsigned 64-bit count, saturating; NaN and negatives give 0.
std::uint64_t to_count(double x) {
  constexpr double kTwo64 = 18446744073709551616.0;
  // Written as a negated comparison so that NaN, for which every ordering is false, also lands
  // here.
  if (!(x > 0)) return 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the cast is reached
  // only below that bound.
  if (x >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

const char* label_of(std::uint8_t score) {
  switch (score) {
    case 0:
      return "Pessima";
    case 1:
      return "Debole";
    case 2:
      return "Discreta";
    case 3:
      return "Buona";
    default:
      return "Ottima";
  }
}

// The scalar values of the text: the first `keep` of them into `out`, and the count of all.
std::size_t decode(std::string_view text, CodePoints* out, std::size_t keep) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0, count = 0;
  // A scalar value takes at least one byte, so the byte length bounds the count and the buffer
  // does not regrow while it is filled.
  if (out) out->reserve(std::min(text.size(), keep));
  while (pos < text.size()) {
    const char32_t c = utf8_next(bytes, text.size(), pos);
    if (out && count < keep) out->push_back(c);
    // Counting goes on past keep; a null out with keep 0 therefore just measures the text.
    ++count;
  }
  return count;
}

// Sets characters to the length of the whole password, even when only its first kEstimatorMaxChars
// are estimated.
Estimate run_estimator(std::string_view password, std::span<const std::string_view> user_inputs,
                       std::size_t& characters) {
  CodePoints text;
  characters = decode(password, &text, kEstimatorMaxChars);
  std::vector<CodePoints> inputs(user_inputs.size());
  for (std::size_t k = 0; k < user_inputs.size(); ++k) decode(user_inputs[k], &inputs[k], kEstimatorMaxChars);
  return estimate(text, inputs);
}

}  // namespace

CrackTime crack_time_format(double seconds) {
  struct Row {
    double below;
    double divisor;
    const char* one;
    const char* many;
  };
  // Rows ascend by upper bound and the first one above the value wins. A month is 31 days and a
  // year 12 such months, or 372 days; from 100 of those years on, the answer is "secoli".
  static constexpr Row kRows[] = {
      {60, 1, "secondo", "secondi"},
      {3600, 60, "minuto", "minuti"},
      {86400, 3600, "ora", "ore"},
      {2678400, 86400, "giorno", "giorni"},
      {32140800, 2678400, "mese", "mesi"},
      {3214080000, 32140800, "anno", "anni"},
  };
  CrackTime t;
  t.seconds = seconds;
  const double b = seconds >= 0 ? seconds : 0;  // NaN compares false and counts as 0
  if (b < 1) {
    t.display = "meno di un secondo";
    return t;
  }
  for (const Row& row : kRows) {
    if (b >= row.below) continue;
    // Rounds down: 90 seconds falls in the minute row, 90 / 60 = 1.5 becomes 1, and the singular
    // gives "1 minuto". Since b has reached the previous row's bound, the number is at least 1.
    const std::uint64_t n = to_count(b / row.divisor);
    t.display = std::to_string(n);
    t.display += ' ';
    t.display += n == 1 ? row.one : row.many;
    return t;
  }
  t.display = "secoli";
  return t;
}

StrengthRating strength_feedback(std::string_view password, std::span<const std::string_view> user_inputs) {
  std::size_t characters = 0;
  const Estimate e = run_estimator(password, user_inputs, characters);

  StrengthRating r;
  r.score = e.score;
  r.label = label_of(e.score);
  // An infinite or NaN logarithm is replaced by 0, so the field is always finite.
  r.guesses_log10 = std::isfinite(e.guesses_log10) ? e.guesses_log10 : 0;

  // The guess count as a whole number, then as seconds of each attack.
  const auto count = static_cast<double>(to_count(e.guesses));
  // A million guesses take 100 seconds here, shown as "1 minuto", and under a second in the fast
  // case. Because the count saturates at 2^64, the fast time tops out near 1.84e9 seconds, "57
  // anni".
  r.crack_time_offline_slow = crack_time_format(count / 10'000.0);
  r.crack_time_offline_fast = crack_time_format(count / 10'000'000'000.0);

  if (e.warning) {
    const CodedText& w = kWarnings[static_cast<std::size_t>(*e.warning)];
    r.warning_code = w.code;
    r.warning = w.italian;
  }
  // Added before the estimator's own suggestions, so the length advice comes first. Codes and
  // texts are pushed in pairs and share indexes.
  if (characters < kMasterPasswordMinChars) {
    r.suggestion_codes.emplace_back(kMinLength.code);
    r.suggestions.emplace_back(kMinLength.italian);
  }
  for (Suggestion s : e.suggestions) {
    const CodedText& t = kSuggestions[static_cast<std::size_t>(s)];
    r.suggestion_codes.emplace_back(t.code);
    r.suggestions.emplace_back(t.italian);
  }
  // Both conditions are needed: a high score does not make up for too few characters.
  r.acceptable_as_primary = e.score >= kMasterPasswordMinScore && characters >= kMasterPasswordMinChars;
  return r;
}

StrengthRating strength_rate(std::string_view password) { return strength_feedback(password, {}); }

CoreResult<void> master_password_check(std::string_view password) {
  // Length is tested first, so a short password reports PasswordTooShort whatever its score, and
  // the estimator is not run for it.
  if (decode(password, nullptr, 0) < kMasterPasswordMinChars)
    return std::unexpected(CoreError(CoreErrorKind::PasswordTooShort));
  std::size_t characters = 0;
  if (run_estimator(password, {}, characters).score < kMasterPasswordMinScore)
    return std::unexpected(CoreError(CoreErrorKind::WeakPassword));
  return {};
}

}  // namespace quorel::core::health
