// Backup costs over real sealed items, at 1,000 and 10,000 items (a tenth of them with one
// earlier revision): creating a backup in either mode, verifying one with the vault's own key, and
// restoring one as a new vault (time and peak resident memory growth). The primary mode derives
// no key; the separate-password mode derives two (the wrap and its read-back check), the restore
// one (256 MiB, 3 passes each).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quorel/core/kdf.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/create.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/unlock.hpp"

namespace qs = quorel::storage;
namespace qc = quorel::core;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";
constexpr std::string_view kBackupPassword = "Girasole-Pianoforte-Nebbia-Autunno-77";

using bench::check;
using bench::login;

// The vaults of each size and one primary backup of each, built once per run.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& vault(std::size_t n) {
    build(n);
    return vaults_[n];
  }
  const fs::path& backup(std::size_t n) {
    build(n);
    return backups_[n];
  }
  qs::VaultDb open(std::size_t n) { return check(qs::vault_open_with_key(check(qs::open_vault(vault(n))), vmk_)); }
  const qc::SecretArray<16>& secret_key() const { return secret_key_; }
  const qc::KdfParams& kdf() const { return kdf_; }
  fs::path out() const { return dir_ / "out"; }
  fs::path empty() const { return dir_ / "empty.quorel"; }

 private:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "quorel-backup-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    fs::create_directory(out());
    kdf_ = *qc::kdf_params_default();
    auto created = check(qs::create_vault(empty(), kPassword, kdf_));
    vmk_ = created.db.vault_master_key().clone();
    secret_key_ = created.secret_key;
  }
  void build(std::size_t n) {
    if (vaults_.contains(n)) return;
    const fs::path path = dir_ / ("vault-" + std::to_string(n) + ".quorel");
    fs::copy_file(empty(), path);
    {
      auto db = check(qs::vault_open_with_key(check(qs::open_vault(path)), vmk_));
      std::vector<std::pair<qc::Id, qc::Item>> batch;
      for (std::size_t i = 0; i < n; ++i) batch.emplace_back(*qc::id_new(), login(i));
      check(qs::insert_record(db, batch));
      const qs::VaultKeyRef keys{db.vault_master_key(), db.vault_id()};
      check(qs::vault_counted_write(db, [&](qs::Connection& c) -> qs::StorageResult<void> {
        for (std::size_t i = 0; i < n / 10; ++i) {
          if (auto r = qs::bump_record_revision(c, keys, batch[i].first, login(i + n), false); !r)
            return std::unexpected(r.error());
        }
        return {};
      }));
      const fs::path folder = dir_ / ("backups-" + std::to_string(n));
      fs::create_directory(folder);
      backups_[n] = check(qs::create_backup(db, request(folder, qc::BackupMode::SlotCopies))).path;
    }
    vaults_[n] = path;
  }

 public:
  qs::BackupRequest request(const fs::path& folder, qc::BackupMode mode) const {
    qs::BackupRequest r;
    r.mode = mode;
    r.kdf = kdf_;
    r.backup_password = kBackupPassword;
    r.destination = folder;
    r.vault_name = "Casa";
    r.app_version = "0.1.0";
    r.created_at = 1'760'000'000;
    r.local_time = {2025, 10, 9, 8, 53};
    return r;
  }

 private:
  fs::path dir_;
  qc::Key vmk_;
  qc::SecretArray<16> secret_key_;
  qc::KdfParams kdf_;
  std::map<std::size_t, fs::path> vaults_, backups_;
};

void clear_out() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Fixture::get().out(), ec)) fs::remove_all(e.path(), ec);
}

// Runs `body` once per iteration with the peak resident growth recorded.
template <class Body>
void measured(benchmark::State& state, Body&& body) {
  std::int64_t peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_out();
    malloc_trim(0);  // memory freed by the last iteration is given back, so the growth is this one's
    const std::int64_t base = bench::peak_start();
    state.ResumeTiming();
    body();
    state.PauseTiming();
    peak_growth = std::max(peak_growth, bench::peak_growth_kib(base));
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth) / 1024.0;
}

}  // namespace

static void BM_BackupCreatePrimary(benchmark::State& state) {
  auto& f = Fixture::get();
  const auto n = static_cast<std::size_t>(state.range(0));
  auto db = f.open(n);
  measured(state, [&] { benchmark::DoNotOptimize(check(qs::create_backup(db, f.request(f.out(), qc::BackupMode::SlotCopies)))); });
}
BENCHMARK(BM_BackupCreatePrimary)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_BackupCreateSeparatePassword(benchmark::State& state) {
  auto& f = Fixture::get();
  const auto n = static_cast<std::size_t>(state.range(0));
  auto db = f.open(n);
  measured(state, [&] { benchmark::DoNotOptimize(check(qs::create_backup(db, f.request(f.out(), qc::BackupMode::Password)))); });
}
BENCHMARK(BM_BackupCreateSeparatePassword)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Verification with the open vault's own key: decrypt, open and check every record and history row.
static void BM_BackupVerify(benchmark::State& state) {
  auto& f = Fixture::get();
  const auto n = static_cast<std::size_t>(state.range(0));
  auto db = f.open(n);
  const fs::path backup = f.backup(n);
  measured(state, [&] { benchmark::DoNotOptimize(check(qs::inspect_backup(db, backup))); });
}
BENCHMARK(BM_BackupVerify)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A restore as a new vault with the master password and Secret Key (one key derivation).
static void BM_BackupRestoreNewVault(benchmark::State& state) {
  auto& f = Fixture::get();
  const auto n = static_cast<std::size_t>(state.range(0));
  const fs::path backup = f.backup(n);
  const qs::BackupCredentials creds = qs::BackupPrimaryCredentials{kPassword, f.secret_key().span(), std::nullopt};
  measured(state, [&] {
    benchmark::DoNotOptimize(check(qs::restore_backup(
        backup, creds, {qs::RestoreTarget::Kind::new_file, f.out() / "Ripristinata.quorel", {}}, nullptr)));
  });
}
BENCHMARK(BM_BackupRestoreNewVault)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The merge of a backup of the unchanged vault back into it (every entry compared).
static void BM_BackupMergeUnchanged(benchmark::State& state) {
  auto& f = Fixture::get();
  const auto n = static_cast<std::size_t>(state.range(0));
  auto db = f.open(n);
  const fs::path backup = f.backup(n);
  measured(state, [&] { benchmark::DoNotOptimize(check(qs::merge_backup(db, backup, nullptr))); });
}
BENCHMARK(BM_BackupMergeUnchanged)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
