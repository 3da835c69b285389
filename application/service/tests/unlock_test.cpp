#include <atomic>
#include <optional>
#include <thread>

#include "quorel/core/item.hpp"
#include "quorel/core/kdf.hpp"
#include "quorel/core/secret_key.hpp"
#include "item_index.hpp"
#include "item_order.hpp"
#include "text_internal.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/rekey.hpp"
#include "service_fixture.hpp"
#include "vault_fixture.hpp"
#include "credentials_internal.hpp"
#include "error_internal.hpp"
#include "unlock_internal.hpp"

namespace quorel::service::test {
namespace {

using records::LockReason;

CredentialEntry entry(CredentialKind kind, const core::Id& id) { return {kind, id}; }

// Puts a few items in the open vault.
void add_items(AppService& s, int logins, int trashed_notes, int folders) {
  std::lock_guard lock(s.session_lock);
  auto& db = s.session->db;
  auto add = [&](core::ItemKind kind, bool trashed, std::string_view title) {
    core::Item item;
    item.type = kind;
    item.title = core::SecretString(title);
    if (trashed) item.trashed_at = 5;
    ASSERT_TRUE(storage::record_update(db, std::nullopt, item).has_value());
  };
  for (int i = 0; i < logins; ++i) add(core::ItemKind::Login, false, "Posta");
  for (int i = 0; i < trashed_notes; ++i) add(core::ItemKind::Note, true, "Vecchia nota");
  for (int i = 0; i < folders; ++i) add(core::ItemKind::Folder, false, "Lavoro");
  rollback_counter_save(s, db);
}

TEST(Throttle, WaitTable) {
  struct Case {
    std::uint32_t failures;
    std::int64_t last;
    std::int64_t now;
    std::int64_t wait;
  };
  const Case cases[] = {
      {0, 0, 1000, 0},      {4, 1000, 1000, 0},    {5, 1000, 1000, 30},   {5, 1000, 1029, 1},
      {5, 1000, 1030, 0},   {6, 1000, 1000, 60},   {7, 1000, 1000, 120},  {8, 1000, 1000, 240},
      {9, 1000, 1000, 480}, {9, 1000, 1100, 380},  {10, 1000, 1000, 900}, {11, 1000, 1000, 900},
      {12, 1000, 1000, 900}, {21, 1000, 1899, 1},  {4000000000u, 1000, 1000, 900},
      // The clock set back before the last failure: the whole wait.
      {5, 1000, 10, 30},    {10, 1000, 999, 900},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unlock_throttle_wait(c.failures, c.last, c.now), c.wait) << c.failures << " " << c.now;
  }
}

class UnlockTest : public ServiceTest {};

TEST_F(UnlockTest, CreateListLockUnlockRenameForget) {
  auto& s = start();
  auto [id, secret_key_text] = create("  Personale  ");
  EXPECT_TRUE(std::filesystem::exists(vaults / "Personale.quorel"));
  EXPECT_EQ(mode_of(vaults / "Personale.quorel"), 0600u);
  ASSERT_TRUE(is_open());
  EXPECT_EQ(secret_key_text.size(), 35u);
  // The answered key is the one the store keeps, in the stored form.
  auto parsed = core::parse_secret_key(secret_key_text);
  ASSERT_TRUE(parsed);
  auto stored = d.store->raw(entry(CredentialKind::SecretKey, id_of(id)));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 17u);
  EXPECT_EQ((*stored)[0], 1);
  EXPECT_TRUE(std::equal(parsed->span().begin(), parsed->span().end(), stored->begin() + 1));
  auto counter = d.store->raw(entry(CredentialKind::Counter, id_of(id)));
  ASSERT_TRUE(counter);
  EXPECT_EQ(*counter, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));

  add_items(s, 3, 2, 1);

  auto list = vault_list_run(s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Personale");
  EXPECT_EQ((*list)[0].id, id);
  EXPECT_FALSE((*list)[0].external);

  EXPECT_TRUE(lock_with_hooks(s, LockReason::Manual));
  EXPECT_FALSE(is_open());

  // Password road with the stored Secret Key: three logins count, the folder and the trash do not.
  auto count = unlock(id);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(count->item_count, 3u);
  {
    std::lock_guard lock(s.session_lock);
    ASSERT_TRUE(s.session);
    EXPECT_EQ(s.session->index.size(), 6u);
    EXPECT_EQ(s.session->info.name, "Personale");
    EXPECT_TRUE(s.session->index.title_order_kept()) << "the first list would sort the items after the reply";
  }
  auto renamed = vault_rename_run(s, id, std::string("Famiglia"));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->name, "Famiglia");
  {
    std::lock_guard lock(s.session_lock);
    EXPECT_EQ(s.session->info.name, "Famiglia");
  }
  EXPECT_EQ(vault_forget_run(s, id).error().message, "la cassaforte è aperta: bloccala prima di toglierla dall'elenco");
  lock_vault(s);
  ASSERT_TRUE(vault_forget_run(s, id));
  EXPECT_TRUE(vault_list_run(s)->empty());
  EXPECT_TRUE(std::filesystem::exists(vaults / "Personale.quorel"));
  EXPECT_TRUE(d.store->raw(entry(CredentialKind::SecretKey, id_of(id))).has_value());
  // Opened again by its path, it is back under its file name.
  auto reopened = vault_open_file_run(s, (vaults / "Personale.quorel").string());
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(reopened->name, "Personale");
  EXPECT_EQ(vault_list_run(s)->size(), 1u);
}

TEST_F(UnlockTest, TypedSecretKeyWrongIsCountedAndNotStoredRightIsStored) {
  auto& s = start();
  auto [id, key_text] = create("Lavoro");
  lock_vault(s);
  const auto vault = id_of(id);
  const auto original = d.store->raw(entry(CredentialKind::SecretKey, vault));
  // Forget the stored key: the unlock must ask for it.
  ASSERT_TRUE(d.store->remove(entry(CredentialKind::SecretKey, vault)));
  auto missing = unlock(id, std::string("   "));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::SecretKeyMissing);

  std::array<std::uint8_t, 16> other{};
  other.fill(7);
  const auto wrong = core::format_secret_key(other);
  auto refused = unlock(id, std::string(wrong.view()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), unlock_failed_error());
  EXPECT_EQ(s.attempts.failures, 1u);
  EXPECT_EQ(s.attempts.last_failure, clock->unix_now());
  EXPECT_FALSE(d.store->raw(entry(CredentialKind::SecretKey, vault)).has_value());
  EXPECT_EQ(slurp(app / "unlock-attempts.json"), R"({"failures":1,"lastFailure":)" + std::to_string(clock->unix_now()) + "}");

  auto malformed = unlock(id, std::string("A1-nonsense"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, ErrorKind::SecretKeyInvalid);
  EXPECT_EQ(s.attempts.failures, 1u);

  ASSERT_TRUE(unlock(id, key_text));
  EXPECT_EQ(d.store->raw(entry(CredentialKind::SecretKey, vault)), original);
  EXPECT_EQ(s.attempts.failures, 0u);
  EXPECT_EQ(slurp(app / "unlock-attempts.json"), R"({"failures":0,"lastFailure":0})");
}

// However many Secret Keys an unlock tries (typed, kept, pending), the password goes through the
// slow derivation once: each key only adds the cheap step. Counted through the derivation's seam.
TEST_F(UnlockTest, EachUnlockDerivesThePasswordKeyOnceWhateverTheKeysTried) {
  auto& s = start();
  auto [id, key_text] = create("Lavoro");
  lock_vault(s);
  const auto vault = id_of(id);
  const auto right = *d.store->raw(entry(CredentialKind::SecretKey, vault));
  auto wrong = right;
  wrong.back() ^= 0x5a;
  std::array<std::uint8_t, 16> other{};
  other.fill(7);
  const std::string typed_wrong(core::format_secret_key(other).view());
  struct Case {
    const char* name;
    bool typed;
    bool kept_right;
    bool pending;
    bool opens;
  };
  const Case cases[] = {
      {"the kept key alone", false, true, false, true},
      {"a wrong kept key, then the pending one", false, false, true, true},
      {"a wrong key typed, a wrong kept key, then the pending one", true, false, true, true},
      {"a wrong key typed and a wrong kept key", true, false, false, false},
  };
  for (const auto& c : cases) {
    d.store->raw_set(entry(CredentialKind::SecretKey, vault), c.kept_right ? right : wrong);
    if (c.pending) d.store->raw_set(entry(CredentialKind::SecretKeyPending, vault), right);
    else ASSERT_TRUE(d.store->remove(entry(CredentialKind::SecretKeyPending, vault)));
    const auto before = core::password_key_derivations();
    auto opened = unlock(id, c.typed ? std::optional<std::string>(typed_wrong) : std::nullopt);
    EXPECT_EQ(opened.has_value(), c.opens) << c.name;
    EXPECT_EQ(core::password_key_derivations() - before, 1u) << c.name;
    lock_vault(s);
    unlock_attempts_reset(s);
  }
}

TEST_F(UnlockTest, ThrottleRefusesBeforeOpeningAndInputChecksComeFirst) {
  auto& s = start();
  {
    std::lock_guard lock(s.attempts_lock);
    s.attempts.failures = 5;
    s.attempts.last_failure = clock->unix_now() - 10;
  }
  const std::string id(32, 'a');
  auto r = unlock(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AppError{"troppi tentativi: riprova tra 20 secondi", ErrorKind::RateLimited}));
  auto empty = vault_unlock_run(s, id, secret(""), std::nullopt, {});
  EXPECT_EQ(empty.error().message, "password principale mancante");
  auto too_long = vault_unlock_run(s, id, secret(std::string(1025, 'x')), std::nullopt, {});
  EXPECT_EQ(too_long.error().message, "password troppo lunga");
  auto bad_key = unlock(id, std::string("zz"));
  EXPECT_EQ(bad_key.error().kind, ErrorKind::SecretKeyInvalid);
  clock->advance(std::chrono::seconds(20));
  auto unknown = unlock(id);
  EXPECT_EQ(unknown.error(), (AppError{"cassaforte sconosciuta", ErrorKind::NotFound}));
}

TEST_F(UnlockTest, RollbackRefusedThenAcceptedLowersTheStoredCounter) {
  auto& s = start();
  auto [id, key] = create("Copia");
  lock_vault(s);
  const auto vault = id_of(id);
  // This computer has seen the vault at counter 9; the file is at 0.
  ASSERT_TRUE(rollback_counter_write(*d.store, vault, 9));
  auto refused = unlock(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (AppError{"la cassaforte è una copia più vecchia dell'ultima aperta (contatore 0, ultimo visto 9)",
                                       ErrorKind::Rollback}));
  EXPECT_FALSE(is_open());
  EXPECT_EQ(s.attempts.failures, 0u);
  records::UnlockOptions accept;
  accept.accept_rollback = true;
  ASSERT_TRUE(unlock(id, std::nullopt, accept));
  EXPECT_EQ(*rollback_counter_read(*d.store, vault), std::optional<std::uint64_t>(0));
  // A counter entry of the wrong form is refused as damaged, not taken as absent.
  lock_vault(s);
  d.store->raw_set(entry(CredentialKind::Counter, vault), {1, 0, 0});
  auto corrupt = unlock(id);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), (AppError{"voce del portachiavi danneggiata o non riconosciuta", ErrorKind::Internal}));
}

TEST_F(UnlockTest, HardwareKeyRoadAndDowngrade) {
  // The hardware-key step of the platform layer, standing in: the fake key answers for its id.
  hooks.hardware_key_assert = [](AppService& s, std::span<const storage::HardwareKeyCredential> creds,
                                 const std::optional<core::SecretString>& pin) -> AppResult<HardwareKeyAnswer> {
    HardwareKeyAssertRequest request;
    for (const auto& c : creds) request.allowed.push_back({c.credential_id, c.salt});
    if (pin) request.pin = *pin;
    auto answer = s.hardware_keys->assert_key(request);
    if (!answer) return std::unexpected(app_error_from_hardware_key(answer.error()));
    for (const auto& c : creds) {
      if (c.credential_id == answer->credential_id) return HardwareKeyAnswer{c.slot_id, answer->output};
    }
    return std::unexpected(slot_missing_error());
  };
  auto& s = start();
  auto [id, key_text] = create("Chiave");
  const auto vault = id_of(id);
  const auto secret_key = *core::parse_secret_key(key_text);
  storage::NewHardwareKey key;
  key.params.credential_id = {'k', '1'};
  key.params.salt.fill(0x44);
  key.secret = core::SecretArray<32>(std::array<std::uint8_t, 32>{0x55});
  d.hardware_keys->credential_id = {'k', '1'};
  d.hardware_keys->output = std::array<std::uint8_t, 32>{0x55};
  {
    std::lock_guard lock(s.session_lock);
    auto kdf = core::kdf_params_default();
    auto rekeyed = storage::vault_rekey(s.session->db, {&key, kPassword, secret_key.span(), *kdf});
    ASSERT_TRUE(rekeyed) << storage::storage_error_text(rekeyed.error());
    rollback_counter_save(s, s.session->db);
  }
  lock_vault(s);

  auto without = unlock(id);
  EXPECT_EQ(without.error(), hardware_key_required_error());
  records::UnlockOptions with_key;
  with_key.use_hardware_key = true;
  auto opened = unlock(id, std::nullopt, with_key);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(d.store->raw(entry(CredentialKind::HardwareKey, vault)), (std::vector<std::uint8_t>{1, 1}));
  auto list = vault_list_run(s);
  EXPECT_TRUE((*list)[0].requires_hardware_key);

  // The key removed elsewhere: this file no longer needs it, but this computer remembers it did.
  {
    std::lock_guard lock(s.session_lock);
    auto kdf = core::kdf_params_default();
    ASSERT_TRUE(storage::hardware_keys_disable(s.session->db, kPassword, secret_key.span(), *kdf));
    rollback_counter_save(s, s.session->db);
  }
  lock_vault(s);
  auto downgrade = unlock(id);
  EXPECT_EQ(downgrade.error(), hardware_key_downgrade_error());
  EXPECT_FALSE(is_open());
  records::UnlockOptions accept;
  accept.accept_downgrade = true;
  ASSERT_TRUE(unlock(id, std::nullopt, accept));
  EXPECT_FALSE(d.store->raw(entry(CredentialKind::HardwareKey, vault)).has_value());
}

// A hardware-key marker that cannot be read counts as not set: a vault that never had a key opens
// without the downgrade warning, and the unreadable entry goes.
TEST_F(UnlockTest, AMarkerThatCannotBeReadCountsAsNotSet) {
  auto& s = start();
  auto [id, key] = create("Senza chiave");
  const auto vault = id_of(id);
  for (const auto& damaged : {std::vector<std::uint8_t>{9}, std::vector<std::uint8_t>{1, 2}, std::vector<std::uint8_t>{}}) {
    lock_vault(s);
    d.store->raw_set(entry(CredentialKind::HardwareKey, vault), damaged);
    auto opened = unlock(id);
    ASSERT_TRUE(opened) << damaged.size() << ": " << opened.error().message;
    EXPECT_FALSE(d.store->raw(entry(CredentialKind::HardwareKey, vault)).has_value()) << damaged.size();
  }
}

TEST_F(UnlockTest, QuickRoadKeepsTheAttemptCounterAndResetsTheRecordFailures) {
  // The quick-unlock steps of a later layer, standing in: a fixed slot key and a record.
  static const std::array<std::uint8_t, 32> kSlotKey{0x21, 0x22, 0x23};
  hooks.quick_unlock_state = [](AppService& s, const storage::VaultFile& f, std::int64_t) -> AppResult<QuickUnlockRecord> {
    auto record = quick_unlock_record_read(*s.credential_store, f.vault_id);
    if (!record || !*record) return app_fail("serve la password principale: sblocco rapido non attivo su questo dispositivo",
                                             ErrorKind::QuickUnlockPasswordRequired);
    return **record;
  };
  hooks.hello_slot_key = [](QuickUnlockProvider&, const core::Id&) -> std::expected<core::Key, QuickUnlockError> {
    return core::Key(kSlotKey);
  };
  auto& s = start();
  auto [id, key_text] = create("Rapida");
  const auto vault = id_of(id);
  {
    std::lock_guard lock(s.session_lock);
    ASSERT_TRUE(storage::quick_unlock_slot_replace(s.session->db, core::Key(kSlotKey), clock->unix_now() + 1000));
    rollback_counter_save(s, s.session->db);
  }
  lock_vault(s);
  records::UnlockOptions quick;
  quick.quick_unlock = true;
  auto not_active = vault_unlock_run(s, id, std::nullopt, std::nullopt, quick);
  EXPECT_EQ(not_active.error().kind, ErrorKind::QuickUnlockPasswordRequired);

  QuickUnlockRecord record;
  record.enabled_at = static_cast<std::uint64_t>(clock->unix_now());
  record.failures = 3;
  record.protected_secret = core::SecretBytes{1, 2, 3};
  ASSERT_TRUE(quick_unlock_record_write(*d.store, vault, record));
  {
    std::lock_guard lock(s.attempts_lock);
    s.attempts.failures = 2;
    s.attempts.last_failure = 77;
  }
  auto opened = vault_unlock_run(s, id, std::nullopt, std::nullopt, quick);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(is_open());
  EXPECT_EQ(s.attempts.failures, 2u);
  EXPECT_EQ((*quick_unlock_record_read(*d.store, vault))->failures, 0);

  // Confirmations are refused before anything is looked up.
  quick.accept_rollback = true;
  auto refused = vault_unlock_run(s, "not an id", std::nullopt, std::nullopt, quick);
  EXPECT_EQ(refused.error(), (AppError{"lo sblocco rapido non accetta conferme: usa la password principale",
                                       ErrorKind::InvalidInput}));
  // An older copy is always refused on this road.
  lock_vault(s);
  ASSERT_TRUE(rollback_counter_write(*d.store, vault, 99));
  quick.accept_rollback = false;
  EXPECT_EQ(vault_unlock_run(s, id, std::nullopt, std::nullopt, quick).error().kind, ErrorKind::Rollback);
  // Expired slot.
  ASSERT_TRUE(rollback_counter_write(*d.store, vault, 1));
  clock->set_unix(clock->unix_now() + 5000);
  EXPECT_EQ(vault_unlock_run(s, id, std::nullopt, std::nullopt, quick).error(),
            (AppError{"serve la password principale: sblocco rapido scaduto", ErrorKind::QuickUnlockPasswordRequired}));
}

TEST_F(UnlockTest, ALockDuringTheBackupHooksOfAnUnlockWins) {
  // The lock arrives while the unlock runs the backup hooks just before the session goes in.
  std::atomic<bool> arm{false};
  hooks.auto_backup_due_check = [&arm](AppService& s, std::int64_t) {
    if (arm.exchange(false)) lock_vault(s);
  };
  auto& s = start();
  auto [id, key] = create("Corsa");
  lock_vault(s);
  arm = true;
  auto r = unlock(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AppError{"operazione con la chiave hardware annullata", ErrorKind::HardwareKeyCancelled}));
  EXPECT_FALSE(is_open());
  // Without the interfering lock the same unlock goes through.
  ASSERT_TRUE(unlock(id));
  EXPECT_TRUE(is_open());
}

TEST_F(UnlockTest, AHardwareKeyCancelDuringAnUnlockWinsWithoutLocking) {
  std::atomic<bool> arm{false};
  hooks.cloud_backup_stage = [&arm](AppService& s, std::int64_t) {
    if (arm.exchange(false)) hardware_key_cancel_run(s);
  };
  auto& s = start();
  auto [first, k1] = create("Aperta");
  auto [second, k2] = create("Altra");
  // "Altra" is open; an unlock of "Aperta" is cancelled and leaves "Altra" open.
  arm = true;
  const int cancels = d.hardware_keys->cancels;
  auto r = unlock(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::HardwareKeyCancelled);
  EXPECT_EQ(d.hardware_keys->cancels, cancels + 1);
  std::lock_guard lock(s.session_lock);
  ASSERT_TRUE(s.session);
  EXPECT_EQ(s.session->info.id, second);
}

TEST_F(UnlockTest, CounterSaveRaisesButNeverLowers) {
  auto& s = start();
  std::filesystem::create_directories(vaults);
  const auto made = vault_file_make(vaults / "C.quorel");
  auto header = storage::open_vault(vaults / "C.quorel");
  ASSERT_TRUE(header);
  auto db = storage::vault_open_with_key(*header, made.vmk);
  ASSERT_TRUE(db);
  rollback_counter_save(s, *db);
  EXPECT_EQ(*rollback_counter_read(*d.store, made.id), std::optional<std::uint64_t>(0));
  ASSERT_TRUE(rollback_counter_write(*d.store, made.id, 5));
  rollback_counter_save(s, *db);
  EXPECT_EQ(*rollback_counter_read(*d.store, made.id), std::optional<std::uint64_t>(5));
  core::Item item;
  item.title = core::SecretString("Nota");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(storage::record_update(*db, std::nullopt, item));
  rollback_counter_save(s, *db);
  EXPECT_EQ(*rollback_counter_read(*d.store, made.id), std::optional<std::uint64_t>(6));
  // A store that cannot be read leaves the entry alone and reports nothing.
  d.store->fail_reads = true;
  rollback_counter_save(s, *db);
  d.store->fail_reads = false;
  EXPECT_EQ(*rollback_counter_read(*d.store, made.id), std::optional<std::uint64_t>(6));
}

// These two need the key derivation to last: the real one, not the test build's cheap stand-in.
struct RealKeyDerivation {
  bool was = core::cheap_kdf_on();
  RealKeyDerivation() { core::cheap_kdf_set(false); }
  ~RealKeyDerivation() { core::cheap_kdf_set(was); }
};

TEST_F(UnlockTest, ALockDuringTheKeyDerivationWins) {
  const RealKeyDerivation real;
  auto& s = start();
  auto [id, key] = create("Lenta");
  lock_vault(s);
  std::optional<AppResult<records::UnlockResult>> result;
  std::thread unlocker([&] { result = unlock(id); });
  // The unlock holds its lock from before it reads the lock generation until it answers; once it
  // is seen held, a short wait puts the lock well inside the key derivation, which lasts far longer.
  while (s.unlock_lock.try_lock()) {
    s.unlock_lock.unlock();
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  lock_vault(s);
  unlocker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), (AppError{"operazione con la chiave hardware annullata", ErrorKind::HardwareKeyCancelled}));
  EXPECT_FALSE(is_open());
}

// Another process saves to the vault while this one unlocks it (and raises the counter this
// computer keeps, which both share): the unlock goes through and sees the vault as it now is.
TEST_F(UnlockTest, SavesOfAnotherProcessDuringTheUnlockAreNoRollback) {
  const RealKeyDerivation real;
  auto& s = start();
  auto [id, key] = create("Condivisa");
  add_items(s, 2, 0, 0);
  std::optional<storage::VaultDb> other;
  {
    std::lock_guard lock(s.session_lock);
    auto header = storage::open_vault(s.session->path);
    ASSERT_TRUE(header);
    auto opened = storage::vault_open_with_key(*header, s.session->db.vault_master_key());
    ASSERT_TRUE(opened);
    other.emplace(std::move(*opened));
  }
  lock_vault(s);
  const std::uint64_t start_counter = other->last_counter();
  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    core::Item item;
    item.title = core::SecretString("Dall'altro processo");
    while (!done) {
      if (storage::record_update(*other, std::nullopt, item)) {
        rollback_counter_save(s, *other);
        ++saves;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto r = unlock(id);
  done = true;
  saver.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GT(saves.load(), 2);
  std::lock_guard lock(s.session_lock);
  ASSERT_TRUE(s.session);
  // The session shows the saves made before its counter was read, and its index matches it.
  const std::uint64_t seen = s.session->db.last_counter();
  EXPECT_GT(seen, start_counter);
  EXPECT_LE(seen, other->last_counter());
  EXPECT_EQ(r->item_count, 2 + (seen - start_counter));
  const auto stored = rollback_counter_read(*d.store, s.session->db.vault_id());
  ASSERT_TRUE(stored && *stored);
  EXPECT_GE(**stored, seen);
}

TEST_F(UnlockTest, CorruptAttemptFileThrottlesFromStartUp) {
  std::filesystem::create_directories(app);
  spit(app / "unlock-attempts.json", R"({"failures":3})");
  auto& s = start();
  EXPECT_EQ(s.attempts.failures, 21u);
  EXPECT_EQ(s.attempts.last_failure, clock->unix_now());
  EXPECT_EQ(unlock_throttle_check(s).error().message, "troppi tentativi: riprova tra 900 secondi");
}

TEST(ItemIndex, AMoveTakesTheTitleOrderAlongAndItStillPointsIntoTheEntries) {
  ItemIndex index;
  for (std::uint8_t n = 1; n <= 3; ++n) item_summary_build(index, ordered_id(n), login_item({std::string(1, char('d' - n)), "", "", "", "", 1, false}));
  const ItemIndexOrder* made = &index.title_order();
  ItemIndex moved(std::move(index));
  ItemIndex assigned;
  assigned = std::move(moved);
  ASSERT_TRUE(assigned.title_order_kept());
  const auto& order = assigned.title_order();
  EXPECT_EQ(&order, made) << "sorted again after the move";
  ASSERT_EQ(order.places.size(), 3u);
  for (std::size_t at = 0; at < 3; ++at) {
    const auto& place = order.places[at];
    EXPECT_EQ(place.id, ordered_id(static_cast<std::uint8_t>(3 - at)));
    EXPECT_EQ(place.entry, &assigned.find(place.id)->second);
  }
}

TEST(ItemIndex, SiteFromUrls) {
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> site;
  };
  const Case cases[] = {
      {{"HTTPS://utente:segreto@WWW.Esempio.IT:8443/accesso?x=1#a"}, "esempio.it"},
      {{"posta.example.org"}, "posta.example.org"},
      {{"https://[2001:db8::1]:443/"}, "[2001:db8::1]"},
      {{"https://www./"}, std::nullopt},
      {{"   ", "https://esempio.it"}, std::nullopt},
      {{}, std::nullopt},
      // Full lower-casing: U+0130 becomes "i" with a combining dot above.
      {{"https://\u0130ZM\u0130R.example"}, "i\u0307zmi\u0307r.example"},
  };
  for (const auto& c : cases) {
    core::TextList urls;
    for (const auto& u : c.urls) urls.emplace_back(u);
    EXPECT_EQ(site_from_urls(urls), c.site) << (c.urls.empty() ? "" : c.urls[0]);
  }
}

}  // namespace
}  // namespace quorel::service::test
