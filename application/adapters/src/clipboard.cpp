/*
 * Each call goes straight to the platform manager that the adapter owns, and a failure comes back
 * as the service's error type, so callers above never handle a platform error. The start function
 * builds the chain from the bottom up: the GTK backend, the platform worker with its delay and
 * notice callback, then the adapter that takes over the worker's manager.
 */
#include "quorel/adapters/clipboard.hpp"

#include "quorel/adapters/platform_error.hpp"
#include "quorel/platform/clipboard_gtk.hpp"

namespace quorel::adapters {

// The methods dereference manager_ without a check, so the manager passed in must not be null.
ClipboardAdapter::ClipboardAdapter(std::unique_ptr<platform::ClipboardManager> manager)
    : manager_(std::move(manager)) {}

service::PlatformResult<void> ClipboardAdapter::copy_secret(std::string_view text) {
  if (auto r = manager_->copy_secret(text); !r) return std::unexpected(service_error_from_platform(r.error()));
  return {};
}

service::PlatformResult<void> ClipboardAdapter::clear_now() {
  if (auto r = manager_->clear_now(); !r) return std::unexpected(service_error_from_platform(r.error()));
  return {};
}

service::PlatformResult<void> ClipboardAdapter::set_clear_delay(std::uint64_t seconds) {
  if (auto r = manager_->set_clear_delay(seconds); !r) return std::unexpected(service_error_from_platform(r.error()));
  return {};
}

service::PlatformResult<std::unique_ptr<service::ClipboardManager>> start_clipboard_worker(
    std::function<void(bool cleared)> on_cleared, std::chrono::seconds delay) {
  auto manager = platform::start_clipboard_worker(platform::gtk_clipboard_backend(), delay, std::move(on_cleared));
  if (!manager) return std::unexpected(service_error_from_platform(manager.error()));
  return std::make_unique<ClipboardAdapter>(std::move(*manager));
}

}  // namespace quorel::adapters
