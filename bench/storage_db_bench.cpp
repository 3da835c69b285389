// Vault-file costs: one counted write (an item edit) into vaults of 1,000 and 10,000 items, and
// reading every record row of a 10,000-item vault after the unchanged check.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/vault_db.hpp"

namespace qs = quorel::storage;
namespace qc = quorel::core;

namespace {

// Builds a throwaway vault file of synthetic rows and times an edit and a full read on it. The
// constructor migrates the schema, stores the vault id and a first integrity row, hands the
// connection to a VaultDb, then seeds the rows in one counted write. Both benchmarks build their
// vault before the timed loop, so setup is not measured. Seeding and the edit both take rows from
// row(), so they agree on ids.
class BenchVault {
 public:
  explicit BenchVault(std::size_t items) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const auto path = dir_ / "cassaforte.quorel";
    std::array<std::uint8_t, 32> key_bytes;
    key_bytes.fill(0x42);
    const qc::Key key(key_bytes);
    qc::Id vault_id;
    vault_id.fill(0xa5);

    auto c = check(qs::open_create(path));
    check(qs::migrate(c, 0, qs::FORMAT_VERSION, qs::MIGRATIONS));
    {
      // The inner scope ends the transaction before the connection it was begun on is moved into
      // the VaultDb.
      auto tx = check(qs::Transaction::begin_immediate(c));
      check(qs::meta_put(c, qs::kMetaVaultId, vault_id));
      // The counter 0 written here must match the 0 given to the VaultDb below.
      check(qs::write_integrity(c, key, vault_id, 0));
      check(tx.commit());
    }
    db_ = std::make_unique<qs::VaultDb>(path, std::move(c), key.clone(), vault_id, 0, qs::FORMAT_VERSION);
    check(qs::vault_counted_write(*db_, [&](qs::Connection& conn) -> qs::StorageResult<void> {
      for (std::size_t i = 0; i < items; ++i) {
        if (auto r = qs::upsert_record_row(conn, qs::RecordTable::records, row(i, 1)); !r) return r;
      }
      return {};
    }));
  }
  ~BenchVault() {
    // The database is closed before its directory is removed.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  qs::VaultDb& db() { return *db_; }

  // An item revision the size of a typical sealed login (a 512-byte padded body).
  static qs::RecordRow row(std::size_t index, std::uint64_t revision) {
    qs::RecordRow r;
    r.id.fill(0);
    // Writes the index big-endian into the first eight bytes, so ids sort bytewise in index order:
    // 500 (0x01F4) gives r.id[6] = 0x01 and r.id[7] = 0xF4.
    for (std::size_t b = 0; b < 8; ++b) r.id[b] = static_cast<std::uint8_t>(index >> (56 - 8 * b));
    r.id[15] = 0x01;
    r.revision = revision;
    r.key_nonce.fill(0x11);
    r.wrapped_item_key.assign(48, 0x22);
    r.nonce.fill(0x33);
    // The fill byte is the revision's low byte, so consecutive revisions differ in content.
    r.ciphertext.assign(512 + 16, static_cast<std::uint8_t>(revision));
    return r;
  }

 private:
  template <class T>
  static T check(qs::StorageResult<T> r) {
    if (!r) throw std::runtime_error(qs::storage_error_text(r.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::filesystem::path dir_;
  std::unique_ptr<qs::VaultDb> db_;
};

void BM_StorageCountedWrite(benchmark::State& state) {
  const auto items = static_cast<std::size_t>(state.range(0));
  BenchVault vault(items);
  std::uint64_t revision = 1;
  for (auto _ : state) {
    ++revision;
    auto r = qs::vault_counted_write(vault.db(), [&](qs::Connection& c) -> qs::StorageResult<void> {
      const auto next = BenchVault::row(items / 2, revision);
      // Archiving must come before the upsert, which writes the new revision under the same id.
      if (auto a = qs::archive_record_revision(c, next.id); !a) return a;
      return qs::upsert_record_row(c, qs::RecordTable::records, next);
    });
    if (!r) state.SkipWithError(qs::storage_error_text(r.error()).c_str());
  }
}
BENCHMARK(BM_StorageCountedWrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StorageReadAllRows(benchmark::State& state) {
  BenchVault vault(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // tx lives until the end of the iteration, so the rows are listed while it is still open.
    auto tx = qs::vault_check_unchanged(vault.db());
    if (!tx) {
      state.SkipWithError(qs::storage_error_text(tx.error()).c_str());
      break;
    }
    auto rows = qs::list_record_rows(vault.db().connection(), qs::RecordTable::records);
    if (!rows) state.SkipWithError(qs::storage_error_text(rows.error()).c_str());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_StorageReadAllRows)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
