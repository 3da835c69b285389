/*
 * Lists the folders where temporary files can be left behind, each with an age limit, and sweeps
 * them on a detached thread. The list is built on that thread from the service's folders and its
 * automatic backup state, then extended with the caller's own places.
 */
#include "quorel/service/leftovers.hpp"

#include <pthread.h>

#include <mutex>
#include <thread>

#include "quorel/storage/temp_files.hpp"

namespace quorel::service {

std::vector<core::TempSweepPlace> leftover_places(AppService& service) {
  std::vector<core::TempSweepPlace> places;
  if (service.folders.app_folder) places.push_back({*service.folders.app_folder, 0});
  if (!service.folders.vaults.empty()) {
    places.push_back({service.folders.vaults, storage::kTempMaxAgeSeconds});
    places.push_back({service.folders.vaults / "copie-di-sicurezza", storage::kTempMaxAgeSeconds});
  }
  // Server-backup work folders: a day, as a transfer may run long and, on a home shared over the
  // network, hold a lock this computer does not see.
  if (service.folders.app_folder)
    places.push_back({*service.folders.app_folder / "cloud-tmp", storage::kTempMaxAgeSeconds});
  // Held until the return, so the backup map can't change while its folders are copied out.
  std::lock_guard lock(service.auto_backup_lock);
  for (const auto& [vault, state] : service.auto_backup.data.vaults) {
    if (state.folder) places.push_back({std::filesystem::path(*state.folder), storage::kTempMaxAgeSeconds});
  }
  return places;
}

std::error_code leftovers_sweep_start(const std::shared_ptr<AppService>& service,
                                      std::vector<core::TempSweepPlace> more) {
  // The thread holds only a weak reference: if the service is gone before the list is built, it
  // ends without sweeping.
  std::weak_ptr<AppService> weak = service;
  try {
    std::thread([weak, more = std::move(more)] {
      (void)::pthread_setname_np(::pthread_self(), "quorel-sweep");
      std::vector<core::TempSweepPlace> places;
      {
        auto strong = weak.lock();
        if (!strong) return;
        // The strong reference ends with this block, so a long sweep doesn't keep the service
        // alive.
        places = leftover_places(*strong);
      }
      places.insert(places.end(), more.begin(), more.end());
      core::temp_places_sweep(places);
    }).detach();
  } catch (const std::system_error& e) {
    // Reached when the thread can't be started; what the sweep itself meets is not reported here.
    return e.code();
  }
  return {};
}

}  // namespace quorel::service
