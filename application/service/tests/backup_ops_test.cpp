/*
 * Runs local backups through the service calls: making one, choosing and verifying a file, and
 * restoring it by merge, by replacement or as a new vault. Each test begins with a running
 * service, one open vault and a backup folder, and most make a backup file first and then feed it
 * back with good or bad credentials. Beyond the returned value, the checks look at shared state:
 * whether the session is still open, how many failed unlocks are counted and which files remain.
 * Faults switched on in file reads or in the credential store show that a half-done restore is
 * undone.
 */
#include "backup_ops_internal.hpp"

#include <gtest/gtest.h>

#include "auto_backup_internal.hpp"
#include "backup_guarded.hpp"
#include "quorel/storage/backup.hpp"
#include "service_fixture.hpp"
#include "error_internal.hpp"
#include "state_files_internal.hpp"

namespace quorel::service::test {
namespace {

namespace fs = std::filesystem;
using records::BackupModeDto;
using records::RestoreCredentials;
using records::RestoreStrategy;

// Test-only passwords; they protect nothing.
constexpr std::string_view kBackupPassword = "Lampione-Girasole-Fiume-Tramonto-2024";
constexpr std::string_view kNewMaster = "Ciliegia-Montagna-Treno-Biscotto-77";

// An empty text still gives a present secret, which the argument checks tell apart from
// std::nullopt: secret_of("") is a password that was given but is empty.
std::optional<core::SecretString> secret_of(std::string_view text) { return core::SecretString(text); }

// The usual umask for the test's length, so that a folder made without an explicit mode shows.
struct UsualUmask {
  // umask() sets the new mask and returns the old one, so this initializer both applies 022 and
  // keeps what the destructor puts back. Under 022 a folder made with the default mode comes out
  // as 0755, which the 0700 checks catch.
  mode_t before = ::umask(022);
  ~UsualUmask() { ::umask(before); }
};

// SetUp leaves the vault "Casa" open, with its id and secret key kept for later unlocks. A test
// that needs a closed vault locks it itself.
class BackupOpsTest : public ServiceTest {
 protected:
  fs::path folder;
  std::string id;
  std::string secret_key;

  void SetUp() override {
    start();
    folder = tmp / "backups";
    fs::create_directories(folder);
    std::tie(id, secret_key) = create("Casa");
    ASSERT_TRUE(is_open());
  }

  // Needs an open vault, since the session is used without a check. The lock is taken here, so a
  // caller must not hold session_lock already.
  core::Id open_id() {
    std::lock_guard lock(service->session_lock);
    return service->session->db.vault_id();
  }

  std::uint32_t failures() {
    std::lock_guard lock(service->attempts_lock);
    return service->attempts.failures;
  }

  // A primary backup is made from the open vault without passwords; the other mode needs the
  // backup password and the current master password. A failure is thrown rather than asserted,
  // because an ASSERT cannot leave a function that returns a value.
  std::string make_backup(BackupModeDto mode) {
    auto r = mode == BackupModeDto::Primary
                 ? service_backup_create(*service, folder.string(), mode, std::nullopt, std::nullopt, std::nullopt)
                 : service_backup_create(*service, folder.string(), mode, secret_of(kBackupPassword), std::nullopt, secret_of(kPassword));
    if (!r) throw std::runtime_error("backup: " + r.error().message);
    return r->path;
  }
};

// Goes through the refusals of a manual backup in one vault session. The failure count and the
// empty folder are checked near the end, so they cover the refusals before them as well.
TEST_F(BackupOpsTest, ManualBackupArgumentChecks) {
  auto primary_with_password =
      service_backup_create(*service, std::nullopt, BackupModeDto::Primary, secret_of(""), std::nullopt, std::nullopt);
  EXPECT_EQ(primary_with_password.error().message, "la modalità A non usa una password di backup");
  // No folder was given, so a valid call would have asked for one in a dialog. The bad argument
  // has to be refused before the user is bothered.
  EXPECT_EQ(d.dialogs->shown.load(), 0);
  EXPECT_EQ(service_backup_create(*service, std::nullopt, BackupModeDto::SeparatePassword, secret_of(""), std::nullopt,
                                  secret_of(kPassword))
                .error()
                .message,
            "password di backup mancante");
  EXPECT_EQ(service_backup_create(*service, std::nullopt, BackupModeDto::SeparatePassword, secret_of("corta"), std::nullopt,
                                  secret_of(kPassword))
                .error()
                .kind,
            ErrorKind::WeakPassword);
  EXPECT_EQ(service_backup_create(*service, folder.string(), BackupModeDto::SeparatePassword, secret_of(kBackupPassword),
                                  std::nullopt, std::nullopt)
                .error()
                .message,
            "password principale mancante");
  EXPECT_EQ(service_backup_create(*service, std::string(), BackupModeDto::Primary, std::nullopt, std::nullopt,
                                  std::nullopt)
                .error()
                .message,
            "cartella vuota");
  spit(tmp / "file", "x");
  EXPECT_EQ(service_backup_create(*service, (tmp / "file").string(), BackupModeDto::Primary, std::nullopt,
                                  std::nullopt, std::nullopt)
                .error()
                .message,
            "la destinazione del backup deve essere una cartella");
  // The dialog is answered with no folder, as when the user closes it: the result is the cancelled
  // error and not a missing path.
  d.dialogs->answer(std::nullopt);
  EXPECT_EQ(service_backup_create(*service, std::nullopt, BackupModeDto::Primary, std::nullopt, std::nullopt,
                                  std::nullopt)
                .error(),
            cancelled_error());
  // A wrong master password writes nothing and counts as a failed unlock.
  EXPECT_EQ(service_backup_create(*service, folder.string(), BackupModeDto::SeparatePassword, secret_of(kBackupPassword),
                                  std::nullopt, secret_of("Sbagliata-Del-Tutto-Davvero-123"))
                .error(),
            unlock_failed_error());
  // One failure after all the calls above: a missing or weak password and a bad folder are not
  // unlock attempts, the wrong master password is.
  EXPECT_EQ(failures(), 1u);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(backup_file_choose(*service, std::string()).error().message, "percorso vuoto");
  // The chosen path comes back as given even though nothing exists there; whether the file exists
  // is found out later, when it is used.
  EXPECT_EQ(*backup_file_choose(*service, std::string("/no/such")), fs::path("/no/such"));
  lock_vault(*service);
  EXPECT_EQ(service_backup_create(*service, folder.string(), BackupModeDto::Primary, std::nullopt, std::nullopt,
                                  std::nullopt)
                .error(),
            vault_locked_error());
  EXPECT_EQ(backup_source_guarded(*service).error(), vault_locked_error());
}

TEST_F(BackupOpsTest, PrimaryBackupVerifyMergeAndReplace) {
  // Set before any folder is made, so the mode check on the safety copies below proves an explicit
  // 0700.
  UsualUmask umask;
  // Before the first backup there is no source to suggest, which is an empty answer and not an
  // error.
  EXPECT_TRUE(backup_source_guarded(*service)->empty());
  const auto path = make_backup(BackupModeDto::Primary);
  auto status = service_backup_auto_get(*service);
  EXPECT_TRUE(status->last_backup_at);
  EXPECT_FALSE(status->reminder_due);

  auto check = service_backup_verify(*service, path);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->verified);
  EXPECT_EQ(check->vault_name, "Casa");

  // The vault is listed already: a new vault from it is refused before anything else.
  RestoreCredentials none;
  none.password = secret_of(kPassword);
  EXPECT_EQ(service_backup_restore(*service, path, RestoreStrategy::NewVault, none, std::nullopt).error().message,
            "questa cassaforte è già presente: usa Unisci o Sostituisci");
  // The password is wiped from the caller's struct even though the restore was refused, so
  // credentials cannot be reused for a second call.
  EXPECT_FALSE(none.password);

  // A merge from the open vault's own primary backup works with empty credentials: the open
  // session is enough.
  RestoreCredentials own;
  ASSERT_TRUE(service_backup_restore(*service, path, RestoreStrategy::Merge, own, std::nullopt));

  RestoreCredentials wrong;
  wrong.current_password = secret_of("Sbagliata-Del-Tutto-Davvero-123");
  EXPECT_EQ(service_backup_restore(*service, path, RestoreStrategy::Replace, wrong, std::nullopt).error(),
            unlock_failed_error());
  // The wrong password is counted once and the vault stays open; the successful replacement below
  // sets the count back to zero.
  EXPECT_EQ(failures(), 1u);
  EXPECT_TRUE(is_open());

  RestoreCredentials replace;
  replace.current_password = secret_of(kPassword);
  auto replaced = service_backup_restore(*service, path, RestoreStrategy::Replace, replace, std::nullopt);
  ASSERT_TRUE(replaced) << replaced.error().message;
  // A replacement gives neither a new vault nor a new secret key here, because the primary backup
  // belongs to the same vault. It does close the session, so the user has to unlock again.
  EXPECT_FALSE(replaced->vault);
  EXPECT_FALSE(replaced->new_secret_key);
  EXPECT_FALSE(is_open());
  EXPECT_EQ(failures(), 0u);
  // One safety copy after a merge, a refused replacement and a successful one: the copy of the
  // vault that was replaced.
  EXPECT_EQ(std::distance(fs::directory_iterator(vaults / "copie-di-sicurezza"), fs::directory_iterator()), 1);
  EXPECT_EQ(mode_of(vaults / "copie-di-sicurezza"), 0700u);
  for (const auto& e : fs::recursive_directory_iterator(vaults))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorel-tmp-")) << e.path();
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorel-tmp-")) << e.path();
  // The replaced file opens with the same id and the credentials from before, so the stored secret
  // key still fits it.
  ASSERT_TRUE(unlock(id));
  // Verify with no vault open reads only the header.
  lock_vault(*service);
  auto header_only = service_backup_verify(*service, path);
  EXPECT_FALSE(header_only->verified);
  // Without an open vault the items cannot be counted, so the zero means "not known" and goes
  // together with verified being false.
  EXPECT_EQ(header_only->item_count, 0u);
}

TEST_F(BackupOpsTest, SeparatePasswordBackupRestoresOnceAsANewVault) {
  const auto path = make_backup(BackupModeDto::SeparatePassword);
  // The vault is open, yet the body stays unverified: the call takes no password, and this backup
  // has one of its own.
  EXPECT_FALSE(service_backup_verify(*service, path)->verified);

  RestoreCredentials creds;
  creds.password = secret_of(kBackupPassword);
  creds.new_master_password = secret_of(kNewMaster);
  auto restored = service_backup_restore(*service, path, RestoreStrategy::NewVault, creds, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().message;
  ASSERT_TRUE(restored->vault);
  EXPECT_EQ(restored->vault->name, "Casa (ripristinata)");
  ASSERT_TRUE(restored->new_secret_key);
  // 32 characters are the hexadecimal form of a 16-byte id.
  EXPECT_EQ(restored->vault->id.size(), 32u);

  // Its vault id is fixed in the file: a second restore would share the first one's entries.
  RestoreCredentials again;
  again.password = secret_of(kBackupPassword);
  again.new_master_password = secret_of(kNewMaster);
  EXPECT_EQ(service_backup_restore(*service, path, RestoreStrategy::NewVault, again, std::nullopt).error().kind,
            ErrorKind::AlreadyExists);
  RestoreCredentials replace;
  replace.current_password = secret_of(kPassword);
  replace.password = secret_of(kBackupPassword);
  replace.new_master_password = secret_of(kNewMaster);
  // Replacing is refused for the same reason as a second new vault: the id in the file is already
  // listed. The refusal comes without closing the open vault.
  EXPECT_EQ(service_backup_restore(*service, path, RestoreStrategy::Replace, replace, std::nullopt).error().kind,
            ErrorKind::AlreadyExists);
  EXPECT_TRUE(is_open());
}

// A restored vault whose listing cannot be written (its list cannot be read) is not answered as
// restored, and leaves nothing that would refuse the next try.
TEST_F(BackupOpsTest, ARestoreWhoseListingFailsLeavesNoVault) {
  const auto path = make_backup(BackupModeDto::SeparatePassword);
  const auto vault_files = [&] {
    return std::count_if(fs::directory_iterator(vaults), fs::directory_iterator(),
                         [](const fs::directory_entry& e) { return e.path().extension() == ".quorel"; });
  };
  const auto files_before = vault_files();
  // Fresh credentials are built for every try, because a restore wipes the ones it is given.
  const auto restore = [&] {
    RestoreCredentials creds;
    creds.password = secret_of(kBackupPassword);
    creds.new_master_password = secret_of(kNewMaster);
    return service_backup_restore(*service, path, RestoreStrategy::NewVault, creds, std::nullopt);
  };
  // Reads of the vault list fail with EIO while other files read normally, so the restore gets as
  // far as the listing before it breaks.
  detail::set_read_fault([](const fs::path& p) { return p.filename() == "vaults.json" ? EIO : 0; });
  auto failed = restore();
  // Cleared before the first ASSERT, which would return from the test and leave the fault on for
  // the tests that follow.
  detail::set_read_fault(nullptr);
  ASSERT_FALSE(failed) << "a vault was answered as restored while its listing was dropped";
  EXPECT_NE(failed.error().message.find("vaults.json"), std::string::npos) << failed.error().message;
  // The count is back to what it was, so the new vault file was removed again. The retry below
  // then succeeds, where a leftover would have refused it as already present.
  EXPECT_EQ(vault_files(), files_before);
  auto restored = restore();
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(vault_files(), files_before + 1);
}

TEST_F(BackupOpsTest, AVaultsFolderMadeByARestoreIsOwnerOnly) {
  UsualUmask umask;
  const auto path = make_backup(BackupModeDto::SeparatePassword);
  lock_vault(*service);
  // With the vaults folder moved away, the restore has to make it anew, under a umask that would
  // give 0755 if no mode were asked for.
  fs::rename(vaults, tmp / "spostate");
  RestoreCredentials creds;
  creds.password = secret_of(kBackupPassword);
  creds.new_master_password = secret_of(kNewMaster);
  auto restored = service_backup_restore(*service, path, RestoreStrategy::NewVault, creds, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(mode_of(vaults), 0700u);
}

TEST_F(BackupOpsTest, ReplaceFromSeparateBackupRollsBackWhenTheKeyCannotBeStored) {
  const auto path = make_backup(BackupModeDto::SeparatePassword);
  const core::Id before = open_id();
  fs::path vault_path;
  {
    // The path is copied while the vault is open, since the session may be gone once the restore
    // has run.
    std::lock_guard lock(service->session_lock);
    vault_path = service->session->path;
  }
  // The secret key cannot be written to the credential store, which strikes after the replacement
  // has begun: the new vault would be of no use without its key.
  d.store->fail_write_kind = CredentialKind::SecretKey;
  d.store->fail_writes = true;
  RestoreCredentials creds;
  creds.current_password = secret_of(kPassword);
  creds.password = secret_of(kBackupPassword);
  creds.new_master_password = secret_of(kNewMaster);
  auto r = service_backup_restore(*service, path, RestoreStrategy::Replace, creds, std::nullopt);
  // Writes work again before the checks, so the unlock at the end meets a normal store.
  d.store->fail_writes = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  auto file = storage::open_vault(vault_path);
  ASSERT_TRUE(file);
  // The file is read from disk and not through the session: the old id shows that the old vault
  // was put back. The unlock below shows that its old secret key is still stored too.
  EXPECT_EQ(file->vault_id, before);
  ASSERT_TRUE(unlock(id));
}

TEST_F(BackupOpsTest, TamperedBodyCountsAsAFailedUnlock) {
  const auto path = make_backup(BackupModeDto::SeparatePassword);
  auto bytes = slurp(path);
  // One flipped bit, 20 bytes before the end, leaves the header readable and breaks the
  // authentication of the body. That looks the same as a wrong password, so it is answered and
  // counted as one.
  bytes[bytes.size() - 20] ^= 0x01;
  spit(path, bytes);
  RestoreCredentials creds;
  creds.password = secret_of(kBackupPassword);
  creds.new_master_password = secret_of(kNewMaster);
  EXPECT_EQ(service_backup_restore(*service, path, RestoreStrategy::NewVault, creds, std::nullopt).error(),
            unlock_failed_error());
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(service_backup_restore(*service, (tmp / "missing").string(), RestoreStrategy::NewVault, creds,
                                   std::nullopt)
                .error(),
            (AppError{"file di backup inesistente", ErrorKind::NotFound}));
}

}  // namespace
}  // namespace quorel::service::test
