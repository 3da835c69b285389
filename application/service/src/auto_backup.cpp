/*
 * Keeps each vault's automatic-backup schedule in a shared state file, decides when a copy is due,
 * writes it and prunes old ones. A due check re-reads the file, compares the clock with the
 * computed due time, writes the backup from the open session and records the outcome through the
 * same read-edit-write step that settings changes use. Two locks are involved: auto_backup_lock
 * guards the stored schedule and session_lock the open vault. Where both are held,
 * auto_backup_lock is taken first; functions that need the vault id beforehand copy it and release
 * session_lock, and code added here must keep that order.
 */
#include "auto_backup_internal.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "quorel/core/json/reader.hpp"
#include "backup_helpers_internal.hpp"
#include "locking_internal.hpp"
#include "state_files_internal.hpp"
#include "text_internal.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/temp_files.hpp"

#include "error_internal.hpp"

namespace quorel::service {

namespace fs = std::filesystem;
using records::AutoBackupStatus;
using records::BackupResult;
using records::VaultBackupState;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Sums that would leave the 64-bit range stop at its end, so an extreme timestamp from the state
// file cannot overflow. The test is rearranged as a > kMax - b because the sum itself must not be
// computed first.
std::int64_t add_sat(std::int64_t a, std::int64_t b) noexcept {
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// Each bound is moved by b in the direction that cannot overflow: kMax + b is computed only for a
// negative b, kMin + b only for a positive one.
std::int64_t sub_sat(std::int64_t a, std::int64_t b) noexcept {
  if (b < 0 && a > kMax + b) return kMax;
  if (b > 0 && a < kMin + b) return kMin;
  return a - b;
}

std::string vault_key(const core::Id& vault) { return hex_lower_digest(vault); }

// The error_code overload turns an unreachable or unreadable path into false instead of an
// exception.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A vault never backed up is due at once, since the base is `now` itself. Otherwise the base is
// the last backup plus the period: a daily one made at 1,000,000 is due at 1,086,400. After a
// failed attempt the retry delay can only push that later, so a broken folder is not tried again
// at every check.
std::optional<std::int64_t> next_due(const VaultBackupState& s, std::int64_t now) {
  if (!s.enabled) return std::nullopt;
  const std::int64_t base =
      s.last_backup_at ? add_sat(*s.last_backup_at, backup_frequency_seconds(s.frequency)) : now;
  if (s.last_attempt_at && s.last_error) return std::max(base, add_sat(*s.last_attempt_at, kAutoBackupRetrySeconds));
  return base;
}

// A failure leaves the last good backup's time and path in place and sets only the error kind,
// which is what makes next_due apply the retry delay. A success clears it.
void attempt_record(VaultBackupState& s, std::int64_t at, const AppResult<BackupResult>& outcome) {
  s.last_attempt_at = at;
  if (outcome) {
    s.last_backup_at = outcome->created_at;
    s.last_backup_path = outcome->path;
    s.last_error.reset();
  } else {
    s.last_error = outcome.error().kind;
  }
}

}  // namespace

// Months count as a fixed 30 days. A value outside the enumeration falls back to the weekly
// period.
std::int64_t backup_frequency_seconds(records::BackupFrequency frequency) noexcept {
  switch (frequency) {
    case records::BackupFrequency::Daily: return 86'400;
    case records::BackupFrequency::Weekly: return 604'800;
    case records::BackupFrequency::Monthly: return 2'592'000;
  }
  return 604'800;
}

// Damage to the outer structure stops the parse but keeps the records read so far, while a bad
// single record is skipped and the parse goes on. Both set `damaged`. Unknown top-level keys are
// skipped without counting as damage.
AutoBackupParse auto_backup_state_parse(std::string_view text) {
  AutoBackupParse out;
  core::json::JsonReader r(text);
  auto fail = [&] {
    out.damaged = true;
    return out;
  };
  auto kind = r.peek_kind();
  if (!kind || *kind != core::json::JsonKind::Object || !r.object_begin()) return fail();
  std::string key;
  for (;;) {
    auto more = r.object_next(key);
    if (!more) return fail();
    if (!*more) break;
    if (key != "vaults") {
      if (!r.skip_value()) return fail();
      continue;
    }
    auto vk = r.peek_kind();
    if (!vk || *vk != core::json::JsonKind::Object || !r.object_begin()) return fail();
    std::string id;
    for (;;) {
      auto next = r.object_next(id);
      if (!next) return fail();
      if (!*next) break;
      if (!r.peek_kind()) return fail();
      // The main reader skips over the value, and the text between the two offsets goes to a
      // second reader. The main one therefore stays in step even when the record's fields turn out
      // wrong.
      const std::size_t start = r.offset();
      if (!r.skip_value()) return fail();
      // Each record is read on its own, so a bad one costs only itself.
      core::json::JsonReader one(text.substr(start, r.offset() - start));
      VaultBackupState state;
      if (records::vault_backup_state_read(one, state) && one.finish()) {
        out.data.vaults[id] = std::move(state);
      } else {
        out.damaged = true;
      }
    }
  }
  if (!r.finish()) out.damaged = true;
  return out;
}

namespace {

// Adds the range rules to the plain parse. A record dropped here was readable, so it does not set
// the damaged flag, and its vault then gets the default record from auto_backup_state_get.
StateParsed<records::BackupStateFile> auto_backup_file_parse(std::string_view bytes) {
  auto parsed = auto_backup_state_parse(bytes);
  std::erase_if(parsed.data.vaults, [](const auto& entry) {
    const auto& s = entry.second;
    return s.keep < 1 || s.keep > 100 || (s.enabled && !s.folder);
  });
  return {std::move(parsed.data), parsed.damaged};
}

}  // namespace

// Without a path the store works in memory alone. A load error is logged rather than returned, so
// startup goes on with no schedules.
AutoBackupState auto_backup_state_load(const std::optional<fs::path>& path) {
  AutoBackupState store;
  store.path = path;
  if (!path) return store;
  auto loaded = state_file_load<records::BackupStateFile>(*path, auto_backup_file_parse);
  if (loaded) {
    store.data = std::move(*loaded);
  } else {
    state_file_unread_log(loaded.error());
  }
  return store;
}

AppResult<void> auto_backup_state_refresh(AutoBackupState& store) {
  if (!store.path) return {};
  auto loaded = state_file_load<records::BackupStateFile>(*store.path, auto_backup_file_parse);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  store.data = std::move(*loaded);
  return {};
}

// Answers a copy, so the caller can go on using it while a later change rewrites the map. Asking
// for an unknown vault adds no record.
VaultBackupState auto_backup_state_get(const AutoBackupState& store, const core::Id& vault) {
  if (auto it = store.data.vaults.find(vault_key(vault)); it != store.data.vaults.end()) return it->second;
  VaultBackupState s;
  s.keep = kAutoBackupKeepDefault;
  return s;
}

AutoBackupStatus auto_backup_status_compute(const VaultBackupState& s, std::int64_t now) {
  AutoBackupStatus out;
  out.settings = {s.enabled, s.frequency, s.folder, s.keep};
  out.last_backup_at = s.last_backup_at;
  out.last_backup_path = s.last_backup_path;
  out.last_error = s.last_error;
  out.next_due_at = next_due(s, now);
  // The reminder does not depend on the schedule being enabled: a vault without any backup is
  // always reminded. With the clock set back before the last backup the difference is negative and
  // no reminder shows.
  out.reminder_due = !s.last_backup_at || sub_sat(now, *s.last_backup_at) > kBackupReminderSeconds;
  return out;
}

// `edit` runs on the record inside the data handed over by state_file_update, not on a copy the
// caller read earlier, which is how fields changed elsewhere survive. The edited record is also
// kept in `changed` and answered only if the update succeeded.
AppResult<VaultBackupState> auto_backup_state_change(AutoBackupState& store, const core::Id& vault,
                                                     const std::function<void(VaultBackupState&)>& edit) {
  VaultBackupState changed;
  auto done = state_file_update(
      store.path, store.data, auto_backup_file_parse,
      [&](records::BackupStateFile& data) -> AppResult<bool> {
        const auto found = data.vaults.find(vault_key(vault));
        if (found != data.vaults.end()) {
          changed = found->second;
        } else {
          changed = VaultBackupState{};
          changed.keep = kAutoBackupKeepDefault;
        }
        edit(changed);
        data.vaults[vault_key(vault)] = changed;
        return true;
      },
      [](const records::BackupStateFile& data) -> AppResult<std::string> {
        return std::string(records::backup_state_file_write(data).view());
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return changed;
}

AppResult<void> auto_backup_state_store(AutoBackupState& store, const core::Id& vault, const VaultBackupState& state) {
  auto done = auto_backup_state_change(store, vault, [&](VaultBackupState& s) { s = state; });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The id is copied out and the lock released on return, so callers can then take auto_backup_lock
// without holding both.
AppResult<core::Id> session_vault_id(AppService& service) {
  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
  return service.session->db.vault_id();
}

AppResult<AutoBackupStatus> service_backup_auto_get(AppService& service) {
  auto vault = session_vault_id(service);
  if (!vault) return std::unexpected(std::move(vault.error()));
  std::lock_guard lock(service.auto_backup_lock);
  return auto_backup_status_compute(auto_backup_state_get(service.auto_backup, *vault), service.now());
}

// The checks and the folder dialog come before auto_backup_lock is taken, so waiting for the user
// does not hold up a due check. A folder that is given must exist even when the schedule is off;
// with the schedule off and no folder, the stored folder is cleared.
AppResult<AutoBackupStatus> service_backup_auto_set(AppService& service, const records::AutoBackupSettings& settings,
                                                    bool choose_folder) {
  auto vault = session_vault_id(service);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (settings.keep < 1 || settings.keep > 100) return app_fail("copie da tenere: da 1 a 100", ErrorKind::InvalidInput);
  std::optional<std::string> folder;
  if (choose_folder) {
    auto chosen = service.dialogs->pick_backup_folder();
    if (!chosen) return std::unexpected(cancelled_error());
    folder = path_display(*chosen);
  } else if (settings.folder && !is_blank(*settings.folder)) {
    folder = settings.folder;
  }
  if (!folder) {
    if (settings.enabled) return app_fail("scegli la cartella dei backup automatici", ErrorKind::InvalidInput);
  } else if (!is_folder(*folder)) {
    return app_fail("la cartella dei backup non esiste", ErrorKind::InvalidInput);
  }
  std::lock_guard lock(service.auto_backup_lock);
  const std::int64_t now = service.now();
  auto state = auto_backup_state_change(service.auto_backup, *vault, [&](VaultBackupState& s) {
    s.enabled = settings.enabled;
    s.frequency = settings.frequency;
    s.keep = settings.keep;
    // An error from the old folder says nothing about the new one. Clearing it also lifts the
    // retry delay in next_due, so an overdue backup can run at the next check.
    if (s.folder != folder) s.last_error.reset();
    s.folder = folder;
  });
  if (!state) return std::unexpected(state.error());
  return auto_backup_status_compute(*state, now);
}

void backup_folder_sweep(const fs::path& folder) {
  (void)storage::sweep_temp_files(folder, storage::kTempMaxAgeSeconds);
}

// Holds the session lock from the name read to the finished copy, so the vault cannot be closed
// underneath it. A null `kdf` leaves the request's own default. Leftovers are swept before the new
// copy creates its own temporary files.
storage::StorageResult<storage::BackupReport> session_backup_write(AppService& service, core::BackupMode mode,
                                                                  const fs::path& folder, std::int64_t created_at,
                                                                  const core::KdfParams* kdf,
                                                                  std::string_view backup_password) {
  assert_held(service.session_lock);
  const std::string vault_name = service.session->info.name;
  storage::BackupRequest request;
  request.mode = mode;
  if (kdf != nullptr) request.kdf = *kdf;
  request.backup_password = backup_password;
  request.destination = folder;
  request.vault_name = vault_name;
  request.app_version = service.folders.app_version;
  request.created_at = created_at;
  request.local_time = backup_local_time(local_datetime_at(created_at));
  backup_folder_sweep(folder);
  return storage::create_backup(service.session->db, request);
}

// The folder is tested before the session lock is taken, so a missing disk fails early with an Io
// error. Pruning comes only after a successful write, outside the session lock, and its result is
// ignored: an old copy that cannot be deleted does not turn a good backup into a failure.
AppResult<BackupResult> auto_backup_run(AppService& service, const core::Id& vault, const VaultBackupState& state) {
  if (!state.folder) return app_fail("cartella dei backup automatici non scelta", ErrorKind::InvalidInput);
  const fs::path folder(*state.folder);
  if (!is_folder(folder)) return app_fail("cartella dei backup automatici non raggiungibile", ErrorKind::Io);
  const std::int64_t created_at = service.now();
  std::string vault_name;
  // Starts as an error only so that it can be declared outside the lock's scope and assigned
  // within it.
  storage::StorageResult<storage::BackupReport> report = std::unexpected(storage::StorageError{});
  {
    // The activity is left alone: an automatic backup never postpones an inactivity lock.
    std::lock_guard lock(service.session_lock);
    if (auto open = open_session_step(service, &vault, Activity::Leave); !open) return std::unexpected(std::move(open.error()));
    // Copied under the lock because pruning needs the name after the session may have closed.
    vault_name = service.session->info.name;
    report = session_backup_write(service, core::BackupMode::SlotCopies, folder, created_at);
  }
  if (!report) return std::unexpected(app_error_from_storage(report.error()));
  (void)auto_backup_prune(folder, vault_name, vault, state.keep, report->path);
  return BackupResult{path_display(report->path), report->entry_count, report->header.created_at, true};
}

// Answers true only when a backup was made and recorded; no open vault, a disabled schedule and
// one not yet due all answer false. The session is read directly, since a periodic check must not
// count as user activity.
AppResult<bool> auto_backup_due_check(AppService& service, std::int64_t now) {
  std::optional<core::Id> vault;
  {
    std::lock_guard lock(service.session_lock);
    if (service.session) vault = service.session->db.vault_id();
  }
  if (!vault) return false;
  std::lock_guard lock(service.auto_backup_lock);
  // Another program may have changed the schedule, or made the backup, since this one read the
  // file; one that cannot be read runs nothing.
  if (auto read = auto_backup_state_refresh(service.auto_backup); !read) return std::unexpected(read.error());
  const auto state = auto_backup_state_get(service.auto_backup, *vault);
  if (!state.enabled || !state.folder) return false;
  const auto due_at = next_due(state, now);
  if (!due_at || now < *due_at) return false;
  auto outcome = auto_backup_run(service, *vault, state);
  // Recorded on failure too, because the retry delay is counted from this attempt. If the record
  // cannot be written, that error is answered in place of the backup's own outcome.
  auto recorded = auto_backup_state_change(service.auto_backup, *vault,
                                           [&](VaultBackupState& s) { attempt_record(s, now, outcome); });
  if (!recorded) return std::unexpected(recorded.error());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return true;
}

// Skips the enabled and due tests, so it also works with the schedule off, provided a folder is
// stored. Unlike the due check, it drops a failure to record the attempt and answers the backup's
// outcome.
AppResult<BackupResult> service_backup_auto_run_now(AppService& service) {
  auto vault = session_vault_id(service);
  if (!vault) return std::unexpected(std::move(vault.error()));
  std::lock_guard lock(service.auto_backup_lock);
  if (auto read = auto_backup_state_refresh(service.auto_backup); !read) return std::unexpected(read.error());
  auto outcome = auto_backup_run(service, *vault, auto_backup_state_get(service.auto_backup, *vault));
  const std::int64_t at = service.now();
  (void)auto_backup_state_change(service.auto_backup, *vault, [&](VaultBackupState& s) { attempt_record(s, at, outcome); });
  return outcome;
}

// Only the latest backup's time and path change; last_attempt_at and last_error go on describing
// the automatic runs.
void auto_backup_result_record(AppService& service, const core::Id& vault, const BackupResult& result) {
  std::lock_guard lock(service.auto_backup_lock);
  (void)auto_backup_state_change(service.auto_backup, vault, [&](VaultBackupState& s) {
    s.last_backup_at = result.created_at;
    s.last_backup_path = result.path;
  });
}

std::size_t auto_backup_prune(const fs::path& folder, std::string_view vault_name, const core::Id& vault,
                              std::uint32_t keep, const fs::path& written) {
  auto copies = backup_files_collect(folder, vault_name, vault);
  const auto is_written = [&](const BackupFileEntry& e) {
    // Comparing file names is enough, since all the collected copies lie in the same folder as
    // `written`. An empty `written` matches none.
    return !written.empty() && e.path.filename() == written.filename();
  };
  // The copy just written counts as the newest whatever its name says: after a clock set back or
  // a change of time zone an older copy may carry a later date.
  std::stable_sort(copies.begin(), copies.end(), [&](const BackupFileEntry& a, const BackupFileEntry& b) {
    if (is_written(a) != is_written(b)) return is_written(a);
    if (a.time_text != b.time_text) return a.time_text > b.time_text;
    return a.counter > b.counter;
  });
  std::size_t deleted = 0;
  // With keep 3 and five copies sorted newest first, positions 3 and 4 are deleted. The check
  // below matters for keep 0, where the loop would otherwise start at the copy just written.
  for (std::size_t i = keep; i < copies.size(); ++i) {
    if (is_written(copies[i])) continue;
    std::error_code ec;
    if (fs::remove(copies[i].path, ec) && !ec) ++deleted;
  }
  return deleted;
}

}  // namespace quorel::service
