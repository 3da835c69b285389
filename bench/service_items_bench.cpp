/*
 * Times searches over vaults of 1,000 to 50,000 synthetic items and the saving of one item in a
 * vault of 10,000. Items are generated from their index alone, so their fields repeat from run to
 * run. Both benchmarks time the service call with their own clock on each pass and turn the
 * samples into p50 and p99 counters beside the framework's mean.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorel/core/item.hpp"
#include "quorel/service/item_writes.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/search.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/service/unlock.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/unlock.hpp"
#include "service_vault_support.hpp"

namespace {

using namespace quorel;
using namespace quorel::service;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {"banca", "posta", "lavoro", "casa", "social", "negozio", "viaggi", "studio"};

core::Item item_number(int i) {
  core::Item it;
  const std::string n = std::to_string(i);
  it.type = i % 10 == 9 ? core::ItemKind::Note : core::ItemKind::Login;
  // Title words cycle with each item and tags change every eight, so 64 consecutive items cover
  // every pair of title word and tag once.
  it.title.assign(std::string(i % 3 == 0 ? "Servizio " : "servizio ") + kWords[i % 8] + " " + n);
  it.urls.emplace_back("https://www.servizio" + n + ".example/accesso");
  it.username.emplace("utente" + n + "@example.com");
  it.password.emplace("password-di-prova-" + n);
  it.tags.emplace_back(kWords[(i / 8) % 8]);
  it.favorite = i % 7 == 0;
  // Many equal times, so the title and id tie-breaks are exercised.
  it.created_at = 1'700'000'000 + i / 4;
  // 7919 shares no factor with 5000, so times are scattered but distinct within 5,000 consecutive
  // items, and repeat in larger vaults.
  it.modified_at = 1'700'000'000 + (i * 7919) % 5000;
  if (i % 50 == 0) it.trashed_at = it.modified_at;
  return it;
}

// The vault is kept per file name and size, so both benchmarks share the 10,000-item one and saves
// stay visible to whatever runs later.
bench::ServiceVault* fixture(int items) { return bench::service_vault(items, "Grande.quorel", item_number); }

// Sorts the caller's samples in place. With 200 samples, p99 reads index 198; the clamp keeps the
// index in range.
void percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

// Args: items, sort (0 title, 1 modified, 2 created), query (0 empty, 1 three terms).
void BM_ItemsSearch(benchmark::State& state) {
  auto* f = fixture(static_cast<int>(state.range(0)));
  if (f == nullptr) {
    state.SkipWithError("fixture");
    return;
  }
  const auto sort = static_cast<records::SearchSort>(state.range(1));
  const std::string query = state.range(2) == 0 ? "" : "Servizio UTENTE1 example";
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = items_search_run(*f->service, query, {}, sort);
    // The clock is read before the result is destroyed, so the percentiles leave out that cost,
    // which the framework's mean includes.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r) {
      state.SkipWithError("search");
      return;
    }
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  percentiles(state, ms);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ItemsSearch)
    ->ArgNames({"items", "sort", "terms"})
    ->ArgsProduct({{1000, 10000, 50000}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// An update of one item in a 10,000-item vault: validation, one counted write (integrity tag over
// the whole vault), the index entry and the remembered change counter.
void BM_ItemSave(benchmark::State& state) {
  auto* f = fixture(static_cast<int>(state.range(0)));
  if (f == nullptr) {
    state.SkipWithError("fixture");
    return;
  }
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    records::ItemInput in;
    in.id.emplace(f->second_id);
    // Item 1 was generated as a login, so the update keeps its kind.
    in.kind = records::ItemKind::Login;
    in.title.assign("Servizio salvato " + std::to_string(++n));
    in.urls.emplace_back("https://salvato.example");
    // The password alternates between two values, so each save after a run's first one changes it.
    in.password.emplace("password-di-prova-" + std::to_string(n % 2));
    const auto start = Clock::now();
    auto r = item_save_run(*f->service, std::move(in));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r) {
      state.SkipWithError("save");
      return;
    }
  }
  percentiles(state, ms);
}
BENCHMARK(BM_ItemSave)->ArgName("items")->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
