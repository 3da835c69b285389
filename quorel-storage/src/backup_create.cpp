/*
 * Builds a verified backup of an open vault as one container file. create_backup checks the
 * request and the vault, copies the database into memory, prepares the copy for the chosen mode,
 * serializes it, writes it to a temporary folder, reads it back and only then moves it to its
 * final name. In password mode the copy is re-keyed first, so the container does not hold the live
 * vault's master key; in the other mode the body stays under that key. The name functions form and
 * parse dated file names, whose optional clash counter keeps backups of the same minute apart.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "backup_files.hpp"
#include "quorel/core/record.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/temp_files.hpp"

namespace quorel::storage {

namespace {

constexpr std::string_view kNamePrefix = "Quorel-";
// Length of the date text, as in "2024-03-07-0905": 10 characters of date, a dash and 4 of time.
constexpr std::size_t kDateTextSize = 15;
// Clash counters stop at two digits, the longest suffix that backup_file_name_matches and
// first_clash_counter accept.
constexpr int kMaxClashes = 99;

// Needs a value below 100: 7 gives "07", while 100 would put a character after '9' in the first
// place.
void two_digits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Links are followed, so a link to a folder counts as one; a path that cannot be examined counts
// as no folder.
bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file a backup is written to, forced to disk and closed before it is read back.
StorageResult<core::SnapshotFingerprint> write_container_file(const std::filesystem::path& path,
                                                              const core::BackupHeader& header, const core::Key& key,
                                                              ByteView image) {
  auto file = detail::create_private(path);
  if (!file) return std::unexpected(std::move(file.error()));
  detail::FdBackupWriter writer(file->get(), path);
  auto fingerprint = core::write_backup_container(header, key, image, writer);
  if (!fingerprint) {
    // An errno kept by the writer comes first, so a full disk is reported as an I/O error and not
    // as the container's more general failure.
    if (writer.error() != 0) return std::unexpected(detail::io_errno(writer.error()));
    return std::unexpected(StorageError(fingerprint.error()));
  }
  // A successful write may still sit in the system's cache; without the sync, a crash after the
  // final move could leave a named but incomplete backup.
  if (::fsync(file->get()) != 0) return std::unexpected(detail::io_errno(errno));
  if (auto r = file->close(); !r) return std::unexpected(std::move(r.error()));
  return *fingerprint;
}

// Null except when a fault function is set, and backup_fault then answers 0, meaning no injected
// error. Atomic, so it can be set while another thread reads it.
std::atomic<detail::BackupFaultFunction> g_fault{nullptr};

}  // namespace

namespace detail {
void set_backup_fault_function(BackupFaultFunction function) noexcept { g_fault.store(function); }
int backup_fault(BackupFileStep step, const std::filesystem::path& path) noexcept {
  const auto function = g_fault.load();
  return function == nullptr ? 0 : function(step, path);
}
}  // namespace detail

// Frees the buffer held so far, then empties the source, so that two images do not end up freeing
// the same memory.
SnapshotImage& SnapshotImage::operator=(SnapshotImage&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

// The image is a plaintext database file, so it is wiped before it is freed. The buffer comes from
// sqlite3_serialize and has to go back through sqlite3_free. A second call finds a null pointer
// and does nothing.
void SnapshotImage::release() noexcept {
  if (data_ != nullptr) {
    core::secure_wipe(data_, size_);
    sqlite3_free(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

StorageResult<std::string> backup_date_format(const BackupLocalTime& t) {
  // The year limits also guarantee four digits, so the result has exactly kDateTextSize
  // characters, which the name matching relies on. 7 March 2024 at 9:05 gives "2024-03-07-0905".
  if (t.year < 1970 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
      t.minute > 59) {
    return std::unexpected(StorageError::invalid("data del backup"));
  }
  std::string out = std::to_string(t.year);
  out += '-';
  two_digits(out, t.month);
  out += '-';
  two_digits(out, t.day);
  out += '-';
  two_digits(out, t.hour);
  two_digits(out, t.minute);
  return out;
}

StorageResult<std::string> backup_file_name(std::string_view vault_name, const BackupLocalTime& time) {
  std::string stem = backup_file_stem(vault_name);
  auto date = backup_date_format(time);
  if (!date) return std::unexpected(std::move(date.error()));
  std::string name(kNamePrefix);
  name += stem;
  name += '-';
  name += *date;
  name += kBackupExtension;
  return name;
}

// The reverse of backup_file_name: returns the date text and the clash counter, 0 for a name
// without one. The vault name goes through the same stem function as when the name was made, so
// both sides agree on the prefix.
std::optional<std::pair<std::string, std::uint32_t>> backup_file_name_matches(std::string_view file_name,
                                                                              std::string_view vault_name) {
  std::string prefix(kNamePrefix);
  prefix += backup_file_stem(vault_name);
  prefix += '-';
  // The length test ensures that prefix and extension do not overlap, which keeps the subtraction
  // below from wrapping around.
  if (file_name.size() < prefix.size() + kBackupExtension.size() || !file_name.starts_with(prefix) ||
      !file_name.ends_with(kBackupExtension)) {
    return std::nullopt;
  }
  const std::string_view middle =
      file_name.substr(prefix.size(), file_name.size() - prefix.size() - kBackupExtension.size());
  std::uint32_t counter = 0;
  // The date followed by a dash and one or two digits: "2024-03-07-0905-12" has 18 characters and
  // gives 1 * 10 + 2 = 12. Two digits at most also rule out an overflow of the counter.
  if (middle.size() == kDateTextSize + 2 || middle.size() == kDateTextSize + 3) {
    if (middle[kDateTextSize] != '-') return std::nullopt;
    for (char c : middle.substr(kDateTextSize + 1)) {
      if (!is_digit(c)) return std::nullopt;
      counter = counter * 10 + static_cast<std::uint32_t>(c - '0');
    }
  } else if (middle.size() != kDateTextSize) {
    return std::nullopt;
  }
  // Only the shape is tested, dashes at 4, 7 and 10 and digits elsewhere; the numbers are not held
  // to calendar ranges.
  for (std::size_t i = 0; i < kDateTextSize; ++i) {
    const bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? middle[i] != '-' : !is_digit(middle[i])) return std::nullopt;
  }
  return std::pair{std::string(middle.substr(0, kDateTextSize)), counter};
}

namespace {

// The first clash counter a new name may take: one past the highest of the names of the same
// minute already in the folder (0 when there is none), so that a new backup never sorts before
// an older copy of that minute when the pruning keeps the highest. A folder that cannot be listed
// starts at 0; the move itself still never replaces anything.
int first_clash_counter(const std::filesystem::path& folder, std::string_view stem) {
  int first = 0;
  std::error_code ec;
  // A target without a parent folder is relative to the current one, and an empty path cannot be
  // listed.
  std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder, ec);
  if (ec) return 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // When the listing fails midway, the highest counter seen so far still serves as the start.
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::string_view rest(name);
    if (!rest.starts_with(stem) || !rest.ends_with(kBackupExtension)) continue;
    rest = rest.substr(stem.size(), rest.size() - stem.size() - kBackupExtension.size());
    // The plain name counts as counter 0, so the next one is 1.
    if (rest.empty()) {
      first = std::max(first, 1);
      continue;
    }
    if ((rest.size() != 2 && rest.size() != 3) || rest[0] != '-') continue;
    int counter = 0;
    bool digits = true;
    for (char c : rest.substr(1)) {
      digits = digits && is_digit(c);
      counter = counter * 10 + (c - '0');
    }
    // With the plain name, "-1" and "-4" present the result is 5; the gaps at 2 and 3 stay unused.
    // A "-99" gives 100, past kMaxClashes, and backup_persist_no_clobber then fails without trying
    // a move.
    if (digits) first = std::max(first, counter + 1);
  }
  return first;
}

}  // namespace

StorageResult<std::filesystem::path> backup_persist_no_clobber(const std::filesystem::path& file,
                                                               const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path();
  const std::string stem = target.stem().string();
  // The listing only picks where to start. Another program can take a name after it, so the move
  // itself decides: FileExists goes on to the next counter, while any other error ends the search.
  for (int n = first_clash_counter(folder, stem); n <= kMaxClashes; ++n) {
    std::filesystem::path candidate = target;
    if (n > 0) {
      std::string name = stem + "-" + std::to_string(n);
      name += kBackupExtension;
      candidate = folder.empty() ? std::filesystem::path(name) : folder / name;
    }
    // Asked before each attempt with the name about to be used, so a test can fail one particular
    // candidate.
    if (const int injected = detail::backup_fault(detail::BackupFileStep::rename, candidate); injected != 0) {
      return std::unexpected(detail::io_errno(injected));
    }
    auto moved = temp_file_persist(file, candidate);
    if (moved) return candidate;
    if (moved.error().kind != StorageErrorKind::FileExists) return std::unexpected(std::move(moved.error()));
  }
  return std::unexpected(StorageError::file_exists(target));
}

// Puts the snapshot under a fresh master key and vault id in a single transaction. The caller must
// use the returned pair from then on, since the old key no longer verifies or opens anything in
// the snapshot.
StorageResult<SnapshotRekeyed> snapshot_rekey(Connection& snapshot, const core::Key& vault_master_key,
                                              const core::Id& vault_id) {
  auto new_key = core::key_new();
  if (!new_key) return std::unexpected(StorageError(new_key.error()));
  auto new_id = core::id_new();
  if (!new_id) return std::unexpected(StorageError(new_id.error()));
  auto tx = Transaction::begin_immediate(snapshot);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Has to come before the first row changes, because the stored tag covers the records as they
  // were copied and is made with the old key.
  auto counter = read_integrity(snapshot, vault_master_key, vault_id);
  if (!counter) return std::unexpected(std::move(counter.error()));
  auto resealed = detail::snapshot_rows_open_each(
      snapshot, vault_master_key, vault_id,
      [&](RecordTable table, const RecordRow& row, const core::Item& item) -> StorageResult<void> {
        // Row id and revision are carried over; only the key and the vault id differ. Each row
        // goes back into the table it came from, current or history.
        auto sealed = core::encrypt_item_record(*new_key, *new_id, row.id, row.revision, item);
        if (!sealed) return std::unexpected(StorageError(sealed.error()));
        return upsert_record_row(snapshot, table, *sealed);
      });
  if (!resealed) return std::unexpected(std::move(resealed.error()));
  // The copied slots lead to the old master key, which does not open the resealed records.
  if (auto r = key_slots_delete_all(snapshot); !r) return std::unexpected(std::move(r.error()));
  if (auto r = meta_delete(snapshot, kMetaHardwareKeys); !r) return std::unexpected(std::move(r.error()));
  if (auto r = meta_put(snapshot, kMetaVaultId, *new_id); !r) return std::unexpected(std::move(r.error()));
  // Last of the changes, as the tag is made over the records as they now stand. The counter keeps
  // its value, so the backup shows which state of the vault it was taken from.
  if (auto r = write_integrity(snapshot, *new_key, *new_id, *counter); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return SnapshotRekeyed{std::move(*new_key), *new_id};
}

StorageResult<SnapshotImage> serialize_snapshot(Connection& snapshot) {
  sqlite3_int64 size = 0;
  auto* data = static_cast<std::uint8_t*>(sqlite3_serialize(snapshot.handle(), "main", &size, 0));
  if (data == nullptr) {
    // A null result with the size untouched means there was nothing to serialize; with a size set,
    // the allocation failed.
    if (size == 0) return std::unexpected(StorageError::corrupt("istantanea"));
    return std::unexpected(StorageError::sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
  }
  SnapshotImage image(data, static_cast<std::size_t>(size));
  static constexpr char kMagic[] = "SQLite format 3";
  // An SQLite file starts with a 100-byte header, whose first 16 bytes are this text with its
  // closing zero, which sizeof includes. The length test comes first and also covers the two bytes
  // written below.
  if (image.bytes().size() < 100 || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return std::unexpected(StorageError::corrupt("istantanea"));
  }
  // A rollback-journal database, whatever the vault file was.
  data[18] = 1;
  // Bytes 18 and 19 are the header's write and read versions, where 2 stands for write-ahead
  // logging, a mode an image opened from memory cannot use.
  data[19] = 1;
  return image;
}

StorageResult<BackupReport> create_backup(VaultDb& db, const BackupRequest& request) {
  const bool separate = request.mode == core::BackupMode::Password;
  auto name = backup_file_name(request.vault_name, request.local_time);
  if (!name) return std::unexpected(std::move(name.error()));
  if (!is_folder(request.destination)) return std::unexpected(StorageError::invalid("cartella del backup inesistente"));
  const std::filesystem::path target = request.destination / *name;
  if (db.format_version() != FORMAT_VERSION) {
    return std::unexpected(StorageError::newer_format(db.format_version(), FORMAT_VERSION));
  }
  {
    // Stops early when another writer has moved the counter. The read transaction ends here,
    // before the copy starts.
    auto unchanged = vault_check_unchanged(db);
    if (!unchanged) return std::unexpected(std::move(unchanged.error()));
    (void)unchanged->end();
  }

  // The in-memory copy, prepared for the mode; the vault file is only read.
  auto snapshot = open_snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  {
    // The inner scope ends the copy object before the snapshot is used, since SQLite does not
    // allow other use of a destination while a backup into it is running.
    auto copy = snapshot_backup_begin(db.connection(), "main", *snapshot, "main");
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (auto r = copy->run_to_completion(256); !r) return std::unexpected(std::move(r.error()));
  }
  // Another program may have committed between the check above and the copy, so the copy is
  // verified in its own right. Its counter is not compared with the handle's.
  if (auto r = read_integrity(*snapshot, db.vault_master_key(), db.vault_id()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  core::BackupSource source{request.vault_name, request.app_version, db.vault_id(), request.created_at,
                            FORMAT_VERSION};
  std::optional<SnapshotRekeyed> rekeyed;
  core::BackupHeader header;
  if (separate) {
    auto made = snapshot_rekey(*snapshot, db.vault_master_key(), db.vault_id());
    if (!made) return std::unexpected(std::move(made.error()));
    rekeyed.emplace(std::move(*made));
    // Deleted slots and replaced rows can linger in free pages; VACUUM rebuilds the database
    // without them. It cannot run inside a transaction, so it follows the commit in
    // snapshot_rekey.
    if (auto r = snapshot->execute_script("VACUUM"); !r) return std::unexpected(std::move(r.error()));
    // The header must name the id the records are now sealed under, so this precedes building it.
    source.vault_id = rekeyed->vault_id;
    auto h = core::backup_header_password(source, rekeyed->vault_master_key, request.backup_password, request.kdf);
    if (!h) return std::unexpected(StorageError(h.error()));
    header = std::move(*h);
  } else {
    // Quick-unlock slots do not travel with a backup; the VACUUM below clears their remains as
    // well. The other slots stay in the body, while the header is built from the primary ones.
    if (auto r = delete_key_slots_of_kind(*snapshot, core::SlotKind::QuickUnlock); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = snapshot->execute_script("VACUUM"); !r) return std::unexpected(std::move(r.error()));
    auto slots = list_key_slots(*snapshot);
    if (!slots) return std::unexpected(std::move(slots.error()));
    primary_slots_retain(*slots);
    auto h = core::backup_header_primary(source, *slots);
    if (!h) return std::unexpected(StorageError(h.error()));
    header = std::move(*h);
  }
  const core::Key& body_key = separate ? rekeyed->vault_master_key : db.vault_master_key();
  // Counted before the snapshot is closed, to be compared with what the read-back finds.
  auto entries = count_records(*snapshot);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto image = serialize_snapshot(*snapshot);
  if (!image) return std::unexpected(std::move(image.error()));
  (void)snapshot->close();

  auto folder = temp_dir_create(target);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const auto work = folder->path() / kBackupWorkFileName;
  auto written = write_container_file(work, header, body_key, image->bytes());
  // The plaintext image is not needed any more: the read-back is compared by its fingerprint.
  image->release();
  if (!written) return std::unexpected(std::move(written.error()));

  std::uint64_t counter = 0;
  {
    // Reads the file from disk again, under the key the body was written with. The work file still
    // has its temporary name, so a failure here leaves nothing at the target.
    auto back = verify_written_backup(work, header, body_key);
    if (!back) return std::unexpected(std::move(back.error()));
    if (back->fingerprint.length != written->length || back->fingerprint.digest != written->digest) {
      return std::unexpected(StorageError::backup_verify("impronta dell'istantanea"));
    }
    if (back->identity.entry_count != *entries) return std::unexpected(StorageError::backup_verify("numero di voci"));
    if (separate) {
      // The check above used the key already in memory. This one goes the way a restore would,
      // from the password through the header just read to the key, and proves that key on the
      // integrity row.
      auto unwrapped = core::backup_password_unwrap(back->header, request.backup_password);
      if (!unwrapped) return std::unexpected(StorageError(unwrapped.error()));
      if (!read_integrity(back->snapshot, *unwrapped, back->identity.vault_id)) {
        return std::unexpected(StorageError::backup_verify("password di backup"));
      }
    }
    counter = back->identity.integrity_counter;
  }
  // Only a container that passed the read-back gets a final name, which may carry a clash counter;
  // the report therefore gives the returned path and not the target.
  auto final_path = backup_persist_no_clobber(work, target);
  if (!final_path) return std::unexpected(std::move(final_path.error()));
  folder->release();
  return BackupReport{*final_path, std::move(header), *entries, counter, written->length, written->digest};
}

// Opens an existing backup through the open vault and reports from the header, identity and
// fingerprint obtained in doing so, not from the file's name. A failure to open is passed on
// unchanged.
StorageResult<BackupReport> inspect_backup(VaultDb& db, const std::filesystem::path& path) {
  auto opened = open_backup_snapshot_own_key(path, db);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return backup_report_build(opened->header, opened->identity, opened->fingerprint, path);
}

}  // namespace quorel::storage
