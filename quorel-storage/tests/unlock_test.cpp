/*
 * Tests the reading of a vault's header without a key, then the ways to unlock it: password,
 * hardware key, quick unlock, recovery secret and an already known master key. The usual path is
 * to take a copy of a prepared vault, close its database so the file is at rest, load the header
 * and slots, and hand them to an unlock function, whose result must hold the copy's master key.
 * Refusals are compared by error value or by the text shown to the user. Where nothing may be
 * written, a dump of the vault is compared before and after.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "quorel/core/kdf.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/rekey.hpp"
#include "quorel/storage/unlock.hpp"
#include "vault_cache.hpp"
#include "vault_support.hpp"

namespace fs = std::filesystem;
using namespace quorel::storage;
namespace core = quorel::core;
using quorel::core::CoreError;
using quorel::core::CoreErrorKind;
using quorel::core::SlotKind;

namespace {

// Uses a connection of its own that is closed on return, so the change is complete and the file is
// at rest again before the caller goes on.
void sql(const fs::path& path, const char* statement) {
  auto c = test::must(open_read_write(path), "open");
  test::exec(c, statement);
}

std::string error_text(const StorageError& e) { return storage_error_text(e); }

// The tests keep two refusals apart: this one means there was no slot that could be tried,
// kDecrypt means a slot was tried and did not open.
const StorageError kInactive = StorageError::unlock_method_inactive();
const StorageError kDecrypt = StorageError(CoreError(CoreErrorKind::Decrypt));

// Builds the slot in memory only and does not store it. The copy's database must still be open,
// because the vault id is taken from it.
core::KeySlot quick_slot(const test::VaultCopy& v, const core::Key& kek, std::int64_t expires_at) {
  auto slot = core::quick_unlock_slot_create(v.keys.vmk, v.db->vault_id(), kek, expires_at);
  if (!slot) throw std::runtime_error("quick_unlock_slot_create");
  return std::move(*slot);
}

}  // namespace

TEST(OpenVault, ReadsIdentityAndSlotsWithoutWriting) {
  test::VaultCopy v(test::one_key_vault());
  // The copy's own connection is closed first, so that only open_vault could cause a difference
  // between the two dumps.
  v.db.reset();
  const std::string before = test::dump_vault(v.path);
  auto file = open_vault(v.path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path, v.path);
  EXPECT_EQ(file->format_version, 1u);
  EXPECT_EQ(file->created_with, std::optional<std::string>("quorel-storage 0.0.1"));
  ASSERT_EQ(file->slots.size(), 2u);
  // Callers may rely on the slots being ordered by id.
  EXPECT_TRUE(std::is_sorted(file->slots.begin(), file->slots.end(),
                             [](const core::KeySlot& a, const core::KeySlot& b) { return a.id < b.id; }));
  EXPECT_TRUE(slots_hardware_key_required(*file));
  const auto credentials = hardware_key_credentials_of(*file);
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_EQ(credentials[0].credential_id, test::hardware_key(1).params.credential_id);
  EXPECT_EQ(credentials[0].salt, test::hardware_key(1).params.salt);
  // The credential carries the id of the slot it belongs to, which is what vault_open_hardware_key
  // needs to pick the slot.
  EXPECT_EQ(credentials[0].slot_id, v.keys.bound_slot);
  ASSERT_NE(slot_find_kind(*file, SlotKind::Recovery), nullptr);
  EXPECT_EQ(slot_find_kind(*file, SlotKind::QuickUnlock), nullptr);
  EXPECT_EQ(path_file_name_string(*file), "cassaforte.quorel");
  EXPECT_EQ(test::dump_vault(v.path), before);
  // The created_with text is shown with U+FFFD for bytes that are not UTF-8.
  sql(v.path, "UPDATE meta SET value = x'61ff62' WHERE key = 'created_with'");
  // The literal is split before the final b because b is a hex digit and would otherwise be read
  // as part of the last escape.
  EXPECT_EQ(open_vault(v.path)->created_with, std::optional<std::string>("a\xEF\xBF\xBD" "b"));
}

// The vault file itself is in the list, so a vault at rest gives exactly one name.
std::vector<std::string> names_beside(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(file.parent_path())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reading the header writes nothing beside the file: a folder it cannot write does not stop it,
// and a vault at rest keeps no -wal or -shm after it. Another program's uncommitted-to-file log is
// read through, as that program wrote it.
TEST(OpenVault, ReadsWithoutCreatingAnythingBesideTheFile) {
  test::VaultCopy v(test::one_key_vault());
  v.db.reset();
  const std::vector<std::string> alone{"cassaforte.quorel"};
  ASSERT_EQ(names_beside(v.path), alone);
  ASSERT_TRUE(open_vault(v.path).has_value());
  EXPECT_EQ(names_beside(v.path), alone);

  {
    auto writer = test::must(open_read_write(v.path), "writer");
    // Without automatic checkpoints the update stays in the -wal file. The value "ab" can then
    // only be seen by a reader that also reads the log.
    test::exec(writer, "PRAGMA wal_autocheckpoint = 0");
    test::exec(writer, "UPDATE meta SET value = x'6162' WHERE key = 'created_with'");
    auto seen = open_vault(v.path);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->created_with, std::optional<std::string>("ab"));
  }
  // Closing the last connection makes SQLite checkpoint the log and delete the -wal and -shm
  // files, so the vault is alone in its folder again.
  ASSERT_EQ(names_beside(v.path), alone);

  // As root the permission bits of a folder stop nothing: a read-only bind mount does.
  test::TempDir point;
  // Mounting needs privileges that a test run may lack, so a failure at this point skips the rest
  // instead of failing the test.
  if (::mount(v.path.parent_path().c_str(), point.path().c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount possible here: the read-only folder case is not run";
  // A second call is needed because Linux ignores the read-only flag on the first bind; it takes
  // effect only on the remount. The outcome is kept and asserted after the unmount, since a failed
  // ASSERT returns at once and would leave the mount behind.
  const bool read_only = ::mount(nullptr, point.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  auto file = open_vault(point / "cassaforte.quorel");
  ::umount2(point.path().c_str(), MNT_DETACH);
  // If the remount had not worked, the folder would have been writable and the success of
  // open_vault would prove nothing.
  ASSERT_TRUE(read_only);
  ASSERT_TRUE(file.has_value()) << error_text(file.error());
  EXPECT_EQ(file->slots.size(), 2u);
}

// A file read as unchanging that changed meanwhile (a program opened and checkpointed it) is read
// again; one that keeps changing is answered as in use rather than read torn.
struct ChangeWhileRead {
  // Counts the reads. Together with changes, the number of coming reads to disturb, it is static
  // because the hook is a plain function without an object; a test sets both before each part.
  static inline int reads = 0;
  static inline int changes = 0;
  // Called in the course of each header read with the vault's path. While changes is above zero it
  // alters the file through a separate connection, so the reader finds it different from when it
  // began.
  static void hook(const fs::path& path) {
    ++reads;
    if (changes == 0) return;
    --changes;
    // A value never written before: an UPDATE to the same value leaves the file as it was.
    static int written = 0;
    char hex[8];
    // The value is the letter c followed by one byte from 0x30 to 0x6f: the first change writes
    // 6330, which is "c0", the second "c1". There are 64 different values before one comes round
    // again.
    std::snprintf(hex, sizeof hex, "63%02x", 0x30 + (written++ % 64));
    const std::string text = std::string("UPDATE meta SET value = x'") + hex + "' WHERE key = 'created_with'";
    sql(path, text.c_str());
  }
};

TEST(OpenVault, AFileChangedWhileReadIsReadAgain) {
  test::VaultCopy v(test::one_key_vault());
  v.db.reset();
  detail::set_header_read_hook(&ChangeWhileRead::hook);
  ChangeWhileRead::reads = 0;
  // One disturbance: the first read is spoiled and the second is left in peace, so two reads are
  // expected and the result must hold the new value, not the old one.
  ChangeWhileRead::changes = 1;
  auto file = open_vault(v.path);
  EXPECT_EQ(ChangeWhileRead::reads, 2);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->created_with, std::optional<std::string>("c0"));

  ChangeWhileRead::reads = 0;
  // More disturbances than the reader is willing to sit through. It must give up with InUse rather
  // than loop until the file is quiet.
  ChangeWhileRead::changes = 100;
  auto busy = open_vault(v.path);
  // The hook is global, so left in place it would also run for later tests that open a vault.
  detail::set_header_read_hook(nullptr);
  ASSERT_FALSE(busy.has_value()) << ChangeWhileRead::reads;
  EXPECT_EQ(busy.error().kind, StorageErrorKind::InUse);
}

TEST(OpenVault, RefusesWhatIsNotAnOpenableVault) {
  // Each case damages one thing in a vault that was otherwise complete. The whole message is
  // compared because several of them start with the same words and differ only in the part that
  // names the damage.
  const struct {
    const char* what;
    const char* damage;  // SQL run on a copy
    std::string text;
  } cases[] = {
      {"format version 0", "UPDATE meta SET value = x'00000000' WHERE key = 'format_version'",
       "versione 0 non supportata"},
      {"no vault id", "DELETE FROM meta WHERE key = 'vault_id'",
       "file della cassaforte danneggiato: identificativo della cassaforte"},
      {"short vault id", "UPDATE meta SET value = x'0102' WHERE key = 'vault_id'",
       "file della cassaforte danneggiato: identificativo della cassaforte"},
      {"no primary slot", "DELETE FROM key_slots WHERE kind = 'primary'",
       "file della cassaforte danneggiato: nessuno slot primario"},
      {"no meta table", "DROP TABLE meta", "il file non è una cassaforte di Quorel"},
  };
  for (const auto& c : cases) {
    test::VaultCopy v(test::one_key_vault());
    v.db.reset();
    sql(v.path, c.damage);
    auto r = open_vault(v.path);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(error_text(r.error()), c.text) << c.what;
  }
  test::TempDir dir;
  test::write_file(dir / "text.quorel", "just some text, long enough to not be mistaken for anything at all");
  auto text = open_vault(dir / "text.quorel");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, StorageErrorKind::NotAVault);
  // A file that does not exist is reported as a read error, not as something that is no vault.
  auto missing = open_vault(dir / "missing.quorel");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_text(missing.error()), "errore di lettura o scrittura: cassaforte non trovata");
}

TEST(VaultOpenPassword, OpensWithTheRightCredentialsAndRefusesOthers) {
  test::VaultCopy v(test::plain_vault());
  // Raises the counter from its starting value, so the check after unlocking shows that it was
  // really read from the file.
  ASSERT_TRUE(record_update(*v.db, std::nullopt, core::Item{}).has_value());  // counter 1
  v.db.reset();
  const auto file = v.file();
  const std::string before = test::dump_vault(v.path);

  {
    // The inner scope closes this database before the second dump, which therefore covers the
    // successful unlock as well as the two refusals.
    auto db = vault_open_password(file, test::kPassword, v.keys.secret_key.span(), std::nullopt);
    ASSERT_TRUE(db.has_value()) << error_text(db.error());
    EXPECT_EQ(db->last_counter(), 1u);
    EXPECT_TRUE(db->vault_master_key() == v.keys.vmk);
  }

  auto wrong = vault_open_password(file, test::kOtherPassword, v.keys.secret_key.span(), std::nullopt);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(error_text(wrong.error()), "decifratura non riuscita: credenziali errate o dati alterati");
  // A hardware-key secret offered to a vault without hardware keys finds no slot to try.
  const auto secret = test::filled32(7);
  auto with_secret = vault_open_password(file, test::kPassword, v.keys.secret_key.span(), secret.span());
  ASSERT_FALSE(with_secret.has_value());
  EXPECT_EQ(with_secret.error(), kInactive);
  EXPECT_EQ(test::dump_vault(v.path), before);
}

TEST(VaultOpenHardwareKey, NeedsTheBoundSlotAndItsSecret) {
  test::VaultCopy v(test::one_key_vault());
  v.db.reset();
  const auto file = v.file();
  const auto key = test::hardware_key(1);

  // The only primary slot is bound to the hardware key, so the password and Secret Key are right
  // but not enough. The error says what is missing instead of claiming that the credentials are
  // wrong.
  auto without = vault_open_password(file, test::kPassword, v.keys.secret_key.span(), std::nullopt);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(error_text(without.error()), "serve la chiave hardware registrata");

  // The recovery slot does exist in this vault, but its kind is wrong for this road, so it is
  // refused as inactive and never tried.
  auto recovery_id = slot_find_kind(file, SlotKind::Recovery)->id;
  auto wrong_slot = vault_open_hardware_key(file, recovery_id, test::kPassword, v.keys.secret_key.span(),
                                            key.secret.span());
  ASSERT_FALSE(wrong_slot.has_value());
  EXPECT_EQ(wrong_slot.error(), kInactive);

  auto db = vault_open_hardware_key(file, v.keys.bound_slot, test::kPassword, v.keys.secret_key.span(),
                                    key.secret.span());
  ASSERT_TRUE(db.has_value()) << error_text(db.error());
  EXPECT_TRUE(db->vault_master_key() == v.keys.vmk);
  // The password unlock given the key's secret tries the bound slots.
  auto with_secret = vault_open_password(file, test::kPassword, v.keys.secret_key.span(), key.secret.span());
  ASSERT_TRUE(with_secret.has_value()) << error_text(with_secret.error());
  EXPECT_TRUE(with_secret->vault_master_key() == v.keys.vmk);
}

// Several Secret Keys against one password: tried in order on both roads, the one that opens is
// named, and the password goes through the slow derivation once however many keys are tried.
TEST(VaultOpenKeys, TriesEachKeyInOrderWithOneDerivation) {
  test::VaultCopy plain(test::plain_vault());
  test::VaultCopy bound(test::one_key_vault());
  plain.db.reset();
  bound.db.reset();
  const auto hw = test::hardware_key(1);
  auto other = plain.keys.secret_key;
  // XOR with a value other than zero always changes the byte, so this key differs from the right
  // one whatever it was.
  other.span()[0] ^= 0x5a;
  const core::SecretKeyBytes right = plain.keys.secret_key;
  const core::SecretKeyBytes right_bound = bound.keys.secret_key;
  struct Case {
    const char* what;
    std::vector<core::SecretKeyBytes> keys;
    std::string_view password;
    // The position in keys of the one that opened: with {other, right} it must be 1.
    std::optional<std::size_t> used;  // none: refused
  };
  const Case cases[] = {
      {"the right key alone", {right}, test::kPassword, 0},
      {"a wrong key, then the right one", {other, right}, test::kPassword, 1},
      {"two wrong keys", {other, other}, test::kPassword, std::nullopt},
      {"the right key and a wrong password", {other, right}, test::kOtherPassword, std::nullopt},
  };
  for (const auto& c : cases) {
    // The counter runs for the whole process, so only the difference around the call means
    // anything. One derivation is expected even when all keys fail, because the slow work depends
    // on the password and not on the Secret Key.
    const auto before = core::password_key_derivations();
    auto opened = vault_open_password_keys(plain.file(), c.password, c.keys, std::nullopt);
    EXPECT_EQ(core::password_key_derivations() - before, 1u) << c.what;
    if (!c.used) {
      ASSERT_FALSE(opened.has_value()) << c.what;
      EXPECT_EQ(opened.error(), kDecrypt) << c.what;
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << c.what << ": " << error_text(opened.error());
    EXPECT_EQ(opened->used, *c.used) << c.what;
    EXPECT_TRUE(opened->db.vault_master_key() == plain.keys.vmk) << c.what;
  }
  // With no keys nothing can be tried, so the answer is inactive and not a failed decryption.
  auto none = vault_open_password_keys(plain.file(), test::kPassword, {}, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kInactive);

  // The same promise on the hardware-key road: the wrong key comes first, the second one opens,
  // and the password is derived once.
  const std::vector<core::SecretKeyBytes> keys = {other, right_bound};
  const auto before = core::password_key_derivations();
  auto opened = vault_open_hardware_key_keys(bound.file(), bound.keys.bound_slot, test::kPassword, keys, hw.secret.span());
  EXPECT_EQ(core::password_key_derivations() - before, 1u);
  ASSERT_TRUE(opened.has_value()) << error_text(opened.error());
  EXPECT_EQ(opened->used, 1u);
  EXPECT_TRUE(opened->db.vault_master_key() == bound.keys.vmk);
}

TEST(VaultOpenQuickUnlock, OpensBeforeItsExpiryOnly) {
  test::VaultCopy v(test::plain_vault());
  const auto stale = v.file();  // taken before the slot exists: the unlock reads the slots again
  // No quick unlock slot is stored yet, so the refusal has nothing to do with the key or the time.
  auto none = vault_open_quick_unlock(stale, test::test_key(3), 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kInactive);

  const core::Key kek = test::test_key(3);
  // The expiry of 1000 is the bound that the cases below test from both sides.
  ASSERT_TRUE(quick_unlock_slot_replace(*v.db, kek, 1000).has_value());
  v.db.reset();
  // The expiry is exclusive: at 999 the slot opens, at 1000 it no longer does, even with the right
  // key. A time before zero is simply early. The wrong key at 999 fails as a decryption, which
  // shows that the two reasons are reported separately.
  const struct {
    std::uint8_t key;
    std::int64_t now;
    std::optional<StorageError> error;
  } cases[] = {
      {3, 999, std::nullopt},
      {3, -5, std::nullopt},
      {3, 1000, StorageError(CoreError(CoreErrorKind::QuickUnlockExpired))},
      {4, 999, kDecrypt},
  };
  for (const auto& c : cases) {
    auto db = vault_open_quick_unlock(stale, test::test_key(c.key), c.now);
    if (!c.error) {
      ASSERT_TRUE(db.has_value()) << c.now;
      EXPECT_TRUE(db->vault_master_key() == v.keys.vmk);
    } else {
      ASSERT_FALSE(db.has_value()) << c.now;
      EXPECT_EQ(db.error(), *c.error) << c.now;
    }
  }
}

TEST(VaultOpenRecovery, OnlyTheLatestRecoverySecretOpens) {
  test::VaultCopy plain(test::plain_vault());
  // This vault has no recovery slot, so the secret offered does not matter and the method is
  // reported as inactive.
  auto inactive = vault_open_recovery(plain.file(), test::filled32(1).span());
  ASSERT_FALSE(inactive.has_value());
  EXPECT_EQ(error_text(inactive.error()), "metodo di sblocco non attivo per questa cassaforte");

  test::VaultCopy v(test::one_key_vault());
  ASSERT_TRUE(vault_open_recovery(v.file(), v.keys.recovery.span()).has_value());
  // Replacing the slot returns a new secret and invalidates the old one. The old secret afterwards
  // gives a decryption error and not an inactive method, because a recovery slot is still there
  // but no longer matches it.
  auto fresh = recovery_slot_replace(*v.db);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(*fresh == v.keys.recovery);
  auto old = vault_open_recovery(v.file(), v.keys.recovery.span());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error(), kDecrypt);
  auto db = vault_open_recovery(v.file(), fresh->span());
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(db->vault_master_key() == v.keys.vmk);
  // Both databases are open on the same vault, so the newly unlocked one must report the same
  // counter as the one that made the change.
  EXPECT_EQ(db->last_counter(), v.db->last_counter());
}

TEST(VaultOpen, NewerFormatOpensReadOnlyAndRefusesWrites) {
  test::VaultCopy v(test::plain_vault());
  // The record has to be written while the vault still has format 1, because later on every write
  // is refused.
  auto first = record_update(*v.db, std::nullopt, core::Item{});
  ASSERT_TRUE(first.has_value());
  v.db.reset();
  // Only the stored number is raised. The tables keep their layout, which is why the record can
  // still be read.
  sql(v.path, "UPDATE meta SET value = x'00000002' WHERE key = 'format_version'");
  auto file = open_vault(v.path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->format_version, 2u);
  auto db = vault_open_with_key(*file, v.keys.vmk);
  ASSERT_TRUE(db.has_value()) << error_text(db.error());
  EXPECT_EQ(db->format_version(), 2u);
  EXPECT_TRUE(record_read(*db, first->id).has_value());
  // Every writer refuses before it touches the file.
  const std::string before = test::dump_vault(v.path);
  const std::uint64_t counter = db->last_counter();
  const auto sk = v.keys.secret_key.span();
  const auto kdf = test::test_kdf();
  const auto key = test::hardware_key(2);
  const std::pair<core::Id, core::Item> one{test::test_id(0x31), core::Item{}};
  // Each write is wrapped in a function of one type so that a single loop can run them all;
  // as_void drops the differing result values but keeps the error.
  const struct {
    const char* what;
    std::function<StorageResult<void>()> write;
  } writers[] = {
      {"record_update", [&] { return test::as_void(record_update(*db, first->id, core::Item{})); }},
      {"insert_record", [&] { return insert_record(*db, std::span(&one, 1)); }},
      {"delete_record", [&] { return delete_record(*db, first->id); }},
      {"slot_kind_remove", [&] { return slot_kind_remove(*db, SlotKind::QuickUnlock); }},
      {"quick_unlock_slot_replace", [&] { return quick_unlock_slot_replace(*db, test::test_key(1), 1000); }},
      {"recovery_slot_replace", [&] { return test::as_void(recovery_slot_replace(*db)); }},
      {"hardware_key_slot_add",
       [&] { return test::as_void(hardware_key_slot_add(*db, test::kPassword, sk, kdf, key)); }},
      {"hardware_key_slot_remove", [&] { return hardware_key_slot_remove(*db, test::test_id(1)); }},
      {"hardware_keys_disable",
       [&] { return test::as_void(hardware_keys_disable(*db, test::kPassword, sk, kdf)); }},
      {"primary_slots_rewrite",
       [&] { return test::as_void(primary_slots_rewrite(*db, test::kPassword, sk, kdf, {})); }},
      {"vault_rekey",
       [&] {
         return test::as_void(vault_rekey(*db, RekeyRequest{nullptr, test::kPassword, sk, kdf}));
       }},
      {"vault_rekey_with_keys",
       [&] { return test::as_void(vault_rekey_with_keys(*db, test::kPassword, sk, kdf, {})); }},
      {"vault_counted_write", [&] { return vault_counted_write(*db, [](Connection&) -> StorageResult<void> { return {}; }); }},
  };
  // Several calls could also fail for other reasons, such as removing a hardware-key slot from a
  // vault that has none. All must still answer newer_format(2, 1), so the version is checked
  // before the arguments. The first number is the vault's version, the second the newest one
  // supported.
  for (const auto& w : writers) {
    auto r = w.write();
    ASSERT_FALSE(r.has_value()) << w.what;
    EXPECT_EQ(r.error(), StorageError::newer_format(2, 1)) << w.what;
  }
  // Comparing both the file and the counter in memory shows that a refused write changes neither.
  EXPECT_EQ(test::dump_vault(v.path), before);
  EXPECT_EQ(db->last_counter(), counter);
}

// With a known master key no slot has to be decrypted, so a wrong key is not noticed until the
// integrity check; the error is therefore Integrity and not Decrypt.
TEST(VaultOpen, AWrongKnownKeyFailsTheIntegrityCheck) {
  test::VaultCopy v(test::plain_vault());
  auto db = vault_open_with_key(v.file(), test::test_key(9));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), StorageError(CoreError(CoreErrorKind::Integrity)));
}

TEST(PrimarySlotsOpen, ChoosesItsErrorByWhatItCouldTry) {
  test::VaultCopy plain(test::plain_vault());
  test::VaultCopy bound(test::one_key_vault());
  const auto plain_file = plain.file();
  const auto bound_file = bound.file();
  const core::KeySlot plain_slot = *slot_find_kind(plain_file, SlotKind::Primary);
  const core::KeySlot bound_slot = *slot_find_kind(bound_file, SlotKind::Primary);
  const core::KeySlot recovery_slot = *slot_find_kind(bound_file, SlotKind::Recovery);
  // Starts from a slot that would open and replaces only its parameters, so the failure can only
  // come from decoding them.
  core::KeySlot malformed = plain_slot;
  malformed.params = {0xff};
  const auto secret = test::hardware_key(1).secret;

  // The error tells the user what to do next, so it depends on which slots could be tried. In the
  // last case a good slot follows the malformed one, yet the search stops at the first that cannot
  // be decoded instead of hiding the damage.
  const struct {
    const char* what;
    std::vector<core::KeySlot> slots;
    bool with_secret;
    std::string_view password;
    StorageError error;
  } cases[] = {
      {"no primary slot", {recovery_slot}, false, test::kPassword, kInactive},
      {"only bound slots, no secret", {bound_slot}, false, test::kPassword,
       StorageError(CoreError(CoreErrorKind::HardwareKeyRequired))},
      {"only a plain slot, a secret", {plain_slot}, true, test::kPassword, kInactive},
      {"wrong password", {plain_slot}, false, test::kOtherPassword, kDecrypt},
      {"params that do not decode end the search", {malformed, plain_slot}, false, test::kPassword,
       StorageError(CoreError::format("parametri dello slot"))},
  };
  for (const auto& c : cases) {
    // Stays empty unless the case offers a secret. The span only points at the bytes of secret,
    // which is declared outside the loop and so outlives the call.
    std::optional<std::span<const std::uint8_t, 32>> s;
    if (c.with_secret) s = secret.span();
    auto r = primary_slots_open(c.slots, plain_file.vault_id, 1, c.password, plain.keys.secret_key.span(), s);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // A bound slot ahead of the plain one is passed over without a secret.
  auto key = primary_slots_open(std::vector<core::KeySlot>{bound_slot, plain_slot}, plain_file.vault_id, 1,
                                test::kPassword, plain.keys.secret_key.span(), std::nullopt);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(*key == plain.keys.vmk);
}

TEST(SlotQuestions, AnswerFromTheLoadedSlots) {
  test::VaultCopy v(test::plain_vault());
  // The slot is copied out within this statement, because the pointer leads into a file object
  // that may be gone when it ends; the next line does the same with a temporary vault.
  const auto plain_primary = *slot_find_kind(v.file(), SlotKind::Primary);
  const auto bound_primary = *slot_find_kind(test::VaultCopy(test::one_key_vault()).file(), SlotKind::Primary);
  core::KeySlot malformed = bound_primary;
  malformed.params = {0x01};
  const core::Key kek = test::test_key(5);
  // Two slots under the same key that differ in their expiry, to see which of the two dates is
  // reported.
  const auto q100 = quick_slot(v, kek, 100);
  const auto q200 = quick_slot(v, kek, 200);

  // Only primary slots count, and at least one is required: an empty list, or a quick unlock slot
  // alone, gives false. A single plain primary slot is enough to make the answer false, and one
  // whose parameters cannot be read is not taken as bound.
  const struct {
    std::vector<core::KeySlot> slots;
    bool all_bound;
  } cases[] = {
      {{}, false},
      {{q100}, false},
      {{bound_primary, q100}, true},
      {{bound_primary, plain_primary}, false},
      {{bound_primary, malformed}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(slot_has_hardware_key_all(cases[i].slots), cases[i].all_bound) << i;
  }

  VaultFile file;
  // The later expiry stands first and the earlier one last, so code that simply kept the last slot
  // it saw would return 100 instead of 200.
  file.slots = {q200, plain_primary, q100};
  EXPECT_EQ(quick_unlock_expiry_latest(file), std::optional<std::int64_t>(200));
  core::KeySlot no_expiry = q100;
  // Without an expiry in its parameters the slot is passed over, and with no other slot left the
  // answer is empty rather than zero.
  no_expiry.params = {0xa0};
  file.slots = {no_expiry};
  EXPECT_EQ(quick_unlock_expiry_latest(file), std::nullopt);
  file.path = "/somewhere/Lavoro.quorel";
  EXPECT_EQ(path_file_name_string(file), "Lavoro.quorel");
  // The root path has no file name, so the result is an empty string and not an error.
  file.path = "/";
  EXPECT_EQ(path_file_name_string(file), "");
}
