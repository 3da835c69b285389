// The nine adapters the service is built with: the one place where the platform layers are
// chosen. The window's own (page events, file dialogs, main window), the Secret Service credential
// store, the GTK clipboard, the range client, the FIDO2 keys (libfido2), quick unlock (polkit and
// the Secret Service) and the screen and clipboard pictures (GTK) are real.

#include "adapters_setup.hpp"

#include "quorel/adapters/clipboard.hpp"
#include "quorel/adapters/credential_store.hpp"
#include "quorel/adapters/hardware_keys.hpp"
#include "quorel/adapters/image_source.hpp"
#include "quorel/adapters/quick_unlock.hpp"
#include "quorel/adapters/sync_transport.hpp"
#include "quorel/platform/breach_client.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::shell {

std::expected<service::Adapters, std::string> adapters_build(Shell& shell) {
  service::testing::Doubles stand_ins;
  service::Adapters adapters = stand_ins.adapters();
  adapters.quick_unlock = std::make_shared<adapters::PolkitQuickUnlockProvider>();
  // Built after gtk_init; its GTK calls are posted to the main loop.
  adapters.qr_images = std::make_unique<adapters::GtkQrImageSource>();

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
  adapters.hardware_keys = std::make_shared<adapters::FidoKeyProvider>();
  // The account server over HTTPS only, whatever origin the service was given; plain HTTP to
  // 127.0.0.1 only for the account server a test started (an automation run's own origin).
  adapters::SyncTransportOptions transport;
  transport.allow_loopback_http = !shell.options().sync_origin.empty();
  adapters.sync_transport = std::make_shared<adapters::CurlSyncTransport>(std::move(transport));
  adapters.browser = std::make_shared<adapters::XdgBrowserOpener>();
  return adapters;
}

}  // namespace quorel::shell
