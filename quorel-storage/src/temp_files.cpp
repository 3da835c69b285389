/*
 * Puts a finished file under its final name without replacing one already there, with helpers for
 * temporary folders, backup names, leftover logs and key slots. temp_dir_create asks for a folder
 * in the target's own directory, which lets temp_file_persist link or rename within one file
 * system. The move tries a hard link first and falls back to claiming the name and renaming.
 */
#include "quorel/storage/temp_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "quorel/core/utf8.hpp"
#include "quorel/core/values.hpp"

namespace quorel::storage {

namespace detail {
namespace {
std::atomic<LinkFunction> g_link{nullptr};
}  // namespace
void set_link_function(LinkFunction function) noexcept { g_link.store(function); }
}  // namespace detail

namespace {

StorageError io_from_errno(int err) { return StorageError::io_error(std::error_code(err, std::generic_category())); }

// A replacement function must behave like link: return 0 on success, else set errno, which
// temp_file_persist reads to choose between refusal and fallback.
int do_link(const char* from, const char* to) {
  if (auto f = detail::g_link.load()) return f(from, to);
  return ::link(from, to);
}

// Syncing a file does not make its directory entry durable, so the folder is synced too. Failures
// are ignored, as the file is already in place.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

StorageResult<TemporaryDir> temp_dir_create(const std::filesystem::path& target) {
  auto dir = core::TempDir::create(target.parent_path());
  if (!dir) return std::unexpected(StorageError::io_error(dir.error()));
  return std::move(*dir);
}

std::size_t sweep_temp_files(const std::filesystem::path& folder, std::int64_t max_age_seconds) {
  return core::temp_sweep(folder, max_age_seconds);
}

// The link comes first because it fails on an existing target, where rename would silently replace
// it. The source's contents are not synced here.
StorageResult<void> temp_file_persist(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (do_link(source.c_str(), target.c_str()) == 0) {
    // The complete file is in place. A source that cannot be unlinked stays inside its temporary
    // folder, which is removed with it, so this is not a failure of the move.
    (void)::unlink(source.c_str());
    sync_directory(target.parent_path());
    return {};
  }
  if (errno == EEXIST) return std::unexpected(StorageError::file_exists(target));

  // No hard links here: claim the name exclusively, then rename the file over the placeholder.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(StorageError::file_exists(target));
    return std::unexpected(io_from_errno(errno));
  }
  ::close(fd);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    // Saved because the cleanup calls can overwrite errno. The placeholder is removed only if it
    // is still an empty regular file.
    const int err = errno;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) (void)::unlink(target.c_str());
    return std::unexpected(io_from_errno(err));
  }
  sync_directory(target.parent_path());
  return {};
}

// An empty log counts as none, and so does one that cannot be examined.
bool wal_file_exists(const std::filesystem::path& database) {
  std::string wal = database.string();
  wal += "-wal";
  struct stat st {};
  if (::stat(wal.c_str(), &st) != 0) return false;
  return st.st_size > 0;
}

// Replaces unsuitable characters, trims both ends, then limits the bytes: " a/b. " becomes "a_b".
// The 64-character cut comes before trimming, so leading blanks use it up.
std::string backup_file_stem(std::string_view name) {
  constexpr std::size_t kMaxChars = 64;
  std::vector<UChar32> chars;
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), 0x7FFFFFFF));
  std::int32_t i = 0;
  while (i < n && chars.size() < kMaxChars) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Ill-formed input decodes to a negative value; replacing it leaves only scalars for the
    // encoder below.
    if (c < 0) c = 0xFFFD;
    switch (c) {
      case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
        c = U'_';
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U'_';
    }
    chars.push_back(c);
  }
  auto trimmed = [](UChar32 c) { return c == U'.' || u_isUWhiteSpace(c); };
  auto first = std::find_if_not(chars.begin(), chars.end(), trimmed);
  // The backward search stops at `first`, so a name of only blanks and full stops gives an empty
  // range.
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), trimmed).base();
  if (first >= last) return "Cassaforte";
  // The date, counter and extension added to the stem must still fit a 255-byte file name.
  constexpr std::size_t kMaxBytes = 200;
  std::string out;
  for (auto it = first; it != last; ++it) {
    char buf[4];
    const std::size_t len = core::utf8_encode(static_cast<char32_t>(*it), buf);  // scalars only, see above
    // Tested before appending, so no character is split: of 64 four-byte characters, 50 fit.
    if (out.size() + len > kMaxBytes) break;
    out.append(buf, len);
  }
  // A cut may leave white space or a full stop at the end.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "Cassaforte";
  return out;
}

void primary_slots_retain(std::vector<core::KeySlot>& slots) {
  std::erase_if(slots, [](const core::KeySlot& s) { return s.kind != core::SlotKind::Primary; });
}

// Returns the number of rows removed, which must be read before another write on this connection
// changes it.
StorageResult<std::uint64_t> key_slots_delete_all(Connection& connection) {
  auto stmt = connection.prepare("DELETE FROM key_slots");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint64_t>(sqlite3_changes64(connection.handle()));
}

}  // namespace quorel::storage
