// The security operations cut short between any two of their lasting steps: the program stops
// right before one change of this computer's credential store, and a new program on the same
// files and store must open the vault with what the user holds at that moment — the credentials
// from before the operation, or the new ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backup_helpers_internal.hpp"
#include "backup_ops_internal.hpp"
#include "credentials_internal.hpp"
#include "hardware_internal.hpp"
#include "item_writes_internal.hpp"
#include "pending_key.hpp"
#include "text_internal.hpp"
#include "quorel/storage/backup.hpp"
#include "service_fixture.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace security_crash {
namespace {

namespace fs = std::filesystem;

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
    if (entry.kind == unreadable) return std::unexpected(PlatformError::keychain("voce illeggibile"));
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
  // Reads of entries of this kind fail, as a keyring does that cannot read one item.
  std::optional<CredentialKind> unreadable;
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

  AppResult<records::UnlockResult> unlock(const Credentials& c) { return unlock(id, c); }

  AppResult<records::UnlockResult> unlock(const std::string& vault_id, const Credentials& c) {
    records::UnlockOptions options;
    if (c.key != Key::None) {
      plug(c.key);
      options.use_hardware_key = true;
    }
    std::optional<core::SecretString> typed;
    if (c.types_secret_key) typed = secret(secret_key_text);
    return vault_unlock_run(*service, vault_id, secret(c.password), typed, options);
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
      // The vault worked on becomes the new one once it is made; until then only the first exists.
      {"another vault created",
       [](Computer&) {},
       [](Computer& c) {
         auto made = vault_create_run(*c.service, "Seconda", secret(kNewPassword));
         if (!made) return false;
         c.id = made->vault.id;
         c.secret_key_text = std::string(made->secret_key.view());
         return true;
       },
       {kPassword, false, Key::None},
       {kNewPassword, false, Key::None}},
  };
  return all;
}

// Whether the new program opens the vault with these credentials (and locks it again).
bool opens(Computer& c, const std::string& vault_id, const Credentials& with, std::string& why) {
  auto opened = c.unlock(vault_id, with);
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
      if (finished) {
        ASSERT_TRUE(succeeded) << test.name;
      }

      c.start();
      std::string why;
      const bool after = opens(c, c.id, test.after, why);
      const bool before = opens(c, c.id, test.before, why);
      const std::string where = std::string(test.name) + (finished ? ", not stopped" : ", stopped before store change " +
                                                                                          std::to_string(stop));
      EXPECT_TRUE(before || after) << where << why;
      if (finished) {
        EXPECT_TRUE(after) << where << why;
      }
      // Nor is any other vault left in the list that nothing opens.
      auto listed = vault_list_run(*c.service);
      ASSERT_TRUE(listed) << where;
      for (const auto& v : *listed) {
        if (v.id == c.id) continue;
        std::string other_why;
        const bool opened = opens(c, v.id, test.after, other_why) || opens(c, v.id, test.before, other_why);
        EXPECT_TRUE(opened) << where << ": the vault listed as " << v.name << " opens with nothing" << other_why;
      }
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

// A new vault on the computer, locked, and its Secret Key entries: the key as the Kit prints it,
// the kept and pending entries, the kept entry's value and one that differs in its last byte.
struct KeyEntries {
  std::string kit_key;
  CredentialEntry kept;
  CredentialEntry pending;
  std::vector<std::uint8_t> right;
  std::vector<std::uint8_t> wrong;
};

KeyEntries locked_vault_key_entries(Computer& c) {
  c.start();
  create(c);
  const std::string kit_key = c.secret_key_text;
  lock_vault(*c.service);
  KeyEntries out{kit_key, {CredentialKind::SecretKey, c.vault()}, {CredentialKind::SecretKeyPending, c.vault()}, {}, {}};
  out.right = c.store->raw(out.kept).value();
  out.wrong = out.right;
  out.wrong.back() ^= 0x5a;
  return out;
}

// An unlock tries the typed Secret Key, the kept one, then a pending one, whatever was typed; the
// one that opens the vault is kept, a pending one that does not is dropped. No key that opens it is
// a wrong credential, counted, and leaves the entries as they are; with nothing typed and nothing
// kept the user is asked for the Secret Key instead, still counted, after which the Kit's key typed
// gets in. Only with no key at all to try is nothing counted. A damaged entry counts as none and
// gives way to the key that opens the vault; a kept entry the keyring cannot read gives way to a
// typed key.
TEST(SecurityCrashTest, UnlockKeepsThePendingSecretKeyThatOpens) {
  // Blank: spaces typed in the Secret Key field. Unreadable: the keyring fails to read the entry.
  enum class Entry { None, Right, Wrong, Damaged, Blank, Unreadable };
  enum class Outcome {
    Opens,
    Refused,     // unlock_failed, counted
    Asked,       // secret_key_missing after a key was tried, counted
    NoKey,       // secret_key_missing with nothing to try, not counted
    StoreError,  // the keyring's error, not counted
  };
  struct Shape {
    const char* name;
    Entry kept;
    Entry pending;
    Entry typed;
    bool right_password;
    Outcome outcome;
    bool kit_stale;  // the pending key opened: the Kit the user holds is out of date
  };
  const std::vector<Shape> all = {
      {"only the pending key, the right one", Entry::None, Entry::Right, Entry::None, true, Outcome::Opens, true},
      {"only the pending key, the right one, spaces typed", Entry::None, Entry::Right, Entry::Blank, true,
       Outcome::Opens, true},
      {"a wrong kept key and the right pending one", Entry::Wrong, Entry::Right, Entry::None, true, Outcome::Opens, true},
      {"the right kept key and a stale pending one", Entry::Right, Entry::Wrong, Entry::None, true, Outcome::Opens, false},
      {"only a stale pending key", Entry::None, Entry::Wrong, Entry::None, true, Outcome::Asked, false},
      {"a stale pending key and the Secret Key typed", Entry::None, Entry::Wrong, Entry::Right, true, Outcome::Opens,
       false},
      // Here the pending key is the Kit's: typed once asked for, it is the pending key that opens.
      {"only the pending key, a wrong password", Entry::None, Entry::Right, Entry::None, false, Outcome::Asked, true},
      {"only the pending key, a wrong password, spaces typed", Entry::None, Entry::Right, Entry::Blank, false,
       Outcome::Asked, true},
      {"a stale pending key, a wrong password and a wrong key kept", Entry::Wrong, Entry::Wrong, Entry::None, false,
       Outcome::Refused, false},
      {"only the pending key, a wrong password and the Kit's old key typed", Entry::None, Entry::Right, Entry::Wrong,
       false, Outcome::Refused, false},
      {"only the pending key and the Kit's old key typed", Entry::None, Entry::Right, Entry::Wrong, true, Outcome::Opens,
       true},
      {"the right kept key and a wrong key typed", Entry::Right, Entry::None, Entry::Wrong, true, Outcome::Opens, false},
      {"no key at all", Entry::None, Entry::None, Entry::None, true, Outcome::NoKey, false},
      {"no key at all, spaces typed", Entry::None, Entry::None, Entry::Blank, true, Outcome::NoKey, false},
      {"a damaged kept key", Entry::Damaged, Entry::None, Entry::None, true, Outcome::NoKey, false},
      {"a damaged kept key and the Secret Key typed", Entry::Damaged, Entry::None, Entry::Right, true, Outcome::Opens,
       false},
      {"a damaged kept key and the right pending one", Entry::Damaged, Entry::Right, Entry::None, true, Outcome::Opens,
       true},
      {"a damaged kept key, the right pending one and a wrong password", Entry::Damaged, Entry::Right, Entry::None,
       false, Outcome::Asked, true},
      {"a damaged pending entry and the right kept key", Entry::Right, Entry::Damaged, Entry::None, true, Outcome::Opens,
       false},
      {"a damaged pending entry and nothing kept", Entry::None, Entry::Damaged, Entry::None, true, Outcome::NoKey,
       false},
      {"a damaged pending entry and the Secret Key typed", Entry::None, Entry::Damaged, Entry::Right, true,
       Outcome::Opens, false},
      {"an unreadable kept key", Entry::Unreadable, Entry::None, Entry::None, true, Outcome::StoreError, false},
      {"an unreadable kept key and the Secret Key typed", Entry::Unreadable, Entry::None, Entry::Right, true,
       Outcome::Opens, false},
  };
  for (const auto& shape : all) {
    Computer c;
    const auto [kit_key, kept, pending, right, wrong] = locked_vault_key_entries(c);
    // A value no release writes: a version byte unknown to both entries.
    const std::vector<std::uint8_t> damaged(right.size() + 3, 0xee);
    auto put = [&](const CredentialEntry& at, Entry e) {
      if (e == Entry::None) ASSERT_TRUE(c.store->remove(at));
      else c.store->raw_set(at, e == Entry::Right ? right : e == Entry::Damaged ? damaged : wrong);
      if (e == Entry::Unreadable) c.crashing->unreadable = at.kind;
    };
    put(kept, shape.kept);
    put(pending, shape.pending);
    const auto kept_before = c.store->raw(kept);
    const auto pending_before = c.store->raw(pending);
    if (shape.typed == Entry::Wrong) {
      std::array<std::uint8_t, 16> old{};
      std::copy(wrong.begin() + 1, wrong.end(), old.begin());
      c.secret_key_text = std::string(core::format_secret_key(old).view());
    } else if (shape.typed == Entry::Blank) {
      c.secret_key_text = "   ";
    }

    auto opened = c.unlock({shape.right_password ? kPassword : kNewPassword, shape.typed != Entry::None, Key::None});
    if (shape.outcome != Outcome::Opens) {
      ASSERT_FALSE(opened) << shape.name;
      const bool counted = shape.outcome == Outcome::Refused || shape.outcome == Outcome::Asked;
      if (shape.outcome == Outcome::Refused) EXPECT_EQ(opened.error(), unlock_failed_error()) << shape.name;
      else if (shape.outcome == Outcome::StoreError) EXPECT_EQ(opened.error().kind, ErrorKind::Internal) << shape.name;
      else EXPECT_EQ(opened.error(), secret_key_missing_error()) << shape.name;
      EXPECT_EQ(c.service->attempts.failures, counted ? 1u : 0u) << shape.name;
      // Truth values only: the entries hold Secret Keys.
      EXPECT_TRUE(c.store->raw(kept) == kept_before) << shape.name;
      EXPECT_TRUE(c.store->raw(pending) == pending_before) << shape.name;
      if (shape.outcome == Outcome::Refused) continue;
      // Asked for the Secret Key, the user types the one in their Kit, with the right password.
      c.secret_key_text = kit_key;
      opened = c.unlock({kPassword, true, Key::None});
    }
    ASSERT_TRUE(opened) << shape.name << ": " << opened.error().message;
    EXPECT_EQ(c.service->attempts.failures, 0u) << shape.name;
    EXPECT_EQ(opened->kit_stale, shape.kit_stale) << shape.name;
    EXPECT_FALSE(opened->recovery_code_stale) << shape.name;
    // Truth values only: the entries hold Secret Keys.
    EXPECT_TRUE(c.store->raw(kept) == right) << shape.name;
    EXPECT_FALSE(c.store->raw(pending).has_value()) << shape.name;
  }
}

// Wrong passwords where only a pending key is there to try are throttled like any others: the
// count outlives the program, and once the wait is over the right password gets in and clears it.
TEST(SecurityCrashTest, WrongPasswordsBesideOnlyAPendingKeyAreThrottled) {
  enum class Entry { None, Right, Wrong, Damaged };
  struct State {
    const char* name;
    Entry kept;
    Entry pending;
    bool spaces_typed;  // in the Secret Key field, each time
  };
  const std::vector<State> all = {
      {"the vault's key pending, none kept", Entry::None, Entry::Right, false},
      {"the vault's key pending, none kept, spaces typed", Entry::None, Entry::Right, true},
      {"the vault's key pending beside a damaged kept one", Entry::Damaged, Entry::Right, false},
      {"a stale key pending, none kept", Entry::None, Entry::Wrong, false},
  };
  constexpr std::uint32_t kFree = 5;  // failures before the first wait
  for (const auto& state : all) {
    Computer c;
    const auto [kit_key, kept, pending, right, wrong] = locked_vault_key_entries(c);
    auto put = [&](const CredentialEntry& at, Entry e) {
      if (e == Entry::None) ASSERT_TRUE(c.store->remove(at));
      else c.store->raw_set(at, e == Entry::Right ? right : e == Entry::Wrong ? wrong : std::vector<std::uint8_t>{9});
    };
    put(kept, state.kept);
    put(pending, state.pending);
    c.secret_key_text = "   ";

    for (std::uint32_t i = 1; i <= kFree; ++i) {
      auto wrong_try = c.unlock({kNewPassword, state.spaces_typed, Key::None});
      ASSERT_FALSE(wrong_try) << state.name;
      EXPECT_EQ(wrong_try.error(), secret_key_missing_error()) << state.name << ", try " << i;
      EXPECT_EQ(c.service->attempts.failures, i) << state.name << ", try " << i;
    }
    // Not even the right password is tried now, nor by the next program on this computer.
    for (int life = 0; life < 2; ++life) {
      auto held = c.unlock({kPassword, state.spaces_typed, Key::None});
      ASSERT_FALSE(held) << state.name << ", life " << life;
      EXPECT_EQ(held.error().kind, ErrorKind::RateLimited) << state.name << ", life " << life;
      c.start();
    }
    c.clock->advance(std::chrono::seconds(30));
    // Asked for the Secret Key all along: with a stale key pending, only the Kit's gets in.
    if (state.pending == Entry::Wrong) c.secret_key_text = kit_key;
    auto opened = c.unlock({kPassword, state.spaces_typed || state.pending == Entry::Wrong, Key::None});
    ASSERT_TRUE(opened) << state.name << ": " << opened.error().message;
    EXPECT_EQ(c.service->attempts.failures, 0u) << state.name;
  }
}

// The key slots of the vault as its file holds them now.
std::vector<core::KeySlot> vault_slots(Computer& c) {
  auto listed = vault_list_run(*c.service);
  must(listed, "list");
  for (const auto& v : *listed) {
    if (v.id != c.id) continue;
    auto header = storage::open_vault(v.path);
    must(header.has_value(), "header");
    return header->slots;
  }
  throw std::runtime_error("the vault is not listed");
}

// A stop after a change of the vault's keys went in and before its reply came out: the next unlock
// says once what the user never saw (a new Secret Key: the Emergency Kit is out of date; a new
// recovery code: theirs no longer works), and the recovery code stays reported missing until a new
// one reaches the user. A stop before the change went in, or no stop, says nothing.
TEST(SecurityCrashTest, AStopBeforeTheReplyIsToldAtTheNextUnlock) {
  struct Told {
    bool kit;
    bool code;
  };
  struct Change {
    const char* name;
    std::function<void(Computer&)> arrange;
    std::function<bool(Computer&)> run;
    Credentials before;
    Credentials after;
    Told told;
  };
  const auto recover = [](records::RecoveryFinishMode mode) {
    return [mode](Computer& c) {
      return recovery_finish_run(*c.service, secret(kNewPassword), mode, std::nullopt, std::nullopt).has_value();
    };
  };
  const auto change_password = [](bool rotate) {
    return [rotate](Computer& c) {
      return master_password_change_run(*c.service, secret(kPassword), secret(kNewPassword), false, rotate, std::nullopt)
          .has_value();
    };
  };
  const std::vector<Change> all = {
      // The user still types the Kit's Secret Key, which the change replaced.
      {"recovery to a new password, no Secret Key on this computer", [](Computer& c) { recovery_ready(c, true); },
       recover(records::RecoveryFinishMode::DisableHardwareKey), {kPassword, true, Key::None},
       {kNewPassword, true, Key::None}, {true, true}},
      {"recovery dropping the hardware key",
       [](Computer& c) {
         enable_a(c);
         recovery_ready(c, false);
       },
       recover(records::RecoveryFinishMode::DisableHardwareKey), {kPassword, false, Key::A},
       {kNewPassword, false, Key::None}, {false, true}},
      {"hardware key enabled", [](Computer& c) { c.plug(Key::A); },
       [](Computer& c) {
         return hardware_key_enable_run(*c.service, secret(kPassword), std::nullopt, std::nullopt).has_value();
       },
       {kPassword, false, Key::None}, {kPassword, false, Key::A}, {false, true}},
      {"master password changed with a new vault key", [](Computer&) {}, change_password(true),
       {kPassword, false, Key::None}, {kNewPassword, false, Key::None}, {false, true}},
      {"new recovery code", [](Computer&) {},
       [](Computer& c) { return recovery_code_create_run(*c.service, secret(kPassword), std::nullopt).has_value(); },
       {kPassword, false, Key::None}, {kPassword, false, Key::None}, {false, true}},
      // Nothing new reaches the user only in this reply: nothing to tell.
      {"master password changed, same vault key", [](Computer&) {}, change_password(false),
       {kPassword, false, Key::None}, {kNewPassword, false, Key::None}, {false, false}},
  };
  for (const Change& test : all) {
    bool finished = false;
    int untold_stops = 0;
    for (int stop = 0; !finished; ++stop) {
      ASSERT_LT(stop, 32) << test.name;
      Computer c;
      c.start();
      create(c);
      test.arrange(c);
      const auto slots_before = vault_slots(c);
      c.crashing->arm(stop);
      try {
        must(test.run(c), test.name);
        finished = true;
      } catch (const Crash&) {
      }
      c.start();
      const bool went_in = vault_slots(c) != slots_before;
      const bool untold = went_in && !finished;
      if (untold) ++untold_stops;
      const std::string where = std::string(test.name) + (finished ? ", not stopped" : ", stopped before store change " +
                                                                                          std::to_string(stop));
      const Credentials& with = went_in ? test.after : test.before;

      // A typo first: a wrong password is a wrong credential, whatever this computer keeps.
      auto typo = c.unlock({"Password-Sbagliata-Del-Tutto-0000", with.types_secret_key, with.key});
      ASSERT_FALSE(typo) << where;
      EXPECT_EQ(typo.error(), unlock_failed_error()) << where;
      auto opened = c.unlock(with);
      ASSERT_TRUE(opened) << where << ": " << opened.error().message;
      EXPECT_EQ(opened->kit_stale, untold && test.told.kit) << where;
      EXPECT_EQ(opened->recovery_code_stale, untold && test.told.code) << where;
      // The recovery code as the user holds it: one the reply never brought them is none.
      const auto slots = vault_slots(c);
      const bool code_in_vault = std::any_of(slots.begin(), slots.end(),
                                             [](const core::KeySlot& k) { return k.kind == core::SlotKind::Recovery; });
      auto status = hardware_key_status_run(*c.service);
      ASSERT_TRUE(status) << where;
      EXPECT_EQ(status->recovery_code, code_in_vault && !(untold && test.told.code)) << where;

      // Said once; the Secret Key this computer keeps opens the vault from now on.
      lock_vault(*c.service);
      auto again = c.unlock({with.password, false, with.key});
      ASSERT_TRUE(again) << where << ": " << again.error().message;
      EXPECT_FALSE(again->kit_stale) << where;
      EXPECT_FALSE(again->recovery_code_stale) << where;
      if (!(untold && test.told.code)) continue;

      // A new code that fails (the vault locked meanwhile) leaves the code reported missing; one
      // that reaches the user brings it back.
      auto& service = *c.service;
      c.crashing->before_change = [&service] { lock_vault(service); };
      if (with.key != Key::None) c.plug(with.key);
      auto failed = recovery_code_create_run(service, secret(with.password), std::nullopt);
      ASSERT_FALSE(failed) << where;
      ASSERT_TRUE(c.unlock({with.password, false, with.key})) << where;
      EXPECT_FALSE(hardware_key_status_run(service)->recovery_code) << where;
      if (with.key != Key::None) c.plug(with.key);
      ASSERT_TRUE(recovery_code_create_run(service, secret(with.password), std::nullopt)) << where;
      EXPECT_TRUE(hardware_key_status_run(service)->recovery_code) << where;
      EXPECT_FALSE(c.store->raw({CredentialKind::SecretKeyPending, c.vault()}).has_value()) << where;
    }
    // Some stop fell between the change and its reply.
    EXPECT_GT(untold_stops, 0) << test.name;
  }
}

// A recovery on a computer that keeps no Secret Key, stopped anywhere: the user, with the password
// that now opens the vault, is let in without typing anything, or is asked for the Secret Key
// (never told the password is wrong, though the try counts) and gets in with the one in their Kit.
TEST(SecurityCrashTest, EveryStopOfARecoveryWithoutAKeptKeyLetsTheKitIn) {
  const std::vector<records::RecoveryFinishMode> modes = {records::RecoveryFinishMode::DisableHardwareKey,
                                                          records::RecoveryFinishMode::NewHardwareKey};
  for (const auto mode : modes) {
    const bool new_key = mode == records::RecoveryFinishMode::NewHardwareKey;
    bool finished = false;
    int asked = 0;
    for (int stop = 0; !finished; ++stop) {
      ASSERT_LT(stop, 32);
      Computer c;
      c.start();
      create(c);
      recovery_ready(c, true);
      if (new_key) c.plug(Key::B);
      const auto slots_before = vault_slots(c);
      c.crashing->arm(stop);
      try {
        must(recovery_finish_run(*c.service, secret(kNewPassword), mode, std::nullopt, std::nullopt).has_value(),
             "recovery");
        finished = true;
      } catch (const Crash&) {
      }
      c.start();
      const std::string where = std::string(new_key ? "with a new hardware key" : "to a new password") +
                                (finished ? ", not stopped" : ", stopped before store change " + std::to_string(stop));
      const bool went_in = vault_slots(c) != slots_before;
      const Credentials as_typed{went_in ? kNewPassword : kPassword, false, went_in && new_key ? Key::B : Key::None};
      // Nothing kept: a pending key is all there is to try, and a try counts.
      const bool tried = c.store->raw({CredentialKind::SecretKeyPending, c.vault()}).has_value();
      auto first = c.unlock(as_typed);
      if (!first) {
        ++asked;
        EXPECT_EQ(first.error(), secret_key_missing_error()) << where;
        EXPECT_EQ(c.service->attempts.failures, tried ? 1u : 0u) << where;
        auto with_kit = c.unlock({as_typed.password, true, as_typed.key});
        EXPECT_TRUE(with_kit) << where << ": " << (with_kit ? "" : with_kit.error().message);
        EXPECT_EQ(c.service->attempts.failures, 0u) << where;
      }
    }
    // Some stop left a pending key that does not open the vault.
    EXPECT_GT(asked, 0) << (new_key ? "with a new hardware key" : "to a new password");
  }
}

// A change that keeps the Secret Key and gives a new recovery code, stopped after it wrote its
// pending entry and before the vault took it: the vault still has the old code. Another computer
// then writes to the vault. This computer's next unlock must not say the code no longer works,
// nor report none, and the old code still opens the vault.
TEST(SecurityCrashTest, AChangeThatNeverWentInLeavesTheRecoveryCodeWorkingAfterOtherWrites) {
  {
    const char* name = "a new recovery code cut short";
    Computer c;
    c.start();
    create(c);
    auto code = recovery_code_create_run(*c.service, secret(kPassword), std::nullopt);
    ASSERT_TRUE(code) << name;
    const std::string old_code(code->recovery_code.view());
    // What a new code, a key enabled or a rotation stages before it writes to the vault; the stop.
    {
      const auto slots = vault_slots(c);
      const std::uint64_t counter = c.service->session->db.last_counter();
      auto kept = secret_key_store_read(*c.store, c.vault());
      ASSERT_TRUE(kept && *kept) << name;
      KeyChange change(*c.store, c.vault());
      ASSERT_TRUE(change.stage((**kept).span(), KeyChangeGives{false, true}, counter, slots)) << name;
      change.leave();
    }
    lock_vault(*c.service);
    c.service.reset();

    // Another computer, on the same vault file, with the Secret Key typed from the Kit.
    {
      Doubles other;
      ServiceFolders folders;
      folders.vaults = c.tmp / "Quorel" / "vaults";
      folders.app_version = "0.1.0";
      folders.app_folder = c.tmp / "Altro";
      auto service = service_new(std::move(folders), other.adapters(), ServiceOptions{});
      ASSERT_TRUE(vault_unlock_run(*service, c.id, secret(kPassword), secret(c.secret_key_text), {})) << name;
      records::ItemInput input;
      input.title.assign("Scritto altrove");
      ASSERT_TRUE(item_save_run(*service, std::move(input))) << name;
      lock_vault(*service);
    }

    c.start();
    auto opened = c.unlock({kPassword, false, Key::None});
    ASSERT_TRUE(opened) << name << ": " << opened.error().message;
    EXPECT_FALSE(opened->recovery_code_stale) << name;
    EXPECT_FALSE(opened->kit_stale) << name;
    auto status = hardware_key_status_run(*c.service);
    ASSERT_TRUE(status) << name;
    EXPECT_TRUE(status->recovery_code) << name;
    EXPECT_FALSE(c.store->raw({CredentialKind::SecretKeyPending, c.vault()}).has_value()) << name;
    lock_vault(*c.service);
    EXPECT_TRUE(vault_unlock_recovery_run(*c.service, c.id, secret(old_code))) << name;
  }
}

// ---- Restores ----

constexpr std::string_view kBackupPassword = "Girasole-Lampione-Torrente-Castagna-2031";
constexpr std::string_view kOtherPassword = "Mirtillo-Scogliera-Vela-Campanile-1999";

using records::BackupModeDto;
using records::RestoreStrategy;

enum class Source { ThisVault, OtherVault };

struct RestoreCase {
  const char* name;
  RestoreStrategy strategy;
  BackupModeDto mode;
  Source source;
};

// A backup file and what the user holds for the vault it brings back.
struct Backup {
  std::string path;
  std::string id;  // of the vault it brings back (a separate-password backup carries an id of its own)
  std::string_view password;    // what the restored vault opens with
  std::string typed_secret_key;  // typed at the restore; empty when this computer keeps it
};

std::string backup_write(AppService& service, const fs::path& folder, BackupModeDto mode, std::string_view master) {
  fs::create_directories(folder);
  auto made = mode == BackupModeDto::Primary
                  ? service_backup_create(service, folder.string(), mode, std::nullopt, std::nullopt, std::nullopt)
                  : service_backup_create(service, folder.string(), mode, secret(kBackupPassword), std::nullopt,
                                          secret(master));
  must(made, "backup");
  return made->path;
}

std::string backup_vault_id(const std::string& path) {
  auto header = storage::backup_header_read_file(path);
  must(header.has_value(), "backup header");
  return hex_lower_digest(header->vault_id);
}

// The backup of the case, made on `c` (then changed, so the backup is an older copy) or on `other`.
Backup backup_of(const RestoreCase& test, Computer& c, Computer& other) {
  const bool separate = test.mode == BackupModeDto::SeparatePassword;
  Backup b;
  if (test.source == Source::ThisVault) {
    b.path = backup_write(*c.service, c.tmp / "backups", test.mode, kPassword);
    b.id = backup_vault_id(b.path);
    b.password = separate ? kNewPassword : kPassword;
    records::ItemInput input;
    input.title.assign("Banca");
    must(item_save_run(*c.service, std::move(input)), "change after the backup");
    return b;
  }
  other.start();
  auto made = vault_create_run(*other.service, "Altra", secret(kOtherPassword));
  must(made, "other vault");
  b.path = backup_write(*other.service, other.tmp / "backups", test.mode, kOtherPassword);
  b.id = backup_vault_id(b.path);
  b.password = separate ? kNewPassword : kOtherPassword;
  if (!separate) b.typed_secret_key = std::string(made->secret_key.view());
  return b;
}

bool restore(const RestoreCase& test, Computer& c, const Backup& b) {
  records::RestoreCredentials creds;
  if (test.strategy == RestoreStrategy::Replace) creds.current_password = secret(kPassword);
  if (test.mode == BackupModeDto::SeparatePassword) {
    creds.password = secret(kBackupPassword);
    creds.new_master_password = secret(kNewPassword);
  } else {
    creds.password = secret(b.password);
    if (!b.typed_secret_key.empty()) creds.secret_key = secret(b.typed_secret_key);
  }
  return service_backup_restore(*c.service, b.path, test.strategy, creds, std::nullopt).has_value();
}

const std::vector<RestoreCase>& restore_cases() {
  static const std::vector<RestoreCase> all = {
      {"replaced by a separate-password backup of itself", RestoreStrategy::Replace, BackupModeDto::SeparatePassword,
       Source::ThisVault},
      {"replaced by a separate-password backup of another vault", RestoreStrategy::Replace,
       BackupModeDto::SeparatePassword, Source::OtherVault},
      {"replaced by an older backup of itself", RestoreStrategy::Replace, BackupModeDto::Primary, Source::ThisVault},
      {"replaced by a backup of another vault, its Secret Key typed", RestoreStrategy::Replace, BackupModeDto::Primary,
       Source::OtherVault},
      {"separate-password backup restored as a new vault", RestoreStrategy::NewVault, BackupModeDto::SeparatePassword,
       Source::OtherVault},
      {"backup restored as a new vault, its Secret Key typed", RestoreStrategy::NewVault, BackupModeDto::Primary,
       Source::OtherVault},
  };
  return all;
}

bool opens_vault(Computer& c, const std::string& id, std::string_view password, std::string& why,
                 bool* kit_stale = nullptr) {
  auto opened = vault_unlock_run(*c.service, id, secret(password), std::nullopt, records::UnlockOptions{});
  if (!opened) {
    why += " / " + opened.error().message;
    return false;
  }
  if (kit_stale) *kit_stale = opened->kit_stale;
  lock_vault(*c.service);
  return true;
}

// After a stop anywhere in a restore, every vault the new program lists opens with what the user
// holds without typing a Secret Key: the vault's credentials from before, or the restored ones
// (the new master password, or the backup's own). Nothing unopenable is left in the list.
TEST(SecurityCrashTest, EveryStopOfARestoreLeavesVaultsTheUserCanOpen) {
  for (const RestoreCase& test : restore_cases()) {
    bool finished = false;
    for (int stop = 0; !finished; ++stop) {
      ASSERT_LT(stop, 32) << test.name;
      Computer c;
      Computer other;
      c.start();
      create(c);
      const Backup b = backup_of(test, c, other);
      c.crashing->arm(stop);
      bool succeeded = false;
      try {
        succeeded = restore(test, c, b);
        finished = true;
      } catch (const Crash&) {
      }
      const std::string where = std::string(test.name) + (finished ? ", not stopped" : ", stopped before store change " +
                                                                                          std::to_string(stop));
      if (finished) {
        ASSERT_TRUE(succeeded) << where;
      }

      c.start();
      auto listed = vault_list_run(*c.service);
      ASSERT_TRUE(listed) << where;
      bool old_opens = false;
      bool restored_opens = false;
      for (const auto& v : *listed) {
        std::string why;
        bool opened = false;
        bool kit_stale = false;
        if (v.id == c.id && opens_vault(c, v.id, kPassword, why, &kit_stale)) opened = old_opens = true;
        EXPECT_FALSE(kit_stale) << where;
        if (v.id == b.id && opens_vault(c, v.id, b.password, why, &kit_stale)) {
          opened = restored_opens = true;
          // A new Secret Key whose reply never came out: the user holds none that opens it.
          EXPECT_EQ(kit_stale, !finished && test.mode == BackupModeDto::SeparatePassword) << where;
        }
        EXPECT_TRUE(opened) << where << ": the vault listed as " << v.name << " opens with nothing" << why;
      }
      EXPECT_TRUE(old_opens || restored_opens) << where;
      if (finished) {
        EXPECT_TRUE(restored_opens) << where;
      }
      if (test.strategy == RestoreStrategy::NewVault) {
        EXPECT_TRUE(old_opens) << where;
      }
    }
  }
}

// A restore as a new vault that fails once its Secret Key is pending takes the entry back.
TEST(SecurityCrashTest, AFailedRestoreLeavesNoPendingSecretKey) {
  for (const auto mode : {BackupModeDto::SeparatePassword, BackupModeDto::Primary}) {
    const RestoreCase test{"", RestoreStrategy::NewVault, mode, Source::OtherVault};
    Computer c;
    Computer other;
    c.start();
    create(c);
    const Backup b = backup_of(test, c, other);
    records::RestoreCredentials creds;
    creds.password = secret("Password-Sbagliata-Del-Tutto-0000");
    if (mode == BackupModeDto::SeparatePassword) creds.new_master_password = secret(kNewPassword);
    else creds.secret_key = secret(b.typed_secret_key);
    auto r = service_backup_restore(*c.service, b.path, RestoreStrategy::NewVault, creds, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unlock_failed_error());
    // A truth value only: the entry would hold a Secret Key.
    EXPECT_FALSE(c.store->raw({CredentialKind::SecretKeyPending, *id_from_hex(b.id)}).has_value())
        << (mode == BackupModeDto::Primary ? "primary" : "separate password");
  }
}

}  // namespace
}  // namespace security_crash
}  // namespace quorel::service::test
