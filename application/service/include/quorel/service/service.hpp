#pragma once
// The one object behind every command: folder configuration, the nine adapters, the open vault,
// the settings and the small state files, each part under a lock of its own.
//
// Lock order: the ranks of ranked_mutex.hpp, checked in debug builds.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/temp_files.hpp"
#include "quorel/core/values.hpp"
#include "quorel/import/options.hpp"
#include "quorel/records/settings.hpp"
#include "quorel/records/state_files.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/adapters.hpp"
#include "quorel/service/credentials.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/installation.hpp"
#include "quorel/service/ranked_mutex.hpp"
#include "quorel/service/sync_state.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/unlock.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::service {

using records::Settings;

// ---- Clocks ----
// Wall time for stored times and throttling, and the activity clock the inactivity lock measures
// (CLOCK_BOOTTIME: it keeps counting through suspend). Tests move both by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix seconds; 0 before 1970.
  virtual std::int64_t unix_now() = 0;
  virtual std::chrono::nanoseconds activity_now() = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t unix_now() override;
  std::chrono::nanoseconds activity_now() override;
};

// ---- Folders ----
struct ServiceFolders {
  std::filesystem::path vaults;  // the vault files; "copie-di-sicurezza" inside it
  std::string app_version;
  std::optional<std::filesystem::path> app_folder;  // the JSON state files
  std::optional<std::chrono::nanoseconds> kdf_calibration_target;
  // The account server's origin; unset: the built-in one. Only the command runner sets it (from
  // "QUOREL_DEV_SYNC_ORIGIN"): the program's own account traffic is not steered by its environment.
  std::optional<std::string> sync_origin;
};

// ---- The open vault ----
struct PendingQrScan {
  std::string token;
  core::SecretString otpauth;
  std::optional<core::Id> item_id;
};

// One item of the open vault without its secrets: what lists, counts and searches read.
struct ItemIndexEntry {
  std::string title;
  std::vector<std::string> urls;
  std::vector<std::string> tags;
  std::string search_text;
  std::optional<std::string> username;
  std::optional<std::string> site;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  std::optional<core::Id> folder;
  bool favorite = false;
  bool trashed = false;
  bool has_password = false;
  bool has_totp = false;
  records::ItemKind kind = records::ItemKind::Login;
  // The title's collation sort key, made once, so sorting never collates again.
  std::string title_sort_key;
  // Its first 16 bytes as two big-endian words (zero-padded): most title comparisons stop there.
  std::array<std::uint64_t, 2> title_key_words{};

  std::string_view title_key() const noexcept { return title_sort_key; }
};

// Keyed hashing with a per-process random key, so ids chosen by a file cannot crowd one bucket.
struct IdHash {
  std::size_t operator()(const core::Id& id) const noexcept;
};

// The entries in title order with the selections cut from it, made on demand (item_order.cpp).
struct ItemIndexOrder;

// Every item's entry by id. Each change goes through put, erase, clear or a whole assignment, and
// each drops the kept title order, which the next list that needs it makes again (one sort). The
// order is made inside const reads: callers hold the session lock, as for every other use.
class ItemIndex {
 public:
  using Map = std::unordered_map<core::Id, ItemIndexEntry, IdHash>;
  using const_iterator = Map::const_iterator;
  using value_type = Map::value_type;

  ItemIndex() = default;
  // A copy leaves the order behind: it points into the entries it was made from. A move takes it
  // along, since the map's entries move with it where they lie.
  ItemIndex(const ItemIndex& other) : entries_(other.entries_) {}
  ItemIndex(ItemIndex&& other) noexcept : entries_(std::move(other.entries_)), order_(std::move(other.order_)) {}
  ItemIndex& operator=(const ItemIndex& other) {
    if (this != &other) {
      order_.reset();
      entries_ = other.entries_;
    }
    return *this;
  }
  ItemIndex& operator=(ItemIndex&& other) noexcept {
    if (this != &other) {
      entries_ = std::move(other.entries_);
      order_ = std::move(other.order_);
    }
    return *this;
  }
  ~ItemIndex() = default;

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator find(const core::Id& id) const { return entries_.find(id); }
  bool contains(const core::Id& id) const { return entries_.contains(id); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // The entry under `id`, replacing any there.
  void put(const core::Id& id, ItemIndexEntry entry) {
    order_.reset();
    entries_.insert_or_assign(id, std::move(entry));
  }
  // Whether there was one.
  bool erase(const core::Id& id) {
    order_.reset();
    return entries_.erase(id) != 0;
  }
  void clear() noexcept {
    order_.reset();
    entries_.clear();
  }
  void reserve(std::size_t n) { entries_.reserve(n); }

  // The kept title order of the entries as they are now, made here when a change dropped it.
  const ItemIndexOrder& title_order() const;
  bool title_order_kept() const noexcept { return order_ != nullptr; }

 private:
  Map entries_;
  mutable std::shared_ptr<ItemIndexOrder> order_;
};

struct VaultSession {
  std::filesystem::path path;
  storage::VaultDb db;  // wipes its key material when dropped
  records::VaultInfo info;
  std::optional<PendingQrScan> pending_qr;
  ItemIndex index;

  // A vault of a newer format is open read-only.
  bool read_only() const noexcept { return !db.writable(); }
};

// What a recovery-code unlock leaves for its completion.
struct PendingRecovery {
  std::filesystem::path path;
  storage::VaultDb db;
  records::VaultInfo info;
};

// ---- Small state files ----
struct SettingsStore {
  std::optional<std::filesystem::path> path;
  Settings settings;
  // The file could not be read: `settings` are the defaults, and what follows a stored value (the
  // installation identity) waits until a change has read the file.
  bool unread = false;
};

struct UnlockAttempts {
  std::optional<std::filesystem::path> path;
  std::int64_t last_failure = 0;
  std::uint32_t failures = 0;
};

struct RegistryState {
  std::optional<std::filesystem::path> path;
  records::RegistryData data;
};

struct AutoBackupState {
  std::optional<std::filesystem::path> path;
  records::BackupStateFile data;
};

// A server-backup file written for upload: its own work folder (held, removed when released or
// dropped), the file, the vault it was made from and that vault's change counter in the snapshot.
struct StagedBackup {
  core::TempDir folder;
  std::filesystem::path file;
  core::Id vault_id{};
  std::uint64_t counter = 0;
};

// The server-backup and sync state; its owners add what they need and guard it with its lock.
struct CloudBackupStore {
  std::string origin;
  std::optional<std::filesystem::path> state_path;
  std::optional<std::filesystem::path> temp_folder;
  RankedMutex<LockRank::cloud> lock;
  records::CloudStateFile state;
  // One build or upload at a time: held by each pass of the thread and by an upload on demand.
  RankedMutex<LockRank::cloud_transfer> transfer_lock;
  // A backup written before a lock, waiting for the thread.
  RankedMutex<LockRank::cloud_staged> staged_lock;
  std::optional<StagedBackup> staged;
  // When the thread last evaluated the due rule.
  RankedMutex<LockRank::cloud_due> due_check_lock;
  std::optional<std::int64_t> last_due_check;
};

class AppService;

// ---- Slots for the neighbours that plug in later ----
// Each has a working default: the automatic-backup hook runs the due check, the server-backup hook
// does nothing, the quick-unlock steps are those of quick_unlock.hpp, the hardware-key step answers
// that keys are not available. Set them before the service is shared.
struct HardwareKeyAnswer {
  core::Id slot_id{};
  core::SecretArray<32> output;
};

struct ServiceHooks {
  // Runs a due automatic backup of the open vault (result ignored by the lock paths).
  std::function<void(AppService&, std::int64_t now)> auto_backup_due_check;
  // Writes and queues a due server backup of the open vault.
  std::function<void(AppService&, std::int64_t now)> cloud_backup_stage;
  // Whether quick unlock may be tried now for a vault file read without a key: its record, or
  // the refusal to report.
  std::function<AppResult<QuickUnlockRecord>(AppService&, const storage::VaultFile&, std::int64_t now)>
      quick_unlock_state;
  // The 32-byte slot key from the system's signature of the vault's challenge.
  std::function<std::expected<core::Key, QuickUnlockError>(QuickUnlockProvider&, const core::Id& vault)>
      hello_slot_key;
  // The error to report when the system gave no usable signature (may update the record).
  std::function<AppError(AppService&, const core::Id& vault, const QuickUnlockRecord&, const QuickUnlockError&)>
      quick_unlock_failure_record;
  // After a password unlock, before the session is installed; never fails.
  std::function<void(AppService&, storage::VaultDb&)> quick_unlock_renew;
  // Asks a registered hardware key for its secret: the slot whose credential answered.
  std::function<AppResult<HardwareKeyAnswer>(AppService&, std::span<const storage::HardwareKeyCredential>,
                                             const std::optional<core::SecretString>& pin)>
      hardware_key_assert;
  // The readers of the structured import formats (JSON and XML exports); a format whose reader
  // is missing is one the import does not recognise.
  import::ImportReaders import_readers;
  // Forgets the update the last check found (settings_set calls it when the update channel
  // changed). The pending update belongs to the updater, which sets this; empty: nothing to forget.
  std::function<void()> pending_update_forget;
  // Sends the pending deletions of retired installation ids; settings_set starts it, detached on
  // the blocking pool, after statistics were turned off. Swallows every error. Set by the updater's
  // side; empty: nothing is sent.
  std::function<void(const std::shared_ptr<AppService>&)> installation_deletes_flush;
};

// Calibrates the Argon2id pass count for a target duration (the vault core's calibration by default).
using KdfCalibrator = std::function<core::CoreResult<std::uint32_t>(std::chrono::nanoseconds target)>;

struct ServiceOptions {
  std::shared_ptr<Clock> clock;  // the system clocks when empty
  KdfCalibrator calibrate;       // the vault core's calibration when empty
  ServiceHooks hooks;            // empty members take their defaults
};

class AppService {
 public:
  AppService(ServiceFolders folders, Adapters adapters, ServiceOptions options);
  AppService(const AppService&) = delete;
  AppService& operator=(const AppService&) = delete;

  const ServiceFolders folders;
  // Adapters, in slot order; safe to call from any thread.
  const std::unique_ptr<CredentialStore> credential_store;
  const std::unique_ptr<ClipboardManager> clipboard;
  const std::shared_ptr<UiEvents> events;
  const std::unique_ptr<FileDialogs> dialogs;
  const std::unique_ptr<BreachApi> breach;
  const std::shared_ptr<HardwareKeyProvider> hardware_keys;
  const std::unique_ptr<MainWindowProbe> main_window;
  const std::shared_ptr<QuickUnlockProvider> quick_unlock;
  const std::unique_ptr<QrImageSource> qr_images;
  // The account server and the system browser (none: unreachable, never opens).
  const std::shared_ptr<SyncTransport> sync_transport;
  const std::shared_ptr<BrowserOpener> browser;

  const std::shared_ptr<Clock> clock;
  const KdfCalibrator calibrate;
  ServiceHooks hooks;

  CloudBackupStore cloud;

  // This computer's sync identity, read from the credential store once (sync_state.hpp).
  RankedMutex<LockRank::sync_identity> sync_identity_lock;
  SyncIdentityCache sync_identity;
  // The device session, the login, the pending link and the saves of the identity.
  SyncRuntime sync;

  RankedMutex<LockRank::session> session_lock;
  std::optional<VaultSession> session;

  RankedMutex<LockRank::recovery> recovery_lock;
  std::optional<PendingRecovery> pending_recovery;

  // Raised by every lock and by the hardware-key cancel; an unlock installs its session only
  // when it is unchanged since the unlock began.
  std::atomic<std::uint64_t> lock_generation{0};
  // Set once the program has begun to end: an operation that has not yet reached the open vault
  // finds it locked, so the exit lock waits behind none of them.
  std::atomic<bool> closing{false};
  // Locks begun at once and not yet done (the page that held the vault's secrets is gone): while
  // one is, an operation that has not yet reached the open vault finds it locked, and no unlock
  // installs its session.
  std::atomic<std::uint32_t> locks_begun{0};

  RankedMutex<LockRank::settings> settings_lock;
  SettingsStore settings;

  RankedMutex<LockRank::installation> installation_lock;
  InstallationState installation;

  RankedMutex<LockRank::registry> registry_lock;
  RegistryState registry;

  RankedMutex<LockRank::auto_backup> auto_backup_lock;
  AutoBackupState auto_backup;

  RankedMutex<LockRank::attempts> attempts_lock;
  UnlockAttempts attempts;

  RankedMutex<LockRank::activity> activity_lock;
  std::chrono::nanoseconds last_activity{0};

  // The calibrated Argon2id pass count; 0 until the first new password slot needs it.
  std::atomic<std::uint32_t> calibrated_iterations{0};

  // Held by an unlock for its whole run; guards no data.
  RankedMutex<LockRank::unlock> unlock_lock;

  // Current Unix seconds from the service's clock.
  std::int64_t now() const { return clock->unix_now(); }
};

// Builds the service: loads "settings.json", "unlock-attempts.json", "auto-backup.json",
// "vaults.json" and "installation.json" from the application folder (creating the folder, mode
// 0700, when missing), makes the installation id when statistics are on, sets the clipboard
// delay. Never fails: every file problem ends in defaults.
std::shared_ptr<AppService> service_new(ServiceFolders folders, Adapters adapters, ServiceOptions options = {});

// The built-in account server.
inline constexpr std::string_view kSyncOrigin = "https://account.quorel.app";

}  // namespace quorel::service
