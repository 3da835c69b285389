#pragma once
// The registered application state: the one shared handle to the vault service. Start-up
// registers it once; every command call takes its own counted reference from here and hands it
// to its job. Before registration there is no service and calls answer "app non inizializzata".

#include <memory>
#include <mutex>

namespace quorel::service {
class AppService;
}

namespace quorel::commands {

class AppStateSlot {
 public:
  // Registers the service; false, changing nothing, when one is already registered or `service`
  // is empty.
  bool register_service(std::shared_ptr<service::AppService> service);
  // A new counted reference to the service, or empty before registration.
  std::shared_ptr<service::AppService> app_state_lookup() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<service::AppService> service_;
};

}  // namespace quorel::commands
