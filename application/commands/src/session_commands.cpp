/*
 * Reads the quick-unlock arguments and forwards the session commands to the service. Only the
 * on/off switch has arguments; the status and activity jobs need just the service.
 */
#include "session_commands.hpp"

#include "quorel/records/args.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/quick_unlock.hpp"

namespace quorel::commands {

std::expected<QuickUnlockSetArgs, std::string> quick_unlock_set_read(const CallArgs& args) {
  QuickUnlockSetArgs out;
  QUOREL_ARG_TAKE(out.enabled, args.required<bool>("enabled"));
  // Not tied to enabled: a call with enabled true and no masterPassword passes the reader and
  // reaches quick_unlock_set_run with an empty optional.
  QUOREL_ARG_TAKE(out.master_password, args.optional<core::SecretString>("masterPassword"));
  return out;
}

service::AppResult<records::QuickUnlockStatus> quick_unlock_status_job(service::AppService& service) {
  return service::quick_unlock_status_run(service);
}

service::AppResult<records::QuickUnlockStatus> quick_unlock_set_job(service::AppService& service,
                                                                    QuickUnlockSetArgs& args) {
  return service::quick_unlock_set_run(service, args.enabled, args.master_password);
}

void session_touch_job(service::AppService& service) {
  // Reads the activity clock first, then stores it under the last-activity lock alone.
  service::activity_touch(service);
}

}  // namespace quorel::commands
