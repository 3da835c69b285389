/*
 * Collects, in one hold of the session lock, the hardware-key registrations that a backup with its
 * own password needs, so the requirement and the list describe the same vault state.
 */
#include "backup_guarded.hpp"

#include "locking_internal.hpp"
#include "quorel/storage/key_slots.hpp"
#include "error_internal.hpp"

namespace quorel::service {

AppResult<std::vector<storage::HardwareKeyCredential>> backup_source_guarded(AppService& service) {
  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
  auto& db = service.session->db;
  auto required = storage::hardware_key_required(db);
  if (!required) return std::unexpected(app_error_from_storage(required.error()));
  // An empty list means no key is required, which callers can tell from an error.
  if (!*required) return std::vector<storage::HardwareKeyCredential>{};
  auto list = storage::hardware_key_credentials_list(db);
  if (!list) return std::unexpected(app_error_from_storage(list.error()));
  return std::move(*list);
}

}  // namespace quorel::service
