#pragma once
// The guarded read of the open vault that a backup with its own password starts from.

#include <vector>

#include "error_internal.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/rows.hpp"

namespace quorel::service {

// Under the session lock (locked when no vault is open; the activity is refreshed otherwise): the
// hardware-key registrations of the primary slots when every primary slot needs a key, else none.
AppResult<std::vector<storage::HardwareKeyCredential>> backup_source_guarded(AppService& service);

}  // namespace quorel::service
