/*
 * Measures sealing and opening a buffer of 1 KiB, 64 KiB or 1 MiB, and computing the integrity tag
 * over 10,000 or 100,000 entries. The three share a fixed key, and their inputs are built before
 * the timed loop, so the size is what varies between the runs of one benchmark.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "quorel/core/integrity.hpp"
#include "quorel/core/seal.hpp"

namespace {

using namespace quorel::core;

Key bench_key() {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0x3c);
  return Key(raw);
}

void BM_SealRecord(benchmark::State& state) {
  const Key key = bench_key();
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0xa5);
  const std::uint8_t ad[] = {'q', 'u', 'o', 'r', 'e', 'l'};
  for (auto _ : state) {
    auto sealed = seal_record(key, plaintext, ad);
    benchmark::DoNotOptimize(sealed);
  }
  // Counts plaintext bytes; the associated data is left out of the rate.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealRecord)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_OpenRecord(benchmark::State& state) {
  const Key key = bench_key();
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0xa5);
  // Passed to both seal_record and open_record: opening has to present the same associated data
  // the record was sealed with.
  const std::uint8_t ad[] = {'q', 'u', 'o', 'r', 'e', 'l'};
  // Sealed once outside the loop. A failure ends the benchmark here, before the loop reads the
  // nonce and ciphertext.
  auto sealed = seal_record(key, plaintext, ad);
  if (!sealed) {
    state.SkipWithError("sealing failed");
    return;
  }
  for (auto _ : state) {
    auto opened = open_record(key, sealed->nonce, sealed->ciphertext, ad);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenRecord)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_IntegrityTag(benchmark::State& state) {
  const Key key = bench_key();
  Id vault{};
  vault.fill(0x77);
  std::vector<IntegrityEntry> entries;
  // Random ids, as in a real vault, so the sort does real work.
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    IntegrityEntry e;
    e.id = *id_new();
    // Revisions cycle through 0 to 16, so entry 20 gets revision 3.
    e.revision = static_cast<std::uint64_t>(i % 17);
    entries.push_back(e);
  }
  for (auto _ : state) {
    auto tag = integrity_tag(key, vault, 42, entries);
    benchmark::DoNotOptimize(tag);
  }
  // The rate is in entries per second, which lets the two list sizes be compared directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IntegrityTag)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
