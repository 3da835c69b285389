// The nine adapters the service is built with. The one place where the platform layers are
// chosen: the window's own (page events, file dialogs, main window) and the range client are
// real; the credential store, the clipboard, hardware keys, quick unlock and QR images are still
// the in-memory stand-ins until their Linux layers are wired in here.

#include "adapters_setup.hpp"

#include "quorel/platform/breach_client.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::shell {

service::Adapters adapters_build(Shell& shell) {
  service::testing::Doubles stand_ins;
  // Never offer what the stand-ins cannot keep across a restart: a hardware key or a quick-unlock
  // enrolment held only in memory would be gone at the next start.
  stand_ins.hardware_keys->unsupported = records::HardwareKeyUnsupportedReason::ApiMissing;
  stand_ins.quick_unlock->available = false;
  stand_ins.quick_unlock->reason = 1;  // not implemented
  service::Adapters adapters = stand_ins.adapters();

  adapters.events = shell.page_events();
  adapters.dialogs = shell.file_dialogs();
  platform::BreachClientOptions breach;
  breach.base_url = std::string(platform::kBreachRangeBaseUrl);
  adapters.breach = std::make_unique<platform::CurlBreachApi>(std::move(breach));
  adapters.main_window = shell.main_window_probe();
  return adapters;
}

}  // namespace quorel::shell
