/*
 * Checks one-time codes, the secrets and URIs they come from, and the labels read out of such
 * URIs. Seeds pass through secret_of and totp_params_new into a TotpParams, and code_at turns that
 * and a time into text to compare with fixed vectors or with a live oathtool process. The URI
 * tests go the other way as well, writing parameters out and parsing them back. Most checks are
 * table-driven: a failed EXPECT lets the loop go on, while a failed ASSERT ends the test at that
 * row. The tests share no mutable state, so their order does not matter.
 */
#include "quorel/core/totp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorel::core {
namespace {

using test_support::text_bytes;

SecretBytes secret_of(std::string_view s) {
  const auto b = text_bytes(s);
  return SecretBytes(b.begin(), b.end());
}

// The defaults of 8 digits and 30 seconds are the settings of the RFC vectors. Use it only with
// values in range; tests of refused values call totp_params_new directly and read its error.
TotpParams params(std::string_view seed, TotpAlgorithm a, std::uint8_t digits = 8, std::uint32_t period = 30) {
  auto p = totp_params_new(secret_of(seed), a, digits, period);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// The code is copied into a plain string because the view points into the local result. A failed
// computation yields "", which no expected code equals, so the caller's comparison fails too.
std::string code_at(const TotpParams& p, std::int64_t t) {
  auto c = totp_code_compute(p, t);
  EXPECT_TRUE(c.has_value());
  return c ? std::string(c->code.view()) : std::string();
}

// RFC 6238, Appendix B: the seeds are the ASCII digits repeated to the hash's output length.
TEST(Totp, Rfc6238AppendixBVectorsForAllThreeHashes) {
  // Seeds of 20, 32 and 64 bytes, the output lengths of the three hashes. One shared seed would
  // not give the published codes.
  const std::string s1 = "12345678901234567890";
  const std::string s256 = "12345678901234567890123456789012";
  const std::string s512 = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Row {
    std::int64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // 1111111109 and 1111111111 lie on either side of a step that begins at 1111111110, giving
  // counters 37037036 and 37037037. 20000000000 does not fit in 32 bits, and "07081804" shows that
  // codes are compared as text with their leading zero.
  const Row rows[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  const auto p1 = params(s1, TotpAlgorithm::Sha1);
  const auto p256 = params(s256, TotpAlgorithm::Sha256);
  const auto p512 = params(s512, TotpAlgorithm::Sha512);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.time);
    EXPECT_EQ(code_at(p1, r.time), r.sha1);
    EXPECT_EQ(code_at(p256, r.time), r.sha256);
    EXPECT_EQ(code_at(p512, r.time), r.sha512);
  }
}

// The remaining time is the period minus the time modulo the period: 30 - 29 = 1 one second before
// the step ends, and the full 30, not 0, when a new step begins at 30. A negative time is refused
// instead of being mapped to a counter.
TEST(Totp, RemainingSecondsAndRefusedTime) {
  const auto p = params("12345678901234567890", TotpAlgorithm::Sha1, 6, 30);
  EXPECT_EQ(totp_code_compute(p, 0)->remaining, 30u);
  EXPECT_EQ(totp_code_compute(p, 29)->remaining, 1u);
  EXPECT_EQ(totp_code_compute(p, 30)->remaining, 30u);
  EXPECT_EQ(totp_code_compute(p, -1).error(), TotpError::InvalidTime);
  EXPECT_EQ(totp_code_compute(p, 59)->code.view(), "287082");  // six digits: the low end of the eight
}

// Codes agree with Debian's oathtool over several seeds, hashes, digit counts and periods.
TEST(Totp, CodesAgreeWithOathtool) {
  struct Case {
    std::string seed;
    TotpAlgorithm algorithm;
    const char* oath_name;
    std::uint8_t digits;
    std::uint32_t period;
    std::int64_t time;
  };
  // The rows sit on the limits of the accepted ranges. A period of 1 makes the counter equal to
  // the time, 4102444800 is an exact multiple of 45 and so the first second of a step, and the
  // last row pairs the longest secret (128 bytes, exactly one SHA-512 block) with the longest
  // period (300), so time 1 still has counter 0.
  const std::vector<Case> cases = {
      {"quorel-vedu-seed-0001", TotpAlgorithm::Sha1, "sha1", 6, 30, 1700000000},
      {"another seed with 26 bytes", TotpAlgorithm::Sha256, "sha256", 7, 60, 1234},
      {std::string(100, 'k'), TotpAlgorithm::Sha512, "sha512", 8, 45, 4102444800},
      {std::string(70, 'x'), TotpAlgorithm::Sha256, "sha256", 6, 1, 987654321},  // key longer than the block
      {std::string(129 - 1, 'z'), TotpAlgorithm::Sha512, "sha512", 8, 300, 1},
  };
  for (const Case& c : cases) {
    const auto p = params(c.seed, c.algorithm, c.digits, c.period);
    // oathtool reads the seed as Base32 because of -b. That form holds only letters and digits, so
    // it can stand unquoted in the shell command even for the seed that contains blanks.
    const std::string b32(base32_encode(p.secret).view());
    const std::string cmd = "oathtool --totp=" + std::string(c.oath_name) + " -b --digits=" + std::to_string(c.digits) +
                            " -s " + std::to_string(c.period) + " -N @" + std::to_string(c.time) + " " + b32 +
                            " 2>/dev/null";
    // popen starts a shell, so a missing oathtool does not give a null pipe; it shows up below as
    // no output and a non-zero exit status.
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << "oathtool could not be started";
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // The pipe is closed before the assertion, which returns from the test when it fails and would
    // otherwise leave the stream open.
    const int status = pclose(pipe);
    ASSERT_TRUE(read && status == 0) << "oathtool is missing or failed (scripts/deps.sh installs it)";
    std::string expected(line);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    EXPECT_EQ(code_at(p, c.time), expected) << c.oath_name << " digits " << int(c.digits) << " period " << c.period;
  }
}

// The order is secret length, digits, period. The first call breaks all three limits and must
// report the length; the 10-byte secret with 5 digits and period 0 must report the digits.
// Accepted are 10 to 128 bytes, 6 to 8 digits and periods of 1 to 300 seconds.
TEST(Totp, ParamsRangeChecksInOrder) {
  EXPECT_EQ(totp_params_new(secret_of("123456789"), TotpAlgorithm::Sha1, 9, 0).error(), TotpError::SecretLength);
  EXPECT_EQ(totp_params_new(secret_of(std::string(129, 'a')), TotpAlgorithm::Sha1, 6, 30).error(),
            TotpError::SecretLength);
  EXPECT_EQ(totp_params_new(secret_of("1234567890"), TotpAlgorithm::Sha1, 5, 0).error(), TotpError::Digits);
  EXPECT_EQ(totp_params_new(secret_of("1234567890"), TotpAlgorithm::Sha1, 9, 30).error(), TotpError::Digits);
  EXPECT_EQ(totp_params_new(secret_of("1234567890"), TotpAlgorithm::Sha1, 8, 301).error(), TotpError::Period);
  EXPECT_EQ(totp_params_new(secret_of("1234567890"), TotpAlgorithm::Sha1, 8, 0).error(), TotpError::Period);
  EXPECT_TRUE(totp_params_new(secret_of(std::string(128, 'a')), TotpAlgorithm::Sha1, 8, 300).has_value());
}

// 10 bytes "1234567890" in Base32.
constexpr std::string_view k10 = "GEZDGNBVGY3TQOJQ";

// One row of ParseTable. With no error the text must parse to the three values below, whose
// defaults are what a bare secret or a URI without these parameters gives, so a row names only
// what differs.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<TotpError> error;
  TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
  std::uint8_t digits = 6;
  std::uint32_t period = 30;
};

// Base32 carries 5 bits a symbol: the 16 symbols of k10 make 80 bits or 10 bytes, 15 symbols only
// 9 whole bytes. Counts of 1, 3 or 6 modulo 8 are refused because no whole number of bytes encodes
// to them. The 2048-byte limit applies before trimming, so 16 symbols and 2033 blanks are too
// long.
TEST(Totp, ParseTable) {
  const std::string u = "otpauth://totp/Acme:ann?secret=" + std::string(k10);
  // The rows also fix which error wins. Syntax, algorithm names and repeats are judged while the
  // query is read from left to right, a bad value before its repetition; ranges come afterwards in
  // the order of totp_params_new. Thus "digits=2&algorithm=MD5" reports the algorithm, but
  // "digits=x&algorithm=MD5" the digits.
  const std::vector<ParseCase> cases = {
      {"bare secret", std::string(k10), {}},
      {"bare lower case with blanks, hyphens and padding", "gezd gnbv\tgy3t-qojq====", {}},
      {"bare 9 bytes", "GEZDGNBVGY3TQOI", TotpError::SecretLength},
      {"bare 128 bytes", std::string(205, 'A'), {}},  // 205 symbols: 128 bytes and 1 bit over
      {"bare 129 bytes", std::string(207, 'A'), TotpError::SecretLength},
      {"bare symbol count 1 mod 8", std::string(k10) + "A", TotpError::InvalidBase32},
      {"bare symbol count 3 mod 8", std::string(k10) + "AAA", TotpError::InvalidBase32},
      {"bare symbol count 6 mod 8", std::string(k10) + "AAAAAA", TotpError::InvalidBase32},
      {"letter after padding", "GEZDGNBVGY3TQOJQ=A", TotpError::InvalidBase32},
      {"bare with a foreign character", "GEZDGNBVGY3TQOJ1", TotpError::InvalidBase32},
      {"white space only", " \t\n\u3000", TotpError::Empty},
      {"empty", "", TotpError::Empty},
      {"too long even when trimmed valid", std::string(k10) + std::string(2049 - k10.size(), ' '),
       TotpError::TooLong},
      {"exactly 2048 bytes is examined", std::string(k10) + std::string(2048 - k10.size(), ' '), {}},
      {"plain uri", u, {}},
      {"upper-case scheme, type and keys", "OTPAUTH://TOTP/x?SECRET=" + std::string(k10) + "&DIGITS=8", {},
       TotpAlgorithm::Sha1, 8},
      {"hotp", "otpauth://hotp/x?secret=" + std::string(k10) + "&counter=1", TotpError::Hotp},
      {"HOTP upper", "otpauth://HOTP/x?secret=" + std::string(k10), TotpError::Hotp},
      {"no slash", "otpauth://totp?secret=" + std::string(k10), TotpError::InvalidUri},
      {"type too long", "otpauth://totps/x?secret=" + std::string(k10), TotpError::InvalidUri},
      {"other type", "otpauth://abcd/x?secret=" + std::string(k10), TotpError::InvalidUri},
      {"no query", "otpauth://totp/x", TotpError::MissingSecret},
      {"query only after fragment", "otpauth://totp/x#?secret=" + std::string(k10), TotpError::MissingSecret},
      {"no secret key", "otpauth://totp/x?issuer=a", TotpError::MissingSecret},
      {"empty parameters skipped", "otpauth://totp/x?&&secret=" + std::string(k10) + "&&", {}},
      {"bad escape in an ignored key", u + "&image=%zz", TotpError::InvalidUri},
      {"bad escape at the end", u + "&issuer=%4", TotpError::InvalidUri},
      {"two issuers", u + "&issuer=a&issuer=b", {}},
      {"percent-encoded secret", "otpauth://totp/x?secret=GEZD%47NBVGY3TQOJQ", {}},
      {"algorithm lower case with hyphen", u + "&algorithm=sha-256", {}, TotpAlgorithm::Sha256},
      {"algorithm sha512", u + "&algorithm=SHA512", {}, TotpAlgorithm::Sha512},
      {"algorithm md5", u + "&algorithm=MD5", TotpError::Algorithm},
      {"digits 06", u + "&digits=06", {}, TotpAlgorithm::Sha1, 6},
      {"digits 9", u + "&digits=9", TotpError::Digits},
      {"digits 256", u + "&digits=256", TotpError::Digits},
      {"digits empty", u + "&digits", TotpError::Digits},
      {"digits signed", u + "&digits=+8", TotpError::Digits},  // '+' decodes to a space
      {"period 0", u + "&period=0", TotpError::Period},
      {"period 301", u + "&period=301", TotpError::Period},
      {"period of 10 digits", u + "&period=0000000060", TotpError::Period},
      {"period 60", u + "&period=60", {}, TotpAlgorithm::Sha1, 6, 60},
      {"two valid secrets", u + "&secret=" + std::string(k10), TotpError::RepeatedParameter},
      {"second secret invalid", u + "&secret=1", TotpError::InvalidBase32},
      {"second digits invalid before repeat", u + "&digits=8&digits=999", TotpError::Digits},
      {"two valid periods", u + "&period=30&period=30", TotpError::RepeatedParameter},
      {"first error in query order wins", u + "&digits=x&algorithm=MD5", TotpError::Digits},
      {"ranges are checked after the query", u + "&digits=2&algorithm=MD5", TotpError::Algorithm},
      {"9-byte secret with digits 9", "otpauth://totp/x?secret=GEZDGNBVGY3TQOI&digits=9", TotpError::SecretLength},
      {"digits range before period range", u + "&period=0&digits=9", TotpError::Digits},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_totp(c.text);
    if (c.error) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error(), *c.error);
    } else {
      ASSERT_TRUE(p.has_value()) << totp_error_text(p.error());
      EXPECT_EQ(p->algorithm, c.algorithm);
      EXPECT_EQ(p->digits, c.digits);
      EXPECT_EQ(p->period, c.period);
    }
  }
}

// ParseTable does not look at the secret itself; here the decoded bytes are compared. The 16
// symbols need no padding, yet two '=' are accepted, as the number of padding signs is not
// checked.
TEST(Totp, ParsedSecretBytes) {
  auto p = parse_totp("gezd gnbv-gy3t qojq==");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->secret.begin(), p->secret.end()), "1234567890");
}

TEST(Totp, WriteUriTable) {
  struct Row {
    TotpAlgorithm a;
    std::uint8_t digits;
    std::uint32_t period;
    const char* label;
    const char* uri;
  };
  // A parameter is written only where it differs from SHA1, 6 digits and 30 seconds, so the first
  // row has the secret alone and the second all three. In the label ':' stays as it is, while
  // other reserved characters and the bytes of non-ASCII ones are percent-encoded.
  const Row rows[] = {
      {TotpAlgorithm::Sha1, 6, 30, "Quorel", "otpauth://totp/Quorel?secret=GEZDGNBVGY3TQOJQ"},
      {TotpAlgorithm::Sha512, 8, 60, "Acme:ann smith",
       "otpauth://totp/Acme:ann%20smith?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA512&digits=8&period=60"},
      {TotpAlgorithm::Sha256, 6, 30, "é/?&=+-._~", "otpauth://totp/%C3%A9%2F%3F%26%3D%2B-._~?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA256"},
      {TotpAlgorithm::Sha1, 7, 30, "", "otpauth://totp/?secret=GEZDGNBVGY3TQOJQ&digits=7"},
  };
  for (const Row& r : rows) {
    auto p = totp_params_new(secret_of("1234567890"), r.a, r.digits, r.period);
    ASSERT_TRUE(p);
    const SecretString uri = write_otpauth_uri(*p, r.label);
    EXPECT_EQ(uri.view(), r.uri);
    // Reading the URI back proves that the parameters left out return as the same defaults; the
    // writer and the parser must agree on them.
    auto back = parse_totp(uri.view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(ct_equal(back->secret, p->secret));
    EXPECT_EQ(back->algorithm, r.a);
    EXPECT_EQ(back->digits, r.digits);
    EXPECT_EQ(back->period, r.period);
  }
}

// Lengths 0 to 12 meet each remainder modulo 5 at least twice, and so each shape of the last
// Base32 group. Empty input round-trips here, although parse_totp refuses an empty text.
TEST(Totp, Base32RoundTripsEveryTailLength) {
  for (std::size_t n = 0; n <= 12; ++n) {
    SecretBytes b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0xA5 ^ (i * 37)));
    const SecretString text = base32_encode(b);
    auto back = base32_decode(text.view());
    ASSERT_TRUE(back) << n;
    EXPECT_TRUE(ct_equal(*back, b)) << n;
  }
  // "f" is 01100110: the first five bits are 12 (M), the other three filled up with zeros are
  // 11000 or 24 (Y).
  EXPECT_EQ(base32_encode(text_bytes("f")).view(), "MY");          // RFC 4648 vectors, unpadded
  EXPECT_EQ(base32_encode(text_bytes("foobar")).view(), "MZXW6YTBOI");
}

// Label reading reports no errors: what cannot be read is just absent. The first issuer parameter
// that has a '=' replaces the label's issuer, unless it is badly escaped or cleans to nothing;
// later ones are not consulted. The colon is looked for after decoding, so %3A splits too, and a
// label that is not UTF-8 is dropped whole.
TEST(Totp, LabelParseTable) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> issuer;
    std::optional<std::string> account;
  };
  const std::string s = "?secret=GEZDGNBVGY3TQOJQ";
  const std::vector<Row> rows = {
      {"label issuer replaced by parameter", "otpauth://totp/Acme:ann" + s + "&issuer=Acme%20Corp", "Acme Corp",
       "ann"},
      {"no parameter", "otpauth://totp/Acme:ann" + s, "Acme", "ann"},
      {"bad escape in parameter keeps label", "otpauth://totp/Acme:ann" + s + "&issuer=%G1", "Acme", "ann"},
      {"parameter cleaning to nothing", "otpauth://totp/Acme:ann" + s + "&issuer=%01%20", "Acme", "ann"},
      {"only the first issuer parameter", "otpauth://totp/ann" + s + "&ISSUER=%zz&issuer=Later", {}, "ann"},
      {"issuer parameter without '=' is skipped", "otpauth://totp/ann" + s + "&issuer&issuer=B", "B", "ann"},
      {"no colon", "otpauth://totp/ann%40example.com" + s, {}, "ann@example.com"},
      {"encoded colon and blanks", "otpauth://totp/%20Big%20Co%3A%20%20me%20" + s, "Big Co", "me"},
      {"empty label", "otpauth://totp/" + s, {}, {}},
      {"controls and spaces only", "otpauth://totp/%01%02%20%7F" + s, {}, {}},
      {"fragment dropped", "  otpauth://totp/ann#frag?issuer=X  ", {}, "ann"},
      {"not utf-8 label", "otpauth://totp/%FF:x" + s + "&issuer=Ok", "Ok", {}},
      {"not otpauth", "https://example.com/a:b", {}, {}},
      {"no slash", "otpauth:", {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const OtpauthLabel l = otpauth_label_parse(r.text);
    EXPECT_EQ(l.issuer, r.issuer);
    EXPECT_EQ(l.account, r.account);
  }
}

// The limit counts characters, not bytes: 100 letters of two bytes are cut to 128 bytes, never
// inside a letter. In the second check the 64th character is the blank, so the cut leaves it at
// the end and trimming gives 63.
TEST(Totp, LabelCutToSixtyFourCharacters) {
  std::string label;
  for (int i = 0; i < 100; ++i) label += "è";
  const OtpauthLabel l = otpauth_label_parse("otpauth://totp/" + label + "?secret=GEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(l.account);
  EXPECT_EQ(*l.account, label.substr(0, 128));  // 64 two-byte characters
  EXPECT_EQ(otpauth_text_clean(std::string(63, 'a') + " b"), std::string(63, 'a'));  // cut, then trimmed again
}

TEST(Totp, ErrorTexts) {
  EXPECT_EQ(totp_error_text(TotpError::Hotp),
            "i codici 2FA a contatore (HOTP) non sono supportati: serve un codice a tempo (TOTP)");
  EXPECT_EQ(totp_error_text(TotpError::InvalidTime), "istante non valido per il codice 2FA");
  EXPECT_EQ(totp_algorithm_name(TotpAlgorithm::Sha256), "SHA256");
}

}  // namespace
}  // namespace quorel::core
