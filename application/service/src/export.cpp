#include "export_internal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quorel/core/secret.hpp"
#include "quorel/core/temp_files.hpp"
#include "quorel/import/export.hpp"
#include "locking_internal.hpp"
#include "quick_unlock_internal.hpp"
#include "registry_internal.hpp"
#include "text_internal.hpp"
#include "unlock_internal.hpp"
#include "error_internal.hpp"
#include "guarded_internal.hpp"

namespace quorel::service {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStemMaxChars = 64;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// At most the first `n` scalar values of a valid UTF-8 text.
std::string_view scalar_prefix(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string file_stem_of(std::string_view name) {
  const std::string clean = utf8_lossy(name);
  std::string replaced;
  sanitize_file_name(scalar_prefix(clean, kStemMaxChars), replaced);
  std::string_view stem = trim_white_space(replaced);
  while (!stem.empty() && stem.front() == '.') stem.remove_prefix(1);
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  return stem.empty() ? std::string("cassaforte") : std::string(stem);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int seam_fail(const ExportFileSeam& seam, ExportFileStep step) { return seam.fail ? seam.fail(step) : 0; }

// Errors of an unnamed temporary file that mean the file system (or kernel) has none: the named
// file is used there instead.
bool unnamed_unsupported(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS; }

// The temporary file of an export. Where the file system allows it the file has no name until its
// content is complete and synced, so a crash leaves no plain text behind; elsewhere it lies in a
// marked temporary folder beside the target, removed on every failure the process lives through
// and, after a crash, by the next export into that folder or the next start.
struct ExportTemp {
  int fd = -1;                           // the unnamed file
  std::optional<core::TempFile> named;   // or the named one

  ExportTemp() = default;
  ExportTemp(const ExportTemp&) = delete;
  ExportTemp& operator=(const ExportTemp&) = delete;
  ExportTemp(ExportTemp&& other) noexcept : fd(std::exchange(other.fd, -1)), named(std::move(other.named)) {
    other.named.reset();
  }
  ~ExportTemp() { discard(); }

  int write_fd() const { return named ? named->fd() : fd; }

  // Closes the file and removes it if it has a name.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    named.reset();
  }
  // Discards the file; answers the error that ended the write.
  AppError abandon(int error) {
    discard();
    return app_error_from_io(errno_code(error));
  }
  AppError abandon(std::error_code error) {
    discard();
    return app_error_from_io(error);
  }

  // Gives the complete (and synced) file its name: without `replace` only when the target is free,
  // with it replacing whatever is there.
  AppResult<void> place(const fs::path& folder, const fs::path& target, bool replace, const ExportFileSeam& seam) {
    // Synced already; the folder is flushed by the caller.
    constexpr core::TempFile::SyncFunction kSynced = [](int) { return 0; };
    if (named) {
      if (replace) {
        if (const int e = seam_fail(seam, ExportFileStep::Replace); e != 0) return std::unexpected(abandon(e));
      }
      auto placed = replace ? named->commit(kSynced) : named->commit_new(kSynced);
      if (!placed) return std::unexpected(abandon(placed.error()));
      named.reset();
      return {};
    }
    if (!replace) {
      if (const int e = link_unnamed(target); e != 0) return std::unexpected(abandon(e));
      if (::close(std::exchange(fd, -1)) != 0) {
        const int e = errno;
        ::unlink(target.c_str());
        return std::unexpected(app_error_from_io(errno_code(e)));
      }
      return {};
    }
    // No call replaces a file with an unnamed one: it gets a name first, for the moment before the
    // rename, inside a marked folder of ours that the next export here or the next start removes
    // should the process die in that moment.
    auto dir = core::TempDir::create(folder, core::TempRemember::Yes);
    if (!dir) return std::unexpected(abandon(dir.error()));
    const fs::path staged = dir->path() / target.filename();
    if (const int e = link_unnamed(staged); e != 0) return std::unexpected(abandon(e));
    if (::close(std::exchange(fd, -1)) != 0) return std::unexpected(abandon(errno));
    if (const int e = seam_fail(seam, ExportFileStep::Replace); e != 0) return std::unexpected(abandon(e));
    if (::rename(staged.c_str(), target.c_str()) != 0) return std::unexpected(abandon(errno));
    return {};  // the folder goes with `dir`
  }

 private:
  // Links the unnamed file at `path`; answers the errno of a failure (EEXIST when taken).
  int link_unnamed(const fs::path& path) const {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int e = errno;
    if (e != ENOENT) return e;
    // No /proc: the direct form, which some systems grant only to privileged processes.
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
  }
};

// A private (0600) temporary file for the export to `target`: unnamed where possible.
AppResult<ExportTemp> export_temp_open(const fs::path& folder, const fs::path& target, const ExportFileSeam& seam) {
  ExportTemp temp;
  int e = seam_fail(seam, ExportFileStep::CreateUnnamed);
  if (e == 0) {
    temp.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (temp.fd < 0) e = errno;
  }
  if (e != 0) {
    if (!unnamed_unsupported(e)) return std::unexpected(app_error_from_io(errno_code(e)));
    // In a marked folder of its own (0700, the file 0600): no other user reads the plain text,
    // nothing lying at a name can be followed, and a crash's copy is found again.
    auto named = core::TempFile::create(target, core::TempRemember::Yes);
    if (!named) return std::unexpected(app_error_from_io(named.error()));
    temp.named.emplace(std::move(*named));
  }
  if (::fchmod(temp.write_fd(), 0600) != 0) return std::unexpected(temp.abandon(errno));
  return temp;
}

// The open-vault check: the open vault's id and display name, the last activity set.
struct OpenVault {
  core::Id id{};
  std::string name;
};
AppResult<OpenVault> open_vault_check(AppService& service, const core::Id* expected) {
  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service, expected); !open) return std::unexpected(std::move(open.error()));
  return OpenVault{service.session->db.vault_id(), service.session->info.name};
}

}  // namespace

std::string_view export_extension(records::ExportFormatDto format) noexcept {
  return format == records::ExportFormatDto::QuorelJson ? "json" : "csv";
}

std::string export_file_name(std::string_view display_name, std::string_view extension, std::int64_t now) {
  const auto t = static_cast<std::time_t>(now);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) ::gmtime_r(&t, &tm);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string name = "Quorel-esportazione-";
  name += file_stem_of(display_name);
  name += '-';
  name += date;
  name += '.';
  name += extension;
  return name;
}

std::string export_path_with_extension(std::string path, std::string_view extension) {
  const auto slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view file_name = std::string_view(path).substr(start);
  const auto dot = file_name.rfind('.');
  const bool has = dot != std::string_view::npos && dot != 0;
  if (!has || !ascii_iequal(file_name.substr(dot + 1), extension)) {
    path += '.';
    path += extension;
  }
  return path;
}

ExportWriters export_writers() {
  ExportWriters w;
  w.simple_csv = [](std::span<const storage::StoredItem> entries, std::int64_t) {
    return import::export_simple_csv(entries);
  };
  w.bitwarden_csv = [](std::span<const storage::StoredItem> entries, std::int64_t) {
    return import::export_bitwarden_csv(entries);
  };
  w.quorel_json = [](std::span<const storage::StoredItem> entries, std::int64_t at) {
    return import::export_quorel_json(entries, at);
  };
  return w;
}

AppResult<void> export_file_write(const fs::path& target, std::span<const std::uint8_t> bytes, bool replace,
                                  const ExportFileSeam& seam) {
  struct stat st {};
  // A given path is never replaced: a dangling link counts as a file too.
  if (!replace && ::lstat(target.c_str(), &st) == 0) return std::unexpected(app_error_from_io(errno_code(EEXIST)));
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // What exports killed before their end left here: copies under names the user never chose.
  (void)core::temp_sweep(folder);
  if (const int e = seam_fail(seam, ExportFileStep::Create); e != 0) return std::unexpected(app_error_from_io(errno_code(e)));
  auto temp = export_temp_open(folder, target, seam);
  if (!temp) return std::unexpected(std::move(temp.error()));

  std::size_t done = 0;
  while (done < bytes.size()) {
    if (const int e = seam_fail(seam, ExportFileStep::Write); e != 0) return std::unexpected(temp->abandon(e));
    const auto n = ::write(temp->write_fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(temp->abandon(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int e = seam_fail(seam, ExportFileStep::Sync); e != 0) return std::unexpected(temp->abandon(e));
  if (::fsync(temp->write_fd()) != 0) return std::unexpected(temp->abandon(errno));
  if (const int e = seam_fail(seam, ExportFileStep::Rename); e != 0) return std::unexpected(temp->abandon(e));
  if (auto placed = temp->place(folder, target, replace, seam); !placed) return placed;
  // The new name on the disk too (best effort: the file itself is already synced).
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

AppResult<records::ExportResult> vault_export(AppService& service, records::ExportFormatDto format,
                                              const std::optional<std::string>& path,
                                              const core::SecretString& master_password,
                                              const std::optional<core::SecretString>& pin) {
  return vault_export_with(service, format, path, master_password, pin, export_writers(), {});
}

AppResult<records::ExportResult> vault_export_with(AppService& service, records::ExportFormatDto format,
                                                   const std::optional<std::string>& path,
                                                   const core::SecretString& master_password,
                                                   const std::optional<core::SecretString>& pin,
                                                   const ExportWriters& writers, const ExportFileSeam& seam) {
  auto first = open_vault_check(service, nullptr);
  if (!first) return std::unexpected(std::move(first.error()));
  const core::Id vault = first->id;

  if (master_password.empty()) return app_fail("password principale mancante", ErrorKind::InvalidInput);
  if (scalar_count(master_password.view()) > kPasswordMaxChars)
    return app_fail("password troppo lunga", ErrorKind::InvalidInput);
  if (auto r = unlock_throttle_check(service); !r) return std::unexpected(std::move(r.error()));
  {
    auto proof = primary_slot_unwrap(service, master_password.view(), pin);
    if (!proof) return std::unexpected(std::move(proof.error()));
    core::secure_wipe(proof->data(), proof->size());  // proof enough: the key itself is not used
  }
  unlock_attempts_reset(service);

  // The same vault still open: a vault opened meanwhile was not the one the password proved.
  auto second = open_vault_check(service, &vault);
  if (!second) return std::unexpected(std::move(second.error()));

  const std::string_view extension = export_extension(format);
  std::string chosen;
  bool from_dialog = false;
  if (path) {
    if (path->empty()) return app_fail("percorso vuoto", ErrorKind::InvalidInput);
    chosen = *path;
  } else {
    std::string filter(extension);
    for (char& c : filter) c = static_cast<char>(c - 'a' + 'A');
    auto picked = service.dialogs->save_export(filter, extension,
                                               export_file_name(second->name, extension, service.now()));
    if (!picked) return std::unexpected(cancelled_error());
    chosen = picked->native();
    from_dialog = true;
  }
  std::string target = export_path_with_extension(chosen, extension);
  // Only a name the user confirmed in the dialog may replace a file.
  const bool replace = from_dialog && target == chosen;

  auto out = export_write_guarded(service, vault, format, writers);
  if (!out) return std::unexpected(std::move(out.error()));
  auto written = export_file_write(target, out->bytes.bytes(), replace, seam);
  out->bytes = core::SecretString();  // the wiping allocator clears the whole buffer as it goes
  if (!written) return std::unexpected(std::move(written.error()));

  records::ExportResult result;
  result.path = path_display(fs::path(target));
  result.exported = out->exported;
  result.skipped = out->skipped;
  return result;
}

}  // namespace quorel::service
