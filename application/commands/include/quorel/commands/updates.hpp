#pragma once
// What the update, installation and account-page commands reach besides the service: the update
// found by the last check (`PendingUpdate`), and the facilities the start-up hands over (the
// updater's settings from the application configuration, the customer area, the URL handler).

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/platform/browser.hpp"
#include "quorel/platform/updater.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/service/customer_pages.hpp"
#include "quorel/service/service.hpp"

namespace quorel::commands {

class AppStateSlot;
class CommandHost;
struct CommandRuntime;

// The update server's origin, shared by the update check and the installation-id deletions.
inline constexpr std::string_view kUpdateOrigin = "https://updates.quorel.app";

// Set once at start-up, before the first call.
struct AppFacilities {
  // `pubkey` is the configuration's updater key; the rest describes the running program.
  platform::UpdaterSettings updater;
  std::string update_origin = std::string(kUpdateOrigin);
  std::string account_origin = std::string(service::account_base_url());
  std::string url_handler = std::string(platform::kUrlHandler);
};

// The update found by the last check, under a lock held only to copy, take or replace it.
class PendingUpdate {
 public:
  void replace(std::optional<platform::ReleaseUpdate> update);
  std::optional<platform::ReleaseUpdate> take();
  // Forgets a held update (the update channel changed).
  void clear();
  bool holds() const;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::ReleaseUpdate> update_;
};

// True exactly when the public key is not blank and holds no placeholder.
bool updater_configured(std::string_view pubkey) noexcept;

// The origin, "/v1/{{target}}/{{arch}}/{{current_version}}?canale=", the channel,
// "&pacchetto={{bundle_type}}&lingua=" and the language; the placeholders stay for the updater.
std::string update_endpoint(std::string_view origin, records::UpdateChannel channel, records::NotesLanguage lang);

// The updater for one check: the one endpoint, "Quorel-Installation" when an id is given, 30
// seconds, and only strictly greater versions.
std::expected<platform::Updater, std::string> build_updater(const AppFacilities& facilities, std::string endpoint,
                                                            const std::optional<std::string>& installation_id);

// Asks the update server to delete each retired installation id, oldest first, and forgets those
// it accepted; stops at the first refusal. Does nothing while updates are not configured or before
// the service is registered. Never fails. Blocks: runs on the pool.
void installation_deletes_flush(const AppFacilities& facilities, const AppStateSlot& state);
// Starts the flush as a job of its own and returns at once (after statistics were turned off).
void installation_flush_start(const CommandRuntime& runtime);

// Gives the service, before it is registered with the host, what a settings change sets off on
// the updater's side: forgetting the host's pending update, and the deletion flush.
void update_hooks_attach(CommandHost& host, service::AppService& service);

}  // namespace quorel::commands
