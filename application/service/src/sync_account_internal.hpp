#pragma once
// The parts of quorel/service/sync_account.hpp used only inside the service.

#include "quorel/service/sync_account.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/records/app_replies.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/service/customer_pages.hpp"
#include "error_internal.hpp"
#include "sync_request_internal.hpp"
#include "sync_state_internal.hpp"

namespace quorel::service {

// A new device key saved in a fresh identity.
AppResult<DeviceKey> device_identity_new(AppService& service);
// Writes or clears the saved link request of an identity that is still linking.
AppResult<void> link_request_store(AppService& service, const std::optional<PendingLink>& link);

}  // namespace quorel::service
