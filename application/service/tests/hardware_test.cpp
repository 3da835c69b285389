// Hardware keys, the recovery code and the master-password change on real vault files, with the
// simulated authenticators of the testing doubles.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "quorel/core/secret_key.hpp"
#include "credentials_internal.hpp"
#include "hardware_internal.hpp"
#include "quick_unlock_internal.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/unlock.hpp"
#include "service_fixture.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

constexpr std::string_view kHardwareNewPassword = "Faggio-Tramonto-Scoglio-Lanterna-2044";

using KeyRef = std::shared_ptr<SimulatedKey>;

// Each test starts with a freshly created vault that is still open, uses kPassword and has the
// hardware key off. The vault member is the parsed form of id, used for credential store lookups.
class HardwareTest : public ServiceTest {
 protected:
  std::string id;
  std::string secret_key_text;
  core::Id vault{};

  void SetUp() override {
    start();
    std::tie(id, secret_key_text) = create("Chiavi");
    vault = id_of(id);
  }

  FakeHardwareKeys& keys() { return *d.hardware_keys; }

  // Each following prompt finds the next key of the list plugged in alone.
  void plug_in_turn(std::vector<KeyRef> turns) {
    // Copies of a std::function share this one queue, so each turn is used once. When it runs out
    // the hook does nothing and whatever is plugged in stays, which is why unlock_key still works
    // later. With {a, b, b} the first prompt finds a and the next two find b.
    auto queue = std::make_shared<std::deque<KeyRef>>(turns.begin(), turns.end());
    std::lock_guard lock(keys().lock);
    // The hook is called without keys().lock held; hooks further down take that lock themselves.
    keys().on_prompt = [this, queue] {
      if (queue->empty()) return;
      auto next = queue->front();
      queue->pop_front();
      keys().plug({next});
    };
  }

  // Enabling costs two, one registration and one assertion; a call refused early leaves the sum
  // unchanged.
  int prompts() { return keys().asserts + keys().registers; }

  AppResult<records::HardwareKeyEnableResult> enable(std::optional<std::string> name = std::nullopt,
                                                     std::string_view password = kPassword) {
    return hardware_key_enable_run(*service, secret(password), name, std::nullopt);
  }
  AppResult<records::HardwareKeyStatus> add(std::string_view password = kPassword) {
    return hardware_key_add_run(*service, secret(password), std::nullopt, std::nullopt);
  }

  // Plugs in this key alone and requests the hardware-key path. Lock the vault beforehand, or a
  // success would prove little.
  AppResult<records::UnlockResult> unlock_key(const KeyRef& key, std::string_view password = kPassword) {
    keys().plug({key});
    records::UnlockOptions options;
    options.use_hardware_key = true;
    return unlock(id, std::nullopt, options, password);
  }

  AppResult<records::RecoveryUnlockResult> recover(std::string_view code) {
    return vault_unlock_recovery_run(*service, id, secret(code));
  }

  // Failed passwords and refused recovery codes share this counter, which is read under its own
  // lock.
  std::uint32_t failures() {
    std::lock_guard lock(service->attempts_lock);
    return service->attempts.failures;
  }

  // The credential store's record for this vault: {1, 1} while the hardware key is on, nullopt
  // once it is off or when it was never enabled.
  std::optional<std::vector<std::uint8_t>> marker() { return d.store->raw({CredentialKind::HardwareKey, vault}); }
};

ErrorKind kind_of(const AppError& e) { return e.kind; }

// Walks one vault through the whole life of the feature, and each stage relies on the state the
// previous one left: enable, three spares, unlocking, removing one key, disabling.
TEST_F(HardwareTest, EnableAddUnlockWithEachRemoveDisable) {
  const KeyRef a = keys().plug_new();
  auto enabled = enable("  Blu  ");
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_EQ(prompts(), 2);  // the registration and the first output
  EXPECT_TRUE(enabled->status.active);
  ASSERT_EQ(enabled->status.keys.size(), 1u);
  // The name was given with two spaces on either side, so it is trimmed before it is stored.
  EXPECT_EQ(enabled->status.keys[0].name, std::optional<std::string>("Blu"));
  EXPECT_EQ(enabled->status.keys[0].registered_at, std::optional<std::int64_t>(clock->unix_now()));
  EXPECT_EQ(enabled->recovery_code.size(), 66u);
  EXPECT_EQ(marker(), (std::vector<std::uint8_t>{1, 1}));

  // Spares: the proof with a registered key, then the new key twice.
  const KeyRef b = std::make_shared<SimulatedKey>();
  const KeyRef c = std::make_shared<SimulatedKey>();
  const KeyRef e = std::make_shared<SimulatedKey>();
  // Each spare is added with the previously registered key as proof, so a spare is shown to be as
  // good as the first key.
  plug_in_turn({a, b, b});
  ASSERT_TRUE(add());
  plug_in_turn({b, c, c});
  ASSERT_TRUE(add());
  plug_in_turn({c, e, e});
  auto four = add();
  ASSERT_TRUE(four);
  EXPECT_EQ(four->keys.size(), 4u);
  // The fifth is refused before any prompt.
  const int before = prompts();
  auto fifth = add();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), (AppError{"al massimo 4 chiavi hardware", ErrorKind::InvalidInput}));
  EXPECT_EQ(prompts(), before);

  lock_vault(*service);
  // The bare password no longer opens it; each registered key does; a stranger's does not.
  EXPECT_EQ(unlock(id).error().kind, ErrorKind::HardwareKeyRequired);
  for (const auto& key : {a, b, c, e}) {
    ASSERT_TRUE(unlock_key(key)) << "a registered key";
    lock_vault(*service);
  }
  EXPECT_EQ(unlock_key(std::make_shared<SimulatedKey>()).error().kind, ErrorKind::HardwareKeyNotRegistered);
  // A registered key with a wrong password gets the general unlock failure, unlike the stranger's
  // key, which is reported as not registered.
  EXPECT_EQ(unlock_key(a, "Password-Sbagliata-Davvero-1").error().kind, ErrorKind::UnlockFailed);

  // Remove b by its slot id in upper case, presenting b itself.
  ASSERT_TRUE(unlock_key(a));
  std::string b_slot;
  {
    // Find b's slot: the credential b holds.
    std::lock_guard lock(service->session_lock);
    // The stored credential list ties slots to credential ids, which are matched against the ids
    // the simulated key holds. No match would leave b_slot empty and fail the length check below.
    auto creds = storage::hardware_key_credentials_list(service->session->db);
    ASSERT_TRUE(creds);
    std::lock_guard key_lock(keys().lock);
    for (const auto& cr : *creds)
      if (std::find(b->credentials.begin(), b->credentials.end(), cr.credential_id) != b->credentials.end())
        b_slot = core::id_to_hex(cr.slot_id);
  }
  ASSERT_EQ(b_slot.size(), 32u);
  std::string upper = b_slot;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  keys().plug({b});
  auto removed = hardware_key_remove_run(*service, upper, secret(kPassword), std::nullopt);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->keys.size(), 3u);
  lock_vault(*service);
  EXPECT_EQ(unlock_key(b).error().kind, ErrorKind::HardwareKeyNotRegistered);

  // Disable with a remaining key: the bare password opens again, the marker is gone.
  ASSERT_TRUE(unlock_key(c));
  auto disabled = hardware_key_disable_run(*service, secret(kPassword), std::nullopt);
  ASSERT_TRUE(disabled) << disabled.error().message;
  EXPECT_FALSE(disabled->active);
  EXPECT_TRUE(disabled->keys.empty());
  // Turning the hardware key off leaves the recovery code in place.
  EXPECT_TRUE(disabled->recovery_code);
  EXPECT_EQ(marker(), std::nullopt);
  lock_vault(*service);
  EXPECT_TRUE(unlock(id));
}

TEST_F(HardwareTest, RefusalsBeforeAnyPromptCostNoPrompt) {
  // A key is plugged in from the start, so a count of zero prompts means the call was refused
  // early, not that no key was found.
  keys().plug_new();
  struct Case {
    const char* what;
    std::function<AppResult<void>()> run;
    AppError expected;
  };
  auto drop = [](auto r) -> AppResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // These run in order on one open vault with the hardware key off, and none may change it. Some
  // inputs sit on the edge of the rules: a 65-character name against a limit of 64, an id of 31
  // digits against a well-formed but unknown one of 32.
  const std::vector<Case> off = {
      {"name too long", [&] { return drop(enable(std::string(65, 'x'))); },
       {"nome della chiave non valido (1–64 caratteri)", ErrorKind::InvalidInput}},
      {"add while off", [&] { return drop(add()); },
       {"la chiave hardware non è attiva: attivala prima", ErrorKind::InvalidInput}},
      {"disable while off", [&] { return drop(hardware_key_disable_run(*service, secret(kPassword), std::nullopt)); },
       {"la chiave hardware non è attiva", ErrorKind::InvalidInput}},
      {"remove with 31 digits",
       [&] { return drop(hardware_key_remove_run(*service, std::string(31, 'a'), secret(kPassword), std::nullopt)); },
       {"id non valido", ErrorKind::InvalidInput}},
      {"remove unknown",
       [&] { return drop(hardware_key_remove_run(*service, std::string(32, 'a'), secret(kPassword), std::nullopt)); },
       {"chiave hardware inesistente", ErrorKind::NotFound}},
      {"empty password", [&] { return drop(enable(std::nullopt, "")); },
       {"password principale mancante", ErrorKind::InvalidInput}},
      {"weak new password",
       [&] {
         // The new password abcdefghijk has 11 characters, one short of the minimum of 12. The
         // current password is right, so the new one is what gets refused.
         return drop(master_password_change_run(*service, secret(kPassword), secret("abcdefghijk"), false, false,
                                                std::nullopt));
       },
       {"la password principale deve avere almeno 12 caratteri", ErrorKind::WeakPassword}},
  };
  for (const auto& c : off) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
  EXPECT_EQ(prompts(), 0);

  ASSERT_TRUE(enable());
  // New baseline after the prompts of enabling; a second enable, the status read and the attempt
  // to remove the last key must add none.
  const int after_enable = prompts();
  auto again = enable();
  EXPECT_EQ(again.error(),
            (AppError{"la chiave hardware è già attiva: aggiungi una chiave di scorta", ErrorKind::InvalidInput}));
  auto status = hardware_key_status_run(*service);
  ASSERT_TRUE(status);
  auto last = hardware_key_remove_run(*service, status->keys[0].slot_id, secret(kPassword), std::nullopt);
  EXPECT_EQ(last.error(),
            (AppError{"l'ultima chiave non si toglie: disattiva la chiave hardware", ErrorKind::InvalidInput}));
  EXPECT_EQ(prompts(), after_enable);

  lock_vault(*service);
  EXPECT_EQ(hardware_key_status_run(*service).error(), vault_locked_error());
  EXPECT_EQ(add().error(), vault_locked_error());
}

TEST_F(HardwareTest, WrongPasswordCountsAndTheRightOneDoesNotReset) {
  keys().plug_new();
  auto wrong = recovery_code_create_run(*service, secret("Password-Sbagliata-Davvero-1"), std::nullopt);
  EXPECT_EQ(wrong.error(), unlock_failed_error());
  EXPECT_EQ(failures(), 1u);
  ASSERT_TRUE(recovery_code_create_run(*service, secret(kPassword), std::nullopt));
  // The correct password in between leaves the count at 1, unlike an accepted recovery code, which
  // sets it back to 0.
  EXPECT_EQ(failures(), 1u);
  // One failure from before plus these four makes five, after which even the right password is
  // answered with RateLimited.
  for (int i = 0; i < 4; ++i) (void)enable(std::nullopt, "Password-Sbagliata-Davvero-1");
  EXPECT_EQ(failures(), 5u);
  EXPECT_EQ(enable().error().kind, ErrorKind::RateLimited);
  // A key was plugged in throughout, so the password and the limit are checked before any prompt.
  EXPECT_EQ(prompts(), 0);
}

TEST_F(HardwareTest, EnableCancelledOrLockedBeforeTheWriteChangesNothing) {
  keys().plug_new();
  keys().script.push_back(HardwareKeyError(HardwareKeyErrorKind::Cancelled));
  auto cancelled = enable();
  EXPECT_EQ(cancelled.error(),
            (AppError{"operazione con la chiave hardware annullata", ErrorKind::HardwareKeyCancelled}));

  // The vault locks after the last touch, before the write.
  auto answered = std::make_shared<int>(0);
  keys().after_answer = [&, answered] {
    // Enabling gets two answers, the registration and the first output, so the lock falls after
    // the second one, when nothing has been written yet. The counter is created after the
    // cancelled attempt, which therefore does not count.
    if (++*answered == 2) lock_vault(*service);
  };
  auto locked = enable();
  EXPECT_EQ(locked.error(), vault_locked_error());
  keys().after_answer = nullptr;
  EXPECT_EQ(marker(), std::nullopt);
  // Still a password-only vault.
  EXPECT_TRUE(unlock(id));
  auto status = hardware_key_status_run(*service);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->active);
}

TEST_F(HardwareTest, CancelEndsAWaitingUnlock) {
  const KeyRef a = keys().plug_new();
  ASSERT_TRUE(enable());
  lock_vault(*service);
  {
    std::lock_guard lock(keys().lock);
    keys().block = true;
  }
  // The unlock blocks on its prompt, so it runs on another thread while this one cancels it.
  auto running = std::async(std::launch::async, [&] { return unlock_key(a); });
  // Cancelling before the prompt is waiting might find nothing to cancel.
  ASSERT_TRUE(keys().wait_for_blocked_prompt());
  hardware_key_cancel_run(*service);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::HardwareKeyCancelled);
  EXPECT_FALSE(is_open());
}

TEST_F(HardwareTest, RecoveryToANewPasswordAndCodesReplaced) {
  auto first = recovery_code_create_run(*service, secret(kPassword), std::nullopt);
  // The second code replaces the first, as the refusal of the old one below confirms.
  auto second = recovery_code_create_run(*service, secret(kPassword), std::nullopt);
  ASSERT_TRUE(first && second);
  lock_vault(*service);
  const std::string old_code(first->recovery_code.view());
  const std::string code(second->recovery_code.view());

  // The first code no longer opens it, and counts one failure.
  EXPECT_EQ(recover(old_code).error(), unlock_failed_error());
  EXPECT_EQ(failures(), 1u);
  // A bad check symbol does not parse and is not counted.
  std::string bad = code;
  bad.back() = bad.back() == '0' ? '1' : '0';
  EXPECT_EQ(recover(bad).error().kind, ErrorKind::RecoveryCodeInvalid);
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(recover(std::string(257, 'R')).error(), (AppError{"codice troppo lungo", ErrorKind::InvalidInput}));

  // Lower case with spaces for hyphens.
  std::string typed;
  for (char ch : code) typed.push_back(ch == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  auto pending = recover(typed);
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(pending->vault.id, id);
  EXPECT_FALSE(pending->hardware_key_active);
  // The accepted code clears the one failure counted above but opens no session: the recovery
  // stays pending until a new password is set.
  EXPECT_EQ(failures(), 0u);
  EXPECT_FALSE(is_open());

  // No key is plugged in during this test; this mode needs none.
  auto finished = recovery_finish_run(*service, secret(kHardwareNewPassword), records::RecoveryFinishMode::DisableHardwareKey,
                                      std::string("Chiave"), std::nullopt);
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_TRUE(is_open());
  // No new Secret Key is made, because this computer still holds the one for the vault; the next
  // test removes it and gets a new one.
  EXPECT_FALSE(finished->secret_key.has_value());
  const std::string new_code(finished->recovery_code.view());
  EXPECT_NE(new_code, code);
  lock_vault(*service);
  EXPECT_EQ(unlock(id).error(), unlock_failed_error());
  EXPECT_TRUE(unlock(id, std::nullopt, {}, kHardwareNewPassword));
  lock_vault(*service);
  EXPECT_EQ(recover(code).error(), unlock_failed_error());
  // This success leaves a recovery pending, which the lock below drops, so finishing then answers
  // as locked.
  EXPECT_TRUE(recover(new_code));
  // Without a pending recovery: locked.
  lock_vault(*service);
  EXPECT_EQ(recovery_finish_run(*service, secret(kHardwareNewPassword), records::RecoveryFinishMode::DisableHardwareKey,
                                std::nullopt, std::nullopt)
                .error(),
            vault_locked_error());
}

TEST_F(HardwareTest, RecoveryWithANewKeyRetriesAfterThePinAndMakesASecretKey) {
  auto code = recovery_code_create_run(*service, secret(kPassword), std::nullopt);
  ASSERT_TRUE(code);
  lock_vault(*service);
  // Without the stored Secret Key the recovery code alone must be enough, and the finish has to
  // make a new key.
  ASSERT_TRUE(d.store->remove({CredentialKind::SecretKey, vault}));
  ASSERT_TRUE(recover(code->recovery_code.view()));

  const KeyRef key = keys().plug_new();
  {
    std::lock_guard lock(keys().lock);
    key->pin = "2468";
  }
  auto needs_pin = recovery_finish_run(*service, secret(kHardwareNewPassword), records::RecoveryFinishMode::NewHardwareKey,
                                       std::string("Verde"), std::nullopt);
  // Asking for the PIN does not use up the pending recovery, so the same call can be repeated with
  // it.
  EXPECT_EQ(needs_pin.error().kind, ErrorKind::HardwareKeyPinRequired);
  auto finished = recovery_finish_run(*service, secret(kHardwareNewPassword), records::RecoveryFinishMode::NewHardwareKey,
                                      std::string("Verde"), secret("2468"));
  ASSERT_TRUE(finished) << finished.error().message;
  ASSERT_TRUE(finished->secret_key.has_value());
  EXPECT_NE(std::string(finished->secret_key->view()), secret_key_text);
  // The new Secret Key is the one kept on this computer, and the marker is set.
  auto stored = secret_key_store_read(*d.store, vault);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::string(core::format_secret_key((*stored)->span()).view()), std::string(finished->secret_key->view()));
  EXPECT_EQ(marker(), (std::vector<std::uint8_t>{1, 1}));
  lock_vault(*service);
  records::UnlockOptions options;
  options.use_hardware_key = true;
  options.hardware_key_pin = secret("2468");
  EXPECT_TRUE(unlock(id, std::nullopt, options, kHardwareNewPassword));
  auto status = hardware_key_status_run(*service);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->keys.size(), 1u);
  EXPECT_EQ(status->keys[0].name, std::optional<std::string>("Verde"));
}

TEST_F(HardwareTest, RecoveryFinishLockedAfterTheRekeyStillHandsBackTheCodes) {
  auto code = recovery_code_create_run(*service, secret(kPassword), std::nullopt);
  ASSERT_TRUE(code);
  lock_vault(*service);
  ASSERT_TRUE(recover(code->recovery_code.view()));
  // The lock arrives once the re-key has committed, before the session opens.
  service->hooks.auto_backup_due_check = [armed = true](AppService& s, std::int64_t) mutable {
    // Disarmed as it fires, so the recovery and unlock further down are not locked again by it.
    if (std::exchange(armed, false)) lock_vault(s);
  };
  auto finished = recovery_finish_run(*service, secret(kHardwareNewPassword), records::RecoveryFinishMode::DisableHardwareKey,
                                      std::nullopt, std::nullopt);
  // The re-key has already replaced the old password and code, so an error would leave the user
  // without the new code; the call succeeds although no session opens.
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(finished->recovery_code.size(), 66u);
  EXPECT_FALSE(is_open());
  EXPECT_TRUE(recover(finished->recovery_code.view()));
  lock_vault(*service);
  EXPECT_TRUE(unlock(id, std::nullopt, {}, kHardwareNewPassword));
}

TEST_F(HardwareTest, PasswordChangeWithoutKeys) {
  auto code = recovery_code_create_run(*service, secret(kPassword), std::nullopt);
  ASSERT_TRUE(code);
  // The fourth argument allows untouched keys to be dropped and the fifth asks for a new recovery
  // code. Both are off, so the answer carries no code.
  auto kept = master_password_change_run(*service, secret(kPassword), secret(kHardwareNewPassword), false, false, std::nullopt);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->keys_kept, 0u);
  EXPECT_EQ(kept->keys_removed, 0u);
  EXPECT_FALSE(kept->recovery_code.has_value());
  EXPECT_EQ(master_password_change_run(*service, secret(kPassword), secret(kHardwareNewPassword), false, false, std::nullopt)
                .error(),
            unlock_failed_error());
  // Changes back to kPassword, this time with a new recovery code, which makes the one from the
  // start useless.
  auto rotated = master_password_change_run(*service, secret(kHardwareNewPassword), secret(kPassword), false, true, std::nullopt);
  ASSERT_TRUE(rotated) << rotated.error().message;
  ASSERT_TRUE(rotated->recovery_code.has_value());
  lock_vault(*service);
  EXPECT_EQ(recover(code->recovery_code.view()).error(), unlock_failed_error());
  EXPECT_TRUE(recover(rotated->recovery_code->view()));
  lock_vault(*service);
  EXPECT_TRUE(unlock(id));
}

// Two keys cost three prompts: one for the proof, then one for each registered key. Here a answers
// and b does not, so the change either stops over b or drops it.
TEST_F(HardwareTest, PasswordChangeWithTwoKeysOnePresented) {
  const KeyRef a = keys().plug_new();
  ASSERT_TRUE(enable());
  const KeyRef b = std::make_shared<SimulatedKey>();
  plug_in_turn({a, b, b});
  ASSERT_TRUE(add());

  auto change = [&](bool drop) {
    // a proves the password, a answers in the loop, then the prompt for b is cancelled.
    plug_in_turn({a, a});
    keys().script.clear();
    auto r = [&] {
      std::function<void()> previous;
      {
        std::lock_guard lock(keys().lock);
        // The wrapper keeps the plug_in_turn hook and passes prompts one and two to it, so a
        // answers both; the third gets the scripted Cancelled.
        previous = keys().on_prompt;
        keys().on_prompt = [&, previous, n = std::make_shared<int>(0)] {
          if (++*n == 3) {
            std::lock_guard held(keys().lock);
            keys().script.push_back(HardwareKeyError(HardwareKeyErrorKind::Cancelled));
          } else if (previous) {
            previous();
          }
        };
      }
      return master_password_change_run(*service, secret(kPassword), secret(kHardwareNewPassword), drop, false, std::nullopt);
    }();
    return r;
  };
  auto refused = change(false);
  EXPECT_EQ(refused.error(),
            (AppError{"1 chiavi hardware non toccate: conferma di toglierle o toccale tutte", ErrorKind::HardwareKeyMissing}));
  lock_vault(*service);
  ASSERT_TRUE(unlock_key(b));  // nothing changed

  auto dropped = change(true);
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(dropped->keys_kept, 1u);
  EXPECT_EQ(dropped->keys_removed, 1u);
  lock_vault(*service);
  // Three outcomes tell the cases apart: b is gone, a with the old password fails, and a with the
  // new one opens.
  EXPECT_EQ(unlock_key(b, kHardwareNewPassword).error().kind, ErrorKind::HardwareKeyNotRegistered);
  EXPECT_EQ(unlock_key(a).error(), unlock_failed_error());
  ASSERT_TRUE(unlock_key(a, kHardwareNewPassword));

  // The very first prompt of the loop cancelled ends the change, dropping or not.
  keys().plug({a});
  {
    std::lock_guard lock(keys().lock);
    keys().on_prompt = [&, n = std::make_shared<int>(0)] {
      // Prompt one is the proof, so prompt two is the first in the loop.
      if (++*n == 2) {
        std::lock_guard held(keys().lock);
        keys().script.push_back(HardwareKeyError(HardwareKeyErrorKind::Cancelled));
      }
    };
  }
  // Dropping is allowed here, yet no key has answered in the loop and none would be left to keep,
  // so the cancel ends the change.
  auto first = master_password_change_run(*service, secret(kHardwareNewPassword), secret(kPassword), true, false, std::nullopt);
  EXPECT_EQ(kind_of(first.error()), ErrorKind::HardwareKeyCancelled);
}

TEST_F(HardwareTest, EnableEndsQuickUnlockAndLeavesTwoSlots) {
  keys().plug_new();
  // Quick unlock is really on beforehand, otherwise the checks that its record and system key are
  // gone would pass without proving anything.
  auto quick = quick_unlock_set_run(*service, true, secret(kPassword));
  ASSERT_TRUE(quick) << quick.error().message;
  ASSERT_TRUE(quick->enabled);
  ASSERT_TRUE(enable());
  EXPECT_EQ(d.store->raw({CredentialKind::QuickUnlock, vault}), std::nullopt);
  {
    std::lock_guard lock(d.quick_unlock->lock);
    EXPECT_TRUE(d.quick_unlock->keys.empty());
  }
  std::lock_guard lock(service->session_lock);
  EXPECT_FALSE(service->session->info.quick_unlock_enabled);
  auto slots = storage::vault_key_slots_list(service->session->db);
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 2u);
  // With two slots and one of them for recovery, the other has to be the hardware key's, so
  // neither the bare password nor quick unlock keeps one. The order of the list is not assumed.
  EXPECT_EQ((*slots)[0].kind == core::SlotKind::Recovery || (*slots)[1].kind == core::SlotKind::Recovery, true);
}

TEST_F(HardwareTest, RecoveryUnlockClosesAnotherOpenVaultWithoutAnEvent) {
  auto code = recovery_code_create_run(*service, secret(kPassword), std::nullopt);
  ASSERT_TRUE(code);
  // Creating a vault leaves it open, so the recovery below meets a session of a different vault.
  auto [other, other_key] = create("Altra");
  (void)other_key;
  ASSERT_TRUE(is_open());
  d.events->clear();
  ASSERT_TRUE(recover(code->recovery_code.view()));
  EXPECT_FALSE(is_open());
  EXPECT_TRUE(d.events->locked().empty());
  // A later lock drops the pending recovery.
  lock_vault(*service);
  EXPECT_EQ(recovery_finish_run(*service, secret(kHardwareNewPassword), records::RecoveryFinishMode::DisableHardwareKey,
                                std::nullopt, std::nullopt)
                .error(),
            vault_locked_error());
}

}  // namespace
}  // namespace quorel::service::test
