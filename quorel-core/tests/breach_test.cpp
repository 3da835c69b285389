/*
 * Tests the lookup of leaked passwords by SHA-1 range, where only the first five hex digits of a
 * digest are asked for and the other 35 are matched locally. The parser is checked on its own
 * first, with a table of replies and with its size and line limits. TableApi then stands in for
 * the network, so the whole path can be followed: candidates are grouped by prefix, the prefixes
 * are fetched in one call, and each candidate is looked up in the reply for its prefix.
 */
#include "quorel/core/breach.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorel::core {
namespace {

// SHA-1 of "password".
constexpr std::string_view kDigest = "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8";
// The digest without its first five characters, 5BAA6: the 35 characters a reply line must carry
// to count as a hit.
constexpr std::string_view kSuffix = "1E4C9B93F3F0682250B6CF8331B7EE68FD8";

// Writes n in hex into the last eight places of a run of zeros: 42 is 0x2A, which gives 33 zeros
// and then 2A. Small numbers thus give valid suffixes that never equal kSuffix.
std::string other_suffix(int n) {
  std::string s(35, '0');
  for (std::size_t i = 0; i < 8; ++i) s[34 - i] = "0123456789ABCDEF"[(n >> (4 * i)) & 15];
  return s;
}

TEST(Breach, DigestAndPrefix) {
  EXPECT_EQ(pwned_prefix(std::string_view("password")).view(), kDigest);
  EXPECT_EQ(pwned_range_prefix(kDigest), "5BAA6");
  // An empty password yields no candidate, so it never takes part in a check.
  EXPECT_FALSE(breach_candidate_new(Id{}, "").has_value());
}

// Zero and an error are different answers. A well-formed reply without the suffix, even an empty
// one, counts 0, while a single malformed line spoils the whole reply, also when it comes after
// the hit.
TEST(Breach, RangeReplyTable) {
  const std::string pad = other_suffix(1) + ":0\r\n" + other_suffix(2) + ":0\r\n";
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::uint64_t> count;  // none: the format error
  };
  std::string lower(kSuffix);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The limit on counts is on digits, not on value: any 19 digits fit in 64 bits, and 20 are
  // refused even when leading zeros make the number 1.
  const std::vector<Row> rows = {
      {"hit among padding", pad + std::string(kSuffix) + ":3861493\r\n" + pad, 3861493},
      {"no hit", pad, 0},
      {"empty body", "", 0},
      {"padding line for the digest itself counts nothing", std::string(kSuffix) + ":0\r\n", 0},
      {"lower-case suffix matches", lower + ":12\n", 12},
      {"digest twice keeps the larger", std::string(kSuffix) + ":5\r\n" + std::string(kSuffix) + ":9\r\n" +
                                            std::string(kSuffix) + ":7", 9},
      {"blank lines and blanks around fields", "\r\n\n  " + std::string(kSuffix) + " : 4 \r\n\r\n", 4},
      {"largest count of 19 digits", std::string(kSuffix) + ":9999999999999999999", 9999999999999999999ull},
      {"count of 20 digits", std::string(kSuffix) + ":00000000000000000001", std::nullopt},
      {"count with a plus sign", pad + other_suffix(3) + ":+4\r\n", std::nullopt},
      {"empty count", pad + other_suffix(3) + ":\r\n", std::nullopt},
      {"suffix of 34 characters", other_suffix(3).substr(1) + ":1\r\n", std::nullopt},
      {"suffix of 36 characters", other_suffix(3) + "0:1\r\n", std::nullopt},
      {"non-hex suffix", std::string(34, '0') + "G:1\r\n", std::nullopt},
      {"no colon", pad + "hello\r\n", std::nullopt},
      {"malformed line after the hit", std::string(kSuffix) + ":5\r\nbad\r\n", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = parse_pwned_range(kDigest, r.body);
    if (r.count) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *r.count);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(core_error_text(got.error()), "formato non valido: risposta di Pwned Passwords");
    }
  }
}

TEST(Breach, SizeAndLineLimits) {
  // 73,584 lines of 57 bytes and eight blank lines: exactly 4 MiB.
  std::string body;
  // One byte more than the limit is reserved, since the test adds a last newline to go past it.
  body.reserve(kPwnedMaxBody + 1);
  const std::string line = other_suffix(7) + ":0000000000000000000\r\n";
  ASSERT_EQ(line.size(), 57u);
  while (body.size() + line.size() <= kPwnedMaxBody) body += line;
  while (body.size() < kPwnedMaxBody) body += "\n";
  ASSERT_EQ(body.size(), kPwnedMaxBody);
  // The fallback of 99 separates a refusal from a true zero: a body of exactly the maximum size
  // must parse and give 0.
  EXPECT_EQ(parse_pwned_range(kDigest, body).value_or(99), 0u);
  body += "\n";
  EXPECT_FALSE(parse_pwned_range(kDigest, body).has_value());

  std::string lines;
  const std::string short_line = other_suffix(8) + ":1\n";
  // For this to test the line limit, that many lines of 38 bytes must also fit within
  // kPwnedMaxBody; otherwise the size check would refuse them first.
  for (std::size_t i = 0; i < kPwnedMaxLines; ++i) lines += short_line;
  EXPECT_TRUE(parse_pwned_range(kDigest, lines).has_value());
  lines += short_line;
  EXPECT_FALSE(parse_pwned_range(kDigest, lines).has_value());
}

// Answers from a table keyed by prefix, recording every call.
class TableApi final : public BreachApi {
 public:
  std::map<std::string, std::string> replies;
  std::vector<std::vector<std::string>> calls;
  bool drop_one = false;
  // A prefix missing from the table gets an empty reply, which parses as no hits. Replies are in
  // the order of the prefixes, as the caller pairs them by position; drop_one removes the last one
  // and so needs at least one prefix.
  std::expected<std::vector<std::string>, BreachError> fetch_ranges(std::span<const std::string> prefixes,
                                                                   const BreachCancel&) override {
    calls.emplace_back(prefixes.begin(), prefixes.end());
    std::vector<std::string> out;
    for (const auto& p : prefixes) out.push_back(replies[p]);
    if (drop_one) out.pop_back();
    return out;
  }
};

TEST(Breach, SharedPrefixesGiveOneRequestAndSeparateLookups) {
  std::vector<BreachCandidate> cands;
  Id a{}, b{}, c{}, d{};
  a[0] = 1, b[0] = 2, c[0] = 3, d[0] = 4;
  cands.push_back(*breach_candidate_new(a, "password"));
  cands.push_back(*breach_candidate_new(b, "something else entirely"));
  cands.push_back(*breach_candidate_new(c, "password"));
  // Same prefix as "password", other suffix: planted by hand.
  BreachCandidate near;
  near.id = d;
  near.digest.assign("5BAA6" + other_suffix(42));
  cands.push_back(std::move(near));

  const BreachPlan plan = breach_plan_build(cands);
  const std::string other_prefix = pwned_range_prefix(cands[1].digest.view());
  // Prefixes stand in order of first appearance, each once, and prefix_of gives every candidate
  // its index in that list. Candidates 0, 2 and 3 share index 0 and the second has index 1.
  EXPECT_EQ(plan.prefixes, (std::vector<std::string>{"5BAA6", other_prefix}));
  EXPECT_EQ(plan.prefix_of, (std::vector<std::size_t>{0, 1, 0, 0}));

  TableApi api;
  api.replies["5BAA6"] = std::string(kSuffix) + ":10\r\n" + other_suffix(42) + ":2\r\n" + other_suffix(43) + ":0\r\n";
  const auto out = breach_check_ranges(cands, api);
  ASSERT_TRUE(out.has_value());
  // Both prefixes go out in a single call. The hits keep the order of the candidates, and the
  // second candidate counts as checked though it is not listed as breached.
  EXPECT_EQ(api.calls.size(), 1u);
  EXPECT_EQ(out->checked, 4u);
  ASSERT_EQ(out->breached.size(), 3u);
  EXPECT_EQ(out->breached[0].id, a);
  EXPECT_EQ(out->breached[0].count, 10u);
  EXPECT_EQ(out->breached[1].id, c);
  EXPECT_EQ(out->breached[2].id, d);
  EXPECT_EQ(out->breached[2].count, 2u);

  api.drop_one = true;
  EXPECT_EQ(breach_check_ranges(cands, api).error(), BreachError::BadResponse);
  // Switched off first, because the missing reply alone would give the same BadResponse. One
  // unreadable reply then fails the whole check, even though the other reply contains hits.
  api.drop_one = false;
  api.replies[other_prefix] = "garbage";
  EXPECT_EQ(breach_check_ranges(cands, api).error(), BreachError::BadResponse);
}

// With nothing to check, the result is a success with zero checked and the API is not called at
// all.
TEST(Breach, NoCandidatesNoRequest) {
  TableApi api;
  const auto out = breach_check_ranges({}, api);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->checked, 0u);
  EXPECT_TRUE(api.calls.empty());
  EXPECT_EQ(breach_error_text(BreachError::Unreachable), "servizio delle password trapelate non raggiungibile");
}

}  // namespace
}  // namespace quorel::core
