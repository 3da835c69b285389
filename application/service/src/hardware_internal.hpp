#pragma once
// The parts of quorel/service/hardware.hpp used only inside the service.

#include "quorel/service/hardware.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"
#include "quorel/records/app_replies.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/rows.hpp"

namespace quorel::service {

// Locked without an open vault; refreshes the last activity.
AppResult<HardwareKeyContext> hardware_key_context_read(AppService& service);
// One assertion over the given keys; answers the slot of the key that was touched.
AppResult<HardwareKeyAnswer> hardware_key_assert(AppService& service,
                                                 std::span<const storage::HardwareKeyCredential> credentials,
                                                 const std::optional<core::SecretString>& pin);
// Registers a new key (refused by the key when it holds an excluded credential), then asks it once
// for its output under a fresh salt: two touches.
AppResult<HardwareKeyEnrollment> hardware_key_enroll(AppService& service,
                                                     std::span<const std::vector<std::uint8_t>> exclude,
                                                     const std::optional<core::SecretString>& pin);

}  // namespace quorel::service
