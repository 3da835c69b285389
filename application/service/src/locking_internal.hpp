#pragma once
// The parts of quorel/service/locking.hpp used only inside the service.

#include "quorel/service/locking.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/records/events.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// The one open-vault check, for a caller that holds the session lock (asserted in debug builds): a
// session (else locked, activity untouched), the activity refreshed unless left alone (an automatic
// task never postpones an inactivity lock), the expected vault when given (else locked: another
// vault was opened meanwhile).
enum class Activity { Touch, Leave };
AppResult<VaultSession*> open_session_step(AppService& service, const core::Id* expected = nullptr,
                                           Activity activity = Activity::Touch);

}  // namespace quorel::service
