// Our estimator against the reference zxcvbn (Debian's python3-zxcvbn) on a corpus of a few
// thousand passwords built from a fixed seed: the scores and the warning kinds must agree.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "health/tables.hpp"
#include "quorel/core/health/strength.hpp"

namespace {

using quorel::core::health::strength_rate;
namespace tables = quorel::core::health::tables;

// Reads the reference's verdicts: one "score<TAB>warning code" line per password, "x" when
// the reference fails on it. The codes are ours; the messages are the reference's English.
constexpr const char* kOracle = R"PY(
import sys
from zxcvbn import zxcvbn
codes = [
    ("Straight rows of keys", "straight_rows_of_keys"),
    ("Short keyboard patterns", "short_keyboard_patterns"),
    ('Repeats like "aaa"', "repeats_like_aaa"),
    ('Repeats like "abcabcabc"', "repeats_like_abcabc"),
    ("This is a top-10", "top10_password"),
    ("This is a top-100", "top100_password"),
    ("This is a very common password", "common_password"),
    ("This is similar to a commonly used password", "similar_to_common_password"),
    ("Sequences like", "sequences_like_abc"),
    ("Recent years", "recent_years"),
    ("A word by itself", "word_by_itself"),
    ("Dates are often", "dates"),
    ("Names and surnames by themselves", "names_by_themselves"),
    ("Common names and surnames", "common_names"),
]
out = []
for line in open(sys.argv[1], encoding="ascii"):
    password = bytes.fromhex(line.strip()).decode("utf-8")
    try:
        r = zxcvbn(password)
    except Exception:
        out.append("x")
        continue
    warning = r["feedback"]["warning"] or ""
    code = "-"
    for prefix, c in codes:
        if warning.startswith(prefix):
            code = c
    if warning and code == "-":
        code = "?" + warning
    out.append("%d\t%s" % (r["score"], code))
sys.stdout.write("\n".join(out) + "\n")
)PY";

// Each word list is one block of text with its byte count. The block is split at the newlines, so
// "ab\ncd\n" gives "ab" and "cd"; `start` moves past the newline found, which relies on the last
// word being ended by one too. A name that no list has gives an empty vector.
std::vector<std::string> words_of(std::string_view name) {
  for (std::size_t l = 0; l < tables::kWordListCount; ++l) {
    if (name != tables::kWordLists[l].name) continue;
    std::vector<std::string> words;
    std::string_view all(tables::kWordLists[l].words, tables::kWordLists[l].bytes);
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\n', start);
      words.emplace_back(all.substr(start, end - start));
      start = end + 1;
    }
    return words;
  }
  return {};
}

// Builds the passwords to compare: a handwritten set first, then generated ones. Every draw goes
// through `range` and so through the one engine `rng_`, which means that adding, removing or
// moving a draw changes the passwords that come after it.
class Corpus {
 public:
  Corpus()
      : passwords_(words_of("passwords")),
        english_(words_of("english_wikipedia")),
        names_(words_of("female_names")),
        surnames_(words_of("surnames")) {}

  std::vector<std::string> build() {
    std::vector<std::string> out = {
        "password", "P@ssw0rd", "correct horse battery staple", "qwertyuiop", "1qaz2wsx", "Tr0ub4dor&3",
        "zxcvbnm", "ababab", "01/02/1990", "2019", "iloveyou2010", "drowssap", "PASSWORD123", "letmein!",
        "abcdefghij", "9876543210", "aaaaaaaaaaaa", "dragonDRAGON", "7ur71e5", "b4n4n4", "he1|o world",
        "Mario Rossi 1975", "qazwsxedcrfv", "!@#$%^&*()", "1q2w3e4r5t", "monkey123456", "19/08/2012",
        "2012-08-19", "marco.rossi", "passwordpassword", "p4ssw0rd!", "asdfghjkl;'", "Zxcvbn12345",
        "grazieMille2020", "caffè-latte", "ÀÉÎÕÜàéîõü", "привет123", "密码密码密码", "🙂🙂🙂🙂", "éééééééééééé",
        "batterystaplehorse", "SuperMan1999", "Ferrari458Italia", "1234567890qwerty", "wwwwwwwwwwwwwwwwww",
    };
    // 2400 passwords over 12 kinds, taken in turn, give 200 of each kind. With the 45 written by
    // hand the corpus has 2445 entries.
    for (int k = 0; k < 2400; ++k) out.push_back(one(k % 12));
    return out;
  }

 private:
  std::string one(int kind) {
    switch (kind) {
      case 0:  // a common password, as is or with a twist
        return maybe_caps(pick(passwords_, 5000));
      case 1:  // words with l33t and capitals, perhaps digits
        return maybe_digits(l33t(maybe_caps(pick(coin(2) ? english_ : passwords_, 20000))));
      case 2:
        return walk();
      case 3:
        return date();
      case 4:  // a word and a year
        return maybe_caps(pick(coin(2) ? english_ : names_, 5000)) + std::to_string(range(1950, 2049));
      case 5:
        return sequence();
      case 6:
        return repeat();
      case 7:
        return random_string();
      case 8:
        return passphrase();
      case 9:
        return non_ascii();
      case 10:  // names and surnames, alone or together
        return maybe_digits(maybe_caps(pick(names_, 3000)) + (coin(2) ? maybe_caps(pick(surnames_, 5000)) : ""));
      default:  // a mix of two of the above
        // Kinds 0 to 9 only: leaving out 11 keeps the recursion one level deep.
        return one(static_cast<int>(range(0, 9))) + one(static_cast<int>(range(0, 9)));
    }
  }

  // Both ends are included, so an index into a list needs `size - 1` as its upper end.
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  // True one time in `n`: `coin(3)` draws 0, 1 or 2 and succeeds on 0. `n` must be at least 1.
  bool coin(int n) { return range(0, static_cast<std::uint64_t>(n) - 1) == 0; }
  // Draws among the first `top` entries, or among the whole list when it is shorter. The list must
  // not be empty, because `size() - 1` would wrap round. The result refers into the list and is
  // copied by callers that change it.
  const std::string& pick(const std::vector<std::string>& list, std::size_t top) {
    return list[range(0, std::min(top, list.size()) - 1)];
  }

  // Six equal cases: first letter, all letters, each letter one time in three, last letter, and
  // two that leave the word alone. The casts to unsigned char are needed because `toupper` is
  // undefined for negative values other than EOF, which a plain char may hold.
  std::string maybe_caps(std::string w) {
    switch (range(0, 5)) {
      case 0:
        if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        break;
      case 1:
        for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 2:
        for (char& c : w)
          if (coin(3)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 3:
        if (!w.empty()) w.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(w.back())));
        break;
      default:
        break;
    }
    return w;
  }

  std::string l33t(std::string w) {
    static const std::map<char, std::string> kSubs = {
        {'a', "4@"}, {'b', "8"}, {'c', "({[<"}, {'e', "3"}, {'g', "69"}, {'i', "1!|"},
        {'l', "1|7"}, {'o', "0"}, {'s', "$5"}, {'t', "+7"}, {'x', "%"}, {'z', "2"},
    };
    // Half of the words have every possible letter replaced, the others each letter with an even
    // chance, so both full and partial substitutions occur.
    const bool all = coin(2);
    for (char& c : w) {
      // The lookup is by lower case, so capitals left by `maybe_caps` are replaced too: 'A'
      // becomes '4' or '@'. A character without an entry stays as it is.
      auto it = kSubs.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      if (it != kSubs.end() && (all || coin(2))) c = it->second[range(0, it->second.size() - 1)];
    }
    return w;
  }

  // One time in four a number from 0 to 99 is added, one in four a single symbol out of six, and
  // otherwise nothing.
  std::string maybe_digits(std::string w) {
    switch (range(0, 3)) {
      case 0:
        return w + std::to_string(range(0, 99));
      case 1:
        return w + std::string(1, "!?.#$*"[range(0, 5)]);
      default:
        return w;
    }
  }

  // Walks over neighbouring keys of a random keyboard graph, adding one character a step until the
  // length is reached.
  std::string walk() {
    const tables::Graph& g = tables::kGraphs[range(0, tables::kGraphCount - 1)];
    const std::size_t length = range(3, 14);
    std::size_t key = range(0, g.key_count - 1);
    std::size_t direction = range(0, g.slots - 1);
    std::string out = g.keys[key].key;
    while (out.size() < length) {
      // The direction is kept three times in four, or more when the redraw gives the same one,
      // which makes straight runs with a few turns instead of a random scatter.
      if (coin(4)) direction = range(0, g.slots - 1);
      const char* n = g.keys[key].neighbours[direction];
      // No key lies that way. A new direction is drawn and nothing is added, so the loop goes on
      // without using up length.
      if (!n) {
        direction = range(0, g.slots - 1);
        continue;
      }
      // A neighbour's second character, where there is one, is taken one time in six.
      const char next = n[(n[1] && coin(6)) ? 1 : 0];
      out += next;
      // The walk moves to the key whose first character was typed. If no key begins with that
      // character, `key` stays put and the next step leaves from the same place.
      for (std::size_t k = 0; k < g.key_count; ++k)
        if (g.keys[k].key[0] == next) key = k;
    }
    return out;
  }

  std::string two(std::uint64_t v, bool pad) { return (pad && v < 10 ? "0" : "") + std::to_string(v); }

  std::string date() {
    // The day is drawn without regard to the month, so impossible dates such as 31/02 can come up
    // too.
    const std::uint64_t d = range(1, 31), m = range(1, 12), y = range(1940, 2049);
    // A short year is always padded, whatever `pad` says: 2005 gives "05", not "5".
    const std::string year = coin(3) ? two(y % 100, true) : std::to_string(y);
    const bool pad = coin(2);
    const std::string sep = std::string(1, " /-._\\"[range(0, 5)]);
    // One date in three has no separator. With day 7, month 3, 2005, padding and "/", the first
    // order below gives "07/03/2005", or "07032005" without the separator.
    const std::string s = coin(3) ? "" : sep;
    switch (range(0, 2)) {
      case 0:
        return two(d, pad) + s + two(m, pad) + s + year;
      case 1:
        return year + s + two(m, pad) + s + two(d, pad);
      default:
        return two(m, pad) + s + two(d, pad) + s + year;
    }
  }

  std::string sequence() {
    static const std::string kRuns[] = {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789",
                                        "acegikmoqsuwy", "02468", "13579", "adgjmpsvy"};
    const std::string& run = kRuns[range(0, 6)];
    // The upper end follows the run, so the piece always fits. From "02468" the length is 3 to 5;
    // with length 4 the start is 0 or 1, giving "0246" or "2468", and half of the time the piece
    // is then reversed.
    const std::size_t length = range(3, std::min<std::size_t>(run.size(), 10));
    const std::size_t start = range(0, run.size() - length);
    std::string s = run.substr(start, length);
    if (coin(2)) s.assign(s.rbegin(), s.rend());
    return coin(3) ? pick(english_, 3000) + s : s;
  }

  std::string repeat() {
    std::string unit;
    switch (range(0, 2)) {
      case 0:
        unit = std::string(1, static_cast<char>(range(33, 126)));
        break;
      case 1:
        // `substr` stops at the end of the word, so a password shorter than the length drawn is
        // used whole.
        unit = pick(passwords_, 2000).substr(0, range(2, 4));
        break;
      default:
        unit = pick(english_, 5000);
        break;
    }
    std::string s;
    const std::size_t times = range(2, 6);
    // Copies stop before the string would pass 40 bytes: a 14-byte unit is repeated at most twice,
    // since 28 + 14 is 42.
    for (std::size_t k = 0; k < times && s.size() + unit.size() <= 40; ++k) s += unit;
    return coin(3) ? s + std::to_string(range(0, 999)) : s;
  }

  std::string random_string() {
    static const std::string kSets[] = {
        "abcdefghijklmnopqrstuvwxyz",
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{};:,.<>/?",
        "0123456789",
    };
    const std::string& set = kSets[range(0, 3)];
    // One string in eight is long, and lengths above 100 exercise the cut that both sides of the
    // comparison depend on.
    const std::size_t length = coin(8) ? range(40, 120) : range(4, 24);
    std::string s;
    for (std::size_t k = 0; k < length; ++k) s += set[range(0, set.size() - 1)];
    return s;
  }

  std::string passphrase() {
    const std::size_t count = range(2, 6);
    // Position 4 is the end of the string, where `substr` gives an empty result, so one passphrase
    // in five joins its words with nothing between them.
    const std::string sep = std::string(" -._").substr(range(0, 4), 1);
    std::string s;
    for (std::size_t k = 0; k < count; ++k) {
      if (k) s += sep;
      s += coin(4) ? maybe_caps(pick(english_, 20000)) : pick(english_, 20000);
    }
    return s;
  }

  std::string non_ascii() {
    static const std::string kPieces[] = {"è", "à", "ù", "ò", "é", "ì", "ß", "ø", "ñ", "ç", "Ä", "Ö",
                                          "п", "р", "и", "в", "е", "т", "λ", "ω", "密", "码", "🙂", "€"};
    std::string s;
    switch (range(0, 2)) {
      case 0: {  // a word with accents and a number
        std::string w = pick(english_, 5000);
        // Only the first ten pieces, the accented lower-case Latin letters, are used here; their
        // place in the array matters. Pieces are whole strings, so no character is ever split.
        for (char c : w) s += coin(4) ? kPieces[range(0, 9)] : std::string(1, c);
        return s + std::to_string(range(0, 9999));
      }
      case 1: {
        const std::size_t length = range(4, 16);
        for (std::size_t k = 0; k < length; ++k) s += kPieces[range(0, std::size(kPieces) - 1)];
        return s;
      }
      default:
        return pick(passwords_, 2000) + kPieces[range(0, std::size(kPieces) - 1)] + pick(english_, 5000);
    }
  }

  // The fixed seed makes a difference reported by one run come back in the next.
  std::mt19937_64 rng_{20240917};
  std::vector<std::string> passwords_, english_, names_, surnames_;
};

// Two digits a byte keep each password on one plain ASCII line, whatever spaces or accents it has;
// the script strips the line before decoding it. The cast to unsigned char keeps both indices
// within 0 to 15.
std::string hex(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string h;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

// The first 100 scalar values: the reference has no cut of its own.
std::string first_100(const std::string& s) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < 100) {
    // Steps over one byte and then over the continuation bytes (10xxxxxx) after it, so a character
    // is never cut: for "è", bytes c3 a8, `pos` goes from 0 to 2 and counts once.
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    ++count;
  }
  return s.substr(0, pos);
}

// Tries the system interpreter by its full path before the one on PATH, and takes the first that
// can import the module. An empty string means that neither can.
std::string find_reference_python() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(candidate) + " -c 'import zxcvbn' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  return {};
}

TEST(StrengthAgreement, ScoresAndWarningsMatchTheReferenceEstimator) {
  const std::string python = find_reference_python();
  ASSERT_FALSE(python.empty()) << "python3 with the zxcvbn module (Debian python3-zxcvbn) is needed";

  const std::vector<std::string> corpus = Corpus().build();
  ASSERT_GE(corpus.size(), 2000u);

  // `mkdtemp` writes the final name into this array, so it must be writable and not a pointer to a
  // literal.
  char dir_template[] = "/tmp/quorel-strength-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    std::ofstream script(dir + "/oracle.py");
    // In the script's table the last matching prefix wins, so "This is a top-10" must stay above
    // "This is a top-100": a top-100 message matches both.
    script << kOracle;
    std::ofstream list(dir + "/corpus.txt");
    for (const std::string& p : corpus) list << hex(first_100(p)) << '\n';
  }
  const std::string command = python + " " + dir + "/oracle.py " + dir + "/corpus.txt";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> verdicts;
  {
    // `fgets` hands over at most 4095 bytes at a time, so pieces are gathered in `line` until the
    // newline arrives.
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        verdicts.push_back(line);
        line.clear();
      }
    }
  }
  // `pclose` waits for the script to end, and only then are its files removed. The exit status is
  // checked after the clean-up, so a failed run leaves nothing behind.
  const int status = pclose(pipe);
  std::remove((dir + "/oracle.py").c_str());
  std::remove((dir + "/corpus.txt").c_str());
  rmdir(dir.c_str());
  ASSERT_EQ(status, 0);
  // Verdicts and passwords are matched by position alone, so a single missing line would shift all
  // the later pairs.
  ASSERT_EQ(verdicts.size(), corpus.size());

  // A few differences are shown; QUOREL_STRENGTH_DIFFERENCES=n shows up to n of them.
  const char* show_env = std::getenv("QUOREL_STRENGTH_DIFFERENCES");
  const std::size_t show = show_env ? std::strtoul(show_env, nullptr, 10) : 5;
  std::size_t compared = 0, failed = 0, same_score = 0, same_warning = 0, shown = 0;
  for (std::size_t k = 0; k < corpus.size(); ++k) {
    // Passwords the reference fails on are left out of both percentages and are limited separately
    // below.
    if (verdicts[k] == "x") {
      ++failed;
      continue;
    }
    const std::size_t tab = verdicts[k].find('\t');
    ASSERT_NE(tab, std::string::npos);
    const int score = std::stoi(verdicts[k].substr(0, tab));
    const std::string warning = verdicts[k].substr(tab + 1);
    // The script puts "?" before a message that none of its prefixes match. That stops the test,
    // since there is no code to compare it with.
    ASSERT_NE(warning[0], '?') << "unknown warning from the reference: " << warning.substr(1);

    // The whole password is passed here, while the reference got only its first 100 characters:
    // `strength_rate` makes that cut itself.
    const auto ours = strength_rate(corpus[k]);
    const std::string our_warning = ours.warning_code.value_or("-");
    ++compared;
    same_score += ours.score == score;
    same_warning += our_warning == warning;
    if ((ours.score != score || our_warning != warning) && shown < show) {
      ++shown;
      std::cout << "  differs: [" << corpus[k] << "] ours " << int(ours.score) << " " << our_warning
                << ", reference " << score << " " << warning << "\n";
    }
  }
  const double score_agreement = 100.0 * static_cast<double>(same_score) / static_cast<double>(compared);
  const double warning_agreement = 100.0 * static_cast<double>(same_warning) / static_cast<double>(compared);
  std::printf("strength agreement over %zu passwords: score %.2f%%, warning %.2f%%\n", compared, score_agreement,
              warning_agreement);
  // The division is between integers: 2445 / 100 allows 24 failures. With no failures, 98% leaves
  // room for 48 different scores and 95% for 122 different warnings.
  EXPECT_LE(failed, corpus.size() / 100) << "the reference failed on too many passwords";
  EXPECT_GE(score_agreement, 98.0);
  EXPECT_GE(warning_agreement, 95.0);
}

}  // namespace
