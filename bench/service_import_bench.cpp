// The import commit through the service: a Chrome CSV export of 1,000, 10,000 and 100,000 rows
// read from its file, imported and stored in one write into a fresh open vault, with the item
// index updated. Each size also reports the peak resident memory one commit adds, measured once
// outside the timed loop.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "quorel/service/import.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/service/unlock.hpp"
#include "quorel/storage/connection.hpp"

namespace {

using namespace quorel;
using namespace quorel::service;

void csv_write(const std::filesystem::path& path, std::size_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << "name,url,username,password,note\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    out << "Account " << n << ",https://login.site" << n << ".example.com/signin,user" << n << "@example.com,Pw-" << n
        << "-x8#kQ2!zR,";
    out << (i % 10 == 0 ? "\"a note, with a comma\nand a second line\"\n" : "\n");
  }
}

struct Fixture {
  testing::TempFolder tmp;
  testing::Doubles doubles;
  std::shared_ptr<AppService> service;
  std::filesystem::path csv;
  int vaults = 0;

  explicit Fixture(std::size_t rows) {
    ServiceFolders folders;
    folders.vaults = tmp / "vaults";
    std::filesystem::create_directories(folders.vaults);
    service = service_new(std::move(folders), doubles.adapters());
    csv = tmp / "export.csv";
    csv_write(csv, rows);
  }

  // A new empty vault as the open session (the previous one is wiped).
  bool fresh_vault() {
    std::string name = std::to_string(++vaults);
    name += ".quorel";
    const auto path = tmp / "vaults" / name;
    auto made = testing::vault_file_make(path);
    auto connection = storage::open_read_write(path);
    if (!connection) return false;
    storage::VaultDb db(path, std::move(*connection), std::move(made.vmk), made.id, 0, storage::FORMAT_VERSION);
    return session_set(*service, VaultSession{path, std::move(db), {}, std::nullopt, {}}).has_value();
  }

  bool commit() {
    records::ImportOptionsDto options;
    options.skip_existing = false;
    auto r = import_commit_apply(*service, csv.string(), options);
    return r.has_value() && r->imported > 0;
  }
};

void BM_ServiceImportCommitCsv(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  Fixture f(rows);
  // Peak memory of one commit, outside the timed loop.
  if (!f.fresh_vault()) return state.SkipWithError("vault");
  bool committed = false;
  state.counters["peak_MiB"] = bench::peak_mib([&] { committed = f.commit(); });
  if (!committed) return state.SkipWithError("commit");

  for (auto _ : state) {
    state.PauseTiming();
    if (!f.fresh_vault()) return state.SkipWithError("vault");
    state.ResumeTiming();
    if (!f.commit()) return state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_ServiceImportCommitCsv)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Preview and commit together, as the user runs them: a Chrome CSV and a KeePass XML export.
void preview_commit(benchmark::State& state, bool keepass) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Fixture f(keepass ? 0 : n);
  if (keepass) {
    f.csv = f.tmp / "export.xml";
    std::ofstream(f.csv, std::ios::binary) << bench::keepassxc_export(n);
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(f.csv)) / 1e6;
  auto both = [&] {
    records::ImportOptionsDto options;
    options.skip_existing = false;
    auto preview = import_preview_build(*f.service, f.csv.string(), options);
    auto r = import_commit_apply(*f.service, f.csv.string(), options);
    return preview.has_value() && r.has_value() && r->imported == n;
  };
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.fresh_vault()) return state.SkipWithError("vault");
    state.ResumeTiming();
    if (!both()) return state.SkipWithError("import");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_ServiceImportPreviewCommitCsv(benchmark::State& state) { preview_commit(state, false); }
void BM_ServiceImportPreviewCommitKeepass(benchmark::State& state) { preview_commit(state, true); }
BENCHMARK(BM_ServiceImportPreviewCommitCsv)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceImportPreviewCommitKeepass)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceImportCommitCsv)->Arg(100'000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
