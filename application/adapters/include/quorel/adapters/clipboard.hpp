#pragma once
// The service's clipboard adapter over the platform's secret-safe clipboard.

#include <chrono>
#include <functional>
#include <memory>

#include "quorel/platform/clipboard.hpp"
#include "quorel/service/adapters.hpp"

namespace quorel::adapters {

class ClipboardAdapter final : public service::ClipboardManager {
 public:
  explicit ClipboardAdapter(std::unique_ptr<platform::ClipboardManager> manager);
  service::PlatformResult<void> copy_secret(std::string_view text) override;
  service::PlatformResult<void> clear_now() override;
  service::PlatformResult<void> set_clear_delay(std::uint64_t seconds) override;

 private:
  std::unique_ptr<platform::ClipboardManager> manager_;
};

// The setup hook's clipboard: the GTK clipboard, its worker thread started with the delay. Call
// it on the GTK thread (the one that turns the main loop), after gtk_init. `on_cleared` gets the
// flag of every clearing that did not fail (true: emptied), on the worker thread or the caller's,
// with the clipboard's lock held: it must only hand the notice on (for example emit an event).
service::PlatformResult<std::unique_ptr<service::ClipboardManager>> start_clipboard_worker(
    std::function<void(bool cleared)> on_cleared, std::chrono::seconds delay = std::chrono::seconds(30));

}  // namespace quorel::adapters
