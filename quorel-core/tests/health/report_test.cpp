/*
 * Checks the password health report over small sets of made-up logins. The helpers build rows,
 * analyse collects the entries and judges them at a given time under a given key, and
 * health_report_build turns the findings into lists of hex ids. The tests cover what is left out
 * of judgement, scores, reuse groups, age, missing one-time codes and the host taken from a URL.
 * Fixed times make the age limit exact to the second, and the groups must come out the same under
 * different keys.
 */
#include "quorel/core/health/report.hpp"
#include "quorel/core/health/strength.hpp"
#include "quorel/core/parallel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorel::core::health {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
// Taken from the code under test, so the boundary cases move along if the limit is changed.
constexpr std::int64_t kYear = kOldPasswordSeconds;

// The number goes into the last byte, so ids sort in the order of n and the expected lists can be
// written in that order.
Id id_n(std::uint8_t n) {
  Id id{};
  id[15] = n;
  return id;
}

struct Row {
  Id id{};
  Item item;
};

// An empty password argument leaves the field unset, which is a different case from a password
// that is set but empty. The default creation time is ten seconds before kNow, so such a login is
// not old.
Row login(std::uint8_t n, std::string_view password, std::int64_t created = kNow - 10) {
  Row r;
  r.id = id_n(n);
  r.item.type = ItemKind::Login;
  r.item.title.assign("login");
  if (!password.empty()) r.item.password = SecretString(password);
  r.item.created_at = created;
  return r;
}

HealthAnalysis analyse(const std::vector<Row>& rows, const Key& key, std::int64_t now = kNow) {
  const auto entries = health_entries_collect(std::span<const Row>(rows));
  return password_health_report(entries, now, key);
}

// Fills the 32 bytes with one value, so different arguments give different keys for showing that a
// result does not depend on the key.
Key key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return Key(bytes);
}

std::string hex_n(std::uint8_t n) { return id_to_hex(id_n(n)); }

// Strong, distinct passwords (score 4).
const char* const kStrong[] = {"Tq7#vLp2@Wz9!mKe", "Rb4$Xn8^Jc1&Hs6*", "Gm3!Pf9@Kw2#Zd7$", "Vy5%Ln0^Qt8&Ce4*"};

TEST(HealthReport, NothingToJudge) {
  std::vector<Row> rows;
  rows.push_back(login(1, ""));                    // no password at all
  rows.push_back(login(2, "x"));
  rows.back().item.password = SecretString("");     // an empty one
  // An important site without a code: if this row were judged, it would show up as a missing code.
  rows.back().item.urls.push_back(SecretString("https://github.com"));
  rows.push_back(login(3, "password"));
  rows.back().item.trashed_at = kNow - 5;           // weak, but in the trash
  rows.push_back(login(4, "password"));
  rows.back().item.type = ItemKind::Note;           // not a login
  const auto a = analyse(rows, key_of(1));
  EXPECT_EQ(a.checked, 0u);
  EXPECT_TRUE(a.items.empty());
  EXPECT_EQ(a.weak + a.reused + a.old + a.missing_totp, 0u);
}

// A large vault is rated by several threads: every login keeps its own password's score.
TEST(HealthReport, EachLoginOfALargeVaultKeepsItsOwnScore) {
  std::vector<Row> rows;
  std::map<std::string, std::uint8_t> expected;  // id -> score, for the weak ones
  for (int i = 0; i < 3000; ++i) {
    // A third are "estate0", "estate3" and so on, a third share "qwerty", and the rest are strong
    // ones made distinct by their number. Neighbouring rows thus tend to differ in score, which
    // would expose results stored under the wrong login.
    const std::string password = i % 3 == 0 ? "estate" + std::to_string(i) : i % 3 == 1 ? "qwerty" : std::string(kStrong[i % 4]) + std::to_string(i);
    Row r = login(0, password);
    // The index needs two bytes, since one would repeat after 256 rows: 300 is stored as 01 2c.
    r.id[13] = static_cast<std::uint8_t>(i >> 8);
    r.id[14] = static_cast<std::uint8_t>(i);
    // Rated here one by one, as the reference for the threaded run. Scores below 3 count as weak.
    const auto score = strength_rate(password).score;
    if (score < 3) expected[id_to_hex(r.id)] = score;
    rows.push_back(std::move(r));
  }
  const auto a = analyse(rows, key_of(3));
  std::map<std::string, std::uint8_t> weak;
  for (const auto& item : a.items)
    for (const auto& issue : item.issues)
      if (const auto* w = std::get_if<WeakIssue>(&issue)) weak[id_to_hex(item.id)] = w->score;
  EXPECT_EQ(a.checked, 3000u);
  EXPECT_EQ(a.weak, expected.size());
  // Comparing ids with their scores catches two swapped results, which the count alone would miss.
  EXPECT_EQ(weak, expected);
}

// Global because the hook is a plain function pointer that can capture nothing, and atomic because
// it may run on another thread. INT_MIN means that the hook has not reported.
std::atomic<int> g_rated_nice{INT_MIN};

// The rating is asked for as a vault opens, beside the window drawing its list: it runs below its
// caller, which keeps its own priority.
TEST(HealthReport, PasswordsAreRatedBelowTheCallersPriority) {
  const auto before = test_support::thread_nice();
  ASSERT_TRUE(before.has_value());
  // 19 is the highest nice value on Linux, so no thread could be placed below it and the
  // comparison would have no meaning.
  if (*before >= 19) GTEST_SKIP() << "the test already runs at the lowest priority";
  g_rated_nice = INT_MIN;
  below_caller_hook_set(+[] { g_rated_nice = test_support::thread_nice().value_or(INT_MIN); });
  std::vector<Row> rows;
  rows.push_back(login(1, "qwerty"));
  rows.push_back(login(2, kStrong[0]));
  const auto a = analyse(rows, key_of(4));
  // The hook is process-wide and must be cleared, or later analyses in the same run would still
  // call it.
  below_caller_hook_set(nullptr);
  EXPECT_EQ(a.weak, 1u);
  // A higher nice value means a lower priority. If the hook never ran, INT_MIN fails this check
  // too.
  EXPECT_GT(g_rated_nice.load(), *before) << "the passwords were rated at the caller's priority";
  EXPECT_EQ(test_support::thread_nice(), before);
}

TEST(HealthReport, ReuseGroupsOrderedByTheirSmallestIdWhateverTheKey) {
  std::vector<Row> rows;
  rows.push_back(login(1, kStrong[0]));
  rows.push_back(login(2, kStrong[1]));
  rows.push_back(login(3, kStrong[1]));
  rows.push_back(login(4, kStrong[0]));
  rows.push_back(login(5, kStrong[2]));
  rows.push_back(login(6, kStrong[1]));
  // An order taken from anything derived from the key could change between these rounds. The
  // groups are 1, 4 and 2, 3, 6; login 5 shares its password with nobody, so the count of reused
  // logins is 2 + 3 = 5.
  for (std::uint8_t k = 1; k <= 8; ++k) {
    const auto r = health_report_build(analyse(rows, key_of(k)), kNow);
    ASSERT_EQ(r.reused.size(), 2u);
    EXPECT_EQ(r.reused[0], (std::vector<std::string>{hex_n(1), hex_n(4)}));
    EXPECT_EQ(r.reused[1], (std::vector<std::string>{hex_n(2), hex_n(3), hex_n(6)}));
    EXPECT_EQ(r.reused_count, 5u);
    EXPECT_EQ(r.checked, 6u);
    EXPECT_TRUE(r.weak.empty());
  }
  const auto a = analyse(rows, key_of(3));
  // Login 5 has no issue and is not listed, which leaves five items, and items[1] is login 2.
  // Group numbers start at 0.
  ASSERT_EQ(a.items.size(), 5u);
  const auto& second = std::get<ReusedIssue>(a.items[1].issues[0]);
  EXPECT_EQ(second.group, 1u);
  EXPECT_EQ(second.size, 3u);
}

TEST(HealthReport, IssuesOfOneLoginInOrderAndCounted) {
  std::vector<Row> rows;
  rows.push_back(login(1, "password", kNow - 3 * kYear));
  rows.back().item.urls.push_back(SecretString("  HTTPS://user@Accounts.Google.com:443/login?x#y "));
  // A code made only of blanks counts as missing. Together with the weak, shared, three-year-old
  // password and the Google address, this login collects all four kinds of issue.
  rows.back().item.totp = SecretString("  \t ");
  rows.push_back(login(2, "password"));
  rows.push_back(login(3, kStrong[3]));
  // This site is not on the list of important domains, so its lack of a code raises no issue.
  rows.back().item.urls.push_back(SecretString("https://example.org"));
  const auto a = analyse(rows, key_of(9));
  ASSERT_EQ(a.items.size(), 2u);
  const auto& first = a.items[0].issues;
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<WeakIssue>(first[0]));
  EXPECT_TRUE(std::holds_alternative<ReusedIssue>(first[1]));
  // With no password history the creation time stands as the last change.
  EXPECT_EQ(std::get<OldIssue>(first[2]).last_change, kNow - 3 * kYear);
  EXPECT_TRUE(std::holds_alternative<MissingTotpIssue>(first[3]));
  EXPECT_LT(std::get<WeakIssue>(first[0]).score, 3);
  EXPECT_EQ(a.checked, 3u);
  EXPECT_EQ(a.weak, 2u);
  EXPECT_EQ(a.reused, 2u);
  EXPECT_EQ(a.old, 1u);
  EXPECT_EQ(a.missing_totp, 1u);

  const auto r = health_report_build(a, kNow);
  EXPECT_EQ(r.checked_at, kNow);
  EXPECT_EQ(r.weak, (std::vector<std::string>{hex_n(1), hex_n(2)}));
  EXPECT_EQ(r.old, (std::vector<std::string>{hex_n(1)}));
  EXPECT_EQ(r.missing_totp, (std::vector<std::string>{hex_n(1)}));
}

TEST(HealthReport, OldBoundaryAndPasswordHistory) {
  std::vector<Row> rows;
  rows.push_back(login(1, kStrong[0], kNow - kYear));      // exactly a year: not old
  rows.push_back(login(2, kStrong[1], kNow - kYear - 1));  // one second more: old
  rows.push_back(login(3, kStrong[2], kNow - 5 * kYear));  // changed 10 days ago: not old
  PasswordHistoryEntry h;
  h.value = SecretString("old one");
  h.changed_at = kNow - 2 * kYear;
  // The list stores a copy, so h can be altered and added again. The later of the two changes
  // decides, and neither the creation time nor the older change makes the login old.
  rows.back().item.password_history.push_back(h);
  h.changed_at = kNow - 10 * 86400;
  rows.back().item.password_history.push_back(h);
  rows.push_back(login(4, kStrong[3], kNow - 5 * kYear));  // a change in the future never makes it old
  h.changed_at = kNow + kYear;
  rows.back().item.password_history.push_back(h);
  // kNow minus the lowest int64 does not fit in 64 signed bits, so the age has to stop at the
  // maximum instead of wrapping to a negative number.
  rows.push_back(login(5, "Zx9!Qw8@Er7#Ty6$", std::numeric_limits<std::int64_t>::min()));  // saturates: old
  const auto r = health_report_build(analyse(rows, key_of(2)), kNow);
  EXPECT_EQ(r.old, (std::vector<std::string>{hex_n(2), hex_n(5)}));
}

TEST(HealthReport, MissingTotpOnlyForImportantLogins) {
  std::vector<Row> rows;
  // A domain matches itself and its subdomains, at a dot: gist.github.com counts, while
  // notgithub.com does not, nor does a name that merely begins with github.com.
  const char* urls[] = {"https://www.paypal.com/it", "github.com", "https://gist.github.com", "https://notgithub.com",
                        "https://github.com.evil.example", "https://[::1]:8080/", "mailto:someone@gmail.com"};
  std::uint8_t n = 1;
  for (const char* url : urls) {
    // kStrong has four entries and n goes past them, so the added exclamation marks keep the
    // passwords different.
    rows.push_back(login(n, kStrong[n % 4] + std::string(n, '!')));
    rows.back().item.urls.push_back(SecretString(url));
    ++n;
  }
  rows.push_back(login(n, "Ab1!Cd2@Ef3#Gh4$"));  // important site with a code: fine
  rows.back().item.urls.push_back(SecretString("https://x.com/home"));
  rows.back().item.totp = SecretString("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ");
  const auto r = health_report_build(analyse(rows, key_of(5)), kNow);
  // "mailto:someone@gmail.com": everything up to the last '@' goes before the port is cut, so gmail.com.
  EXPECT_EQ(r.missing_totp, (std::vector<std::string>{hex_n(1), hex_n(2), hex_n(3), hex_n(7)}));
}

TEST(HealthReport, UrlHosts) {
  const std::pair<const char*, const char*> rows[] = {
      {" https://WWW.Example.com:8443/path?q#f ", "example.com"},
      {"ftp://a:b@c@host.it/x", "host.it"},
      {"http://[2001:db8::1]:80/", "[2001:db8::1]"},
      {"www.", ""},
      {"", ""},
      {"example.com#frag", "example.com"},
  };
  for (const auto& [url, host] : rows) EXPECT_EQ(url_host(url), host) << url;
  // Adding or removing an important domain means changing this count as well.
  EXPECT_EQ(important_domains().size(), 42u);
}

TEST(HealthReport, TwoRunsUnderTheSystemKeyAgree) {
  std::vector<Row> rows;
  // Three passwords over twelve logins make three groups of four, and the logins with odd i are
  // two years old.
  for (std::uint8_t i = 0; i < 12; ++i) rows.push_back(login(i + 1, kStrong[i % 3], kNow - (i % 2) * 2 * kYear));
  const auto entries = health_entries_collect(std::span<const Row>(rows));
  auto a = password_health_report(entries, kNow);
  auto b = password_health_report(entries, kNow);
  // Without an explicit key the report can fail to be produced, so both results are tested before
  // they are used.
  ASSERT_TRUE(a && b);
  const auto ra = health_report_build(*a, kNow), rb = health_report_build(*b, kNow);
  EXPECT_EQ(ra.reused, rb.reused);
  EXPECT_EQ(ra.old, rb.old);
  EXPECT_EQ(ra.reused.size(), 3u);
}

}  // namespace
}  // namespace quorel::core::health
