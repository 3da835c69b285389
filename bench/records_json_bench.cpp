/*
 * Times the writing of a large JSON reply and the reading of a large JSON state file. Both inputs
 * are derived from a loop index, so they are the same in each run, and they are built before the
 * timed loop, which leaves only the conversion to be measured. Each benchmark reports its
 * throughput and the size of its text.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quorel/records/enums.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/state_files.hpp"
#include "quorel/records/vault_replies.hpp"

namespace {

using namespace quorel::records;

std::vector<ItemSummary> summary_rows(std::size_t n) {
  std::vector<ItemSummary> rows(n);
  char id[33];
  for (std::size_t i = 0; i < n; ++i) {
    // Pads to 32 hex digits, which with the terminating null fill `id` exactly. The odd multiplier
    // keeps ids distinct: row 1 gets 24 zeros, then 9e3779b1.
    std::snprintf(id, sizeof id, "%032zx", i * 2654435761u);
    auto& r = rows[i];
    r.id = id;
    r.kind = static_cast<ItemKind>(i % 4);
    // The quotes here and the tab in the tags must be escaped in JSON, so the writer cannot copy
    // these strings unchanged.
    r.title = "Conto \"principale\" n\xC2\xB0 " + std::to_string(i) + " della banca popolare";
    r.site = "https://accesso.esempio-" + std::to_string(i % 97) + ".it/login?ritorno=/area-clienti";
    r.username = "utente." + std::to_string(i) + "@posta.esempio.it";
    if (i % 3 == 0) r.folder_id = id;
    r.tags = {"lavoro", "banca", "condiviso\tcon la famiglia"};
    r.favorite = i % 7 == 0;
    r.has_password = true;
    r.has_totp = i % 5 == 0;
    r.modified_at = 1700000000 + static_cast<std::int64_t>(i);
  }
  return rows;
}

// The items_search reply for 10,000 items (about 3 MB).
void BM_ItemsSearchReplyWrite(benchmark::State& state) {
  const auto rows = summary_rows(10000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string per iteration, so growing the buffer from empty is part of the time.
    quorel::core::SecretString out;
    JsonWriter w(out);
    w.begin_object();
    entry_write(w, "ok", true);
    entry_write(w, "data", rows);
    entry_write(w, "error", std::nullopt);
    w.end_object();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ItemsSearchReplyWrite)->Unit(benchmark::kMillisecond);

// A 1 MB "auto-backup.json".
void BM_StateFileRead(benchmark::State& state) {
  BackupStateFile file;
  char id[33];
  for (std::size_t i = 0; i < 3300; ++i) {
    // Equal keys would overwrite each other and shrink the file; the multiplier keeps all 3,300
    // distinct.
    std::snprintf(id, sizeof id, "%032zx", i * 40503u);
    VaultBackupState s;
    s.enabled = i % 2 == 0;
    s.frequency = static_cast<BackupFrequency>(i % 3);
    s.folder = "/home/anna/Documenti/Copie di sicurezza/Quorel";
    s.keep = 10;
    s.last_backup_at = 1700000000 + static_cast<std::int64_t>(i);
    s.last_backup_path = "/home/anna/Documenti/Copie di sicurezza/Quorel/cassaforte-2024-06-11-0930.quorel-backup";
    s.last_attempt_at = 1700000100;
    if (i % 4 == 0) s.last_error = ErrorKind::Io;
    file.vaults[id] = s;
  }
  // Written once, untimed, so the reader gets text in the writer's own format.
  const auto text = backup_state_file_write(file);
  for (auto _ : state) {
    auto read = backup_state_file_read(text.view());
    if (!read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StateFileRead)->Unit(benchmark::kMillisecond);

}  // namespace
