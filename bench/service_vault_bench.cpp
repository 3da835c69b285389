#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorel/core/item.hpp"
#include "quorel/service/create.hpp"
#include "quorel/service/search.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/registry.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/text.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/service/unlock.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/unlock.hpp"

namespace {

using namespace quorel;
using namespace quorel::service;

const std::array<std::uint8_t, 32> kSlotKey{0x5A, 0x17};

core::Item login(int i) {
  core::Item it;
  it.title.assign("Servizio " + std::to_string(i));
  it.urls.emplace_back("https://www.servizio" + std::to_string(i) + ".example/accesso");
  it.username.emplace("utente" + std::to_string(i) + "@example.com");
  it.password.emplace("password-di-prova-" + std::to_string(i));
  it.tags.emplace_back("lavoro");
  it.created_at = 1'700'000'000 + i;
  it.modified_at = 1'700'000'000 + i;
  return it;
}

struct Fixture {
  testing::TempFolder tmp;
  testing::Doubles doubles;
  std::shared_ptr<AppService> service;
  std::string vault_id;
};

// A vault of `items` logins with a quick-unlock slot: the service unlocks it without Argon2id, so
// the measure is the file opening, the integrity check, the decryption of every item and the index.
std::unique_ptr<Fixture> unlock_fixture(int items) {
  auto f = std::make_unique<Fixture>();
  const auto vaults = f->tmp / "vaults";
  std::filesystem::create_directories(vaults);
  const auto path = vaults / "Grande.quorel";
  auto made = testing::vault_file_make(path);
  {
    auto header = storage::open_vault(path);
    auto db = storage::vault_open_with_key(*header, made.vmk);
    if (!db) return nullptr;
    std::vector<std::pair<core::Id, core::Item>> batch;
    for (int i = 0; i < items; ++i) batch.emplace_back(*core::id_new(), login(i));
    if (!storage::insert_record(*db, batch)) return nullptr;
    if (!storage::quick_unlock_slot_replace(*db, core::Key(kSlotKey), std::numeric_limits<std::int64_t>::max()))
      return nullptr;
  }
  ServiceFolders folders;
  folders.vaults = vaults;
  ServiceOptions options;
  options.hooks.quick_unlock_state = [](AppService&, const storage::VaultFile&, std::int64_t) -> AppResult<QuickUnlockRecord> {
    return QuickUnlockRecord{};
  };
  options.hooks.hello_slot_key = [](QuickUnlockProvider&, const core::Id&) -> std::expected<core::Key, QuickUnlockError> {
    return core::Key(kSlotKey);
  };
  f->service = service_new(std::move(folders), f->doubles.adapters(), std::move(options));
  f->vault_id = core::id_to_hex(made.id);
  return f;
}

// The quick road: the slot key comes from the fixture's hook, with no key derivation.
AppResult<records::UnlockResult> unlock_quick(Fixture& f) {
  records::UnlockOptions quick;
  quick.quick_unlock = true;
  return vault_unlock_run(*f.service, f.vault_id, std::nullopt, std::nullopt, quick);
}

void BM_ServiceUnlockWithoutKdf(benchmark::State& state) {
  auto f = unlock_fixture(static_cast<int>(state.range(0)));
  if (!f) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    auto count = unlock_quick(*f);
    if (!count || count->item_count != static_cast<std::uint64_t>(state.range(0))) {
      state.SkipWithError("unlock failed");
      return;
    }
    state.PauseTiming();
    lock_vault(*f->service);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServiceUnlockWithoutKdf)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The list's first block of 100 rows as the vault's screen asks for it right after the unlock
// (favourites first, by title), timed alone: what the page waits for after the unlock's reply.
void BM_ServiceFirstListAfterUnlock(benchmark::State& state) {
  auto f = unlock_fixture(static_cast<int>(state.range(0)));
  if (!f) {
    state.SkipWithError("fixture");
    return;
  }
  records::ItemWindowOptions first;
  first.count = 100;
  first.favorites_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (!unlock_quick(*f)) {
      state.SkipWithError("unlock failed");
      return;
    }
    state.ResumeTiming();
    auto rows = items_window_run(*f->service, "", {}, records::SearchSort::Title, first);
    if (!rows || rows->rows.size() != 100) {
      state.SkipWithError("window");
      return;
    }
    state.PauseTiming();
    lock_vault(*f->service);
    state.ResumeTiming();
  }
}
// Each pass unlocks again, untimed: a few passes suffice.
BENCHMARK(BM_ServiceFirstListAfterUnlock)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(20)->Unit(benchmark::kMillisecond);

// A password unlock (the default Argon2id) with one Secret Key to try, the kept one, and with two:
// a kept key that no longer opens the vault, then the pending one that does. The password key is
// derived once either way, so the two should take about the same time.
void BM_ServiceUnlockPasswordKeys(benchmark::State& state) {
  constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";
  testing::TempFolder tmp;
  testing::Doubles doubles;
  ServiceFolders folders;
  folders.vaults = tmp / "vaults";
  folders.app_folder = tmp / "Quorel";
  folders.app_version = "0.1.0";
  auto service = service_new(std::move(folders), doubles.adapters());
  auto made = vault_create_run(*service, "Banco", core::SecretString(kPassword));
  if (!made) {
    state.SkipWithError("create");
    return;
  }
  lock_vault(*service);
  const auto id = id_from_hex(made->vault.id);
  if (!id) {
    state.SkipWithError("id");
    return;
  }
  const CredentialEntry kept{CredentialKind::SecretKey, *id};
  const CredentialEntry pending{CredentialKind::SecretKeyPending, *id};
  const auto right = *doubles.store->raw(kept);
  auto stale = right;
  stale.back() ^= 0x5a;
  const auto arrange = [&] {
    if (state.range(0) == 1) return;
    doubles.store->raw_set(kept, stale);
    doubles.store->raw_set(pending, right);
  };
  arrange();
  for (auto _ : state) {
    auto opened = vault_unlock_run(*service, made->vault.id, core::SecretString(kPassword), std::nullopt, {});
    if (!opened) {
      state.SkipWithError("unlock failed");
      return;
    }
    state.PauseTiming();
    lock_vault(*service);
    arrange();  // the unlock kept the key that opened and settled the pending entry
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ServiceUnlockPasswordKeys)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// vault_list with N vaults registered from outside the vaults folder, each header read every time.
void BM_ServiceVaultList(benchmark::State& state) {
  testing::TempFolder tmp;
  testing::Doubles doubles;
  const auto vaults = tmp / "vaults";
  const auto elsewhere = tmp / "altrove";
  std::filesystem::create_directories(vaults);
  std::filesystem::create_directories(elsewhere);
  ServiceFolders folders;
  folders.vaults = vaults;
  auto service = service_new(std::move(folders), doubles.adapters());
  for (int i = 0; i < state.range(0); ++i) {
    const auto path = elsewhere / ("Cassaforte " + std::to_string(i) + ".quorel");
    testing::vault_file_make(path);
    if (!vault_open_file_run(*service, path.string())) {
      state.SkipWithError("open file");
      return;
    }
  }
  for (auto _ : state) {
    auto list = vault_list_run(*service);
    if (!list || list->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("list");
      return;
    }
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ServiceVaultList)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
