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

// The key a link is asked with, and the request already saved with it (to be taken up).
struct LinkKey {
  DeviceKey key;
  std::optional<PendingLink> saved;
};
// The key of a new link, decided on the entry as the store holds it now: the seed this computer is
// linking with (saved by this program or another), taken up with its saved request, or else a new
// key saved in a fresh identity, also in place of `refused` (a seed the server refused) while no
// request is saved with it. Fails when the entry is linked.
AppResult<LinkKey> device_identity_new(AppService& service, const core::SecretArray<32>* refused = nullptr);
// Writes or clears the saved link request of an identity that is still linking.
AppResult<void> link_request_store(AppService& service, const std::optional<PendingLink>& link);

}  // namespace quorel::service
