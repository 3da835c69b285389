/*
 * Measures deriving a key from a master password, with the parameters made once before the loop.
 */
#include <benchmark/benchmark.h>

#include "quorel/core/kdf.hpp"

// One master-password derivation at the default cost (256 MiB, 3 passes, 4 lanes).
static void BM_DerivePasswordKeyDefault(benchmark::State& state) {
  auto params = quorel::core::kdf_params_default();
  if (!params) {
    state.SkipWithError("no random source");
    return;
  }
  for (auto _ : state) {
    auto key = quorel::core::derive_password_key("correct horse battery staple", *params);
    if (!key) {
      state.SkipWithError("derivation failed");
      return;
    }
    benchmark::DoNotOptimize(key->data());
  }
}
// Wall time, because lanes may run on other threads, whose work the benchmark thread's CPU time
// would miss.
BENCHMARK(BM_DerivePasswordKeyDefault)->Unit(benchmark::kMillisecond)->UseRealTime();
