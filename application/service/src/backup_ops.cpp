/*
 * Creates, checks and restores vault backups, and keeps the vault file, the credential store and
 * the open session in step while doing so. A restore reads the backup's header first, then follows
 * one of three paths: replace the open vault, merge into it, or make a new vault beside it. Both
 * paths that write a vault file stage its Secret Key as a pending entry in a KeyChange before the
 * file lands, and deliver that entry last. The session lock is held only for short steps, so after
 * each wait the code asks for the session again by vault id. Failures after staging have to settle
 * the KeyChange with abandon or leave.
 */
#include "backup_ops_internal.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "quorel/core/health/strength.hpp"
#include "quorel/core/slot.hpp"
#include "auto_backup_internal.hpp"
#include "backup_helpers_internal.hpp"
#include "create_internal.hpp"
#include "credentials_internal.hpp"
#include "locking_internal.hpp"
#include "registry_internal.hpp"
#include "text_internal.hpp"
#include "unlock_internal.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/temp_files.hpp"
#include "error_internal.hpp"
#include "hardware_internal.hpp"
#include "pending_key.hpp"

namespace quorel::service {

namespace fs = std::filesystem;
using records::BackupModeDto;
using records::RestoreCredentials;
using records::RestoreResult;
using records::RestoreStrategy;

namespace {

// Wipes the caller's credentials on every way out of a restore, early errors included. It holds
// only a reference, so the credentials must outlive it, and it must not end while a restore still
// uses string views into them.
struct CredentialsWipe {
  RestoreCredentials& credentials;
  ~CredentialsWipe() { records::restore_credentials_wipe(credentials); }
};

// Shared by Replace and New vault, which both refuse a backup whose vault id another listed vault
// already has.
AppError already_listed_error() {
  return AppError{"questa cassaforte è già presente: usa Unisci o Sostituisci", ErrorKind::AlreadyExists};
}

// Puts the safety copy back in place of a replaced vault file (its journal files first removed, so
// nothing of the restored database is replayed into it). False when that did not succeed.
bool rollback_from_safety_copy(const fs::path& vault_path, const fs::path& copy_path) {
  // The safety copy is first duplicated into a working folder and only then renamed over the
  // vault. The vault path therefore never holds a half-written file, and the safety copy itself
  // stays where it is.
  auto folder = storage::temp_dir_create(vault_path);
  if (!folder) return false;
  const fs::path work = folder->path() / storage::kVaultFileName;
  std::error_code ec;
  // A failure up to this point returns before the vault file or its journals have been touched.
  if (!fs::copy_file(copy_path, work, ec) || ec) return false;
  ::chmod(work.c_str(), 0600);
  // SQLite keeps these companions next to the database under the same name plus a suffix, so they
  // belong to whatever file sits at that path. They go after the copy is ready but before the
  // rename. A companion that does not exist is no error for remove.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = vault_path;
    companion += suffix;
    fs::remove(companion, ec);
  }
  // The rename swaps the file in one step, and its result decides the answer: true means the old
  // vault is back in place.
  return std::rename(work.c_str(), vault_path.c_str()) == 0;
}

// A failing random source becomes an error, so no caller goes on with a key that was not drawn.
AppResult<core::SecretKeyBytes> new_secret_key_make() {
  core::SecretKeyBytes key;
  if (auto r = core::random_bytes(key.span()); !r) return std::unexpected(app_error_from_core(r.error()));
  return key;
}

// Copies of what later steps need from the open session. They stay usable once the session lock is
// released and even after the vault is locked, as Replace does before it swaps the file.
struct OpenVaultFacts {
  fs::path path;
  std::string name;
  core::Id id{};
};

// Takes the session lock itself and releases it on return, so the facts can be out of date at
// once. Callers hand the id back to a later session step to make sure the same vault is still
// open. Without an expected id, whichever vault is open will do.
AppResult<OpenVaultFacts> open_vault_facts(AppService& service, const std::optional<core::Id>& expected) {
  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service, expected ? &*expected : nullptr); !open)
    return std::unexpected(std::move(open.error()));
  return OpenVaultFacts{service.session->path, service.session->info.name, service.session->db.vault_id()};
}

// Built from the header alone when the contents were not read; the caller then passes a count of 0
// and verified as false.
AppResult<records::BackupCheck> header_check(const fs::path& path, const core::BackupHeader& header,
                                             std::uint64_t item_count, bool verified) {
  records::BackupCheck out;
  out.path = path_display(path);
  out.vault_name = header.vault_name;
  out.item_count = item_count;
  out.created_at = header.created_at;
  out.mode = header.mode == core::BackupMode::Password ? BackupModeDto::SeparatePassword : BackupModeDto::Primary;
  out.verified = verified;
  return out;
}

// Checks the new master password for length and strength before choosing the key derivation
// parameters. The view in password_out points into the credentials, so it is valid only while they
// live and are not wiped. It is left untouched when either check fails.
AppResult<core::KdfParams> new_master_params(AppService& service, const RestoreCredentials& credentials,
                                             std::string_view& password_out) {
  auto password = restore_password_length_check(credentials.new_master_password, "nuova password principale mancante");
  if (!password) return std::unexpected(std::move(password.error()));
  if (auto r = core::health::master_password_check(*password); !r) return std::unexpected(app_error_from_core(r.error()));
  password_out = *password;
  return kdf_params_choose(service);
}

// Works in two phases. Everything that can be refused is settled first, with the old vault still
// open: passwords, duplicate ids, keys and a full check of the backup. Only then is the vault
// locked, the credential store prepared and the file replaced. Steps moved from the first phase to
// the second would need their own undo.
AppResult<RestoreResult> restore_replace(AppService& service, const fs::path& backup, const core::BackupHeader& header,
                                         const core::Id& expected, const RestoreCredentials& credentials,
                                         const std::optional<core::SecretString>& pin) {
  const bool separate = header.mode == core::BackupMode::Password;
  auto current = restore_password_length_check(credentials.current_password, "password principale attuale mancante");
  if (!current) return std::unexpected(std::move(current.error()));
  // The backup's password is the current master password unless the caller gives another. A
  // separate-password backup requires its own. For a primary backup it is optional: left empty,
  // the current password is tried; filled in, it wins, which covers a backup made under a
  // different master password.
  std::string_view backup_password = *current;
  if (separate) {
    auto p = restore_password_length_check(credentials.password, "password mancante");
    if (!p) return std::unexpected(std::move(p.error()));
    backup_password = *p;
  } else if (core::has_text(credentials.password)) {
    auto p = check_password_length(credentials.password->view(), "password mancante");
    if (!p) return std::unexpected(std::move(p.error()));
    backup_password = *p;
  }
  // The current master password is proved against the open vault even when the backup opens with
  // another password, because this vault is about to be replaced.
  if (auto r = master_password_prove(service, expected, *current, pin); !r) return std::unexpected(std::move(r.error()));
  auto facts = open_vault_facts(service, expected);
  if (!facts) return std::unexpected(std::move(facts.error()));

  // The file that is replaced keeps its place in the list; any other listed vault with the
  // backup's id would end up sharing its credential-store entries with the restored one.
  auto listed = vault_list_readable(service);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::string header_id = hex_lower_digest(header.vault_id);
  for (const auto& v : *listed) {
    if (v.id == header_id && !path_same(fs::path(v.path), facts->path)) return std::unexpected(already_listed_error());
  }

  std::optional<core::SecretKeyBytes> secret_key;
  // A separate-password backup opens without any Secret Key. Its restored vault gets a fresh one
  // further down.
  if (!separate) {
    auto sk = backup_secret_key_resolve(service, header, credentials);
    if (!sk) return std::unexpected(std::move(sk.error()));
    secret_key = *sk;
  }
  // Two layers: the outer result is a failure to get an answer, the inner optional is empty when
  // the backup needs no hardware key.
  auto hardware = backup_hardware_secret(service, header, pin);
  if (!hardware) return std::unexpected(std::move(hardware.error()));

  std::string_view new_master;
  std::optional<core::KdfParams> kdf;
  // From here on, a value in kdf marks a restore that rekeys the vault; it is set for
  // separate-password backups alone.
  if (separate) {
    auto params = new_master_params(service, credentials, new_master);
    if (!params) return std::unexpected(std::move(params.error()));
    kdf = *params;
  }

  // The credentials are built from views of the password, the Secret Key and the hardware secret.
  // Those locals have to stay alive and unchanged until restore_backup has returned, since creds
  // is used twice.
  storage::BackupCredentials creds = storage::BackupPasswordCredentials{backup_password};
  if (!separate) {
    std::optional<std::span<const std::uint8_t, 32>> hw;
    if (*hardware) hw = (*hardware)->span();
    creds = storage::BackupPrimaryCredentials{backup_password, secret_key->span(), hw};
  }
  // Runs before the vault is locked, so a wrong password or a damaged backup leaves the session
  // open and nothing changed. The report also supplies the integrity counter that is written to
  // the store before the restore.
  auto verified = storage::verify_backup_with_credentials(backup, creds);
  if (!verified) return std::unexpected(restore_error_to_app(service, verified.error()));

  // This step only makes the folder and picks a free name. The path is handed to the restore in
  // its target, and the error handling below reads the file's existence as the sign of how far the
  // replacement got.
  const fs::path copies = service.folders.vaults / "copie-di-sicurezza";
  std::error_code ec;
  if (const auto made = private_folders_create(copies)) return std::unexpected(app_error_from_io(made));
  auto copy_path = backup_copy_name(copies, facts->name, local_datetime_at(service.now()));
  if (!copy_path) return std::unexpected(std::move(copy_path.error()));

  // The Secret Key of the restored vault: a new one under a new master password, else the backup's.
  core::SecretKeyBytes restored_key;
  if (separate) {
    auto made = new_secret_key_make();
    if (!made) return std::unexpected(std::move(made.error()));
    restored_key = *made;
  } else {
    restored_key = *secret_key;
  }

  // The session must not keep the old database open while its file is swapped. From here on only
  // the copied facts may be used, not the session.
  lock_with_hooks(service, records::LockReason::Manual);

  // What this computer keeps for the restored vault is in place before its file is: the Secret Key
  // as pending (an unlock keeps whichever of the two opens the file it finds), the counter lowered
  // to the backup's so the restored copy is not taken for a rollback (the old vault, should it stay,
  // raises it again when it opens). Cut short anywhere, the vault opens with the credentials from
  // before the restore or with the restored ones.
  const core::Id restored_id = header.vault_id;
  auto& store = *service.credential_store;
  // Remembered so that undo can put it back. The read can fail or find no entry; in both cases
  // undo writes no counter.
  const auto counter_before = rollback_counter_read(store, restored_id);
  // The order here is stage before the file is written, committed once it is in place, deliver as
  // the last change. On failure, abandon drops the pending key and leave keeps it for the next
  // unlock.
  KeyChange change(store, restored_id);
  // A new Secret Key under a new master password reaches the user only in the reply.
  if (auto r = change.stage(restored_key.span(), KeyChangeGives{separate, false}, std::nullopt); !r)
    return std::unexpected(app_error_from_platform(r.error()));
  // Only for cases where the old vault is known to be in place: it removes the pending key and
  // raises the counter to its earlier value. Run with the restored file in place, it would take
  // away the key that file needs.
  const auto undo = [&] {
    change.abandon();
    if (counter_before && *counter_before) (void)rollback_counter_write(store, restored_id, **counter_before);
  };
  if (auto r = rollback_counter_write(store, restored_id, verified->integrity_counter); !r) {
    undo();
    return std::unexpected(app_error_from_platform(r.error()));
  }

  storage::RestoreTarget target{storage::RestoreTarget::Kind::replace, facts->path, *copy_path};
  std::optional<storage::RestoreRekey> rekey;
  // Without a rekey a null pointer is passed, and the restored vault keeps the backup's own
  // credentials.
  if (kdf) rekey = storage::RestoreRekey{new_master, *kdf, restored_key.span()};
  auto outcome = storage::restore_backup(backup, creds, target, rekey ? &*rekey : nullptr);
  if (!outcome) {
    // A failure after the rename would leave a vault nobody can open: put the old one back. Where
    // the old vault is known to be in place, the entries for the restored one go; one left beside
    // it is harmless (the next unlock drops it).
    bool old_in_place = !fs::exists(*copy_path, ec);
    // No safety copy means the replacement never got far enough to move the old vault, so it is
    // still there. With a copy present, the file at the vault path has to be opened to learn which
    // vault it is.
    if (!old_in_place) {
      auto now_there = storage::open_vault(facts->path);
      // Only a file that does not open or has another id calls for the rollback. An equal id
      // proves nothing, as a backup of the same vault carries that id too: old_in_place then stays
      // false, and the pending key is kept for whichever version is there.
      if (!now_there || now_there->vault_id != facts->id)
        old_in_place = rollback_from_safety_copy(facts->path, *copy_path);
    }
    if (old_in_place) undo();
    else change.leave();
    return std::unexpected(restore_error_to_app(service, outcome.error()));
  }
  change.committed();
  (void)rollback_counter_write(store, restored_id, outcome->integrity_counter);
  // Last of the store's changes: until the reply goes out, the pending entry tells the next unlock.
  if (auto promoted = change.deliver(); !promoted) {
    // The pending entry still opens the restored vault, but a store that refuses the Secret Key
    // will not be trusted with it: the previous vault goes back where it can.
    if (rollback_from_safety_copy(facts->path, *copy_path)) {
      // The old vault is back, so the store must match it again and the restore is reported as
      // failed.
      undo();
      return std::unexpected(app_error_from_platform(promoted.error()));
    }
    // The rollback did not work, so the restored file stays. Its pending key is kept and the
    // function goes on to a successful reply, which is where the user receives a new Secret Key.
    change.leave();
  }
  unlock_attempts_reset(service);

  RestoreResult result;
  result.item_count = outcome->entry_count;
  // Vault details are filled in only when the id changed, for example when a backup of vault B
  // replaces vault A. With the same id the field keeps its default.
  if (restored_id != facts->id) result.vault = vault_info_refresh(service, outcome->vault);
  if (outcome->new_secret_key) result.new_secret_key = core::format_secret_key(outcome->new_secret_key->span());
  return result;
}

// Adds the backup's items to the open vault without replacing its file. Keys are gathered before
// the session lock is taken, because waiting for a hardware key must not block other users of the
// session; the vault is then checked again by id.
AppResult<RestoreResult> restore_merge(AppService& service, const fs::path& backup, const core::BackupHeader& header,
                                       const RestoreCredentials& credentials,
                                       const std::optional<core::SecretString>& pin) {
  auto facts = open_vault_facts(service, std::nullopt);
  if (!facts) return std::unexpected(std::move(facts.error()));
  const bool primary = header.mode == core::BackupMode::SlotCopies;
  // True when the open session can read the backup with its own key. A backup of this vault with
  // no password typed needs no credentials; the same backup with a password typed takes the full
  // path with Secret Key and hardware key, as does a primary backup of another vault.
  const bool own_key = primary && header.vault_id == facts->id && !core::has_text(credentials.password);
  std::optional<core::SecretKeyBytes> secret_key;
  std::optional<core::SecretArray<32>> hardware;
  if (primary && !own_key) {
    auto sk = backup_secret_key_resolve(service, header, credentials);
    if (!sk) return std::unexpected(std::move(sk.error()));
    secret_key = *sk;
    auto hw = backup_hardware_secret(service, header, pin);
    if (!hw) return std::unexpected(std::move(hw.error()));
    hardware = std::move(*hw);
  }

  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service, &facts->id); !open) return std::unexpected(std::move(open.error()));
  auto& session = *service.session;
  // A placeholder error, as the result type needs a value; both branches below overwrite it.
  storage::StorageResult<storage::MergeCounts> merged = std::unexpected(storage::StorageError{});
  if (own_key) {
    // The null credentials tell the merge to rely on the open database.
    merged = storage::merge_backup(session.db, backup, nullptr);
  } else {
    auto password = restore_password_length_check(credentials.password, "password mancante");
    if (!password) return std::unexpected(std::move(password.error()));
    storage::BackupCredentials creds = storage::BackupPasswordCredentials{*password};
    if (primary) {
      std::optional<std::span<const std::uint8_t, 32>> hw;
      if (hardware) hw = hardware->span();
      creds = storage::BackupPrimaryCredentials{*password, secret_key->span(), hw};
    }
    merged = storage::merge_backup(session.db, backup, &creds);
  }
  if (!merged) return std::unexpected(restore_error_to_app(service, merged.error()));
  // The session's index was built before the merge and would miss the merged items, so it is
  // rebuilt under the same lock.
  auto index = item_index_build(session.db);
  if (!index) return std::unexpected(std::move(index.error()));
  session.index = std::move(*index);
  // Saved after the merge so that the stored counter follows the database's present state.
  rollback_counter_save(service, session.db);
  unlock_attempts_reset(service);
  RestoreResult result;
  // Counts every item the merge looked at, not only the changes: 3 added, 2 updated, 1 kept and 10
  // unchanged give 16.
  result.item_count = merged->added + merged->updated + merged->kept + merged->unchanged;
  return result;
}

// Restores into a file of its own and leaves the open vault alone. Name, duplicate id and password
// are checked before anything is staged. After staging, each failure has to remove the pending
// key, and the new file too once it exists.
AppResult<RestoreResult> restore_new_vault(AppService& service, const fs::path& backup,
                                           const core::BackupHeader& header, const RestoreCredentials& credentials,
                                           const std::optional<core::SecretString>& pin) {
  if (const auto made = private_folders_create(service.folders.vaults)) return std::unexpected(app_error_from_io(made));
  auto name = restore_vault_name(service.folders.vaults, header.vault_name);
  if (!name) return std::unexpected(std::move(name.error()));
  // The display name may differ from the file name, so the path is built from the validated result
  // and not from the name itself.
  auto file = validate_vault_name(*name);
  if (!file) return std::unexpected(app_error_from_platform(file.error()));
  const fs::path target_path = service.folders.vaults / *file;

  // Both kinds of backup carry the id their restored vault gets: a second vault with a listed id
  // would share (and overwrite) the first one's credential-store entries.
  auto listed = vault_list_readable(service);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (vault_list_has_id(*listed, header)) return std::unexpected(already_listed_error());

  auto password = restore_password_length_check(credentials.password, "password mancante");
  if (!password) return std::unexpected(std::move(password.error()));
  // The safety copy path is empty because a new file replaces nothing.
  const storage::RestoreTarget target{storage::RestoreTarget::Kind::new_file, target_path, {}};

  // The Secret Key of the new vault is kept as pending before its file lands in the vaults folder:
  // a file listed there after a stop then opens with the restored credentials alone.
  const bool separate = header.mode == core::BackupMode::Password;
  core::SecretKeyBytes secret_key;
  std::string_view new_master;
  std::optional<core::KdfParams> kdf;
  std::optional<core::SecretArray<32>> hardware;
  // Two sources for the Secret Key: a separate-password backup gets a newly drawn one plus a new
  // master password, a primary backup keeps the one it was made with.
  if (separate) {
    auto params = new_master_params(service, credentials, new_master);
    if (!params) return std::unexpected(std::move(params.error()));
    kdf = *params;
    auto made = new_secret_key_make();
    if (!made) return std::unexpected(std::move(made.error()));
    secret_key = *made;
  } else {
    auto sk = backup_secret_key_resolve(service, header, credentials);
    if (!sk) return std::unexpected(std::move(sk.error()));
    secret_key = *sk;
    auto hw = backup_hardware_secret(service, header, pin);
    if (!hw) return std::unexpected(std::move(hw.error()));
    hardware = std::move(*hw);
  }
  KeyChange change(*service.credential_store, header.vault_id);
  if (auto r = change.stage(secret_key.span(), KeyChangeGives{separate, false}, std::nullopt); !r)
    return std::unexpected(app_error_from_platform(r.error()));

  storage::StorageResult<storage::RestoreOutcome> outcome = std::unexpected(storage::StorageError{});
  if (separate) {
    const storage::RestoreRekey rekey{new_master, *kdf, secret_key.span()};
    outcome = storage::restore_backup(backup, storage::BackupPasswordCredentials{*password}, target, &rekey);
  } else {
    std::optional<std::span<const std::uint8_t, 32>> hw;
    if (hardware) hw = hardware->span();
    outcome = storage::restore_backup(backup, storage::BackupPrimaryCredentials{*password, secret_key.span(), hw},
                                      target, nullptr);
  }
  // No restored vault is there to open, so the pending key has no use and is dropped.
  if (!outcome) {
    change.abandon();
    return std::unexpected(restore_error_to_app(service, outcome.error()));
  }
  change.committed();
  // A rekeyed vault is of no use to someone who never learns its new Secret Key. The file is
  // deleted and the pending key dropped rather than reporting success without it.
  if (separate && !outcome->new_secret_key) {
    vault_file_delete(target_path);
    change.abandon();
    return std::unexpected(new_secret_key_missing_error());
  }
  // On failure the called function has already deleted the file and dropped the pending key, so
  // only the error is passed on.
  if (auto r = restored_vault_register(service, *outcome, change, outcome->integrity_counter, target_path); !r)
    return std::unexpected(std::move(r.error()));
  unlock_attempts_reset(service);
  RestoreResult result;
  result.item_count = outcome->entry_count;
  result.vault = vault_info_refresh(service, outcome->vault);
  if (outcome->new_secret_key) result.new_secret_key = core::format_secret_key(outcome->new_secret_key->span());
  return result;
}

}  // namespace

// An absent path opens the dialog, while an empty one is an input error and does not fall back to
// it. Closing the dialog without a choice gives the cancelled error. Whether the file exists is
// left to the header read that follows.
AppResult<fs::path> backup_file_choose(AppService& service, const std::optional<std::string>& path) {
  if (path) {
    if (path->empty()) return app_fail("percorso vuoto", ErrorKind::InvalidInput);
    return fs::path(*path);
  }
  auto chosen = service.dialogs->open_backup();
  if (!chosen) return std::unexpected(cancelled_error());
  return *chosen;
}

// Proves the master password by opening one of the vault's primary slots with it, the stored
// Secret Key and, where needed, the hardware key. It changes nothing in the vault. The caller must
// not hold the session lock, which is taken inside.
AppResult<void> master_password_prove(AppService& service, const core::Id& expected, std::string_view master_password,
                                      const std::optional<core::SecretString>& pin) {
  // Checked first, so a throttled caller triggers neither a hardware key prompt nor a key
  // derivation.
  if (auto r = unlock_throttle_check(service); !r) return r;
  std::vector<core::KeySlot> slots;
  std::vector<storage::HardwareKeyCredential> keys;
  std::uint32_t version = 0;
  {
    // The lock covers only copying the slots, key credentials and format version. The hardware
    // prompt and the slot opening work on these copies and may take long.
    std::lock_guard lock(service.session_lock);
    if (auto open = open_session_step(service, &expected); !open) return std::unexpected(std::move(open.error()));
    auto& db = service.session->db;
    auto listed = storage::list_key_slots(db.connection());
    if (!listed) return std::unexpected(app_error_from_storage(listed.error()));
    slots = std::move(*listed);
    // Other kinds of slot are dropped, since opening one of them would say nothing about the
    // master password.
    storage::primary_slots_retain(slots);
    version = db.format_version();
    // When this does not hold, keys stays empty and no hardware key is asked for below.
    if (storage::slot_has_hardware_key_all(slots)) {
      auto list = storage::hardware_key_credentials_list(db);
      if (!list) return std::unexpected(app_error_from_storage(list.error()));
      keys = std::move(*list);
    }
  }
  auto stored = secret_key_store_read(*service.credential_store, expected);
  if (!stored) return std::unexpected(app_error_from_platform(stored.error()));
  // Three outcomes: the store failed, it holds no key for this vault, or the key is there. The
  // first two give different errors.
  if (!*stored) return std::unexpected(secret_key_missing_error());
  std::optional<HardwareKeyAnswer> answer;
  if (!keys.empty()) {
    auto a = service.hooks.hardware_key_assert(service, keys, pin);
    if (!a) return std::unexpected(std::move(a.error()));
    answer = std::move(*a);
  }
  // A view into answer, which therefore has to live until the slots have been tried.
  std::optional<std::span<const std::uint8_t, 32>> hw;
  if (answer) hw = answer->output.span();
  auto key = storage::primary_slots_open(slots, expected, version, master_password, (**stored).span(), hw);
  // A failed proof is recorded as a failed unlock, so this route does not offer free guesses
  // beside the normal unlock.
  if (!key) return std::unexpected(unlock_failure_record(service, key.error()));
  // Only the fact that a slot opened matters; the key itself is wiped at once.
  key->wipe();
  return {};
}

// Writes a backup of the open vault into a folder. All input is checked and the folder chosen
// before the master password is proved, so simple mistakes cost no key derivation or hardware
// prompt.
AppResult<records::BackupResult> service_backup_create(AppService& service, const std::optional<std::string>& path,
                                                       BackupModeDto mode,
                                                       const std::optional<core::SecretString>& backup_password,
                                                       const std::optional<core::SecretString>& pin,
                                                       const std::optional<core::SecretString>& master_password) {
  auto facts = open_vault_facts(service, std::nullopt);
  if (!facts) return std::unexpected(std::move(facts.error()));
  const bool separate = mode == BackupModeDto::SeparatePassword;
  std::string_view password;
  if (!separate) {
    // Refused rather than ignored: otherwise the caller could believe the file opens with that
    // password.
    if (backup_password) return app_fail("la modalità A non usa una password di backup", ErrorKind::InvalidInput);
  } else {
    auto p = restore_password_length_check(backup_password, "password di backup mancante");
    if (!p) return std::unexpected(std::move(p.error()));
    if (auto r = core::health::master_password_check(*p); !r) return std::unexpected(app_error_from_core(r.error()));
    password = *p;
    // Only presence and length are checked here. The proof follows below, and this check is what
    // makes reading master_password there valid.
    if (auto m = restore_password_length_check(master_password, "password principale mancante"); !m)
      return std::unexpected(std::move(m.error()));
  }
  fs::path destination;
  if (!path) {
    auto chosen = service.dialogs->pick_backup_folder();
    if (!chosen) return std::unexpected(cancelled_error());
    destination = *chosen;
  } else {
    if (path->empty()) return app_fail("cartella vuota", ErrorKind::InvalidInput);
    destination = *path;
  }
  std::error_code ec;
  // The overload with an error code reports a missing or unreadable path as false instead of
  // throwing, so all these cases end in the same message.
  if (!fs::is_directory(destination, ec))
    return app_fail("la destinazione del backup deve essere una cartella", ErrorKind::InvalidInput);

  std::optional<core::KdfParams> kdf;
  if (separate) {
    auto params = kdf_params_choose(service);
    if (!params) return std::unexpected(std::move(params.error()));
    kdf = *params;
    // A copy that opens without the vault's credentials is made only for whoever presents them:
    // the master password through a primary slot, with the hardware key where the vault needs it.
    if (auto r = master_password_prove(service, facts->id, master_password->view(), pin); !r)
      return std::unexpected(std::move(r.error()));
    // Clears the failed attempts after a successful proof, as a normal unlock would.
    unlock_attempts_reset(service);
  }

  const std::int64_t created_at = service.now();
  storage::StorageResult<storage::BackupReport> report = std::unexpected(storage::StorageError{});
  {
    // The lock was released during the dialog and the proof, so another vault may have been opened
    // since.
    std::lock_guard lock(service.session_lock);
    // The vault whose key was presented must still be the one open.
    if (auto open = open_session_step(service, &facts->id); !open) return std::unexpected(std::move(open.error()));
    report = session_backup_write(service, separate ? core::BackupMode::Password : core::BackupMode::SlotCopies,
                                  destination, created_at, kdf ? &*kdf : nullptr, password);
  }
  if (!report) return std::unexpected(app_error_from_storage(report.error()));
  records::BackupResult result{path_display(report->path), report->entry_count, report->header.created_at, true};
  auto_backup_result_record(service, facts->id, result);
  return result;
}

// Describes a backup, and reads its contents only where the open session can do so without asking
// for credentials.
AppResult<records::BackupCheck> service_backup_verify(AppService& service, const std::optional<std::string>& path) {
  auto file = backup_file_choose(service, path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto header = storage::backup_header_read_file(*file);
  if (!header) return std::unexpected(backup_missing_error(header.error()));
  std::lock_guard lock(service.session_lock);
  // Contents are inspected only for a primary backup of the vault that is open now. Any other
  // backup gets the header's facts with a count of 0 and verified as false, which means not
  // checked, not damaged.
  if (service.session && header->mode == core::BackupMode::SlotCopies &&
      header->vault_id == service.session->db.vault_id()) {
    auto report = storage::inspect_backup(service.session->db, *file);
    if (!report) return std::unexpected(backup_missing_error(report.error()));
    return header_check(*file, *header, report->entry_count, true);
  }
  return header_check(*file, *header, 0, false);
}

// Common entry for the three strategies: picks the file, reads its header and dispatches. The
// credentials are taken by non-const reference because they are wiped before the call returns, so
// the caller cannot use them again.
AppResult<RestoreResult> service_backup_restore(AppService& service, const std::optional<std::string>& path,
                                                RestoreStrategy strategy, RestoreCredentials& credentials,
                                                const std::optional<core::SecretString>& pin) {
  CredentialsWipe wipe{credentials};
  std::optional<core::Id> expected;
  // Replace and Merge need an open vault, and this finds out before a dialog appears. For Replace
  // the id is also kept, so a different vault opened while the dialog waits is refused later.
  if (strategy != RestoreStrategy::NewVault) {
    auto facts = open_vault_facts(service, std::nullopt);
    if (!facts) return std::unexpected(std::move(facts.error()));
    expected = facts->id;
  }
  auto file = backup_file_choose(service, path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto header = storage::backup_header_read_file(*file);
  if (!header) return std::unexpected(backup_missing_error(header.error()));
  // Needed here because Merge and New vault try passwords without going through
  // master_password_prove.
  if (auto r = unlock_throttle_check(service); !r) return std::unexpected(std::move(r.error()));
  switch (strategy) {
    case RestoreStrategy::Replace: return restore_replace(service, *file, *header, *expected, credentials, pin);
    case RestoreStrategy::Merge: return restore_merge(service, *file, *header, credentials, pin);
    case RestoreStrategy::NewVault: return restore_new_vault(service, *file, *header, credentials, pin);
  }
  // Reached only for a value outside the enumeration.
  return app_fail("strategia sconosciuta", ErrorKind::InvalidInput);
}

// Turns storage failures of a restore into user errors. The order matters: a decryption failure
// counts as a failed unlock attempt, file problems do not, and everything left over is treated as
// a problem with the backup file.
AppError restore_error_to_app(AppService& service, const storage::StorageError& error) {
  using K = storage::StorageErrorKind;
  if (error.kind == K::Core && error.core.kind == core::CoreErrorKind::Decrypt)
    return unlock_failure_record(service, error);
  if (error.kind == K::Io || error.kind == K::FileExists || error.kind == K::InUse) return app_error_from_storage(error);
  if (error.kind == K::NewPasswordNeeded)
    return AppError{"per questo backup serve una nuova password principale", ErrorKind::InvalidInput};
  return backup_missing_error(error);
}

// A Secret Key typed by the user wins over the stored one. A blank entry counts as none, so a
// field holding only spaces falls through to the store, which is searched under the backup's vault
// id and not the open vault's.
AppResult<core::SecretKeyBytes> backup_secret_key_resolve(AppService& service, const core::BackupHeader& header,
                                                          const RestoreCredentials& credentials) {
  if (credentials.secret_key && !is_blank(credentials.secret_key->view()))
    return secret_key_parse_checked(credentials.secret_key->view());
  auto stored = secret_key_store_read(*service.credential_store, header.vault_id);
  if (!stored) return std::unexpected(app_error_from_platform(stored.error()));
  if (!*stored) return std::unexpected(secret_key_missing_error());
  return **stored;
}

// Asks for the hardware key only if every primary slot in the header requires one. An empty answer
// means the backup is to be opened without it, not that something failed.
AppResult<std::optional<core::SecretArray<32>>> backup_hardware_secret(AppService& service,
                                                                       const core::BackupHeader& header,
                                                                       const std::optional<core::SecretString>& pin) {
  using Answer = std::optional<core::SecretArray<32>>;
  if (header.mode != core::BackupMode::SlotCopies || header.primary_slots.empty()) return Answer{};
  std::vector<storage::HardwareKeyCredential> keys;
  for (const auto& copy : header.primary_slots) {
    auto params = core::slot_params_decode(copy.params);
    // One slot without a hardware key, or with parameters that cannot be decoded, ends the search
    // with no prompt. With slots A (key) and B (no key), the answer is empty although A was
    // already collected.
    if (!params || !params->hardware_key) return Answer{};
    keys.push_back({params->hardware_key->credential_id, params->hardware_key->salt, copy.id});
  }
  // All collected credentials go into one request, so the user is prompted with the whole set
  // rather than slot by slot.
  auto answer = service.hooks.hardware_key_assert(service, keys, pin);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Answer(std::move(answer->output));
}

// Finishes a new vault in three steps: list it, write its counter, deliver its Secret Key. If a
// step fails, the file is deleted and the pending key dropped, so callers must not clean up again.
AppResult<void> restored_vault_register(AppService& service, const storage::RestoreOutcome& outcome,
                                        KeyChange& change, std::uint64_t counter, const fs::path& path) {
  // Listed first: a file left hidden would be restored and never shown.
  if (auto listed = registry_vault_add(service, path); !listed) {
    vault_file_delete(path);
    change.abandon();
    return listed;
  }
  auto stored = rollback_counter_write(*service.credential_store, outcome.vault.vault_id, counter);
  // Runs only if the counter was written, and comes last so that the pending key remains available
  // until everything else is done.
  if (stored) stored = change.deliver();
  if (!stored) {
    vault_file_delete(path);
    change.abandon();
    return std::unexpected(app_error_from_platform(stored.error()));
  }
  return {};
}

// Listed ids are text, so the header's raw bytes are turned into lowercase hex once before the
// comparison.
bool vault_list_has_id(const std::vector<records::VaultInfo>& vaults, const core::BackupHeader& header) {
  const std::string id = hex_lower_digest(header.vault_id);
  for (const auto& v : vaults) {
    if (v.id == id) return true;
  }
  return false;
}

}  // namespace quorel::service
