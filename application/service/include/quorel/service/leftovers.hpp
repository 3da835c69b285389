#pragma once
// The start's sweep of what earlier runs left: temporary folders of killed or failed writes beside
// the state files, the vaults and their backups, in each automatic-backup folder and in the places
// the record of temporary files names (an export's folder). It runs on a thread of its own once the
// window is up: a slow or unreadable folder holds up nothing.

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "quorel/core/temp_files.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// The places of the start's sweep, in order: the application folder, the vaults folder and its
// backups (at least a day old there, as another computer may be writing into a shared one), the
// server-backup work folder "cloud-tmp" (also a day), then each automatic-backup folder (a day).
std::vector<core::TempSweepPlace> leftover_places(AppService& service);

// Sweeps the service's places, then `more`, then the recorded ones, on a detached thread that
// holds the service only while it reads the places. The error of a thread that cannot be made.
std::error_code leftovers_sweep_start(const std::shared_ptr<AppService>& service,
                                      std::vector<core::TempSweepPlace> more = {});

}  // namespace quorel::service
