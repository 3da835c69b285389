// Backups and restores on real files: a full disk or a refused rename at each file step, the names
// of restored vaults, and wrong credentials or a tampered body in every restore strategy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "open_vault_fixture.hpp"
#include "auto_backup_internal.hpp"
#include "backup_ops_internal.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/rows.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

namespace fs = std::filesystem;
using records::BackupModeDto;
using records::RestoreCredentials;
using records::RestoreStrategy;
using storage::detail::BackupFileStep;

// Test-only passwords; they protect nothing.
constexpr std::string_view kWrong = "Sbagliata-Del-Tutto-Davvero-123";

// Wraps the text in the optional form the credential fields take, so a password left out stays
// distinct from one that is given.
std::optional<core::SecretString> s(std::string_view text) { return core::SecretString(text); }

// A primary backup of the shared vault with one entry, named "Casa". Made once.
struct SharedBackup {
  // Held next to the path because the backup lies inside this folder: the folder object has to
  // live as long as the path is used.
  TempFolder folder;
  fs::path path;
};

// The lambda runs on the first call; later calls return the same path. If a step throws, the
// static stays uninitialised and the next call starts over with a new folder. Setup failures throw
// because gtest's ASSERT macros need a function that returns void.
const fs::path& shared_backup() {
  static const std::unique_ptr<SharedBackup> made = [] {
    auto b = std::make_unique<SharedBackup>();
    const auto& vault = shared_vault();
    const auto file = b->folder / "Casa.quorel";
    // The entry is added to a copy. The shared vault file itself keeps its 0 entries, which
    // expect_vault_intact(0) relies on, while a restore from this backup brings 1.
    fs::copy_file(vault.file, file);
    auto header = storage::open_vault(file);
    if (!header) throw std::runtime_error("open_vault");
    auto db = storage::vault_open_with_key(*header, vault.vmk);
    if (!db) throw std::runtime_error("vault_open_with_key");
    core::Item item;
    item.type = core::ItemKind::Note;
    item.title.assign("Nota");
    item.created_at = item.modified_at = 1'700'000'000;
    const std::pair<core::Id, core::Item> entry{*core::id_new(), std::move(item)};
    if (!storage::insert_record(*db, std::span(&entry, 1))) throw std::runtime_error("insert_record");
    storage::BackupRequest request;
    request.destination = b->folder.path();
    request.vault_name = "Casa";
    request.app_version = "0.1.0";
    request.created_at = 1'700'000'000;
    request.local_time = {2025, 3, 9, 14, 30};
    auto primary = storage::create_backup(*db, request);
    if (!primary) throw std::runtime_error("primary backup");
    b->path = primary->path;
    return b;
  }();
  return made->path;
}

// The fault injected: at `step`, on a path holding `where`, after `skip` matching calls.
struct Fault {
  // The file operation at which the fault strikes; other operations pass untouched.
  BackupFileStep step = BackupFileStep::write;
  // Matched as a substring of the whole path, so it can name a folder, a file or a prefix. An
  // empty string would match every path.
  std::string where;
  // The errno value handed back to the storage code; 0 means no fault.
  int error = 0;
  int skip = 0;
};
// Globals, because the hook is a plain function address and cannot carry state of its own.
// FaultScope fills them and inject reads them.
Fault g_fault;
int g_matched = 0;

// Returns 0 to let the step go on, or the errno to fail with. The count is compared before it
// grows: with skip 1 the first match sees 0 < 1 and passes, the second sees 1 < 1 and fails, and
// so do later ones. Calls that do not match leave the count alone.
int inject(BackupFileStep step, const fs::path& path) {
  if (step != g_fault.step || path.string().find(g_fault.where) == std::string::npos) return 0;
  return g_matched++ < g_fault.skip ? 0 : g_fault.error;
}

// Installs the fault for one block. The fault and the counter are set before the hook goes in, so
// its first call already sees them. Scopes must not overlap, since they share the globals, and a
// copy is forbidden because its destructor would remove the hook too early.
struct FaultScope {
  explicit FaultScope(Fault fault) {
    g_fault = std::move(fault);
    g_matched = 0;
    storage::detail::set_backup_fault_function(&inject);
  }
  ~FaultScope() { storage::detail::set_backup_fault_function(nullptr); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

// Compared whole, text and kind, so the system's own wording for ENOSPC and EACCES must reach the
// caller behind the Italian prefix.
const AppError kDiskFull{"errore di lettura o scrittura: No space left on device", ErrorKind::Io};
const AppError kRenameRefused{"errore di lettura o scrittura: Permission denied", ErrorKind::Io};

// Every name in a folder and below it, relative to it, sorted.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  // With the error code, a folder that is missing or cannot be opened gives an empty list instead
  // of an exception. An empty result therefore does not prove that the folder exists.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Looks anywhere in the relative path, so a file inside a temporary folder counts as well as a
// temporary file.
bool has_temporary(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.find(".quorel-tmp-") != std::string::npos; });
}

class BackupFaultTest : public OpenVaultTest {
 protected:
  fs::path out;

  void SetUp() override {
    out = tmp / "backups";
    fs::create_directories(out);
  }

  // Takes the lock that guards the attempt counter, so a caller must not already hold it.
  std::uint32_t failures() {
    std::lock_guard lock(service->attempts_lock);
    return service->attempts.failures;
  }

  // The vault file still opens with the shared vault's key and holds `entries` entries.
  void expect_vault_intact(std::uint64_t entries) {
    // Reads the file afresh with the key, independently of the service's session, so it works
    // whether the vault is open or locked. The ASSERT macros leave this helper alone; the calling
    // test goes on after a failure.
    auto header = storage::open_vault(file);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->vault_id, vault);
    auto db = storage::vault_open_with_key(*header, shared_vault().vmk);
    ASSERT_TRUE(db);
    EXPECT_EQ(*storage::count_records(db->connection()), entries);
  }
};

TEST_F(BackupFaultTest, BackupsLeaveNothingBehindOnAFullDiskOrARefusedRename) {
  struct Case {
    const char* name;
    bool automatic;
    Fault fault;
    AppError error;
  };
  // The second write of a backup file: its header is already on disk.
  const Case cases[] = {
      {"manual, disk full", false, {BackupFileStep::write, ".quorel-tmp-", ENOSPC, 1}, kDiskFull},
      {"manual, rename refused", false, {BackupFileStep::rename, "Quorel-Altra1-", EACCES, 0}, kRenameRefused},
      {"automatic, disk full", true, {BackupFileStep::write, ".quorel-tmp-", ENOSPC, 1}, kDiskFull},
      {"automatic, rename refused", true, {BackupFileStep::rename, "Quorel-Altra1-", EACCES, 0}, kRenameRefused},
  };
  open_other();
  // Automatic runs are pointed at the same folder as the manual ones, so one look at `out` serves
  // both kinds of case.
  ASSERT_TRUE(service_backup_auto_set(*service, {false, records::BackupFrequency::Weekly, out.string(), 5}, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block so that the checks below run after the hook is gone and
    // meet no injected error themselves.
    AppResult<records::BackupResult> r = std::unexpected(AppError{});
    {
      FaultScope scope(c.fault);
      r = c.automatic ? service_backup_auto_run_now(*service)
                      : service_backup_create(*service, out.string(), BackupModeDto::Primary, std::nullopt,
                                              std::nullopt, std::nullopt);
      // Shows that the fault really struck: with skip 1 there must be at least two matches.
      // Without this, a changed path or step name would go unnoticed here.
      EXPECT_GT(g_matched, c.fault.skip);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(tree(out).empty());
    auto status = service_backup_auto_get(*service);
    EXPECT_FALSE(status->last_backup_at);
    // The manual cases come first, while no automatic run has failed yet, so the recorded error is
    // still unset for them. Keep that order when adding cases.
    EXPECT_EQ(status->last_error, c.automatic ? std::optional(ErrorKind::Io) : std::nullopt);
  }
  // Without the fault the same calls write one file each.
  ASSERT_TRUE(service_backup_auto_run_now(*service));
  ASSERT_TRUE(service_backup_create(*service, out.string(), BackupModeDto::Primary, std::nullopt, std::nullopt,
                                    std::nullopt));
  // Both backups may fall in the same minute, so a count of 2 also shows that the second did not
  // replace the first.
  EXPECT_EQ(tree(out).size(), 2u);
}

TEST_F(BackupFaultTest, NewVaultRestoreLeavesNoFileOnAFullDiskOrARefusedRename) {
  start();
  const auto& vault_model = shared_vault();
  // The credentials below carry just a password, so the secret key has to be in the store
  // beforehand.
  ASSERT_TRUE(secret_key_store_write(*d.store, vault_model.id, vault_model.secret_key.span()));
  fs::create_directories(vaults);
  // The "vaults/" part limits the fault to the destination folder. The rename case names the file
  // a restore of "Casa" gets while that name is free.
  const Fault faults[] = {{BackupFileStep::write, "vaults/.quorel-tmp-", ENOSPC, 0},
                          {BackupFileStep::rename, "vaults/Casa.quorel", EACCES, 0}};
  const AppError errors[] = {kDiskFull, kRenameRefused};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    RestoreCredentials creds;
    creds.password = s(kPassword);
    AppResult<records::RestoreResult> r = std::unexpected(AppError{});
    {
      FaultScope scope(faults[i]);
      r = service_backup_restore(*service, shared_backup().string(), RestoreStrategy::NewVault, creds,
                                 std::nullopt);
      // Exactly one match: the restore gives up at the first failure and does not try the step
      // again.
      EXPECT_EQ(g_matched, 1);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errors[i]);
    EXPECT_TRUE(tree(vaults).empty());
  }
}

TEST_F(BackupFaultTest, ReplaceKeepsTheVaultOnAFullDiskOrARefusedRename) {
  struct Case {
    const char* name;
    Fault fault;
    AppError error;
    // Tells whether the failing step comes after the safety copy is complete.
    bool safety_copy_kept;
  };
  const Case cases[] = {
      // The restored file is written before the safety copy: both lie in temporary folders then.
      {"safety copy, disk full", {BackupFileStep::write, "copie-di-sicurezza/.quorel-tmp-", ENOSPC, 0}, kDiskFull,
       false},
      {"vault file, rename refused", {BackupFileStep::rename, "vaults/Prova.quorel", EACCES, 0}, kRenameRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened again in each round, because a replace that fails at these steps leaves the vault
    // locked.
    open_shared();
    RestoreCredentials creds;
    // Just the open vault's password is given. The backup comes from the same vault and needs none
    // of its own here, so the call gets as far as the file steps.
    creds.current_password = s(kPassword);
    AppResult<records::RestoreResult> r = std::unexpected(AppError{});
    {
      FaultScope scope(c.fault);
      r = service_backup_restore(*service, shared_backup().string(), RestoreStrategy::Replace, creds,
                                 std::nullopt);
      EXPECT_EQ(g_matched, 1);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Locked from the moment the file was to be replaced; the file itself as it was.
    EXPECT_FALSE(is_open());
    const auto names = tree(vaults);
    EXPECT_FALSE(has_temporary(names));
    const auto copies = std::count_if(names.begin(), names.end(), [](const std::string& n) {
      return n.starts_with("copie-di-sicurezza/") && n.ends_with(".quorel");
    });
    EXPECT_EQ(copies, c.safety_copy_kept ? 1 : 0);
    expect_vault_intact(0);
    // Clears the copy so that a case added after this one would again count from zero.
    if (c.safety_copy_kept) fs::remove_all(vaults / "copie-di-sicurezza");
  }
}

TEST_F(BackupFaultTest, MergeOnAFullDiskChangesNothing) {
  open_shared();
  // Taken before the merge, to show that the failed attempt leaves the session's counter where it
  // was.
  const auto counter = session_counter();
  RestoreCredentials own;
  AppResult<records::RestoreResult> r = std::unexpected(AppError{});
  {
    // The fault names the vault file itself, not a temporary one: this is where the merge's write
    // fails.
    FaultScope scope({BackupFileStep::write, "vaults/Prova.quorel", ENOSPC, 0});
    r = service_backup_restore(*service, shared_backup().string(), RestoreStrategy::Merge, own, std::nullopt);
    EXPECT_EQ(g_matched, 1);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kDiskFull);
  // An ASSERT, since the session is dereferenced just below.
  ASSERT_TRUE(is_open());
  EXPECT_EQ(session_counter(), counter);
  {
    std::lock_guard lock(service->session_lock);
    // The index in memory must be as empty as the file; an entry left here would show up although
    // it was never stored.
    EXPECT_EQ(service->session->index.size(), 0u);
  }
  EXPECT_FALSE(has_temporary(tree(vaults)));
  expect_vault_intact(0);
  // The same merge goes through once the disk has room.
  auto merged = service_backup_restore(*service, shared_backup().string(), RestoreStrategy::Merge, own,
                                       std::nullopt);
  ASSERT_TRUE(merged) << merged.error().message;
  // The one entry that shared_backup added.
  EXPECT_EQ(merged->item_count, 1u);
}

TEST_F(BackupFaultTest, NewVaultAfterAWrongPasswordCountsOnWhenRestoredNamesAreTaken) {
  start();
  const auto& vault_model = shared_vault();
  ASSERT_TRUE(secret_key_store_write(*d.store, vault_model.id, vault_model.secret_key.span()));
  fs::create_directories(vaults);
  (void)vault_file_make(vaults / "Casa.quorel");
  (void)vault_file_make(vaults / "Casa (ripristinata).quorel");
  RestoreCredentials wrong;
  wrong.password = s(kWrong);
  EXPECT_EQ(service_backup_restore(*service, shared_backup().string(), RestoreStrategy::NewVault, wrong, std::nullopt)
                .error(),
            unlock_failed_error());
  // The wrong password counts as one failed attempt; the successful restore below sets the count
  // back to 0.
  EXPECT_EQ(failures(), 1u);
  EXPECT_FALSE(has_temporary(tree(vaults)));
  EXPECT_FALSE(fs::exists(vaults / "Casa (ripristinata 2).quorel"));

  RestoreCredentials creds;
  creds.password = s(kPassword);
  auto r = service_backup_restore(*service, shared_backup().string(), RestoreStrategy::NewVault, creds,
                                  std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(failures(), 0u);
  ASSERT_TRUE(r->vault);
  // The first two names are taken, so the counter starts at 2. It becomes part of the vault's name
  // as well as of its file name, while the id stays that of the original vault.
  EXPECT_EQ(r->vault->name, "Casa (ripristinata 2)");
  EXPECT_EQ(r->vault->id, core::id_to_hex(vault_model.id));
  EXPECT_EQ(r->item_count, 1u);
  EXPECT_FALSE(r->new_secret_key);
  EXPECT_TRUE(fs::exists(vaults / "Casa (ripristinata 2).quorel"));
  EXPECT_FALSE(has_temporary(tree(vaults)));
}

TEST_F(BackupFaultTest, WrongPasswordOrTamperedBodyIsAFailedUnlockWithAnOpenVault) {
  const auto tampered = tmp / "alterato.quorel-backup";
  fs::copy_file(shared_backup(), tampered);
  {
    auto bytes = slurp(tampered);
    // Flips one bit near the end and keeps the length, so the header at the front stays readable
    // and the damage shows when the body is opened. The change is made to a copy because other
    // tests use the shared backup.
    bytes[bytes.size() - 20] ^= 0x01;
    spit(tampered, bytes);
  }
  struct Case {
    const char* name;
    RestoreStrategy strategy;
    bool tampered;
  };
  // A merge of a tampered backup of the open vault opens it with the vault's own key.
  const Case cases[] = {{"replace, wrong password", RestoreStrategy::Replace, false},
                        {"replace, tampered body", RestoreStrategy::Replace, true},
                        {"merge, wrong password", RestoreStrategy::Merge, false},
                        {"merge, tampered body", RestoreStrategy::Merge, true}};
  open_shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(service->attempts_lock);
      // Set back for each case so that the check below can expect exactly 1 instead of a running
      // total.
      service->attempts.failures = 0;
    }
    RestoreCredentials creds;
    if (!c.tampered) creds.password = s(kWrong);
    // A replace also asks for the open vault's password. It is the right one here, so the counted
    // failure comes from the backup.
    if (c.strategy == RestoreStrategy::Replace) creds.current_password = s(kPassword);
    auto r = service_backup_restore(*service, (c.tampered ? tampered : shared_backup()).string(), c.strategy, creds,
                                    std::nullopt);
    ASSERT_FALSE(r);
    // Wrong password and tampered body give the same error, so the caller cannot tell them apart.
    EXPECT_EQ(r.error(), unlock_failed_error());
    EXPECT_EQ(failures(), 1u);
    // These failures come before the vault is locked for replacing, unlike the disk faults above.
    EXPECT_TRUE(is_open());
    // Rules out temporary files, a restored vault under another name and a safety copy made too
    // early.
    for (const auto& name : tree(vaults)) EXPECT_TRUE(name.starts_with("Prova.quorel")) << name;
    expect_vault_intact(0);
  }
}

}  // namespace
}  // namespace quorel::service::test
