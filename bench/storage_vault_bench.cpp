// Vault costs over real sealed items: a 10,000-item import batch, the unlock of a 10,000-item
// vault without the key derivation, and a key rotation over 10,000 items with 50,000 history rows
// (time and peak resident memory).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

template <class T>
T check(qs::StorageResult<T> r) {
  if (!r) throw std::runtime_error(qs::storage_error_text(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A typical login.
qc::Item login(std::size_t i) {
  qc::Item item;
  item.title.assign("Conto " + std::to_string(i));
  item.urls.emplace_back("https://banca" + std::to_string(i) + ".example.it/accesso");
  item.username = qc::SecretString("utente." + std::to_string(i) + "@posta.example.it");
  item.password = qc::SecretString("kT9#vQ2!wZ" + std::to_string(i * 7919));
  item.notes = qc::SecretString("Codice cliente " + std::to_string(i * 31));
  item.created_at = 1'700'000'000 + static_cast<std::int64_t>(i);
  item.modified_at = item.created_at;
  return item;
}

// The vaults, built once per run: an empty one, one with 10,000 items, and one with 10,000
// items written six times each (50,000 history rows).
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
  const fs::path& items() const { return items_; }
  const fs::path& history() const { return history_; }
  const qc::Key& vmk() const { return vmk_; }
  const qc::SecretArray<16>& secret_key() const { return secret_key_; }
  const qc::KdfParams& kdf() const { return kdf_; }
  const std::vector<std::pair<qc::Id, qc::Item>>& batch() const { return batch_; }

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
    items_ = dir_ / "items.quorel";
    history_ = dir_ / "history.quorel";
    kdf_ = *qc::kdf_params_default();
    {
      auto created = check(qs::create_vault(empty_, kPassword, kdf_));
      vmk_ = created.db.vault_master_key().clone();
      secret_key_ = created.secret_key;
    }
    for (std::size_t i = 0; i < 10'000; ++i) batch_.emplace_back(*qc::id_new(), login(i));
    {
      auto db = open_copy(empty_, items_);
      check(qs::insert_record(db, batch_));
    }
    {
      auto db = open_copy(items_, history_);
      const qs::VaultKeyRef keys{db.vault_master_key(), db.vault_id()};
      check(qs::vault_counted_write(db, [&](qs::Connection& c) -> qs::StorageResult<void> {
        for (int round = 0; round < 5; ++round) {
          for (const auto& [id, item] : batch_) {
            if (auto r = qs::bump_record_revision(c, keys, id, item, false); !r) return std::unexpected(r.error());
          }
        }
        return {};
      }));
    }
  }

  fs::path dir_, empty_, items_, history_;
  qc::Key vmk_;
  qc::SecretArray<16> secret_key_;
  qc::KdfParams kdf_;
  std::vector<std::pair<qc::Id, qc::Item>> batch_;
};

// Peak resident memory since the last reset, in KiB (Linux).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

// An import of 10,000 items: one counted write.
static void BM_InsertRecord10000(benchmark::State& state) {
  auto& v = Vaults::get();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<qs::VaultDb> db(v.open_copy(v.empty(), v.scratch()));
    state.ResumeTiming();
    check(qs::insert_record(*db, v.batch()));
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_InsertRecord10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Unlocking a 10,000-item vault by its vault master key: reading the file without a key, then
// the unlock proper (slots, integrity row verified over every item) with no key derivation.
static void BM_UnlockWithoutKdf10000(benchmark::State& state) {
  auto& v = Vaults::get();
  for (auto _ : state) {
    auto db = check(qs::vault_open_with_key(check(qs::open_vault(v.items())), v.vmk()));
    benchmark::DoNotOptimize(db.last_counter());
  }
}
BENCHMARK(BM_UnlockWithoutKdf10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same unlock followed by opening every item, as the service does to build its index.
static void BM_UnlockAndReadAll10000(benchmark::State& state) {
  auto& v = Vaults::get();
  for (auto _ : state) {
    auto db = check(qs::vault_open_with_key(check(qs::open_vault(v.items())), v.vmk()));
    auto all = check(qs::records_read_all(db));
    benchmark::DoNotOptimize(all.size());
  }
}
BENCHMARK(BM_UnlockAndReadAll10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A master-password change with key rotation over 10,000 items and 50,000 history rows. The
// time includes the one Argon2id derivation of the new primary slot (256 MiB, 3 passes), which
// also sets a floor under the peak memory.
static void BM_RekeyWithKeys10000x50000(benchmark::State& state) {
  auto& v = Vaults::get();
  long peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<qs::VaultDb> db(v.open_copy(v.history(), v.scratch()));
    const long base = current_rss_kib();
    reset_peak_rss();
    state.ResumeTiming();
    auto result = check(qs::vault_rekey_with_keys(*db, kPassword, v.secret_key().span(), v.kdf(), {}));
    state.PauseTiming();
    peak_growth = std::max(peak_growth, peak_rss_kib() - base);
    benchmark::DoNotOptimize(result.primary_slots.data());
    db.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth) / 1024.0;
}
BENCHMARK(BM_RekeyWithKeys10000x50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
