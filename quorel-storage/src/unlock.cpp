/*
 * Opens a vault in two stages. open_vault reads the header, meaning format version, vault id and
 * key slots, into a VaultFile without needing a key. Each vault_open_* function then hands a key
 * step to unlock_with, which opens the file again by its path, reads the same state afresh,
 * obtains the vault master key and checks the integrity tag under it before building a VaultDb.
 * The slots kept in VaultFile therefore serve only the queries at the end; an unlock works on the
 * slots it reads itself.
 */
#include "quorel/storage/unlock.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "quorel/storage/connection.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/schema.hpp"
#include "slot_build.hpp"
#include "text_util.hpp"

namespace quorel::storage {

namespace detail {
namespace {
// Atomic, so setting the hook while another thread is in open_vault is no data race. Null means no
// hook.
std::atomic<HeaderReadHook> g_header_read{nullptr};
}  // namespace
void set_header_read_hook(HeaderReadHook hook) noexcept { g_header_read.store(hook); }
}  // namespace detail

namespace {

// A missing row and a value that is not exactly 16 bytes both leave `id` empty and end in the same
// corrupt error.
StorageResult<core::Id> read_vault_id(Connection& connection) {
  auto value = meta_get(connection, kMetaVaultId);
  if (!value) return std::unexpected(std::move(value.error()));
  std::optional<core::Id> id;
  if (value->has_value()) id = detail::id_from_bytes(**value);
  if (!id) return std::unexpected(StorageError::corrupt("identificativo della cassaforte"));
  return *id;
}

// What an unlock reads before its key step, in one read transaction.
struct UnlockState {
  // The version found during the unlock, which the slot functions receive. The one in VaultFile
  // only decides how the connection is opened.
  std::uint32_t format_version = 0;
  core::Id vault_id{};
  std::vector<core::KeySlot> slots;
};

// The steps common to every unlock method. `key_step(state)` returns the vault master key.
template <class KeyStep>
StorageResult<VaultDb> unlock_with(const VaultFile& file, KeyStep&& key_step) {
  // A file of a newer format is opened read-only, so it can still be read but not written by code
  // that does not know its format.
  auto connection = file.format_version <= FORMAT_VERSION ? open_read_write(file.path) : open_read_only(file.path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The file just opened, before the key step gives anyone time to move another over the path.
  const auto identity = file_identity(file.path);
  // Declared outside the transaction's scope because all four outlive it and go into the VaultDb.
  UnlockState state;
  std::optional<core::Key> vmk;
  std::uint64_t counter = 0;
  IntegrityListCache integrity_list;
  {
    // Leaving this scope early ends the read transaction; the connection and the key are released
    // (and the key wiped) on the way out.
    auto tx = Transaction::begin_deferred(*connection);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto version = read_format_version(*connection);
    if (!version) return std::unexpected(std::move(version.error()));
    state.format_version = *version;
    auto vault_id = read_vault_id(*connection);
    if (!vault_id) return std::unexpected(std::move(vault_id.error()));
    state.vault_id = *vault_id;
    auto slots = list_key_slots(*connection);
    if (!slots) return std::unexpected(std::move(slots.error()));
    state.slots = std::move(*slots);
    // The key step runs with the read transaction still open, so the slots it uses and the
    // integrity row read next belong to one snapshot. Were the transaction ended first, a re-key
    // by another program could pair the old slots with a new tag.
    auto key = key_step(state);
    if (!key) return std::unexpected(std::move(key.error()));
    vmk.emplace(std::move(*key));
    // This is where the key is proved: the stored tag must verify under it for this vault id and
    // revision list. The cache starts out invalid, so the call also fills it, and vault_refresh
    // can reuse the list if nothing has changed since.
    auto read = read_integrity_cached(*connection, *vmk, state.vault_id, integrity_list);
    if (!read) return std::unexpected(std::move(read.error()));
    counter = *read;
    if (auto r = tx->end(); !r) return std::unexpected(std::move(r.error()));
  }
  // A stat that failed at the start is reported only here, so errors from the reads or the key
  // step come first. Without an identity, counted_write_run would refuse every write on the
  // handle.
  if (!identity) return std::unexpected(StorageError::modified_elsewhere());
  VaultDb db(file.path, std::move(*connection), std::move(*vmk), state.vault_id, counter, state.format_version,
             identity, std::move(integrity_list));
  // The key step can take a while: the handle starts from the counter as it is now, with what
  // other programs committed meanwhile.
  if (auto r = vault_refresh(db); !r) return std::unexpected(std::move(r.error()));
  return db;
}

// Tries the slots of one kind in stored order and returns the first key that opens. Unlike
// keys_try it goes on after any error. With no slot of that kind the result is
// unlock_method_inactive; if two are tried and both fail, the second one's error is returned.
template <class Open>
StorageResult<core::Key> first_slot_of_kind(const UnlockState& state, core::SlotKind kind, Open&& open) {
  StorageError remembered = StorageError::unlock_method_inactive();
  for (const auto& slot : state.slots) {
    if (slot.kind != kind) continue;
    auto key = open(slot);
    if (key) return std::move(*key);
    remembered = StorageError(key.error());
  }
  return std::unexpected(std::move(remembered));
}

// Decrypt is what keys_try takes for a wrong credential; any other core or storage error ends its
// loop.
bool is_decrypt(const StorageError& e) {
  return e.kind == StorageErrorKind::Core && e.core.kind == core::CoreErrorKind::Decrypt;
}

// primary_slots_open for one Secret Key, each slot's password key taken from `derived` (by slot
// position), derived there on first use.
StorageResult<core::Key> primary_slots_open_derived(const UnlockState& s, std::vector<std::optional<core::Key>>& derived,
                                                    std::string_view master_password,
                                                    std::span<const std::uint8_t, 16> secret_key,
                                                    std::optional<std::span<const std::uint8_t, 32>> hardware_secret) {
  // The password key depends on the slot and the master password, not on the Secret Key, so it is
  // kept across calls: 3 Secret Keys against 2 slots cost at most 2 derivations instead of 6.
  // `derived` needs one element per slot, since the index is not checked. A failed derivation
  // leaves its element empty.
  return detail::primary_slots_try(
      s.slots, hardware_secret.has_value(), [&](std::size_t i, const core::KeySlot& slot) -> core::CoreResult<core::Key> {
        if (!derived[i]) {
          auto password_key = core::primary_slot_password_key(slot, master_password);
          if (!password_key) return std::unexpected(password_key.error());
          derived[i].emplace(std::move(*password_key));
        }
        return core::primary_slot_open_with(slot, s.vault_id, s.format_version, *derived[i], secret_key,
                                            hardware_secret);
      });
}

// Tries `open(key)` for each Secret Key in turn until one opens or an error other than a wrong
// credential comes.
template <class Open>
StorageResult<core::Key> keys_try(std::span<const core::SecretKeyBytes> secret_keys, std::size_t& used, Open&& open) {
  // This is also the result for an empty list of Secret Keys.
  StorageError remembered = StorageError::unlock_method_inactive();
  // `used` belongs to the caller and stays at the index where the loop stopped: if the second of
  // three keys opens, it is 1. When all fail it equals the list's size, so it names a key only
  // after success.
  for (used = 0; used < secret_keys.size(); ++used) {
    auto key = open(secret_keys[used].span());
    if (key || !is_decrypt(key.error())) return key;
    remembered = std::move(key.error());
  }
  return std::unexpected(std::move(remembered));
}

// Nothing in here notices a change made during a read without a log, so the caller has to compare
// stamps before relying on the result, even on an error.
StorageResult<VaultFile> vault_file_read(const std::filesystem::path& path, bool log_beside) {
  auto connection = log_beside ? open_read_only(path) : open_read_only_immutable(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  VaultFile file;
  {
    auto tx = Transaction::begin_deferred(*connection);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto version = read_format_version(*connection);
    if (!version) return std::unexpected(std::move(version.error()));
    // Version 0 is refused here, while a version above FORMAT_VERSION passes and is left to
    // unlock_with, which opens it read-only.
    if (*version == 0) return std::unexpected(StorageError(core::CoreError::unsupported_version(0)));
    file.format_version = *version;
    auto vault_id = read_vault_id(*connection);
    if (!vault_id) return std::unexpected(std::move(vault_id.error()));
    file.vault_id = *vault_id;
    auto created = meta_get(*connection, kMetaCreatedWith);
    if (!created) return std::unexpected(std::move(created.error()));
    // Optional: when the value is absent the field keeps its default, and bytes that are not UTF-8
    // do not fail the read.
    if (created->has_value()) file.created_with = detail::utf8_lossy(**created);
    auto slots = list_key_slots(*connection);
    if (!slots) return std::unexpected(std::move(slots.error()));
    file.slots = std::move(*slots);
    if (auto r = tx->end(); !r) return std::unexpected(std::move(r.error()));
  }
  // A VaultFile returned from here has at least one primary slot.
  const bool has_primary = std::any_of(file.slots.begin(), file.slots.end(),
                                       [](const core::KeySlot& s) { return s.kind == core::SlotKind::Primary; });
  if (!has_primary) return std::unexpected(StorageError::corrupt("nessuno slot primario"));
  // Closed by hand so that a failure is returned instead of lost. The VaultFile holds no
  // connection.
  if (auto r = connection->close(); !r) return std::unexpected(std::move(r.error()));
  file.path = path;
  return file;
}

// What tells a change of the file while it was read as unchanging: its identity, size and times,
// and whether a log lies beside it.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool log_beside = false;
  // Written out because timespec has no operator==. Nanoseconds count, so two writes within the
  // same second still differ, and ctime shows a change even where mtime was set back.
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec &&
           log_beside == o.log_beside;
  }
};

// Any stat failure gives the default stamp, so two failures compare equal and open_vault returns
// what the read itself reported.
FileStamp file_stamp(const std::filesystem::path& path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  stamp.ctime = st.st_ctim;
  struct stat log {};
  // SQLite names the log by appending to the whole file name: `a.quorel` has `a.quorel-wal`. An
  // empty log counts as present too.
  stamp.log_beside = ::stat((path.native() + "-wal").c_str(), &log) == 0;
  return stamp;
}

}  // namespace

// Reads the header without writing anything beside the file. With a log beside it a program has it
// open (or died with it open): an ordinary read-only connection reads through the log, correct
// while that program writes, and finds the -shm it needs already there. Without one the file is
// whole by itself and is read as unchanging; should a program open it and checkpoint meanwhile,
// the stamp tells, and it is read again.
StorageResult<VaultFile> open_vault(const std::filesystem::path& path) {
  struct stat st {};
  // Only a missing file or a path leading through a non-directory is reported as not found. Other
  // failures, such as denied permission, go on to the read, whose error is returned.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::unexpected(StorageError::io_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                                  "cassaforte non trovata"));
  }
  constexpr int kReads = 4;
  for (int attempt = 1;; ++attempt) {
    const FileStamp before = file_stamp(path);
    auto file = vault_file_read(path, before.log_beside);
    // Called between the read and the second stamp, so a change the hook makes falls inside the
    // window the comparison covers.
    if (auto hook = detail::g_header_read.load(); hook != nullptr && !before.log_beside) hook(path);
    // With a log the stamps are not compared, since a writing program changes them all the time.
    // Without one, a log that appears during the read makes them differ, and the next attempt
    // takes the ordinary connection. An error is dropped as well when the file changed, as the
    // change may have caused it.
    if (before.log_beside || file_stamp(path) == before) return file;
    // Four reads, each overtaken by a change, end in in_use.
    if (attempt == kReads) return std::unexpected(StorageError::in_use());
  }
}

StorageResult<VaultDb> vault_open_password(const VaultFile& file, std::string_view master_password,
                                           std::span<const std::uint8_t, 16> secret_key,
                                           std::optional<std::span<const std::uint8_t, 32>> hardware_secret) {
  // Capturing by reference works here and below because unlock_with calls the key step before it
  // returns.
  return unlock_with(file, [&](const UnlockState& s) {
    return primary_slots_open(s.slots, s.vault_id, s.format_version, master_password, secret_key, hardware_secret);
  });
}

StorageResult<VaultDb> vault_open_hardware_key(const VaultFile& file, const core::Id& slot_id,
                                               std::string_view master_password,
                                               std::span<const std::uint8_t, 16> secret_key,
                                               std::span<const std::uint8_t, 32> hardware_secret) {
  return unlock_with(file, [&](const UnlockState& s) -> StorageResult<core::Key> {
    auto slot = std::find_if(s.slots.begin(), s.slots.end(), [&](const core::KeySlot& k) {
      return k.id == slot_id && k.kind == core::SlotKind::Primary;
    });
    // Reached when the slot was removed after the header was read, or when the id belongs to a
    // slot of another kind. No other slot is tried in its place.
    if (slot == s.slots.end()) return std::unexpected(StorageError::unlock_method_inactive());
    auto key = core::primary_slot_open(*slot, s.vault_id, s.format_version, master_password, secret_key,
                                       hardware_secret);
    if (!key) return std::unexpected(StorageError(key.error()));
    return std::move(*key);
  });
}

StorageResult<VaultOpenedWith> vault_open_password_keys(const VaultFile& file, std::string_view master_password,
                                                        std::span<const core::SecretKeyBytes> secret_keys,
                                                        std::optional<std::span<const std::uint8_t, 32>> hardware_secret) {
  std::size_t used = 0;
  auto db = unlock_with(file, [&](const UnlockState& s) {
    // Indexed by slot position, hence the size. It lives only as long as the key step, and the
    // password keys go with it.
    std::vector<std::optional<core::Key>> derived(s.slots.size());
    return keys_try(secret_keys, used, [&](std::span<const std::uint8_t, 16> secret_key) {
      return primary_slots_open_derived(s, derived, master_password, secret_key, hardware_secret);
    });
  });
  if (!db) return std::unexpected(std::move(db.error()));
  return VaultOpenedWith{std::move(*db), used};
}

StorageResult<VaultOpenedWith> vault_open_hardware_key_keys(const VaultFile& file, const core::Id& slot_id,
                                                            std::string_view master_password,
                                                            std::span<const core::SecretKeyBytes> secret_keys,
                                                            std::span<const std::uint8_t, 32> hardware_secret) {
  std::size_t used = 0;
  auto db = unlock_with(file, [&](const UnlockState& s) -> StorageResult<core::Key> {
    auto slot = std::find_if(s.slots.begin(), s.slots.end(), [&](const core::KeySlot& k) {
      return k.id == slot_id && k.kind == core::SlotKind::Primary;
    });
    if (slot == s.slots.end()) return std::unexpected(StorageError::unlock_method_inactive());
    // One slot is involved, so one password key serves every Secret Key.
    std::optional<core::Key> derived;
    return keys_try(secret_keys, used, [&](std::span<const std::uint8_t, 16> secret_key) -> StorageResult<core::Key> {
      if (!derived) {
        auto password_key = core::primary_slot_password_key(*slot, master_password);
        if (!password_key) return std::unexpected(StorageError(password_key.error()));
        derived.emplace(std::move(*password_key));
      }
      auto key = core::primary_slot_open_with(*slot, s.vault_id, s.format_version, *derived, secret_key,
                                              hardware_secret);
      if (!key) return std::unexpected(StorageError(key.error()));
      return std::move(*key);
    });
  });
  if (!db) return std::unexpected(std::move(db.error()));
  return VaultOpenedWith{std::move(*db), used};
}

StorageResult<VaultDb> vault_open_quick_unlock(const VaultFile& file, const core::Key& quick_unlock_key,
                                               std::int64_t now) {
  return unlock_with(file, [&](const UnlockState& s) {
    // One `now` is passed to each slot tried, and a slot that fails does not hide a later one that
    // opens.
    return first_slot_of_kind(s, core::SlotKind::QuickUnlock, [&](const core::KeySlot& slot) {
      return core::quick_unlock_slot_open(slot, s.vault_id, s.format_version, quick_unlock_key, now);
    });
  });
}

StorageResult<VaultDb> vault_open_recovery(const VaultFile& file, std::span<const std::uint8_t, 32> recovery_secret) {
  return unlock_with(file, [&](const UnlockState& s) {
    return first_slot_of_kind(s, core::SlotKind::Recovery, [&](const core::KeySlot& slot) {
      return core::recovery_slot_open(slot, s.vault_id, s.format_version, recovery_secret);
    });
  });
}

// For callers that keep their key: the clone is a temporary, so this calls the overload below and
// not itself.
StorageResult<VaultDb> vault_open_with_key(const VaultFile& file, const core::Key& vault_master_key) {
  return vault_open_with_key(file, vault_master_key.clone());
}

// No slot is consulted, so a wrong key shows up only when the integrity tag fails to verify. Once
// the key step has run, the caller's key has been moved out, even if a later step fails.
StorageResult<VaultDb> vault_open_with_key(const VaultFile& file, core::Key&& vault_master_key) {
  return unlock_with(file, [&](const UnlockState&) -> StorageResult<core::Key> { return std::move(vault_master_key); });
}

bool slots_hardware_key_required(const VaultFile& file) { return slot_has_hardware_key_all(file.slots); }

// True only when there is at least one primary slot and each one names a hardware key. Parameters
// that cannot be decoded count as naming none.
bool slot_has_hardware_key_all(std::span<const core::KeySlot> slots) {
  bool any = false;
  for (const auto& slot : slots) {
    if (slot.kind != core::SlotKind::Primary) continue;
    auto params = core::slot_params_decode(slot.params);
    if (!params || !params->hardware_key) return false;
    any = true;
  }
  return any;
}

std::vector<HardwareKeyCredential> hardware_key_credentials_of(const VaultFile& file) {
  return primary_slot_hardware_keys(file.slots);
}

// Slots without an expiry or with undecodable parameters are skipped: expiries 100, none and 300
// give 300. An empty result therefore does not mean that there is no quick-unlock slot.
std::optional<std::int64_t> quick_unlock_expiry_latest(const VaultFile& file) {
  std::optional<std::int64_t> latest;
  for (const auto& slot : file.slots) {
    if (slot.kind != core::SlotKind::QuickUnlock) continue;
    auto params = core::slot_params_decode(slot.params);
    if (!params || !params->expires_at) continue;
    if (!latest || *params->expires_at > *latest) latest = *params->expires_at;
  }
  return latest;
}

// The pointer leads into file.slots, so it lasts only while `file` lives and its slots are not
// changed.
const core::KeySlot* slot_find_kind(const VaultFile& file, core::SlotKind kind) {
  for (const auto& slot : file.slots) {
    if (slot.kind == kind) return &slot;
  }
  return nullptr;
}

std::string path_file_name_string(const VaultFile& file) {
  const auto name = file.path.filename();
  // Empty for a path that ends in a slash.
  if (name.empty()) return {};
  return detail::utf8_lossy(name.native());
}

}  // namespace quorel::storage
