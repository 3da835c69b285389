/*
 * Holds the one shared AppService behind a mutex: the first non-null registration wins, and
 * lookups hand out shared ownership of it.
 */
#include "quorel/commands/app_state.hpp"

namespace quorel::commands {

bool AppStateSlot::register_service(std::shared_ptr<service::AppService> service) {
  if (!service) return false;
  std::lock_guard lock(mutex_);
  if (service_) return false;
  service_ = std::move(service);
  return true;
}

std::shared_ptr<service::AppService> AppStateSlot::app_state_lookup() const {
  std::lock_guard lock(mutex_);
  return service_;
}

}  // namespace quorel::commands
