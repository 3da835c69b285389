#pragma once
// Where the program keeps its data: the user's data folder ($XDG_DATA_HOME, by default
// ~/.local/share), the application folder "Quorel" inside it, and the vaults folder inside that.

#include <cstdlib>
#include <filesystem>

#include "quorel/platform/env.hpp"
#include "quorel/platform/platform_error.hpp"

namespace quorel::platform {

// $XDG_DATA_HOME when it names an absolute path (a relative one is ignored, as the XDG rules
// say), else $HOME/.local/share, else the home folder of the user's account; NoDataDir when none
// is known.
PlatformResult<std::filesystem::path> roaming_folder(const EnvLookup& env = std::getenv);
// The data folder, then "Quorel", then "vaults". Not created here.
PlatformResult<std::filesystem::path> vaults_folder(const EnvLookup& env = std::getenv);
// Makes "Quorel" in the data folder (with missing parents) and answers it; a folder made here is
// readable by the user alone (0700). A failure is Io.
PlatformResult<std::filesystem::path> application_folder_create(const std::filesystem::path& roaming);

}  // namespace quorel::platform
