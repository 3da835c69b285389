// Quick unlock with the provider double: switching on and off, the effective expiry, the refusals
// before a quick unlock, the failure counter and the renewal by a password unlock.

#include <gtest/gtest.h>

#include "open_vault_fixture.hpp"
#include "quorel/core/slot.hpp"
#include "guarded_internal.hpp"
#include "quick_unlock_internal.hpp"
#include "credentials_internal.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

// Seconds, the unit of the fixture clock's unix_now and of the expiries compared below, so 14 *
// kDay is 1,209,600.
constexpr std::int64_t kDay = 86'400;

// The helpers act on `vault` and on the running service. open_shared sets both; a test that calls
// start() alone must set `vault` itself before using record() or hello_key_present(), since the
// record and the key are looked up by that id.
class QuickUnlockTest : public OpenVaultTest {
 protected:
  // Changes the setting in memory only, under its lock. The service must already be started.
  void days_set(std::uint32_t days) {
    std::lock_guard lock(service->settings_lock);
    service->settings.settings.quick_unlock_days = days;
  }

  // Reads the store afresh on each call, so it shows what the service last wrote. A failed read
  // and an absent record both come back as nullopt.
  std::optional<QuickUnlockRecord> record() {
    auto r = quick_unlock_record_read(*d.store, vault);
    return r ? *r : std::nullopt;
  }

  bool hello_key_present() {
    std::lock_guard lock(d.quick_unlock->lock);
    return std::find(d.quick_unlock->keys.begin(), d.quick_unlock->keys.end(), hello_key_name(vault)) !=
           d.quick_unlock->keys.end();
  }

  // Runs the whole unlock path with no password, so it can succeed only through the slot, the
  // record and the provider double. Success installs a session, and a test that wants another
  // quick unlock locks the vault first.
  AppResult<records::UnlockResult> quick() {
    records::UnlockOptions options;
    options.quick_unlock = true;
    return vault_unlock_run(*service, core::id_to_hex(vault), std::nullopt, std::nullopt, options);
  }
};

// The arguments are the slot's limit, the moment of enabling and the days allowed. With 1000 and
// 14 days the sum is 1,210,600: it wins over kMax but loses to a limit of 5000. A sum past the
// largest int64 is held at kMax, so a small limit such as 7 still wins.
TEST(QuickUnlockExpiry, SmallerOfLimitAndDaysSaturating) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(quick_unlock_expiry(kMax, 1000, 14), 1000 + 14 * kDay);
  EXPECT_EQ(quick_unlock_expiry(5000, 1000, 14), 5000);
  EXPECT_EQ(quick_unlock_expiry(7, static_cast<std::uint64_t>(kMax) - 10, 30), 7);
  EXPECT_EQ(quick_unlock_expiry(kMax, static_cast<std::uint64_t>(kMax) - 10, 30), kMax);
  // The enabling time here does not even fit in an int64. Adding a day in unsigned arithmetic
  // would wrap round to 86,399, a date long past; the result must be kMax instead.
  EXPECT_EQ(quick_unlock_expiry(kMax, ~std::uint64_t{0}, 1), kMax);
}

TEST(QuickUnlockSession, CheckValueBindsVaultAndLogon) {
  quorel::service::testing::FakeQuickUnlock provider;
  const core::Id a{1}, b{2};
  auto value = quick_unlock_session_new(provider, a);
  ASSERT_TRUE(value);
  EXPECT_TRUE(quick_unlock_session_check(provider, a, *value));
  EXPECT_FALSE(quick_unlock_session_check(provider, b, *value));
  // A value cut to its first 32 bytes, or an empty one, is refused rather than compared over the
  // part that is there.
  EXPECT_FALSE(quick_unlock_session_check(provider, a, std::span(*value).first(32)));
  EXPECT_FALSE(quick_unlock_session_check(provider, a, {}));
  // Same vault and same value, but another logon: the value made before a restart no longer
  // passes.
  provider.logon = 2;
  EXPECT_FALSE(quick_unlock_session_check(provider, a, *value));
}

TEST_F(QuickUnlockTest, SwitchOnFollowsTheDaysSettingWithinTheSlotExpiryAndSwitchOffRemovesAll) {
  open_shared();
  const std::int64_t t = clock->unix_now();
  auto on = quick_unlock_set_run(*service, true, secret(kPassword));
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->available);
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->method, records::QuickUnlockMethod::WindowsHello);
  EXPECT_EQ(on->expires_at, t + 14 * kDay);
  EXPECT_TRUE(hello_key_present());
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->enabled_at, static_cast<std::uint64_t>(t));
  {
    std::lock_guard lock(service->session_lock);
    EXPECT_TRUE(service->session->info.quick_unlock_enabled);
    // The slot write was counted and remembered on this computer.
    EXPECT_EQ(rollback_counter_read(*d.store, vault).value(), service->session->db.last_counter());
  }

  // The slot keeps the limit written at switch-on, t + 14 days, and the status takes the smaller
  // of that and the days setting each time it is read. One day shortens the period at once; 30
  // days cannot stretch it past the slot.
  days_set(1);
  EXPECT_EQ(quick_unlock_status_run(*service)->expires_at, t + kDay);
  days_set(30);
  EXPECT_EQ(quick_unlock_status_run(*service)->expires_at, t + 14 * kDay);

  // The quick road now opens the vault.
  lock_vault(*service);
  auto opened = quick();
  ASSERT_TRUE(opened) << opened.error().message;

  // The expiry instant itself already counts as expired. The clock then goes back to t so that the
  // switch-off below starts from a quick unlock still in force.
  clock->set_unix(t + 14 * kDay);
  EXPECT_FALSE(quick_unlock_status_run(*service)->enabled);
  clock->set_unix(t);

  auto off = quick_unlock_set_run(*service, false, std::nullopt);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->expires_at);
  EXPECT_FALSE(hello_key_present());
  EXPECT_FALSE(record());
  std::lock_guard lock(service->session_lock);
  EXPECT_FALSE(service->session->info.quick_unlock_enabled);
  // Two layers: the outer result says the slots could be read, the inner optional is empty because
  // no quick unlock slot is left in the vault.
  auto expiry = quick_unlock_slot_expiry(service->session->db);
  ASSERT_TRUE(expiry);
  EXPECT_FALSE(*expiry);
}

TEST_F(QuickUnlockTest, SwitchOnRefusalsComeBeforeThePasswordIsTried) {
  open_shared();
  d.quick_unlock->available = false;
  d.quick_unlock->reason = 3;
  // The password given is the right one, so the refusal comes from the provider alone. The text in
  // brackets is the name for the double's reason code 3.
  EXPECT_EQ(quick_unlock_set_run(*service, true, secret(kPassword)).error(),
            (AppError{"sblocco rapido non disponibile su questo computer (remote_session)",
                      ErrorKind::QuickUnlockUnavailable}));
  d.quick_unlock->available = true;
  EXPECT_EQ(quick_unlock_set_run(*service, true, secret("")).error(),
            (AppError{"password principale mancante", ErrorKind::InvalidInput}));
  EXPECT_EQ(quick_unlock_set_run(*service, true, std::nullopt).error().kind, ErrorKind::InvalidInput);
  lock_vault(*service);
  EXPECT_EQ(quick_unlock_set_run(*service, true, secret(kPassword)).error(), vault_locked_error());
  EXPECT_EQ(quick_unlock_status_run(*service).error(), vault_locked_error());
}

TEST_F(QuickUnlockTest, WrongPasswordCountsOneFailedUnlockAndLeavesNothing) {
  open_shared();
  auto wrong = quick_unlock_set_run(*service, true, secret("Sbagliata-Sbagliata-Sbagliata-1"));
  EXPECT_EQ(wrong.error(), unlock_failed_error());
  {
    // This is the service's own count of failed unlocks, separate from the `failures` kept in the
    // quick unlock record, which does not exist here.
    std::lock_guard lock(service->attempts_lock);
    EXPECT_EQ(service->attempts.failures, 1U);
  }
  EXPECT_FALSE(hello_key_present());
  EXPECT_FALSE(record());
}

TEST_F(QuickUnlockTest, SwitchOffOnAReadOnlyVaultStillForgetsThisComputersMaterial) {
  open_read_only();
  // The key and the record are put in place by hand, because switching on writes a slot and this
  // vault is open read-only.
  ASSERT_TRUE(d.quick_unlock->enroll(hello_key_name(vault)));
  QuickUnlockRecord r;
  r.enabled_at = 1;
  r.protected_secret = *quick_unlock_session_new(*d.quick_unlock, vault);
  ASSERT_TRUE(quick_unlock_record_write(*d.store, vault, r));
  // The call reports an error and still has an effect: the slot cannot be removed from the vault,
  // but the key and the record on this computer are gone.
  EXPECT_EQ(quick_unlock_set_run(*service, false, std::nullopt).error(), read_only_error());
  EXPECT_FALSE(hello_key_present());
  EXPECT_FALSE(record());
}

// The vault file exists only in memory. Each step clears the refusal just seen and leaves later
// causes in place, so the message that follows shows which check comes next. Moving a check in
// quick_unlock_state changes the messages expected here.
TEST_F(QuickUnlockTest, TheSevenRefusalsAndTheUnavailablePlatformInTheirOrder) {
  start();
  const std::int64_t now = clock->unix_now();
  core::SlotParams bound;
  bound.hardware_key = core::HardwareKeyParams{{1, 2, 3}, {}};
  core::SlotParams quick_params;
  quick_params.expires_at = now + 30 * kDay;

  storage::VaultFile vault_file;
  vault_file.vault_id = core::Id{9, 9, 9};
  vault = vault_file.vault_id;
  vault_file.format_version = 1;
  core::KeySlot primary;
  primary.kind = core::SlotKind::Primary;
  primary.params = core::slot_params_encode(bound);
  vault_file.slots.push_back(primary);

  auto refusal = [&] {
    auto r = quick_unlock_state(*service, vault_file, now);
    return r ? std::string("none") : r.error().message;
  };
  const std::string p = "serve la password principale: ";
  EXPECT_EQ(refusal(), p + "sblocco rapido non attivo");
  core::KeySlot quick_slot;
  quick_slot.kind = core::SlotKind::QuickUnlock;
  quick_slot.params = core::slot_params_encode(quick_params);
  vault_file.slots.push_back(quick_slot);
  EXPECT_EQ(refusal(), p + "la cassaforte richiede la chiave hardware");
  vault_file.slots[0].params = core::slot_params_encode(core::SlotParams{});
  // The primary slot no longer names a hardware key, yet the marker kept in this computer's store
  // is enough for the same refusal.
  ASSERT_TRUE(hardware_key_marker_set(*d.store, vault, true));
  EXPECT_EQ(refusal(), p + "la cassaforte richiede la chiave hardware");
  ASSERT_TRUE(hardware_key_marker_set(*d.store, vault, false));
  EXPECT_EQ(refusal(), p + "sblocco rapido non attivo su questo dispositivo");
  // This record is both over the failure limit and too old, and the failures are reported first.
  // With 4 failures the age shows: enabled 20 days ago, it is past the days setting although the
  // slot itself would last 30 days more.
  QuickUnlockRecord r;
  r.enabled_at = static_cast<std::uint64_t>(now - 20 * kDay);
  r.failures = 5;
  r.protected_secret = *quick_unlock_session_new(*d.quick_unlock, vault);
  ASSERT_TRUE(quick_unlock_record_write(*d.store, vault, r));
  EXPECT_EQ(refusal(), p + "troppi tentativi falliti");
  r.failures = 4;
  ASSERT_TRUE(quick_unlock_record_write(*d.store, vault, r));
  EXPECT_EQ(refusal(), p + "sblocco rapido scaduto");
  r.enabled_at = static_cast<std::uint64_t>(now);
  ASSERT_TRUE(quick_unlock_record_write(*d.store, vault, r));
  // The record's secret was made under the earlier logon, so changing the double's logon makes its
  // check fail.
  d.quick_unlock->logon = 7;
  EXPECT_EQ(refusal(), p + "primo sblocco dopo il riavvio");
  d.quick_unlock->logon = 1;
  d.quick_unlock->available = false;
  EXPECT_EQ(refusal(), "sblocco rapido non disponibile su questo computer (not_configured)");
  EXPECT_EQ(quick_unlock_state(*service, vault_file, now).error().kind, ErrorKind::QuickUnlockUnavailable);
  d.quick_unlock->available = true;
  EXPECT_EQ(refusal(), "none");
  // Steps 1 to 7 all ask for the password.
  d.quick_unlock->logon = 7;
  EXPECT_EQ(quick_unlock_state(*service, vault_file, now).error().kind, ErrorKind::QuickUnlockPasswordRequired);
}

TEST_F(QuickUnlockTest, FailureRecordCountsToFiveThenWithdrawsTheSessionSecret) {
  start();
  vault = core::Id{4};
  QuickUnlockRecord r;
  r.enabled_at = 100;
  // Filler bytes: this test looks only at whether the secret is kept or emptied, never at what it
  // opens.
  r.protected_secret = core::SecretBytes(72, 0x11);
  const QuickUnlockError failed{QuickUnlockErrorKind::Failed, 0, {}, {}, 0};
  for (int i = 1; i <= 4; ++i) {
    const auto e = quick_unlock_failure_record(*service, vault, r, failed);
    EXPECT_EQ(e, (AppError{quick_unlock_error_text(failed), ErrorKind::QuickUnlockFailed})) << i;
    // The stored record is fed back in for the next round, which is how the count climbs from 1 to
    // 4 while the secret stays whole.
    r = *record();
    EXPECT_EQ(r.failures, i);
    EXPECT_EQ(r.protected_secret.size(), 72U);
  }
  const QuickUnlockError locked_out{QuickUnlockErrorKind::LockedOut, 0, {}, {}, 0};
  EXPECT_EQ(quick_unlock_failure_record(*service, vault, r, locked_out),
            (AppError{"serve la password principale: troppi tentativi falliti", ErrorKind::QuickUnlockPasswordRequired}));
  EXPECT_EQ(record()->failures, 5);
  EXPECT_TRUE(record()->protected_secret.empty());

  // A missing system key withdraws the secret without counting; a cancel leaves the record alone.
  r.failures = 1;
  EXPECT_EQ(quick_unlock_failure_record(*service, vault, r, {QuickUnlockErrorKind::KeyMissing, 0, {}, {}, 0}),
            (AppError{"serve la password principale: chiave dello sblocco rapido assente nel portachiavi",
                      ErrorKind::QuickUnlockPasswordRequired}));
  // The store held 5 after the lockout above. Reading 1 shows that the count written comes from
  // the record passed in, not from the one stored.
  EXPECT_EQ(record()->failures, 1);
  EXPECT_TRUE(record()->protected_secret.empty());
  ASSERT_TRUE(quick_unlock_record_write(*d.store, vault, r));
  EXPECT_EQ(quick_unlock_failure_record(*service, vault, r, {QuickUnlockErrorKind::Cancelled, 0, {}, {}, 0}).kind,
            ErrorKind::Cancelled);
  EXPECT_EQ(*record(), r);
}

TEST_F(QuickUnlockTest, FourFailuresAnswerTheSystemFifthAsksPasswordAndRestartWaitsForRenewal) {
  open_shared();
  const std::int64_t t = clock->unix_now();
  ASSERT_TRUE(quick_unlock_set_run(*service, true, secret(kPassword)));
  lock_vault(*service);

  // The double now fails every signature until the reset below. Even a system lockout gets the
  // plain failure answer while the record counts 1 to 4; the fifth turns it into a request for the
  // password.
  d.quick_unlock->sign_failure = QuickUnlockError{QuickUnlockErrorKind::LockedOut, 0, {}, {}, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(quick().error().kind, ErrorKind::QuickUnlockFailed) << i;
  EXPECT_EQ(quick().error(), (AppError{"serve la password principale: troppi tentativi falliti",
                                       ErrorKind::QuickUnlockPasswordRequired}));
  d.quick_unlock->sign_failure.reset();
  // The provider works again, but the five failures in the record keep refusing until a password
  // unlock.
  EXPECT_EQ(quick().error().kind, ErrorKind::QuickUnlockPasswordRequired);

  // A restart, then one password unlock renews: same expiry, counter back to 0.
  d.quick_unlock->logon = 2;
  clock->set_unix(t + 3 * kDay);
  auto unlocked = unlock(core::id_to_hex(vault));
  ASSERT_TRUE(unlocked) << unlocked.error().message;
  EXPECT_EQ(record()->failures, 0);
  // Renewal keeps the original enabling time, so the period does not slide: unlocking on day 3
  // still leaves the end at day 14, not 17.
  EXPECT_EQ(record()->enabled_at, static_cast<std::uint64_t>(t));
  EXPECT_EQ(quick_unlock_status_run(*service)->expires_at, t + 14 * kDay);
  lock_vault(*service);
  auto again = quick();
  ASSERT_TRUE(again) << again.error().message;

  // After the period, a password unlock removes the slot and forgets the computer's material.
  lock_vault(*service);
  clock->set_unix(t + 15 * kDay);
  EXPECT_EQ(quick().error().message, "serve la password principale: sblocco rapido scaduto");
  ASSERT_TRUE(unlock(core::id_to_hex(vault)));
  EXPECT_FALSE(record());
  EXPECT_FALSE(hello_key_present());
  EXPECT_FALSE(quick_unlock_status_run(*service)->enabled);
  std::lock_guard lock(service->session_lock);
  EXPECT_FALSE(*quick_unlock_slot_expiry(service->session->db));
}

}  // namespace
}  // namespace quorel::service::test
