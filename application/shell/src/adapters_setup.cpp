// The nine adapters the service is built with: the one place where the platform layers are
// chosen. The window's own (page events, file dialogs, main window), the Secret Service credential
// store, the GTK clipboard and the range client are real; hardware keys, quick unlock and QR
// images have no Linux layer yet and stand in as unavailable.

#include "adapters_setup.hpp"

#include "quorel/adapters/clipboard.hpp"
#include "quorel/adapters/credential_store.hpp"
#include "quorel/adapters/sync_transport.hpp"
#include "quorel/platform/breach_client.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::shell {

std::expected<service::Adapters, std::string> adapters_build(Shell& shell) {
  service::testing::Doubles stand_ins;
  // Never offer what the stand-ins cannot keep across a restart: a hardware key or a quick-unlock
  // enrolment held only in memory would be gone at the next start.
  stand_ins.hardware_keys->unsupported = records::HardwareKeyUnsupportedReason::ApiMissing;
  stand_ins.quick_unlock->available = false;
  stand_ins.quick_unlock->reason = 1;  // not implemented
  service::Adapters adapters = stand_ins.adapters();

  adapters.events = shell.page_events();
  adapters.credential_store = std::make_unique<adapters::SecretServiceCredentialStore>();
  // Runs on the main thread after gtk_init, as the clipboard needs; the notice goes to the page.
  auto clipboard = adapters::start_clipboard_worker(
      [events = adapters.events](bool cleared) { events->on_clipboard_cleared(cleared); });
  if (!clipboard) return std::unexpected("appunti non disponibili: " + service::platform_error_text(clipboard.error()));
  adapters.clipboard = std::move(*clipboard);
  adapters.dialogs = shell.file_dialogs();
  platform::BreachClientOptions breach;
  breach.base_url = std::string(platform::kBreachRangeBaseUrl);
  adapters.breach = std::make_unique<platform::CurlBreachApi>(std::move(breach));
  adapters.main_window = shell.main_window_probe();
  // The account server over HTTPS only, whatever origin the service was given.
  adapters.sync_transport = std::make_shared<adapters::CurlSyncTransport>();
  adapters.browser = std::make_shared<adapters::XdgBrowserOpener>();
  return adapters;
}

}  // namespace quorel::shell
