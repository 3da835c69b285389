// Vault costs over real sealed items at 1,000, 10,000 and 100,000 items, so that growth shows: one
// item save (median and 95th percentile), unlocking without the key derivation, unlocking and
// opening every item, an import batch of every item in one counted write; and a key rotation over
// 10,000 items with 50,000 history rows (time and peak resident memory).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quorel/core/kdf.hpp"
#include "quorel/storage/create.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/rekey.hpp"
#include "quorel/storage/unlock.hpp"

namespace qs = quorel::storage;
namespace qc = quorel::core;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";

using bench::check;
using bench::login;

using Batch = std::vector<std::pair<qc::Id, qc::Item>>;

// The vaults, each built on first use and kept for the run: an empty one, one per size, and one
// with 10,000 items written six times each (50,000 history rows).
class Vaults {
 public:
  static Vaults& get() {
    static Vaults vaults;
    return vaults;
  }
  ~Vaults() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& empty() const { return empty_; }
  const qc::Key& vmk() const { return vmk_; }
  const qc::SecretArray<16>& secret_key() const { return secret_key_; }
  const qc::KdfParams& kdf() const { return kdf_; }

  const Batch& batch(std::size_t items) {
    auto& b = batches_[items];
    if (b.empty()) {
      b.reserve(items);
      for (std::size_t i = 0; i < items; ++i) b.emplace_back(*qc::id_new(), login(i));
    }
    return b;
  }

  // A vault holding `items` items, each at revision 1.
  const fs::path& items(std::size_t items) {
    auto& path = filled_[items];
    if (path.empty()) {
      path = dir_ / ("items-" + std::to_string(items) + ".quorel");
      auto db = open_copy(empty_, path);
      check(qs::insert_record(db, batch(items)));
    }
    return path;
  }

  const fs::path& history() {
    if (history_.empty()) {
      history_ = dir_ / "history.quorel";
      auto db = open_copy(items(10'000), history_);
      const qs::VaultKeyRef keys{db.vault_master_key(), db.vault_id()};
      check(qs::vault_counted_write(db, [&](qs::Connection& c) -> qs::StorageResult<void> {
        for (int round = 0; round < 5; ++round) {
          for (const auto& [id, item] : batch(10'000)) {
            if (auto r = qs::bump_record_revision(c, keys, id, item, false); !r) return std::unexpected(r.error());
          }
        }
        return {};
      }));
    }
    return history_;
  }

  // A private copy of a built vault, opened with its key.
  qs::VaultDb open_copy(const fs::path& from, const fs::path& to) const {
    fs::remove(to);
    fs::copy_file(from, to);
    return check(qs::vault_open_with_key(check(qs::open_vault(to)), vmk_));
  }
  fs::path scratch() const { return dir_ / "scratch.quorel"; }

 private:
  Vaults() {
    std::string pattern = (fs::temp_directory_path() / "quorel-vault-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    empty_ = dir_ / "empty.quorel";
    kdf_ = *qc::kdf_params_default();
    auto created = check(qs::create_vault(empty_, kPassword, kdf_));
    vmk_ = created.db.vault_master_key().clone();
    secret_key_ = created.secret_key;
  }

  fs::path dir_, empty_, history_;
  std::map<std::size_t, fs::path> filled_;
  std::map<std::size_t, Batch> batches_;
  qc::Key vmk_;
  qc::SecretArray<16> secret_key_;
  qc::KdfParams kdf_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

// One item save (a new revision of an existing item, the way the service saves an edit) into a
// vault of N items: one counted write with its integrity checks and a durable commit.
static void BM_ItemSave(benchmark::State& state) {
  auto& v = Vaults::get();
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& batch = v.batch(n);
  auto db = v.open_copy(v.items(n), v.scratch());
  // The handle's first write fills its page cache; an open vault pays that once.
  check(qs::record_update(db, batch[0].first, batch[0].second));
  std::vector<double> ms;
  std::size_t next = 1;
  for (auto _ : state) {
    const auto& [id, item] = batch[(next++ * 7919) % n];
    const auto start = std::chrono::steady_clock::now();
    check(qs::record_update(db, id, item));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_ItemSave)->Apply(sizes)->MinTime(1.0);

// Unlocking a vault of N items by its vault master key: reading the file without a key, then the
// unlock proper (slots, integrity row verified over every item) with no key derivation.
static void BM_UnlockWithoutKdf(benchmark::State& state) {
  auto& v = Vaults::get();
  const auto& path = v.items(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto db = check(qs::vault_open_with_key(check(qs::open_vault(path)), v.vmk()));
    benchmark::DoNotOptimize(db.last_counter());
  }
}
BENCHMARK(BM_UnlockWithoutKdf)->Apply(sizes);

// The same unlock followed by opening every item, as the service does to build its index.
static void BM_UnlockAndReadAll(benchmark::State& state) {
  auto& v = Vaults::get();
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& path = v.items(n);
  for (auto _ : state) {
    auto db = check(qs::vault_open_with_key(check(qs::open_vault(path)), v.vmk()));
    auto all = check(qs::records_read_all(db));
    if (all.size() != n) state.SkipWithError("wrong item count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_UnlockAndReadAll)->Apply(sizes);

// The unlock as the service makes it: every item opened in turn and looked at, none kept.
static void BM_UnlockAndVisitAll(benchmark::State& state) {
  auto& v = Vaults::get();
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& path = v.items(n);
  for (auto _ : state) {
    auto db = check(qs::vault_open_with_key(check(qs::open_vault(path)), v.vmk()));
    std::atomic<std::size_t> seen{0};  // visited on several threads
    check(qs::records_visit(db, [](std::size_t) {},
                            [&](std::size_t, const quorel::core::Id&, std::uint64_t, const quorel::core::Item& item) {
                              benchmark::DoNotOptimize(item.title.size());
                              seen.fetch_add(1, std::memory_order_relaxed);
                            }));
    if (seen.load() != n) state.SkipWithError("wrong item count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_UnlockAndVisitAll)->Apply(sizes);

// An import of N items: one counted write into an empty vault.
static void BM_InsertBatch(benchmark::State& state) {
  auto& v = Vaults::get();
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& batch = v.batch(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<qs::VaultDb> db(v.open_copy(v.empty(), v.scratch()));
    state.ResumeTiming();
    check(qs::insert_record(*db, batch));
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_InsertBatch)->Apply(sizes);

// A master-password change with key rotation over 10,000 items and 50,000 history rows. The
// time includes the one Argon2id derivation of the new primary slot (256 MiB, 3 passes), which
// also sets a floor under the peak memory.
static void BM_RekeyWithKeys10000x50000(benchmark::State& state) {
  auto& v = Vaults::get();
  const auto& history = v.history();
  std::int64_t peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<qs::VaultDb> db(v.open_copy(history, v.scratch()));
    const std::int64_t base = bench::peak_start();
    state.ResumeTiming();
    auto result = check(qs::vault_rekey_with_keys(*db, kPassword, v.secret_key().span(), v.kdf(), {}));
    state.PauseTiming();
    peak_growth = std::max(peak_growth, bench::peak_growth_kib(base));
    benchmark::DoNotOptimize(result.primary_slots.data());
    db.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth) / 1024.0;
}
BENCHMARK(BM_RekeyWithKeys10000x50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
