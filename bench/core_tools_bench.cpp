/*
 * Measures the password tools one call at a time: computing and parsing TOTP, generating passwords
 * and passphrases, parsing a breach range reply, and building the health report. Inputs are
 * prepared before each timed loop. The larger ones, the range reply and the list of logins, are
 * synthesised from the row index, with generated passwords for the logins that are neither weak
 * nor reused.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorel/core/breach.hpp"
#include "quorel/core/generator.hpp"
#include "quorel/core/health/report.hpp"
#include "quorel/core/totp.hpp"

// The password tools: one TOTP code and one generated secret per call, and the health report,
// which holds the session lock while it runs (target: 5,000 logins well under a second).

namespace {

using namespace quorel::core;

void BM_TotpCode(benchmark::State& state) {
  auto params = parse_totp("otpauth://totp/Acme:ann?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=SHA256");
  std::int64_t t = 1'700'000'000;
  // Moves the clock on by 30 seconds, the usual TOTP step, so successive passes ask for codes at
  // different times.
  for (auto _ : state) benchmark::DoNotOptimize(totp_code_compute(*params, t += 30));
}
BENCHMARK(BM_TotpCode)->Unit(benchmark::kMicrosecond);

void BM_TotpParse(benchmark::State& state) {
  const std::string uri = "otpauth://totp/Acme%20Corp:ann?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Acme&digits=8";
  for (auto _ : state) benchmark::DoNotOptimize(parse_totp(uri));
}
BENCHMARK(BM_TotpParse)->Unit(benchmark::kMicrosecond);

void BM_GeneratePassword20(benchmark::State& state) {
  const PasswordOptions o{20, true, true, true, true, false};
  for (auto _ : state) benchmark::DoNotOptimize(generate_password(o));
}
BENCHMARK(BM_GeneratePassword20)->Unit(benchmark::kMicrosecond);

void BM_GeneratePassword128Excluded(benchmark::State& state) {
  // The same switches as the 20-character case except the last, which is on here.
  const PasswordOptions o{128, true, true, true, true, true};
  for (auto _ : state) benchmark::DoNotOptimize(generate_password(o));
}
BENCHMARK(BM_GeneratePassword128Excluded)->Unit(benchmark::kMicrosecond);

void BM_GeneratePassphrase(benchmark::State& state) {
  const PassphraseOptions o{10, "-", true, true, WordList::Italian};
  for (auto _ : state) benchmark::DoNotOptimize(generate_passphrase(o));
}
BENCHMARK(BM_GeneratePassphrase)->Unit(benchmark::kMicrosecond);

// A range reply of the real shape: n suffix:count lines with CRLF, most of them padding.
void BM_PwnedRangeParse(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  std::string body;
  for (std::size_t i = 0; i < lines; ++i) {
    // A SHA-1 digest is 40 hex digits; a range reply leaves out the first five, so each line
    // carries the other 35.
    std::string suffix(35, '0');
    for (std::size_t k = 0, v = i * 2654435761u; k < 35; ++k, v = v * 31 + 7) suffix[k] = "0123456789ABCDEF"[v % 16];
    body += suffix + ":" + std::to_string(i % 3 == 0 ? 0 : i) + "\r\n";
  }
  const std::string digest = "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8";
  for (auto _ : state) benchmark::DoNotOptimize(parse_pwned_range(digest, body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_PwnedRangeParse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The row type handed to health_entries_collect as a span.
struct Stored {
  Id id{};
  Item item;
};

// Logins with generated passwords, one in five reused, one in seven weak, some old, some important.
std::vector<Stored> logins(std::size_t n) {
  std::vector<Stored> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    Stored& s = out[i];
    // The index goes into the last four bytes, high byte first, so ids stay distinct for up to
    // 2^32 rows. Index 258 ends in 0, 0, 1, 2.
    s.id[12] = static_cast<std::uint8_t>(i >> 24);
    s.id[13] = static_cast<std::uint8_t>(i >> 16);
    s.id[14] = static_cast<std::uint8_t>(i >> 8);
    s.id[15] = static_cast<std::uint8_t>(i);
    s.item.type = ItemKind::Login;
    // Tested before the multiples of 5, so index 35 is weak rather than reused. The weak passwords
    // also repeat: indexes 0 and 700 both get password0.
    if (i % 7 == 0) {
      s.item.password = SecretString("password" + std::to_string(i % 100));
    } else if (i % 5 == 0 && i > 0) {
      // For multiples of 5, i % 40 has at most eight values, so these logins form large reuse
      // groups. Indexes 5 and 45 share Shared-Secret-5!x.
      s.item.password = SecretString("Shared-Secret-" + std::to_string(i % 40) + "!x");
    } else {
      s.item.password = generate_password({16, true, true, true, true, false})->text;
    }
    // Three creation times, 40,000,000 seconds (about 463 days) apart, give the report different
    // ages to judge.
    s.item.created_at = 1'700'000'000 - static_cast<std::int64_t>(i % 3) * 40'000'000;
    s.item.urls.push_back(SecretString(i % 4 == 0 ? "https://accounts.google.com/" : "https://shop.example/"));
  }
  return out;
}

void BM_HealthReport(benchmark::State& state) {
  const auto rows = logins(static_cast<std::size_t>(state.range(0)));
  // Collected once, so the loop times the analysis and the report built from it. The current time
  // passed there is fixed, so password ages do not change between runs.
  const auto entries = health::health_entries_collect(std::span<const Stored>(rows));
  for (auto _ : state) {
    auto a = health::password_health_report(entries, 1'800'000'000);
    benchmark::DoNotOptimize(health::health_report_build(*a, 1'800'000'000));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HealthReport)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
