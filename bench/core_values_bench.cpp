/*
 * Measures writing one id, all zero bytes here, as hex.
 */
#include <benchmark/benchmark.h>

#include "quorel/core/values.hpp"

static void BM_IdToHex(benchmark::State& state) {
  quorel::core::Id id{};
  for (auto _ : state) benchmark::DoNotOptimize(quorel::core::id_to_hex(id));
}
BENCHMARK(BM_IdToHex);
