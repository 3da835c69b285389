#pragma once
// The parts of quorel/service/item_writes.hpp used only inside the service.

#include "quorel/service/item_writes.hpp"

#include <cstdint>
#include <string_view>

#include "quorel/records/item_input.hpp"
#include "quorel/records/vault_replies.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// Takes every member out of the folder (one write each), then deletes the record with its history.
AppResult<void> item_delete_apply(VaultSession& session, const core::Id& id, std::int64_t now);

}  // namespace quorel::service
