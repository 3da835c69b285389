/*
 * Supplies the pieces around writing, naming, finding and restoring backups: clock and local time,
 * safe file names, private folders, input limits, hex text and error mapping. Names flow from the
 * vault's name through file_stem_from_name, which cleans and shortens it, to the functions that
 * append a date and, for backups, a counter. In the other direction, the collecting functions scan
 * a folder and match both the file name and the vault id in the header. The naming functions only
 * look for a free name and create nothing.
 */
#include "backup_helpers_internal.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "create_internal.hpp"
#include "registry_internal.hpp"
#include "text_internal.hpp"
#include "unlock_internal.hpp"
#include "file_util.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace fs = std::filesystem;

namespace {

// Largest distance from UTC accepted, in seconds: 25 hours, 59 minutes and 59 seconds. Beyond it
// local_datetime_at answers UTC with offset 0.
constexpr std::int32_t kOffsetLimit = 93'599;

// std::tm counts years from 1900 and months from 0, hence the two shifts. A leap second, 60, is
// lowered to 59.
LocalDateTime from_tm(const std::tm& tm, std::uint32_t nanosecond, std::int32_t offset) {
  LocalDateTime out;
  out.year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  out.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  out.day = static_cast<std::uint8_t>(tm.tm_mday);
  out.hour = static_cast<std::uint8_t>(tm.tm_hour);
  out.minute = static_cast<std::uint8_t>(tm.tm_min);
  out.second = static_cast<std::uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  out.nanosecond = nanosecond;
  out.offset_seconds = offset;
  return out;
}

// True when nothing at all exists at the path (a dangling link counts as existing).
bool nothing_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
}

// The first `count` scalar values of a valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: "è" starts with 0xC3, below 0xE0, so it takes 2 bytes. The
    // min below keeps the index inside the text if the last character is cut short.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i = std::min(text.size(), i + len);
  }
  return text.substr(0, i);
}

// The longest prefix of a valid UTF-8 text within `bytes`, cut between characters.
std::string_view utf8_prefix_within(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte the cut would split a
  // character, so it moves back. For "aè" (3 bytes) within 2, byte 2 is a continuation, so the cut
  // moves to 1 and leaves "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string two(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

}  // namespace

std::int64_t unix_seconds_from(std::int64_t seconds) noexcept { return seconds < 0 ? 0 : seconds; }

// A clock that cannot be read, or one set before 1970, gives 0, so callers never see a negative
// time.
std::int64_t now_unix_seconds() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return unix_seconds_from(static_cast<std::int64_t>(ts.tv_sec));
}

// The UTC form is computed first as the fallback for a failed local conversion or an implausible
// offset; if even that fails, a default value is answered. tzset is called explicitly because
// localtime_r is not required to read the time zone setting itself.
LocalDateTime local_datetime_at(std::int64_t unix_seconds, std::uint32_t nanosecond) noexcept {
  const auto t = static_cast<time_t>(unix_seconds);
  std::tm local{};
  std::tm utc{};
  if (::gmtime_r(&t, &utc) == nullptr) return {};
  ::tzset();
  if (::localtime_r(&t, &local) == nullptr || local.tm_gmtoff > kOffsetLimit || local.tm_gmtoff < -kOffsetLimit)
    return from_tm(utc, nanosecond, 0);
  return from_tm(local, nanosecond, static_cast<std::int32_t>(local.tm_gmtoff));
}

LocalDateTime local_datetime_now() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return {};
  return local_datetime_at(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec));
}

storage::BackupLocalTime backup_local_time(const LocalDateTime& time) noexcept {
  storage::BackupLocalTime out;
  // The backup format holds the year in 16 bits, so one that does not fit becomes 1970 instead of
  // wrapping; the other fields are kept.
  out.year = (time.year >= 0 && time.year <= 65'535) ? static_cast<std::uint16_t>(time.year) : 1970;
  out.month = time.month;
  out.day = time.day;
  out.hour = time.hour;
  out.minute = time.minute;
  return out;
}

// Cuts twice: first to 64 characters, then, after sanitizing, to kFileStemMaxBytes, since 64
// characters can take up to 256 bytes in UTF-8. Dots are stripped from both ends, as a leading one
// would hide the file. A name with nothing left becomes "cassaforte".
std::string file_stem_from_name(std::string_view name) {
  const std::string clean = utf8_lossy(name);
  std::string replaced;
  sanitize_file_name(first_chars(clean, 64), replaced);
  std::string_view stem = trim_white_space(utf8_prefix_within(replaced, kFileStemMaxBytes));
  while (!stem.empty() && stem.front() == '.') stem.remove_prefix(1);
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  if (stem.empty()) return "cassaforte";
  return std::string(stem);
}

// Walks up to the nearest existing folder, then creates the missing ones from the top down. For
// /a/b/c with only /a present, `missing` holds c then b, and the reversed loop makes b first.
// Folders that already exist keep their permissions; new ones are open to the owner only.
std::error_code private_folders_create(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return detail::last_error();
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    // Saved at once, because the stat call below may overwrite errno.
    const int e = errno;
    struct stat st {};
    // Made meanwhile by someone else: fine when it is a folder.
    if (e == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return {e, std::generic_category()};
  }
  return {};
}

// Tries the plain name, then " (ripristinata)", then numbered suffixes from 2 to 99. A stored name
// that fails validation is replaced by the default one.
AppResult<std::string> restore_vault_name(const fs::path& vaults_folder, std::string_view stored_name) {
  std::string base = "Cassaforte ripristinata";
  if (validate_vault_name(stored_name)) base = std::string(trim_white_space(stored_name));
  const std::size_t base_chars = scalar_count(base);
  for (int n = 0; n < 100; ++n) {
    std::string suffix;
    if (n == 1) suffix = " (ripristinata)";
    if (n >= 2) suffix = " (ripristinata " + std::to_string(n) + ")";
    // The base is shortened so that the suffix always fits in 64 characters: " (ripristinata)"
    // takes 15, leaving 49 for the base.
    const std::size_t room = 64 > scalar_count(suffix) ? 64 - scalar_count(suffix) : 0;
    std::string candidate(first_chars(base, std::min(room, base_chars)));
    candidate += suffix;
    auto file = validate_vault_name(candidate);
    if (!file) continue;
    if (nothing_at(vaults_folder / *file)) return std::string(trim_white_space(candidate));
  }
  return app_fail("troppe casseforti con lo stesso nome", ErrorKind::AlreadyExists);
}

// The first copy for a given time text has no counter; later ones get -1, -2 and so on up to -999,
// after which the call fails.
AppResult<fs::path> backup_copy_name(const fs::path& folder, std::string_view vault_name, const LocalDateTime& now) {
  auto date = storage::backup_date_format(backup_local_time(now));
  if (!date) return std::unexpected(app_error_from_storage(date.error()));
  const std::string base = file_stem_from_name(vault_name) + "-" + *date;
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? base + ".quorel" : base + "-" + std::to_string(n) + ".quorel";
    if (nothing_at(folder / name)) return folder / name;
  }
  return app_fail("troppe copie di sicurezza con lo stesso nome", ErrorKind::AlreadyExists);
}

AppResult<fs::path> backup_copy_name(const fs::path& folder, std::string_view vault_name) {
  return backup_copy_name(folder, vault_name, local_datetime_now());
}

// Month and day are padded, so month 3 and day 7 give "-03-07". `extension` comes without its dot.
std::string export_file_name(std::string_view vault_name, std::string_view extension, const LocalDateTime& today) {
  char year[32];
  std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(today.year));
  std::string out = "Quorel-esportazione-" + file_stem_from_name(vault_name) + "-" + year + "-" + two(today.month) +
                    "-" + two(today.day) + ".";
  out += extension;
  return out;
}

std::string export_file_name(std::string_view vault_name, std::string_view extension) {
  return export_file_name(vault_name, extension, local_datetime_now());
}

// The limit counts characters, not bytes, so accented letters do not shorten it. The answer is a
// view of the caller's text, which must outlive it; `missing` is the message for an empty one.
AppResult<std::string_view> check_password_length(std::string_view text, std::string_view missing) {
  if (text.empty()) return app_fail(std::string(missing), ErrorKind::InvalidInput);
  if (scalar_count(text) > kPasswordMaxChars) return app_fail("password troppo lunga", ErrorKind::InvalidInput);
  return text;
}

AppResult<std::string_view> restore_password_length_check(const std::optional<core::SecretString>& text,
                                                          std::string_view missing) {
  if (!text) return app_fail(std::string(missing), ErrorKind::InvalidInput);
  return check_password_length(text->view(), missing);
}

// Empty input counts as absent, so a caller has one case to test instead of two.
std::optional<core::SecretBytes> optional_bytes_copy(const std::optional<std::span<const std::uint8_t>>& bytes) {
  if (!bytes || bytes->empty()) return std::nullopt;
  return core::SecretBytes(bytes->begin(), bytes->end());
}

std::expected<void, std::string> qr_text_write(core::SecretBytes& sink, std::span<const std::uint8_t> bytes) {
  // The first test keeps the subtraction in the second from wrapping below zero. With a limit of
  // 100, a sink of 60 and 50 new bytes, 60 > 50 refuses the write and leaves the sink unchanged.
  if (bytes.size() > kQrTextMaxBytes || sink.size() > kQrTextMaxBytes - bytes.size())
    return std::unexpected(std::string("QR troppo lungo"));
  sink.insert(sink.end(), bytes.begin(), bytes.end());
  return {};
}

// Appends to `text` without clearing it; each byte gives two digits, high half first, so 0xAF
// becomes "af".
void hex_lower(std::span<const std::uint8_t> bytes, std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  text.reserve(text.size() + 2 * bytes.size());
  for (const auto b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
}

std::string hex_lower_digest(std::span<const std::uint8_t> bytes) {
  std::string out;
  hex_lower(bytes, out);
  return out;
}

// Separates a file that could not be reached from one that was read but is no valid backup. I/O
// errors keep their own mapping, apart from a missing file, which becomes NotFound; whatever
// remains is BackupInvalid.
AppError backup_missing_error(const storage::StorageError& error) {
  using K = storage::StorageErrorKind;
  if (error.kind == K::Io) {
    if (error.io == std::errc::no_such_file_or_directory)
      return AppError{"file di backup inesistente", ErrorKind::NotFound};
    return app_error_from_storage(error);
  }
  if (error.kind == K::Core && error.core.kind == core::CoreErrorKind::BackupIo) return app_error_from_storage(error);
  return AppError{storage::storage_error_text(error), ErrorKind::BackupInvalid};
}

std::vector<BackupFileEntry> backup_files_collect(const fs::path& folder, std::string_view vault_name,
                                                  const core::Id& vault_id) {
  return backup_files_collect(folder, [&](const fs::path& path) { return backup_file_select(path, vault_name, vault_id); });
}

// A folder that cannot be opened gives an empty list, and an error midway ends the scan with what
// was found. Symbolic links are skipped, because symlink_status looks at the link and not its
// target.
std::vector<BackupFileEntry> backup_files_collect(const fs::path& folder, const BackupFileSelect& select) {
  std::vector<BackupFileEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    if (auto found = select(it->path())) out.push_back(std::move(*found));
  }
  return out;
}

// Tests the name before opening the file, so unrelated files cost no read. The vault id in the
// header then decides: two vaults with the same name may share a folder, and pruning one must not
// delete the other's copies. A file whose header cannot be read is not selected, hence not pruned
// either.
std::optional<BackupFileEntry> backup_file_select(const fs::path& path, std::string_view vault_name,
                                                  const core::Id& vault_id) {
  const std::string name = path.filename().string();
  if (utf8_lossy(name) != name) return std::nullopt;
  auto key = storage::backup_file_name_matches(name, vault_name);
  if (!key) return std::nullopt;
  auto header = storage::backup_header_read_file(path);
  if (!header || header->vault_id != vault_id) return std::nullopt;
  return BackupFileEntry{std::move(key->first), key->second, path};
}

}  // namespace quorel::service
