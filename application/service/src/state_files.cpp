#include "state_files_internal.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "quorel/records/state_files.hpp"
#include "quorel/core/temp_files.hpp"

#include "file_util.hpp"
#include "error_internal.hpp"
#include "installation_internal.hpp"

namespace quorel::service {

namespace fs = std::filesystem;

namespace detail {
namespace {
std::atomic<SyncFunction> g_sync{nullptr};
std::atomic<StateLogFunction> g_log{nullptr};
std::atomic<ReadFault> g_read_fault{nullptr};
std::atomic<FlockFunction> g_flock{nullptr};
}  // namespace
void set_sync_function(SyncFunction function) noexcept { g_sync.store(function); }
void set_state_log_function(StateLogFunction function) noexcept { g_log.store(function); }
void set_read_fault(ReadFault fault) noexcept { g_read_fault.store(fault); }
void set_flock_function(FlockFunction function) noexcept { g_flock.store(function); }

std::expected<std::optional<std::string>, std::error_code> file_read(const fs::path& path) {
  int fd = -1;
  if (const auto fault = g_read_fault.load(); fault != nullptr && (errno = fault(path)) != 0) {
    fd = -1;
  } else {
    // Non-blocking: a FIFO at the name cannot stall the read.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category()));
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}
}  // namespace detail

namespace {

void log_line(const std::string& line) {
  if (auto f = detail::g_log.load()) {
    f(line);
    return;
  }
  const std::string out = "quorel: " + line + "\n";
  (void)std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string name_of(const fs::path& path) { return path.filename().string(); }

AppError io_error_of(const fs::path& path, std::error_code ec) { return state_file_error(path, app_error_from_io(ec)); }

// A name beside `path` that nothing reads as a state file or a lock: "<name>.aside-<UTC time>-<random>".
fs::path aside_path(const fs::path& path) {
  char stamp[32] = "0";
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  while (suffix.size() < 6) {
    std::uint8_t pool[16];
    randombytes_buf(pool, sizeof pool);
    for (const std::uint8_t b : pool) {
      // 248 = 4 * 62: every character equally likely.
      if (b < 248 && suffix.size() < 6) suffix += kAlphabet[b % kAlphabet.size()];
    }
  }
  fs::path out = path;
  out += std::string(".aside-") + stamp + "-" + suffix;
  return out;
}

bool same_id(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Renames without replacing; where the file system has no such rename, a plain one once the name
// was found free.
int rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

int flock_call(int fd, int operation) {
  if (auto f = detail::g_flock.load()) return f(fd, operation);
  return ::flock(fd, operation);
}

// What lies at a lock's name, opened read-only (flock needs no more), never through a link and
// without waiting on what lies there.
struct LockOpen {
  int fd = -1;
  const char* unusable = nullptr;  // why it cannot serve, for the log line
  struct stat id {};               // what was judged unusable
  std::error_code error;           // neither opened nor judged
};

LockOpen lock_open(const fs::path& name) {
  LockOpen out;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    if (::lstat(name.c_str(), &out.id) != 0) {
      // Nothing there to judge: the folder refuses.
      out.error = {e, std::generic_category()};
      return out;
    }
    if (S_ISLNK(out.id.st_mode)) {
      out.unusable = "è un collegamento";
    } else if (S_ISDIR(out.id.st_mode)) {
      out.unusable = "è una cartella";
    } else if (!S_ISREG(out.id.st_mode)) {
      out.unusable = "non è un file normale";
    } else if (e == EACCES || e == EPERM) {
      out.unusable = "non si può aprire";
    } else {
      out.error = {e, std::generic_category()};
    }
    return out;
  }
  if (::fstat(fd, &out.id) != 0) {
    out.error = detail::last_error();
    ::close(fd);
    return out;
  }
  if (!S_ISREG(out.id.st_mode)) {
    out.unusable = S_ISDIR(out.id.st_mode) ? "è una cartella" : "non è un file normale";
    ::close(fd);
    return out;
  }
  out.fd = fd;
  return out;
}

enum class AsideOutcome { Moved, Replaced, Failed };

// Moves what was judged at `name` out of the way. Replaced: another program put something new
// there between the judging and the rename; it is put back, to be judged again.
AsideOutcome lock_set_aside(const fs::path& name, const struct stat& judged, fs::path& aside) {
  aside = aside_path(name);
  if (rename_new(name, aside) != 0) return AsideOutcome::Failed;
  struct stat moved {};
  if (::lstat(aside.c_str(), &moved) == 0 && !same_id(moved, judged)) {
    (void)rename_new(aside, name);
    return AsideOutcome::Replaced;
  }
  return AsideOutcome::Moved;
}

std::atomic<bool> g_no_locks_logged{false};

}  // namespace

AppError state_file_error(const fs::path& path, const AppError& cause) {
  return {"file di stato " + name_of(path) + ": " + cause.message, cause.kind};
}

void state_file_unread_log(const AppError& error) {
  log_line(error.message + "; si usano i valori predefiniti, senza riscriverlo");
}

AppResult<void> state_file_set_aside(const fs::path& path, std::string_view bytes) {
  const fs::path aside = aside_path(path);
  if (auto kept = write_json_atomic(aside, bytes); !kept) {
    log_line("il file di stato " + name_of(path) + " non si legge e non si può mettere da parte: non viene sostituito");
    return std::unexpected(state_file_error(path, kept.error()));
  }
  log_line("il file di stato " + name_of(path) + " non si legge: messo da parte come " + name_of(aside) +
           " e sostituito");
  return {};
}

AppResult<void> validate_settings(const Settings& s) {
  if (s.auto_lock_minutes > 240) return app_fail("minuti di blocco automatico fuori dai limiti", ErrorKind::InvalidInput);
  if (s.clipboard_clear_seconds < 10 || s.clipboard_clear_seconds > 90)
    return app_fail("tempo di svuotamento degli appunti fuori dai limiti", ErrorKind::InvalidInput);
  if (s.quick_unlock_days < 1 || s.quick_unlock_days > 30)
    return app_fail("giorni dello sblocco rapido fuori dai limiti", ErrorKind::InvalidInput);
  return {};
}

StateParsed<Settings> settings_parse(std::string_view bytes) {
  auto parsed = records::settings_record_read(bytes);
  if (!parsed || !validate_settings(*parsed)) return {Settings{}, true};
  return {std::move(*parsed), false};
}

SettingsStore load_settings(const std::optional<fs::path>& path) {
  SettingsStore store;
  store.path = path;
  if (!path) return store;
  auto loaded = state_file_load<Settings>(*path, settings_parse);
  if (loaded) {
    store.settings = std::move(*loaded);
  } else {
    state_file_unread_log(loaded.error());
    store.unread = true;
  }
  return store;
}

namespace {

AppResult<std::string> settings_format(const Settings& settings) {
  return std::string(records::settings_record_write(settings).view());
}

}  // namespace

AppResult<Settings> save_settings(SettingsStore& store, const Settings& settings) {
  if (auto v = validate_settings(settings); !v) return std::unexpected(std::move(v.error()));
  auto saved = state_file_update(
      store.path, store.settings, settings_parse,
      [&](Settings& current) -> AppResult<bool> {
        current = settings;
        return true;
      },
      settings_format);
  if (!saved) return std::unexpected(std::move(saved.error()));
  store.unread = false;
  return settings;
}

// ---- The lock beside a state file ----

AppResult<StateFileLock> StateFileLock::take(const fs::path& state_file) {
  fs::path name = state_file;
  name += ".lock";
  StateFileLock lock;
  // What cannot serve as the lock is set aside and made anew, as often as another program's
  // replacement makes the judging start over, within a few rounds.
  for (int round = 0; lock.fd_ < 0; ++round) {
    LockOpen found = lock_open(name);
    if (found.fd >= 0) {
      lock.fd_ = found.fd;
      break;
    }
    if (found.unusable == nullptr) return std::unexpected(io_error_of(name, found.error));
    if (round == 3) return app_fail("file di stato " + name_of(name) + ": " + found.unusable, ErrorKind::Io);
    fs::path aside;
    switch (lock_set_aside(name, found.id, aside)) {
      case AsideOutcome::Moved:
        log_line("il file di blocco " + name_of(name) + " " + found.unusable + ": messo da parte come " +
                 name_of(aside) + " e rifatto");
        break;
      case AsideOutcome::Replaced: break;
      case AsideOutcome::Failed: {
        const auto error = detail::last_error();
        log_line("il file di blocco " + name_of(name) + " " + found.unusable + " e non si può mettere da parte");
        return std::unexpected(io_error_of(name, error));
      }
    }
  }
  // A holder keeps it for one read and one small write; a holder that does not let go (stopped,
  // or a lock server that lost it) makes this change fail instead of hanging the caller.
  const auto deadline = std::chrono::steady_clock::now() + kStateLockWait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (flock_call(lock.fd_, LOCK_EX | LOCK_NB) == 0) return lock;
    const int e = errno;
    if (e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS) {
      // A file system without locks (NFSv3 without its lock service): the change goes on without,
      // as the temporary files do.
      if (!g_no_locks_logged.exchange(true))
        log_line("il file system di " + name_of(name) + " non offre blocchi dei file: i file di stato si cambiano senza blocco");
      return lock;
    }
    if (e != EWOULDBLOCK && e != EINTR) return std::unexpected(io_error_of(name, {e, std::generic_category()}));
    if (std::chrono::steady_clock::now() >= deadline)
      return app_fail("file di stato " + name_of(state_file) + " in uso da un altro programma: riprova", ErrorKind::Io);
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

StateFileLock& StateFileLock::operator=(StateFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

AppResult<std::optional<std::string>> state_file_read(const fs::path& path) {
  auto bytes = detail::file_read(path);
  if (!bytes) return std::unexpected(io_error_of(path, bytes.error()));
  return std::move(*bytes);
}

AppResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // A fresh temporary folder of its own for each write: a second writer never touches this one's
  // file, and nothing lying at a temporary name (a FIFO, a link) can stall or fail the write.
  auto file = core::TempFile::create(target);
  if (!file) return std::unexpected(app_error_from_io(file.error()));
  if (auto written = file->write(bytes); !written) return std::unexpected(app_error_from_io(written.error()));
  if (auto placed = file->commit(detail::g_sync.load()); !placed) return std::unexpected(app_error_from_io(placed.error()));
  return {};
}

Settings settings_current(AppService& service) {
  std::lock_guard lock(service.settings_lock);
  return service.settings.settings;
}

AppResult<Settings> settings_set_run(AppService& service, const records::SettingsInput& input) {
  Settings next;
  bool old_stats = false;
  {
    std::lock_guard lock(service.settings_lock);
    // The optional members fall back to the settings as the file holds them now, not as this
    // program loaded them.
    auto saved = state_file_update(
        service.settings.path, service.settings.settings, settings_parse,
        [&](Settings& current) -> AppResult<bool> {
          old_stats = current.installation_stats;
          next.auto_lock_minutes = input.auto_lock_minutes;
          next.lock_on_sleep = input.lock_on_sleep;
          next.lock_on_screen_lock = input.lock_on_screen_lock;
          next.lock_on_minimize = input.lock_on_minimize;
          next.clipboard_clear_seconds = input.clipboard_clear_seconds;
          next.screen_capture_protection = input.screen_capture_protection;
          next.language = input.language;
          next.theme = input.theme;
          next.breach_check = input.breach_check.value_or(current.breach_check);
          next.quick_unlock_days = input.quick_unlock_days.value_or(current.quick_unlock_days);
          next.update_channel = input.update_channel.value_or(current.update_channel);
          next.installation_stats = input.installation_stats.value_or(current.installation_stats);
          if (auto v = validate_settings(next); !v) return std::unexpected(std::move(v.error()));
          current = next;
          return true;
        },
        settings_format);
    if (!saved) return std::unexpected(std::move(saved.error()));
    service.settings.unread = false;
  }
  if (auto r = service.clipboard->set_clear_delay(next.clipboard_clear_seconds); !r)
    return std::unexpected(app_error_from_platform(r.error()));
  {
    std::lock_guard lock(service.installation_lock);
    if (old_stats && !next.installation_stats) {
      if (auto r = installation_id_retire(service.installation); !r) return std::unexpected(std::move(r.error()));
    } else if (!old_stats && next.installation_stats) {
      if (auto r = installation_id_ensure(service.installation, true); !r)
        return std::unexpected(std::move(r.error()));
    }
  }
  return next;
}

UnlockAttempts load_unlock_attempts(const std::optional<std::filesystem::path>& path, std::int64_t now) {
  UnlockAttempts attempts;
  attempts.path = path;
  if (!path) return attempts;
  auto bytes = detail::file_read(*path);
  if (bytes && !*bytes) return attempts;  // never failed
  if (bytes) {
    if (auto record = records::unlock_attempts_record_read(**bytes)) {
      attempts.failures = record->failures;
      attempts.last_failure = record->last_failure;
      return attempts;
    }
  }
  // A file that cannot be read counts as the worst, as one that does not read as the record.
  attempts.failures = 21;
  attempts.last_failure = now;
  return attempts;
}

void save_unlock_attempts(const UnlockAttempts& attempts) {
  if (!attempts.path) return;
  const auto text = records::unlock_attempts_record_write({attempts.failures, attempts.last_failure});
  (void)write_json_atomic(*attempts.path, text.view());
}

}  // namespace quorel::service
