// The guarded steps against the open vault: the guard's refusals (locked, another vault,
// read-only), the writes with their counter, the export and the hardware-key steps.

#include <gtest/gtest.h>

#include "open_vault_fixture.hpp"
#include "quorel/core/json/value.hpp"
#include "quorel/core/slot.hpp"
#include "guarded_internal.hpp"
#include "quick_unlock_internal.hpp"
#include "quorel/storage/items.hpp"
#include "credentials_internal.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNewPassword = "Faggio-Tramonto-Scoglio-Lanterna-2044";

// The tag drives both halves of the key: new_key(3) gets parameters built from the bytes 3, 3, 3
// and a secret of 32 bytes of 4, so keys made with different tags share neither. The parameters
// are dereferenced unchecked, so they must stay acceptable to hardware_key_params_new.
storage::NewHardwareKey new_key(std::uint8_t tag, std::optional<std::string> name = std::nullopt) {
  storage::NewHardwareKey key;
  key.params = *core::hardware_key_params_new({tag, tag, tag});
  std::array<std::uint8_t, 32> secret{};
  secret.fill(static_cast<std::uint8_t>(tag + 1));
  key.secret = core::SecretArray<32>(secret);
  key.name = std::move(name);
  return key;
}

// Builds one recording writer per format slot. A call appends the name, the entry count and the
// time to calls, so two entries at time 0 through the last writer read as "quorel:2:0". The
// writers keep a reference to calls, which has to outlive them.
ExportWriters writers_recording(std::vector<std::string>& calls) {
  auto writer = [&calls](std::string name) {
    return [&calls, name](std::span<const storage::StoredItem> entries,
                          std::int64_t at) -> std::expected<ExportOutput, ImportError> {
      calls.push_back(name + ":" + std::to_string(entries.size()) + ":" + std::to_string(at));
      ExportOutput out;
      out.exported = entries.size();
      return out;
    };
  };
  return {writer("simple"), writer("bitwarden"), writer("quorel")};
}

class GuardedTest : public OpenVaultTest {
 protected:
  std::vector<std::string> calls;

  // Fails when a guarded write advanced the vault's counter without storing the same value in the
  // credential store. It takes session_lock itself, so the tests call it outside their own lock
  // scopes, and it dereferences the session, so the vault has to be open.
  void counter_remembered() {
    std::lock_guard lock(service->session_lock);
    EXPECT_EQ(rollback_counter_read(*d.store, vault).value(), service->session->db.last_counter());
  }
};

// Gives guarded calls with different arguments and results one shape, so a single loop can test
// them. The writes flag decides whether a read-only vault is expected to refuse the step.
struct Step {
  const char* name;
  bool writes;
  std::function<AppResult<void>(AppService&, const core::Id&)> run;
};

std::optional<AppError> error_of(const AppResult<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Throws the value away and keeps the error, so steps answering different types fit Step::run.
template <class T>
AppResult<void> drop(AppResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::vector<Step> steps(std::vector<std::string>& calls) {
  // Static so the captureless lambdas below can still use both values when they run, after this
  // function has returned.
  static const core::SecretArray<16> sk;
  static const core::KdfParams kdf = *core::kdf_params_default();
  std::vector<Step> out;
  out.push_back({"password_change", true, [](AppService& s, const core::Id& v) {
                   return drop(password_change_guarded(s, v, false, kNewPassword, sk.span(), kdf));
                 }});
  out.push_back({"password_change_keys", true, [](AppService& s, const core::Id& v) {
                   return drop(password_change_keys_guarded(s, v, true, kNewPassword, sk.span(), kdf, {}));
                 }});
  out.push_back({"hardware_key_add", true, [](AppService& s, const core::Id& v) {
                   return drop(hardware_key_add_guarded(s, v, kPassword, sk.span(), kdf, new_key(1)));
                 }});
  out.push_back({"hardware_key_enable", true, [](AppService& s, const core::Id& v) {
                   return drop(hardware_key_enable_guarded(s, v, kPassword, sk.span(), kdf, new_key(1)));
                 }});
  out.push_back({"quick_unlock_slot_replace", true, [](AppService& s, const core::Id& v) {
                   return quick_unlock_slot_replace_guarded(s, v, core::Key(), 10);
                 }});
  out.push_back({"quick_unlock_slots_remove", true,
                 [](AppService& s, const core::Id& v) { return drop(quick_unlock_slots_remove_guarded(s, v)); }});
  // The export and the two steps after it are marked as not writing, so the read-only round
  // expects them to succeed. The log is captured by reference and shows whether the writer was
  // reached.
  out.push_back({"export", false, [&calls](AppService& s, const core::Id& v) {
                   return drop(export_write_guarded(s, v, records::ExportFormatDto::QuorelJson, writers_recording(calls)));
                 }});
  out.push_back({"session_quick_unlock_on", false,
                 [](AppService& s, const core::Id& v) { return session_quick_unlock_on(s, v); }});
  out.push_back({"session_open_check", false,
                 [](AppService& s, const core::Id& v) { return session_open_check(s, v); }});
  return out;
}

// Runs each step in three rounds: nothing open, another vault open, and the expected vault open
// read-only. Locking at the top of the loop clears what the previous step's last round left open.
TEST_F(GuardedTest, EveryStepRefusesLockedAnotherVaultAndWritesOnAReadOnlyVault) {
  start();
  const core::Id expected = shared_vault().id;
  for (const auto& step : steps(calls)) {
    SCOPED_TRACE(step.name);
    lock_vault(*service);
    const auto before = last_activity();
    // Without this second on the clock, a step that wrongly refreshed the activity would store the
    // same time and go unnoticed.
    clock->advance(1s);
    EXPECT_EQ(error_of(step.run(*service, expected)), vault_locked_error());
    EXPECT_EQ(last_activity(), before);  // nothing open: the activity is left alone

    open_other();
    clock->advance(1s);
    EXPECT_EQ(error_of(step.run(*service, expected)), vault_locked_error());
    // With a session open, even a refused step refreshes the activity, although the vault is not
    // the expected one.
    EXPECT_EQ(last_activity(), clock->activity_now());

    open_read_only();
    // Read after opening, so just the step itself could move it; refused writes and successful
    // reads alike must leave it unchanged.
    const auto counter = session_counter();
    auto r = step.run(*service, expected);
    EXPECT_EQ(error_of(r), step.writes ? std::optional(read_only_error()) : std::nullopt);
    EXPECT_EQ(session_counter(), counter);
  }
  EXPECT_EQ(calls.size(), 1U);  // the export ran on the read-only vault only
}

// Replacing twice and then removing exactly one slot shows that a replacement does not pile up
// slots. A second removal finds nothing and answers 0, not an error.
TEST_F(GuardedTest, QuickUnlockSlotsReplacedAndRemovedWithTheCounterRemembered) {
  open_shared();
  const core::Key slot_key(std::array<std::uint8_t, 32>{7});
  ASSERT_TRUE(quick_unlock_slot_replace_guarded(*service, vault, slot_key, 5000));
  counter_remembered();
  ASSERT_TRUE(quick_unlock_slot_replace_guarded(*service, vault, slot_key, 6000));
  {
    std::lock_guard lock(service->session_lock);
    EXPECT_EQ(quick_unlock_slot_expiry(service->session->db).value(), 6000);
  }
  EXPECT_EQ(quick_unlock_slots_remove_guarded(*service, vault).value(), 1U);
  counter_remembered();
  EXPECT_EQ(quick_unlock_slots_remove_guarded(*service, vault).value(), 0U);
  std::lock_guard lock(service->session_lock);
  EXPECT_FALSE(quick_unlock_slot_expiry(service->session->db).value());
}

TEST_F(GuardedTest, ExportPicksTheWriterByFormatAndConvertsItsFailures) {
  open_shared();
  {
    std::lock_guard lock(service->session_lock);
    // The same item is stored twice without an id, which makes two records, hence the count of 2
    // in the log lines.
    core::Item item;
    item.title = core::SecretString("Posta");
    ASSERT_TRUE(storage::record_update(service->session->db, std::nullopt, item));
    ASSERT_TRUE(storage::record_update(service->session->db, std::nullopt, item));
  }
  const auto writers = writers_recording(calls);
  // Captured before the clock is moved, since the first two exports carry this time.
  const auto at = std::to_string(clock->unix_now());
  ASSERT_TRUE(export_write_guarded(*service, vault, records::ExportFormatDto::ChromeCsv, writers));
  ASSERT_TRUE(export_write_guarded(*service, vault, records::ExportFormatDto::BitwardenCsv, writers));
  // A clock before the epoch reaches the writer as 0, not -5, as the last log line shows.
  clock->set_unix(-5);
  auto out = export_write_guarded(*service, vault, records::ExportFormatDto::QuorelJson, writers);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exported, 2U);
  EXPECT_EQ(calls, (std::vector<std::string>{"simple:2:" + at, "bitwarden:2:" + at, "quorel:2:0"}));

  // Two writers fail in different ways and the Bitwarden one stays unset; the last check expects
  // an Internal error for it.
  ExportWriters failing;
  failing.quorel_json = [](std::span<const storage::StoredItem>, std::int64_t) -> std::expected<ExportOutput, ImportError> {
    return std::unexpected(ImportError{ImportErrorKind::TooLarge, {}});
  };
  failing.simple_csv = [](std::span<const storage::StoredItem>, std::int64_t) -> std::expected<ExportOutput, ImportError> {
    return std::unexpected(ImportError{ImportErrorKind::Export, {}});
  };
  EXPECT_EQ(export_write_guarded(*service, vault, records::ExportFormatDto::QuorelJson, failing).error(),
            (AppError{"il file è troppo grande (massimo 50 MiB)", ErrorKind::InvalidInput}));
  EXPECT_EQ(export_write_guarded(*service, vault, records::ExportFormatDto::ChromeCsv, failing).error(),
            (AppError{"esportazione non riuscita", ErrorKind::Internal}));
  EXPECT_EQ(export_write_guarded(*service, vault, records::ExportFormatDto::BitwardenCsv, failing).error().kind,
            ErrorKind::Internal);
}

TEST_F(GuardedTest, PasswordChangeAnswersARecoverySecretOnlyWhenRotated) {
  open_shared();
  const auto& sk = shared_vault().secret_key;
  const auto kdf = *core::kdf_params_default();
  auto plain = password_change_guarded(*service, vault, false, kNewPassword, sk.span(), kdf);
  ASSERT_TRUE(plain) << plain.error().message;
  // The result nests an optional inside the expected: the outer layer says the change worked, this
  // one that no recovery secret was made.
  EXPECT_FALSE(*plain);
  counter_remembered();
  auto rotated = password_change_guarded(*service, vault, true, kNewPassword, sk.span(), kdf);
  ASSERT_TRUE(rotated) << rotated.error().message;
  ASSERT_TRUE(*rotated);
  EXPECT_NE(**rotated, core::SecretArray<32>());
  counter_remembered();
  // The new password now opens the vault.
  EXPECT_TRUE(primary_slot_unwrap(*service, kNewPassword, std::nullopt));
}

// A hardware-key double whose availability can run a test's action first.
class ProbedHardwareKeys final : public HardwareKeyProvider {
 public:
  std::optional<records::HardwareKeyUnsupportedReason> availability() override {
    // Clearing the action before calling it makes it run once, even if it leads back into
    // availability.
    if (auto action = std::exchange(on_availability, nullptr)) action();
    return std::nullopt;
  }
  // Both key operations fail, so a test using this double can pass only if the guarded step asks
  // for no touch and works from the key handed to it.
  std::expected<HardwareKeyRegistration, HardwareKeyError> register_key(const HardwareKeyRegisterRequest&) override {
    return std::unexpected(HardwareKeyError{HardwareKeyErrorKind::Unsupported, {}});
  }
  std::expected<HardwareKeyAssertion, HardwareKeyError> assert_key(const HardwareKeyAssertRequest&) override {
    return std::unexpected(HardwareKeyError{HardwareKeyErrorKind::Unsupported, {}});
  }
  void cancel() override {}
  // Armed after the vault is open, so earlier availability checks do not use it up.
  std::function<void()> on_availability;
};

TEST_F(GuardedTest, EnablingKeepsTheNewRecoverySecretWhenTheStatusCannotBeRead) {
  auto probe = std::make_shared<ProbedHardwareKeys>();
  hardware_keys = probe;
  open_shared();
  // The status read after the re-key finds the key slots gone.
  probe->on_availability = [this] {
    ASSERT_TRUE(service->session->db.connection().execute_script("ALTER TABLE key_slots RENAME TO gone;"));
  };
  const auto kdf = *core::kdf_params_default();
  auto enabled =
      hardware_key_enable_guarded(*service, vault, kPassword, shared_vault().secret_key.span(), kdf, new_key(3, "Blu"));
  ASSERT_TRUE(enabled) << enabled.error().message;
  // The re-key has already taken effect, so an error here would lose the new recovery secret. The
  // step must still answer success, with a status put together from what it knows: one key, its
  // name and the current time.
  EXPECT_NE(enabled->recovery_secret, core::SecretArray<32>());
  EXPECT_TRUE(enabled->status.active);
  EXPECT_TRUE(enabled->status.recovery_code);
  ASSERT_EQ(enabled->status.keys.size(), 1U);
  EXPECT_EQ(enabled->status.keys[0].name, "Blu");
  EXPECT_EQ(enabled->status.keys[0].registered_at, clock->unix_now());
  std::lock_guard lock(service->session_lock);
  EXPECT_TRUE(service->session->info.requires_hardware_key);
}

TEST_F(GuardedTest, EnableThenAddReadTheStatusAndQuickUnlockGivesWay) {
  open_shared();
  const auto kdf = *core::kdf_params_default();
  const auto& sk = shared_vault().secret_key;
  auto enabled = hardware_key_enable_guarded(*service, vault, kPassword, sk.span(), kdf, new_key(3, "Blu"));
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_TRUE(enabled->status.active);
  EXPECT_TRUE(enabled->status.recovery_code);
  EXPECT_TRUE(enabled->status.supported);
  ASSERT_EQ(enabled->status.keys.size(), 1U);
  EXPECT_EQ(enabled->status.keys[0].name, "Blu");
  counter_remembered();

  // With a hardware key active, quick unlock is reported as neither available nor enabled, yet the
  // method is still named; turning it on is refused as Unsupported.
  auto status = quick_unlock_status_run(*service);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->available);
  EXPECT_FALSE(status->enabled);
  EXPECT_EQ(status->reason, records::QuickUnlockReason::HardwareKey);
  EXPECT_EQ(status->method, records::QuickUnlockMethod::WindowsHello);
  EXPECT_EQ(quick_unlock_set_run(*service, true, secret(kPassword)).error(),
            (AppError{"lo sblocco rapido non è disponibile con la chiave hardware attiva", ErrorKind::Unsupported}));

  auto added = hardware_key_add_guarded(*service, vault, kPassword, sk.span(), kdf, new_key(4));
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->keys.size(), 2U);
  counter_remembered();
}

TEST(StateTexts, BackupStateFilesAndRequestBodies) {
  EXPECT_EQ(auto_backup_state_json({}), "{\n  \"vaults\": {}\n}");
  EXPECT_EQ(cloud_backup_state_json({}), "{\n  \"vaults\": {}\n}");
  records::CloudStateFile cloud;
  // Inserted as b then a, so finding a first in the text shows the output is sorted by key.
  cloud.vaults["b"].last_upload_at = 5;
  cloud.vaults["a"].enabled = false;
  const auto text = cloud_backup_state_json(cloud);
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_NE(text.back(), '\n');

  auto body = core::json::json_parse(R"({"b": 1, "a": [true, null, "x\n"], "c": {"z": -2, "y": 1.5}})");
  ASSERT_TRUE(body);
  // Keys are sorted at both levels, b, a, c becoming a, b, c and z, y becoming y, z, while the
  // array keeps its order. No spaces are written and the newline stays escaped.
  EXPECT_EQ(sync_body_json(*body), R"({"a":[true,null,"x\n"],"b":1,"c":{"y":1.5,"z":-2}})");
}

TEST_F(GuardedTest, AFailedRecordWriteTakesTheNewSlotAndSystemKeyBack) {
  open_shared();
  d.store->fail_write_kind = CredentialKind::QuickUnlock;
  d.store->fail_writes = true;
  auto on = quick_unlock_set_run(*service, true, secret(kPassword));
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, ErrorKind::Internal);
  // Four places have to agree after the failure: no stored record, no system key, no slot in the
  // vault and no enabled flag in the session.
  EXPECT_FALSE(d.store->raw({CredentialKind::QuickUnlock, vault}));
  EXPECT_TRUE(d.quick_unlock->keys.empty());
  std::lock_guard lock(service->session_lock);
  EXPECT_FALSE(quick_unlock_slot_expiry(service->session->db).value());
  EXPECT_FALSE(service->session->info.quick_unlock_enabled);
}

}  // namespace
}  // namespace quorel::service::test
