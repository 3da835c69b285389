/*
 * Finds the per-user data directory and creates the application folder in it. roaming_folder()
 * tries XDG_DATA_HOME, then HOME, then the user database, and takes only absolute paths;
 * vaults_folder() builds on it and creates nothing. Only application_folder_create() changes the
 * disk.
 */
#include "quorel/platform/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quorel::platform {

namespace fs = std::filesystem;

namespace {

// An absolute path from the environment, or nothing.
const char* absolute_env(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

PlatformResult<fs::path> roaming_folder(const EnvLookup& env) {
  if (const char* data = absolute_env(env, "XDG_DATA_HOME")) return fs::path(data);
  if (const char* home = absolute_env(env, "HOME")) return fs::path(home) / ".local" / "share";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry, so both are tested. pw_dir
  // points into buffer and is copied into the path before buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir) / ".local" / "share";
  return std::unexpected(PlatformError::of(PlatformErrorKind::NoDataDir));
}

PlatformResult<fs::path> vaults_folder(const EnvLookup& env) {
  auto roaming = roaming_folder(env);
  if (!roaming) return roaming;
  return *roaming / "Quorel" / "vaults";
}

PlatformResult<fs::path> application_folder_create(const fs::path& roaming) {
  const fs::path folder = roaming / "Quorel";
  std::error_code ec;
  fs::create_directories(roaming, ec);
  if (ec) return std::unexpected(platform_error_from_io(ec));
  // EEXIST is accepted so that repeated calls succeed; is_directory below then refuses a plain
  // file of that name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(platform_error_from_io(std::error_code(errno, std::generic_category())));
  if (!fs::is_directory(folder, ec))
    return std::unexpected(platform_error_from_io(std::make_error_code(std::errc::not_a_directory)));
  return folder;
}

}  // namespace quorel::platform
