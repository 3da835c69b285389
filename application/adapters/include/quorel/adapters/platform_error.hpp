#pragma once
// The platform layers' error as the service's own: same variant, same fields, same text.

#include "quorel/platform/platform_error.hpp"
#include "quorel/service/error.hpp"

namespace quorel::adapters {

service::PlatformError service_error_from_platform(const platform::PlatformError& error);

}  // namespace quorel::adapters
