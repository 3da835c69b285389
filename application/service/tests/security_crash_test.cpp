// The security operations cut short between any two of their lasting steps: the program stops
// right before one change of this computer's credential store, and a new program on the same
// files and store must open the vault with what the user holds at that moment — the credentials
// from before the operation, or the new ones.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "credentials_internal.hpp"
#include "hardware_internal.hpp"
#include "text_internal.hpp"
#include "service_fixture.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace security_crash {
namespace {

constexpr std::string_view kNewPassword = "Faggio-Tramonto-Scoglio-Lanterna-2044";

using KeyRef = std::shared_ptr<SimulatedKey>;

// The stop of the program, thrown from inside the operation.
struct Crash {};

// Forwards to the store that outlives the program; the change numbered `crash_at` (counted from
// the arming) stops the program before it reaches the store, and a stopped program changes
// nothing more.
class CrashingStore final : public CredentialStore {
 public:
  explicit CrashingStore(std::shared_ptr<MemoryCredentialStore> store) : store_(std::move(store)) {}

  PlatformResult<void> write(const CredentialEntry& entry, std::span<const std::uint8_t> value) override {
    if (auto r = change(); !r) return r;
    return store_->write(entry, value);
  }
  PlatformResult<std::optional<core::SecretBytes>> read(const CredentialEntry& entry) override {
    if (dead) return std::unexpected(PlatformError::keychain("programma fermo"));
    return store_->read(entry);
  }
  PlatformResult<void> remove(const CredentialEntry& entry) override {
    if (auto r = change(); !r) return r;
    return store_->remove(entry);
  }

  void arm(int at) {
    changes = 0;
    crash_at = at;
  }

  int crash_at = -1;
  int changes = 0;
  bool dead = false;
  // Runs once, before the next change reaches the store.
  std::function<void()> before_change;

 private:
  PlatformResult<void> change() {
    if (dead) return std::unexpected(PlatformError::keychain("programma fermo"));
    if (auto hook = std::exchange(before_change, nullptr)) hook();
    if (changes++ == crash_at) {
      dead = true;
      throw Crash{};
    }
    return {};
  }

  std::shared_ptr<MemoryCredentialStore> store_;
};

enum class Key { None, A, B };

// What the user types and plugs in at an unlock.
struct Credentials {
  std::string_view password;
  bool types_secret_key;  // the Secret Key shown when the vault was made
  Key key;
};

// One computer: its folders and credential store, the user's authenticators, and the program
// running on them (started again after a crash).
struct Computer {
  TempFolder tmp;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<FakeHardwareKeys> keys = std::make_shared<FakeHardwareKeys>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::unique_ptr<Doubles>> lives;
  CrashingStore* crashing = nullptr;
  std::shared_ptr<AppService> service;
  std::string id;
  std::string secret_key_text;
  std::string recovery_code;
  KeyRef a = std::make_shared<SimulatedKey>();
  KeyRef b = std::make_shared<SimulatedKey>();
  std::string b_slot;

  std::string a_slot;

  core::Id vault() const { return *id_from_hex(id); }

  void start() {
    service.reset();  // the stopped program is gone before the next starts
    lives.push_back(std::make_unique<Doubles>());
    Adapters adapters = lives.back()->adapters();
    auto store_of_life = std::make_unique<CrashingStore>(store);
    crashing = store_of_life.get();
    adapters.credential_store = std::move(store_of_life);
    adapters.hardware_keys = keys;
    ServiceFolders folders;
    folders.vaults = tmp / "Quorel" / "vaults";
    folders.app_version = "0.1.0";
    folders.app_folder = tmp / "Quorel";
    ServiceOptions options;
    options.clock = clock;
    service = service_new(std::move(folders), std::move(adapters), std::move(options));
  }

  KeyRef key_of(Key k) const { return k == Key::A ? a : k == Key::B ? b : nullptr; }

  void plug(Key k) { keys->plug({key_of(k)}); }

  // Each following prompt finds the next key of the list plugged in alone.
  void plug_in_turn(std::vector<Key> turns) {
    auto queue = std::make_shared<std::deque<KeyRef>>();
    for (Key k : turns) queue->push_back(key_of(k));
    std::lock_guard lock(keys->lock);
    keys->on_prompt = [this, queue] {
      if (queue->empty()) return;
      auto next = queue->front();
      queue->pop_front();
      keys->plug({next});
    };
  }

  AppResult<std::uint64_t> unlock(const Credentials& c) {
    records::UnlockOptions options;
    if (c.key != Key::None) {
      plug(c.key);
      options.use_hardware_key = true;
    }
    std::optional<core::SecretString> typed;
    if (c.types_secret_key) typed = secret(secret_key_text);
    return vault_unlock_run(*service, id, secret(c.password), typed, options);
  }
};

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

template <class R>
void must(const R& result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
}

void create(Computer& c) {
  auto made = vault_create_run(*c.service, "Cassaforte", secret(kPassword));
  must(made, "create");
  c.id = made->vault.id;
  c.secret_key_text = std::string(made->secret_key.view());
}

void enable_a(Computer& c) {
  c.plug(Key::A);
  auto enabled = hardware_key_enable_run(*c.service, secret(kPassword), std::nullopt, std::nullopt);
  must(enabled, "enable");
  c.a_slot = enabled->status.keys.at(0).slot_id;
}

// A recovery code made, the vault locked and opened with the code: a recovery waiting to finish.
void recovery_ready(Computer& c, bool drop_secret_key) {
  if (c.recovery_code.empty()) {
    auto code = recovery_code_create_run(*c.service, secret(kPassword), std::nullopt);
    must(code, "recovery code");
    c.recovery_code = std::string(code->recovery_code.view());
  }
  lock_vault(*c.service);
  if (drop_secret_key) must(c.store->remove({CredentialKind::SecretKey, c.vault()}).has_value(), "drop the Secret Key");
  must(vault_unlock_recovery_run(*c.service, c.id, secret(c.recovery_code)), "recovery unlock");
}

struct Case {
  const char* name;
  std::function<void(Computer&)> arrange;  // on the open vault, nothing stops here
  std::function<bool(Computer&)> run;      // the operation; whether it succeeded
  Credentials before;
  Credentials after;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"recovery to a new password, no Secret Key on this computer",
       [](Computer& c) { recovery_ready(c, true); },
       [](Computer& c) {
         return recovery_finish_run(*c.service, secret(kNewPassword), records::RecoveryFinishMode::DisableHardwareKey,
                                    std::nullopt, std::nullopt)
             .has_value();
       },
       {kPassword, true, Key::None},
       {kNewPassword, false, Key::None}},
      {"recovery with a new hardware key, no Secret Key on this computer",
       [](Computer& c) {
         recovery_ready(c, true);
         c.plug(Key::B);
       },
       [](Computer& c) {
         return recovery_finish_run(*c.service, secret(kNewPassword), records::RecoveryFinishMode::NewHardwareKey,
                                    std::nullopt, std::nullopt)
             .has_value();
       },
       {kPassword, true, Key::None},
       {kNewPassword, false, Key::B}},
      {"recovery dropping the hardware key",
       [](Computer& c) {
         enable_a(c);
         recovery_ready(c, false);
       },
       [](Computer& c) {
         return recovery_finish_run(*c.service, secret(kNewPassword), records::RecoveryFinishMode::DisableHardwareKey,
                                    std::nullopt, std::nullopt)
             .has_value();
       },
       {kPassword, false, Key::A},
       {kNewPassword, false, Key::None}},
      {"recovery dropping the hardware key, no Secret Key on this computer",
       [](Computer& c) {
         enable_a(c);
         recovery_ready(c, true);
       },
       [](Computer& c) {
         return recovery_finish_run(*c.service, secret(kNewPassword), records::RecoveryFinishMode::DisableHardwareKey,
                                    std::nullopt, std::nullopt)
             .has_value();
       },
       {kPassword, true, Key::A},
       {kNewPassword, false, Key::None}},
      {"hardware key disabled",
       [](Computer& c) {
         enable_a(c);
         c.plug(Key::A);
       },
       [](Computer& c) { return hardware_key_disable_run(*c.service, secret(kPassword), std::nullopt).has_value(); },
       {kPassword, false, Key::A},
       {kPassword, false, Key::None}},
      {"hardware key enabled",
       [](Computer& c) { c.plug(Key::A); },
       [](Computer& c) {
         return hardware_key_enable_run(*c.service, secret(kPassword), std::nullopt, std::nullopt).has_value();
       },
       {kPassword, false, Key::None},
       {kPassword, false, Key::A}},
      {"spare hardware key added",
       [](Computer& c) {
         enable_a(c);
         c.plug_in_turn({Key::A, Key::B, Key::B});
       },
       [](Computer& c) {
         return hardware_key_add_run(*c.service, secret(kPassword), std::nullopt, std::nullopt).has_value();
       },
       {kPassword, false, Key::A},
       {kPassword, false, Key::B}},
      {"hardware key removed",
       [](Computer& c) {
         enable_a(c);
         c.plug_in_turn({Key::A, Key::B, Key::B});
         auto added = hardware_key_add_run(*c.service, secret(kPassword), std::nullopt, std::nullopt);
         must(added, "add");
         for (const auto& k : added->keys)
           if (k.slot_id != c.a_slot) c.b_slot = k.slot_id;
         must(!c.b_slot.empty(), "the slot of B");
         c.plug(Key::A);
       },
       [](Computer& c) {
         return hardware_key_remove_run(*c.service, c.b_slot, secret(kPassword), std::nullopt).has_value();
       },
       {kPassword, false, Key::B},
       {kPassword, false, Key::A}},
      {"master password changed with a new vault key",
       [](Computer&) {},
       [](Computer& c) {
         return master_password_change_run(*c.service, secret(kPassword), secret(kNewPassword), false, true, std::nullopt)
             .has_value();
       },
       {kPassword, false, Key::None},
       {kNewPassword, false, Key::None}},
      {"master password changed with a new vault key and a hardware key",
       [](Computer& c) {
         enable_a(c);
         c.plug(Key::A);
       },
       [](Computer& c) {
         return master_password_change_run(*c.service, secret(kPassword), secret(kNewPassword), false, true, std::nullopt)
             .has_value();
       },
       {kPassword, false, Key::A},
       {kNewPassword, false, Key::A}},
  };
  return all;
}

// Whether the new program opens the vault with these credentials (and locks it again).
bool opens(Computer& c, const Credentials& with, std::string& why) {
  auto opened = c.unlock(with);
  if (!opened) {
    why += " / " + opened.error().message;
    return false;
  }
  lock_vault(*c.service);
  return true;
}

TEST(SecurityCrashTest, EveryStopLeavesAVaultTheUserCanOpen) {
  for (const Case& test : cases()) {
    // Stop before the first change of the store, then before the second, and so on, until the
    // operation runs to its end.
    bool finished = false;
    for (int stop = 0; !finished; ++stop) {
      ASSERT_LT(stop, 32) << test.name;
      Computer c;
      c.start();
      create(c);
      test.arrange(c);
      c.crashing->arm(stop);
      bool succeeded = false;
      try {
        succeeded = test.run(c);
        finished = true;
      } catch (const Crash&) {
      }
      if (finished) ASSERT_TRUE(succeeded) << test.name;

      c.start();
      std::string why;
      const bool after = opens(c, test.after, why);
      const bool before = opens(c, test.before, why);
      const std::string where = std::string(test.name) + (finished ? ", not stopped" : ", stopped before store change " +
                                                                                          std::to_string(stop));
      EXPECT_TRUE(before || after) << where << why;
      if (finished) EXPECT_TRUE(after) << where << why;
    }
  }
}

// A write that fails after the first change of the store (here: the vault locked meanwhile) takes
// that change back: no pending Secret Key stays, the marker stands, the old credentials open.
TEST(SecurityCrashTest, AFailedWriteTakesItsStoreChangesBack) {
  struct Failing {
    const char* name;
    bool drop_secret_key;
    std::function<AppResult<void>(Computer&)> run;
  };
  const std::vector<Failing> all = {
      {"recovery dropping the hardware key, no Secret Key on this computer", true,
       [](Computer& c) -> AppResult<void> {
         auto r = recovery_finish_run(*c.service, secret(kNewPassword), records::RecoveryFinishMode::DisableHardwareKey,
                                      std::nullopt, std::nullopt);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"hardware key disabled", false,
       [](Computer& c) -> AppResult<void> {
         c.plug(Key::A);
         auto r = hardware_key_disable_run(*c.service, secret(kPassword), std::nullopt);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& test : all) {
    Computer c;
    c.start();
    create(c);
    enable_a(c);
    auto& service = *c.service;
    c.crashing->arm(-1);
    c.crashing->before_change = [&service] { lock_vault(service); };
    if (test.drop_secret_key) {
      // The hook is for the operation, not for the recovery unlock before it.
      auto hook = std::exchange(c.crashing->before_change, nullptr);
      recovery_ready(c, true);
      c.crashing->before_change = hook;
    }
    auto done = test.run(c);
    ASSERT_FALSE(done) << test.name;
    EXPECT_EQ(done.error(), vault_locked_error()) << test.name;
    // Truth values only: the entries hold Secret Keys.
    EXPECT_FALSE(c.store->raw({CredentialKind::SecretKeyPending, c.vault()}).has_value()) << test.name;
    EXPECT_EQ(c.store->raw({CredentialKind::HardwareKey, c.vault()}), (std::vector<std::uint8_t>{1, 1})) << test.name;
    auto opened = c.unlock({kPassword, test.drop_secret_key, Key::A});
    EXPECT_TRUE(opened) << test.name << ": " << (opened ? "" : opened.error().message);
  }
}

// An unlock tries the kept Secret Key, then a pending one; the one that opens the vault is kept,
// a pending one that does not is dropped.
TEST(SecurityCrashTest, UnlockKeepsThePendingSecretKeyThatOpens) {
  enum class Entry { None, Right, Wrong };
  struct Shape {
    const char* name;
    Entry kept;
    Entry pending;
    bool types_secret_key;
    bool opens;  // else: the Secret Key is missing
  };
  const std::vector<Shape> all = {
      {"only the pending key, the right one", Entry::None, Entry::Right, false, true},
      {"a wrong kept key and the right pending one", Entry::Wrong, Entry::Right, false, true},
      {"the right kept key and a stale pending one", Entry::Right, Entry::Wrong, false, true},
      {"only a stale pending key", Entry::None, Entry::Wrong, false, false},
      {"a stale pending key and the Secret Key typed", Entry::None, Entry::Wrong, true, true},
  };
  for (const auto& shape : all) {
    Computer c;
    c.start();
    create(c);
    lock_vault(*c.service);
    const CredentialEntry kept{CredentialKind::SecretKey, c.vault()};
    const CredentialEntry pending{CredentialKind::SecretKeyPending, c.vault()};
    const auto right = *c.store->raw(kept);
    auto wrong = right;
    wrong.back() ^= 0x5a;
    auto put = [&](const CredentialEntry& at, Entry e) {
      if (e == Entry::None) ASSERT_TRUE(c.store->remove(at));
      else c.store->raw_set(at, e == Entry::Right ? right : wrong);
    };
    put(kept, shape.kept);
    put(pending, shape.pending);

    auto opened = c.unlock({kPassword, shape.types_secret_key, Key::None});
    if (!shape.opens) {
      ASSERT_FALSE(opened) << shape.name;
      EXPECT_EQ(opened.error(), secret_key_missing_error()) << shape.name;
      continue;
    }
    ASSERT_TRUE(opened) << shape.name << ": " << opened.error().message;
    // Truth values only: the entries hold Secret Keys.
    EXPECT_TRUE(c.store->raw(kept) == right) << shape.name;
    EXPECT_FALSE(c.store->raw(pending).has_value()) << shape.name;
  }
}

}  // namespace
}  // namespace security_crash
}  // namespace quorel::service::test
