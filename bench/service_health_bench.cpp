// The health report asked right after unlock, at 1,000, 10,000 and 100,000 logins: reading and
// opening every item (`records_read_all`, under the session lock as the report takes it), and the
// whole `password_health_run` with its reply written as the envelope the page receives. The time
// of a row is wall-clock: the read and the rating use several threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "quorel/commands/reply.hpp"
#include "quorel/core/generator.hpp"
#include "quorel/core/item.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/service/tools.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/rows.hpp"
#include "service_vault_support.hpp"

namespace {

using namespace quorel;
using HealthClock = std::chrono::steady_clock;

// Logins as a real vault holds them: most with a generated password, one in seven weak, one in
// five sharing a password with others, a quarter on a site that wants a second factor, a few with
// a code, notes and history.
core::Item health_item(int i) {
  core::Item it;
  const std::string n = std::to_string(i);
  it.type = core::ItemKind::Login;
  it.title.assign("Conto " + n);
  it.urls.emplace_back(i % 4 == 0 ? "https://accounts.google.com/" + n : "https://negozio" + n + ".example.it/accesso");
  it.username.emplace("utente." + n + "@posta.example.it");
  if (i % 7 == 0) {
    it.password.emplace("password" + std::to_string(i % 100));
  } else if (i % 5 == 0) {
    it.password.emplace("Segreto-Comune-" + std::to_string(i % 40) + "!x");
  } else {
    it.password = core::generate_password({16, true, true, true, true, false})->text;
  }
  if (i % 6 == 0) it.totp.emplace("otpauth://totp/Prova?secret=JBSWY3DPEHPK3PXP");
  if (i % 3 == 0) it.notes.emplace("Codice cliente " + std::to_string(i * 31));
  it.created_at = 1'600'000'000 + (i % 3) * 40'000'000;
  it.modified_at = it.created_at;
  return it;
}

bench::ServiceVault* health_fixture(int items) { return bench::service_vault(items, "Salute.quorel", health_item); }

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Every item read and opened, as the report reads them (under the session lock). The counters
// (medians) split the read from the wipe of what it opened, and give the table scan alone (rows
// read, none opened): the least a read can take.
// How the cost grows with the vault.
void vault_sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("items")->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_HealthRecordsReadAll(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto* f = health_fixture(static_cast<int>(n));
  if (f == nullptr) {
    state.SkipWithError("fixture");
    return;
  }
  auto& db = f->service->session->db;
  std::vector<double> read_ms, wipe_ms, scan_ms;
  for (auto _ : state) {
    std::lock_guard lock(f->service->session_lock);
    const auto start = HealthClock::now();
    auto all = storage::records_read_all(db);
    if (!all || all->size() != n) {
      state.SkipWithError("read");
      return;
    }
    const auto read = HealthClock::now();
    storage::stored_items_wipe(*all);
    const auto wiped = HealthClock::now();
    std::size_t bytes = 0;
    auto tx = storage::vault_check_unchanged(db);
    if (!tx || !storage::scan_record_rows(db.connection(), storage::RecordTable::records,
                                          [&](const storage::RecordRow& row) { bytes += row.ciphertext.size(); })) {
      state.SkipWithError("scan");
      return;
    }
    tx->abandon();
    benchmark::DoNotOptimize(bytes);
    read_ms.push_back(std::chrono::duration<double, std::milli>(read - start).count());
    wipe_ms.push_back(std::chrono::duration<double, std::milli>(wiped - read).count());
    scan_ms.push_back(std::chrono::duration<double, std::milli>(HealthClock::now() - wiped).count());
  }
  state.counters["read_ms"] = median(read_ms);
  state.counters["wipe_ms"] = median(wipe_ms);
  state.counters["scan_ms"] = median(scan_ms);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_HealthRecordsReadAll)->Apply(vault_sizes);

// The whole report as the command makes it: the run, then its reply written. The counters split
// the two (medians) and give the reply's size.
void BM_PasswordHealthRun(benchmark::State& state) {
  auto* f = health_fixture(static_cast<int>(state.range(0)));
  if (f == nullptr) {
    state.SkipWithError("fixture");
    return;
  }
  std::vector<double> run_ms, write_ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = HealthClock::now();
    auto report = service::password_health_run(*f->service);
    if (!report) {
      state.SkipWithError("report");
      return;
    }
    const auto ran = HealthClock::now();
    auto reply = commands::reply_write(commands::CommandReply<records::HealthReport>::success(std::move(*report)));
    if (!reply) {
      state.SkipWithError("write");
      return;
    }
    bytes = reply->size();
    benchmark::DoNotOptimize(reply->data());
    const auto written = HealthClock::now();
    run_ms.push_back(std::chrono::duration<double, std::milli>(ran - start).count());
    write_ms.push_back(std::chrono::duration<double, std::milli>(written - ran).count());
  }
  state.counters["run_ms"] = median(run_ms);
  state.counters["write_ms"] = median(write_ms);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PasswordHealthRun)->Apply(vault_sizes);

}  // namespace
