/*
 * Keeps backup copies of a vault on the sync server: builds, uploads, lists, deletes, downloads
 * and restores them, and notes for each vault how the last attempt ended. Uploads start on request
 * (cloud_backup_now_run) or from cloud_backup_tick, which sends a copy left by cloud_backup_stage
 * or builds one when cloud_backup_due agrees. Both run under transfer_lock, so their transfers do
 * not overlap, and both record the outcome that later due checks read. The per-vault state lives
 * under cloud.lock and in a file other programs may write, so it is read again before decisions.
 * session_lock covers the open database, staged_lock the waiting copy.
 */
#include "cloud_backup_internal.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "quorel/core/sha256.hpp"
#include "quorel/records/account_replies.hpp"
#include "quorel/records/server_forms.hpp"
#include "auto_backup_internal.hpp"
#include "backup_helpers_internal.hpp"
#include "backup_ops_internal.hpp"
#include "collect.hpp"
#include "guarded_internal.hpp"
#include "registry_internal.hpp"
#include "state_files_internal.hpp"
#include "sync_request_internal.hpp"
#include "sync_state_internal.hpp"
#include "quorel/storage/backup.hpp"

#include "file_util.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace fs = std::filesystem;
using records::CloudVaultState;

using detail::last_error;

namespace {

// Exactly 32 digits from 0-9 and a-f; upper case is refused. cloud_state_parse uses it to drop
// entries whose key is not a vault id in that form.
bool hex32(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// a - b, held at the limits of a signed 64-bit integer.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  // Subtraction can only overflow when the signs differ, so the sign of b gives the direction: the
  // maximum minus -1 stays at the maximum, the minimum minus 1 stays at the minimum. The spacing
  // checks can then compare any two stored times.
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The store's own folder wins; the fallback is a fixed name under the system's temporary folder,
// which other users may share, hence the ownership check in cloud_tmp_dir_create.
fs::path work_root(const AppService& service) {
  if (service.cloud.temp_folder) return *service.cloud.temp_folder;
  std::error_code ec;
  return fs::temp_directory_path(ec) / "quorel-cloud-tmp";
}

AppError backup_id_error() { return {"backup non valido", ErrorKind::InvalidInput}; }
AppError too_large_error() { return {"backup scaricato non valido: troppo grande", ErrorKind::BackupInvalid}; }
AppError sha_missing_error() { return {"backup scaricato non valido: manca lo SHA-256", ErrorKind::BackupInvalid}; }
AppError sha_mismatch_error() {
  return {"backup scaricato non valido: lo SHA-256 non corrisponde", ErrorKind::BackupInvalid};
}

// A linked device that was not revoked, paused or cut off with its account: it may upload.
bool device_may_upload(AppService& service) {
  auto loaded = sync_state_load(service);
  // A state that cannot be loaded counts the same as no link at all: no upload.
  if (!loaded || !*loaded) return false;
  const SyncIdentity& identity = **loaded;
  if (!identity.device_id || !identity.seed) return false;
  // No state noted yet counts as active, so a newly linked device need not wait for one before it
  // uploads.
  return !identity.last_state || *identity.last_state == SyncDeviceState::Active;
}

// Callers work out `available` after letting go of cloud.lock, because device_may_upload loads the
// sync state and needs nothing from the cloud state.
records::CloudBackupStatus status_of(const CloudVaultState& state, bool available) {
  return {state.enabled, state.last_upload_at, state.last_attempt_at, state.last_error, available};
}

// The "Quorel-Sha256" value as 64 lower-case hex digits: printable ASCII and tabs only, trimmed.
std::optional<std::string> sha_header_value(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (const char ch : *header) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  }
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (char c : v) {
    // Folded to lower case because finish() compares it as text with a lower-case digest; without
    // this a correct digest sent in upper case would be taken for a mismatch.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// A missing or malformed length, such as "12a", gives none and the copy is then judged only by the
// bytes that arrive. One too large for 64 bits becomes the maximum instead, so that it is still
// seen as over the limit rather than as unknown.
std::optional<std::uint64_t> content_length(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = header->data() + header->size();
  auto [p, ec] = std::from_chars(header->data(), end, value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || p != end) return std::nullopt;
  return value;
}

// Takes a download's reply. A refusal's body is kept in memory (its first 2 MiB) for the error
// table. A copy is judged by its head first, its digest header and the length it announces, so
// an oversize one is refused before its file exists; then its body goes to that file, hashed and
// counted against the limit as it arrives. The first refusal ends the transfer and is the answer.
class DownloadSink final : public SyncReplySink {
 public:
  DownloadSink(fs::path file, std::uint64_t limit) : file_(std::move(file)), limit_(limit) {}
  ~DownloadSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  // Makes the sink ready for the same download from its beginning. The open file is kept and
  // emptied, since head() creates it with O_EXCL and a second creation would fail on the existing
  // name. Digest, count and hash must go back together, or the second run would be checked against
  // bytes of the first.
  void restart() override {
    status_ = 0;
    total_ = 0;
    refusal_body_.clear();
    expected_.reset();
    refused_.reset();
    hash_.reset();
    if (fd_ >= 0 && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)) refused_ = app_error_from_io(last_error());
  }

  bool head(const SyncHttpReply& head) override {
    if (refused_) return false;
    status_ = head.status;
    // Any other status is a refusal: the transfer goes on so that write() can gather its body, and
    // no file is created.
    if (status_ != 200) return true;
    expected_ = sha_header_value(head.header("quorel-sha256"));
    if (!expected_) {
      refused_ = sha_missing_error();
    } else if (const auto length = content_length(head.header("content-length")); length && *length > limit_) {
      refused_ = too_large_error();
    } else if (fd_ < 0) {
      // O_EXCL and O_NOFOLLOW demand a new file of this name, never an existing one or a link, and
      // mode 0600 keeps it to the owner. The descriptor may already be open after a restart, hence
      // the test above.
      fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ < 0) refused_ = app_error_from_io(last_error());
    }
    return !refused_;
  }

  bool write(std::string_view chunk) override {
    if (refused_) return false;
    if (status_ == 0) {
      refused_ = sync_unreachable_error();  // a body before its head: the transfer is broken
      return false;
    }
    if (status_ != 200) {
      // Text past the 2 MiB cap is dropped, yet the answer stays true so that the transfer ends
      // normally and the status can still be reported.
      refusal_body_.append(chunk.substr(0, std::min(chunk.size(), kRefusalBody - refusal_body_.size())));
      return true;
    }
    while (!chunk.empty()) {
      // Large chunks are cut into blocks so that the limit is tested before each one is hashed and
      // written.
      const auto block = chunk.substr(0, kCloudBlockBytes);
      // total_ never passes limit_, so this subtraction cannot wrap, while adding the sizes first
      // could. With a limit of 100 and 90 bytes taken, a block of 10 fits and one of 11 is
      // refused.
      if (block.size() > limit_ - total_) {
        refused_ = too_large_error();
        return false;
      }
      total_ += block.size();
      hash_.update({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});
      std::size_t done = 0;
      // write() may take fewer bytes than offered, so the rest is offered again from `done`; an
      // interrupted call is simply repeated.
      while (done < block.size()) {
        const auto n = ::write(fd_, block.data() + done, block.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          refused_ = app_error_from_io(last_error());
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      chunk.remove_prefix(block.size());
    }
    return true;
  }

  // Flushes and closes the written copy; answers whether its digest is the one announced.
  AppResult<bool> finish() {
    // No descriptor means no accepted 200 head ever arrived, so there is no copy to judge.
    if (fd_ < 0) return std::unexpected(sync_unreachable_error());
    // Taken out of the member first, so that the destructor does not close the same descriptor a
    // second time.
    const int fd = std::exchange(fd_, -1);
    // A write can fail as late as the flush or the close; both are checked before the digest is
    // believed. The error is saved before close(), which may change errno.
    if (::fsync(fd) != 0) {
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(app_error_from_io(error));
    }
    if (::close(fd) != 0) return std::unexpected(app_error_from_io(last_error()));
    return expected_ && hex_lower_digest(hash_.finish()) == *expected_;
  }

  // The caller asks this before looking at the transfer's own result, since a refusal here is what
  // ended the transfer.
  const std::optional<AppError>& refused() const noexcept { return refused_; }
  std::string take_refusal_body() { return std::move(refusal_body_); }

 private:
  static constexpr std::size_t kRefusalBody = 2u << 20;

  fs::path file_;
  std::uint64_t limit_;
  // Owned by the sink, -1 while no file is open; opened by head(), given up by finish() or closed
  // by the destructor.
  int fd_ = -1;
  // 0 until a head has arrived, which is how write() notices a body without one.
  long status_ = 0;
  // Bytes accepted so far, at most limit_.
  std::uint64_t total_ = 0;
  std::string refusal_body_;
  std::optional<std::string> expected_;
  // Once set, head() and write() answer false until restart() clears it, so the first reason is
  // kept.
  std::optional<AppError> refused_;
  core::Sha256Stream hash_;
};

// Closes the descriptor on each way out of upload_body, the failed reads included.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- State ----

void cloud_backup_store_new(CloudBackupStore& store, const std::optional<fs::path>& app_folder) {
  if (app_folder) {
    store.state_path = *app_folder / "cloud-backup.json";
    store.state.vaults = cloud_state_load(*store.state_path);
    store.temp_folder = *app_folder / "cloud-tmp";
  } else {
    // Without an app folder the state stays in memory only: cloud_state_refresh then succeeds
    // without reading anything.
    store.state_path.reset();
    store.state.vaults.clear();
    std::error_code ec;
    store.temp_folder = fs::temp_directory_path(ec) / "quorel-cloud-tmp";
  }
  // Nothing carries over from earlier use: no waiting copy, and no last check, so the first tick
  // may look at once.
  store.staged.reset();
  store.last_due_check.reset();
}

CloudStateMap cloud_state_load(const fs::path& path) {
  auto loaded = state_file_load<CloudStateMap>(path, cloud_state_parse);
  if (loaded) return std::move(*loaded);
  // An unreadable file is logged and the program starts with no vault state. An absent entry reads
  // as a default CloudVaultState, so lookups need no special case.
  state_file_unread_log(loaded.error());
  return {};
}

StateParsed<CloudStateMap> cloud_state_parse(std::string_view bytes) {
  auto file = records::cloud_state_file_read(bytes);
  // The second value marks bytes that could not be read as a state file, which differs from a
  // readable file with no vaults.
  if (!file) return {{}, true};
  CloudStateMap map = std::move(file->vaults);
  // Single bad entries are dropped and the others kept: a key that is not 32 lower-case hex
  // digits, or a time below zero.
  std::erase_if(map, [](const auto& entry) {
    const auto& s = entry.second;
    return !hex32(entry.first) || (s.last_upload_at && *s.last_upload_at < 0) ||
           (s.last_attempt_at && *s.last_attempt_at < 0);
  });
  return {std::move(map), false};
}

CloudVaultState cloud_state_get(const CloudStateMap& map, const core::Id& vault) {
  const auto found = map.find(core::id_to_hex(vault));
  return found == map.end() ? CloudVaultState{} : found->second;
}

AppResult<void> cloud_state_refresh(AppService& service) {
  assert_held(service.cloud.lock);
  if (!service.cloud.state_path) return {};
  auto loaded = state_file_load<CloudStateMap>(*service.cloud.state_path, cloud_state_parse);
  // On a failed read the map in memory is left as it was; cloud_backup_status_run goes on with it,
  // while the due check and the switch check stop here.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  service.cloud.state.vaults = std::move(*loaded);
  return {};
}

AppResult<CloudVaultState> cloud_state_change(AppService& service, const core::Id& vault,
                                             const std::function<void(CloudVaultState&)>& edit) {
  assert_held(service.cloud.lock);
  CloudBackupStore& store = service.cloud;
  const std::string key = core::id_to_hex(vault);
  CloudVaultState changed;
  auto done = state_file_update(
      store.state_path, store.state.vaults, cloud_state_parse,
      [&](CloudStateMap& map) -> AppResult<bool> {
        // The edit starts from the entry in the map handed in, not from one the caller read
        // earlier, so fields it does not touch keep their present values. `changed` also carries
        // the result out to the caller.
        changed = cloud_state_get(map, vault);
        edit(changed);
        map[key] = changed;
        return true;
      },
      [](const CloudStateMap& map) -> AppResult<std::string> {
        records::CloudStateFile file;
        file.vaults = map;
        return cloud_backup_state_json(file);
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return changed;
}

void cloud_attempt_record(AppService& service, const core::Id& vault, std::int64_t time,
                          const CloudAttemptOutcome& outcome) {
  std::lock_guard lock(service.cloud.lock);
  // Only the attempt's own fields change: the switch is whatever the file holds now.
  (void)cloud_state_change(service, vault, [&](CloudVaultState& state) {
    state.last_attempt_at = time;
    if (outcome) {
      // The counter sent is kept beside the time: cloud_backup_due compares it with the vault's
      // present counter to see whether anything is new. A failure leaves both as they were and
      // sets just the attempt time and the error.
      state.last_upload_at = time;
      state.last_uploaded_counter = *outcome;
      state.last_error.reset();
    } else {
      state.last_error = outcome.error();
    }
  });
}

AppResult<records::CloudBackupStatus> cloud_backup_status_run(AppService& service) {
  auto vault = session_vault_id(service);
  if (!vault) return std::unexpected(std::move(vault.error()));
  CloudVaultState state;
  {
    std::lock_guard lock(service.cloud.lock);
    // A file that cannot be read now: what this program read last.
    (void)cloud_state_refresh(service);
    state = cloud_state_get(service.cloud.state.vaults, *vault);
  }
  return status_of(state, device_may_upload(service));
}

AppResult<records::CloudBackupStatus> cloud_backup_set_run(AppService& service, bool enabled) {
  auto vault = session_vault_id(service);
  if (!vault) return std::unexpected(std::move(vault.error()));
  AppResult<CloudVaultState> state;
  {
    std::lock_guard lock(service.cloud.lock);
    state = cloud_state_change(service, *vault, [&](CloudVaultState& s) {
      s.enabled = enabled;
      // Switching on forgets the last error, which also lifts the retry wait in cloud_backup_due;
      // the spacing since the last successful upload still counts.
      if (enabled) s.last_error.reset();
    });
  }
  if (!state) return std::unexpected(std::move(state.error()));
  return status_of(*state, device_may_upload(service));
}

// ---- Transfers ----

AppResult<core::TempDir> cloud_tmp_dir_create(const fs::path& root) {
  if (auto failed = private_folders_create(root)) return std::unexpected(app_error_from_io(failed));
  // The root may sit in the shared temporary folder: it must be our own folder, not a link.
  struct stat st{};
  // lstat looks at the entry itself, so a link to a folder fails the directory test below, where
  // stat would follow it.
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(app_error_from_io(last_error()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(app_error_from_io(std::make_error_code(std::errc::permission_denied)));
  // Marked and held for as long as the transfer runs: no other program's sweep takes it meanwhile,
  // and one left by a killed run goes with the start's sweep.
  auto folder = core::TempDir::create(root);
  if (!folder) return std::unexpected(app_error_from_io(folder.error()));
  return std::move(*folder);
}

// The copy is made under session_lock, so the vault cannot be closed or exchanged halfway and the
// file, id and counter belong together. The result owns its temporary folder and can be sent
// later, even with the vault closed. A vault locked before the lock is taken gives the locked
// error.
AppResult<StagedBackup> cloud_backup_build(AppService& service) {
  auto folder = cloud_tmp_dir_create(work_root(service));
  if (!folder) return std::unexpected(std::move(folder.error()));
  const LocalDateTime local = local_datetime_now();
  const std::int64_t created_at = service.now();
  StagedBackup staged;
  staged.folder = std::move(*folder);
  AppResult<void> outcome;
  {
    std::lock_guard lock(service.session_lock);
    if (!service.session) {
      outcome = std::unexpected(vault_locked_error());
    } else {
      storage::BackupRequest request;
      request.mode = core::BackupMode::SlotCopies;
      request.destination = staged.folder.path();
      // One fixed name for every vault: the server copy's file name tells nothing of the vault.
      request.vault_name = "cassaforte";
      request.app_version = service.folders.app_version;
      request.created_at = created_at;
      request.local_time = backup_local_time(local);
      auto report = storage::create_backup(service.session->db, request);
      if (!report) {
        outcome = std::unexpected(app_error_from_storage(report.error()));
      } else {
        staged.file = report->path;
        staged.vault_id = service.session->db.vault_id();
        // The counter comes from the report of this very copy. If the vault changes during the
        // upload, its counter no longer equals the recorded one and the next check sees new work.
        staged.counter = report->integrity_counter;
      }
    }
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));  // the folder goes with `staged`
  return staged;
}

namespace {

// The file's length and SHA-256, read once in blocks.
AppResult<SyncRequestBody> upload_body(const fs::path& file) {
  // Length and digest must be known before the request starts, so the file is read through here
  // first. The body then names the file by its path instead of holding its bytes, and memory use
  // stays at one block.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(app_error_from_io(last_error()));
  FdCloser closer{fd};
  core::Sha256Stream hash;
  std::vector<unsigned char> block(kCloudBlockBytes);
  std::uint64_t length = 0;
  for (;;) {
    const auto n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(app_error_from_io(last_error()));
    }
    if (n == 0) break;
    hash.update({block.data(), static_cast<std::size_t>(n)});
    length += static_cast<std::uint64_t>(n);
  }
  SyncRequestBody body;
  body.kind = SyncRequestBody::Kind::Upload;
  body.upload_path = file.string();
  body.upload_size = length;
  body.upload_sha256 = hash.finish();
  return body;
}

AppResult<records::CloudBackupRunResult> upload_send(AppService& service, const StagedBackup& staged) {
  auto body = upload_body(staged.file);
  if (!body) return std::unexpected(std::move(body.error()));
  auto sent = sync_session_login(service, SyncMethod::Post, "/v1/backup", *body, true, true);
  if (!sent) return std::unexpected(std::move(sent.error()));
  SyncReply reply = sync_reply_read(std::move(*sent));
  // Any 2xx is a success; the exact value 200 is passed on below as the result's second field, so
  // 201 gives false there.
  if (reply.status < 200 || reply.status > 299) return std::unexpected(sync_login_error(service, reply));
  // The server holds the copy now: a failed contact write must not turn that into a failure (the
  // upload would be counted failed and sent again). The next contact writes the time again.
  (void)sync_contact_record_restore(service, reply.device_id);
  auto parsed = records::backup_reply_read(reply.body);
  if (!parsed) return std::unexpected(sync_invalid_reply_error());
  auto entry = records::backup_reply_convert(*parsed, vault_names_by_id(service));
  if (!entry) return std::unexpected(sync_invalid_reply_error());
  return records::CloudBackupRunResult{std::move(*entry), reply.status == 200};
}

}  // namespace

AppResult<records::CloudBackupRunResult> cloud_backup_upload(AppService& service, StagedBackup staged,
                                                             std::int64_t now) {
  auto result = upload_send(service, staged);
  // The folder is let go before the outcome is recorded, on success and failure alike, since the
  // copy is not sent twice.
  staged.folder.release();
  // `now` is the time the caller took before building, so spacing is counted from the start of the
  // attempt. On success the copy's counter is recorded, on failure just the kind of error. A
  // record that cannot be written does not change the answer.
  cloud_attempt_record(service, staged.vault_id, now,
                       result ? CloudAttemptOutcome(staged.counter) : std::unexpected(result.error().kind));
  return result;
}

AppResult<records::CloudBackupRunResult> cloud_backup_now_run(AppService& service) {
  auto vault = session_vault_id(service);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // Asked before the transfer lock and the build: a device without credentials fails at once, and
  // no attempt is recorded for it.
  if (auto creds = sync_device_credentials(service); !creds) return std::unexpected(std::move(creds.error()));
  std::lock_guard transfer(service.cloud.transfer_lock);
  const std::int64_t now = service.now();
  auto built = cloud_backup_build(service);
  if (!built) {
    // A failed build counts as an attempt too, under the vault that was open when the request came
    // in. After a successful build the id stored in the copy is used instead.
    cloud_attempt_record(service, *vault, now, std::unexpected(built.error().kind));
    return std::unexpected(std::move(built.error()));
  }
  return cloud_backup_upload(service, std::move(*built), now);
}

// Names only dress up the server's entries, so an unreadable vault list gives an empty map instead
// of an error. For a repeated id the first name stays.
std::map<std::string, std::string> vault_names_by_id(AppService& service) {
  std::map<std::string, std::string> names;
  auto vaults = vault_list_readable(service);
  if (!vaults) return names;
  for (auto& vault : *vaults) names.emplace(vault.id, vault.name);
  return names;
}

AppResult<std::vector<records::CloudEntry>> cloud_backup_list_run(AppService& service) {
  auto body = sync_request_send(service, SyncMethod::Get, "/v1/backup", SyncRequestBody::none(), false);
  if (!body) return std::unexpected(std::move(body.error()));
  auto list = records::backup_list_read(*body);
  if (!list) return std::unexpected(sync_invalid_reply_error());
  auto entries = cloud_backups_convert(list->backup, vault_names_by_id(service));
  if (!entries) return std::unexpected(sync_invalid_reply_error());
  return std::move(*entries);
}

AppResult<void> cloud_backup_delete_run(AppService& service, std::string_view backup_id) {
  // Checked before the id becomes part of the request path, so no other text can change which path
  // is asked for.
  if (!records::uuid_text_valid(backup_id)) return std::unexpected(backup_id_error());
  const std::string path = "/v1/backup/" + std::string(backup_id);
  auto body = sync_request_send(service, SyncMethod::Delete, path, SyncRequestBody::none(), true);
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

// Leaves the checked copy in `folder`, which the caller owns and must keep until done with the
// file. A failed download may leave a partial file there; it goes with the caller's folder.
AppResult<fs::path> cloud_backup_download(AppService& service, std::string_view backup_id, const fs::path& folder,
                                          std::uint64_t limit) {
  if (!records::uuid_text_valid(backup_id)) return std::unexpected(backup_id_error());
  const fs::path file = folder / kCloudDownloadName;
  DownloadSink sink(file, limit);
  const std::string path = "/v1/backup/" + std::string(backup_id);
  auto sent = sync_session_login(service, SyncMethod::Get, path, SyncRequestBody::none(), false, true, &sink);
  // The sink's reason comes first: when it stops a transfer, the transfer's own result would hide
  // the cause, such as a copy over the limit.
  if (sink.refused()) return std::unexpected(*sink.refused());
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (sent->status != 200) {
    // The body of a refusal went to the sink, so it is put back into the reply, where
    // sync_login_error looks for the server's error.
    sent->body = sink.take_refusal_body();
    return std::unexpected(sync_login_error(service, sync_reply_read(std::move(*sent))));
  }
  auto matches = sink.finish();
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (!*matches) return std::unexpected(sha_mismatch_error());
  // The copy is here and checked: a failed contact write must not refuse it; the next contact
  // writes the time again.
  (void)sync_contact_record_restore(service, sent->device_id);
  return file;
}

AppResult<records::RestoreResult> cloud_backup_restore_run(AppService& service, std::string_view backup_id,
                                                           records::RestoreStrategy strategy,
                                                           records::RestoreCredentials& credentials,
                                                           const std::optional<core::SecretString>& pin) {
  // Wiped on every exit before the local restore takes them over (it wipes them itself).
  struct CredentialsWipe {
    records::RestoreCredentials& credentials;
    ~CredentialsWipe() { records::restore_credentials_wipe(credentials); }
  } wipe{credentials};
  if (!records::uuid_text_valid(backup_id)) return std::unexpected(backup_id_error());
  // Strategies other than NewVault work on the open vault, so a locked one is reported before
  // anything is downloaded.
  if (strategy != records::RestoreStrategy::NewVault) {
    if (auto vault = session_vault_id(service); !vault) return std::unexpected(std::move(vault.error()));
  }
  // Removed when it goes out of scope, whatever the outcome.
  auto folder = cloud_tmp_dir_create(work_root(service));
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto file = cloud_backup_download(service, backup_id, folder->path(), kCloudDownloadLimit);
  if (!file) return std::unexpected(std::move(file.error()));
  // `folder` must outlive this call, because the restore reads the downloaded file inside it.
  return service_backup_restore(service, file->string(), strategy, credentials, pin);
}

// ---- Schedule ----

bool cloud_backup_due(AppService& service, std::int64_t now) {
  // The tests run from the device to the vault to the times; session_lock is let go before
  // cloud.lock is taken, so the two are not held together here.
  if (!device_may_upload(service)) return false;
  core::Id vault{};
  std::uint64_t counter = 0;
  {
    std::lock_guard lock(service.session_lock);
    if (!service.session) return false;
    vault = service.session->db.vault_id();
    counter = service.session->db.last_counter();
  }
  CloudVaultState state;
  {
    // Another program may have switched it off, or uploaded, since this one last read the file; a
    // file that cannot be read says nothing of the switch, so nothing is due.
    std::lock_guard lock(service.cloud.lock);
    if (!cloud_state_refresh(service)) return false;
    state = cloud_state_get(service.cloud.state.vaults, vault);
  }
  if (!state.enabled) return false;
  // An unchanged counter means the server already has this content, however long ago it was sent.
  if (state.last_uploaded_counter && *state.last_uploaded_counter == counter) return false;
  // The wait applies only after a recorded failure. A last attempt that lies in the future means
  // the clock was set back: with an attempt at 1000 and now 900 the retry is allowed, or the vault
  // could wait until the clock caught up.
  const bool retry_ok = !state.last_error || !state.last_attempt_at ||
                        saturating_sub(now, *state.last_attempt_at) >= kCloudRetrySpacing ||
                        now < *state.last_attempt_at;
  if (!retry_ok) return false;
  // Both spacings must agree: a failure does not move last_upload_at, so a retry soon after a good
  // upload still waits for the upload spacing.
  return !state.last_upload_at || saturating_sub(now, *state.last_upload_at) >= kCloudUploadSpacing ||
         now < *state.last_upload_at;
}

// Prepares a copy while the vault is open and leaves it for cloud_backup_tick, which needs no open
// vault to send it. Nothing is sent here, and a failed build is not recorded as an attempt.
void cloud_backup_stage(AppService& service, std::int64_t now) {
  if (!cloud_backup_due(service, now)) return;
  auto built = cloud_backup_build(service);
  if (!built) return;
  std::optional<StagedBackup> replaced;
  {
    std::lock_guard lock(service.cloud.staged_lock);
    // At most one copy waits, and the newer one wins. The lock covers just the exchange; the old
    // folder is released after it.
    replaced = std::move(service.cloud.staged);
    service.cloud.staged = std::move(*built);
  }
  if (replaced) replaced->folder.release();
}

namespace {

enum class CloudSwitch { On, Off, Unknown };

// The vault's server-backup switch as the file holds it now (Unknown: the file cannot be read).
CloudSwitch cloud_switch_now(AppService& service, const core::Id& vault) {
  std::lock_guard lock(service.cloud.lock);
  if (!cloud_state_refresh(service)) return CloudSwitch::Unknown;
  return cloud_state_get(service.cloud.state.vaults, vault).enabled ? CloudSwitch::On : CloudSwitch::Off;
}

}  // namespace

// One pass of the schedule: a waiting copy first, else a new one if due. True means that an
// attempt was made, even a failed one; false means that nothing was sent. A pass that handles a
// waiting copy does not also check for a new one.
bool cloud_backup_tick(AppService& service, std::int64_t now) {
  std::lock_guard transfer(service.cloud.transfer_lock);
  std::optional<StagedBackup> staged;
  {
    std::lock_guard lock(service.cloud.staged_lock);
    // Taken out under the lock, so this pass owns the copy and cloud_backup_stage can leave a
    // newer one during the upload.
    staged.swap(service.cloud.staged);
  }
  if (staged) {
    // A device paused, revoked or unlinked since the lock uploads nothing: the copy is dropped.
    if (!device_may_upload(service)) {
      staged->folder.release();
      return false;
    }
    // So is the copy of a vault switched off since it was made, here or by another program. While
    // the switch cannot be read the copy waits for the next pass, unless a newer one took its place.
    switch (cloud_switch_now(service, staged->vault_id)) {
      case CloudSwitch::On: break;
      case CloudSwitch::Off: staged->folder.release(); return false;
      case CloudSwitch::Unknown: {
        std::lock_guard lock(service.cloud.staged_lock);
        if (!service.cloud.staged) service.cloud.staged = std::move(staged);
        else staged->folder.release();
        return false;
      }
    }
    (void)cloud_backup_upload(service, std::move(*staged), now);
    return true;
  }
  {
    std::lock_guard lock(service.cloud.due_check_lock);
    auto& last = service.cloud.last_due_check;
    // Limits how often the state files are read. A clock set back lets the check through, since
    // `now` is then before `last`.
    if (last && now >= *last && saturating_sub(now, *last) < kCloudCheckSpacing) return false;
    // Noted before the check runs, so a check that finds nothing due also starts the wait.
    last = now;
  }
  if (!cloud_backup_due(service, now)) return false;
  auto built = cloud_backup_build(service);
  if (!built) {
    // The failed build brings no vault id, so it is asked of the session again. If the vault was
    // locked meanwhile, there is none to record the failure under.
    std::optional<core::Id> vault;
    {
      std::lock_guard lock(service.session_lock);
      if (service.session) vault = service.session->db.vault_id();
    }
    if (vault) cloud_attempt_record(service, *vault, now, std::unexpected(built.error().kind));
    return true;
  }
  // Switched off while the copy was being made: not sent.
  if (cloud_switch_now(service, built->vault_id) != CloudSwitch::On) {
    built->folder.release();
    return false;
  }
  (void)cloud_backup_upload(service, std::move(*built), now);
  return true;
}

}  // namespace quorel::service
