/*
 * Checks for a new release, keeps the one found until it is installed, reports removed
 * installation ids to the update origin, and opens account pages in the browser. A check asks the
 * updater, copies the release's details into the reply and moves the release itself into the
 * shared pending slot; an install takes it out of that slot, so it depends on an earlier check
 * that found something. Checks and installation reports do nothing on the network unless a usable
 * signing key is configured. The service is looked up at each use, because it may not be
 * registered yet.
 */
#include "update_commands.hpp"

#include <algorithm>
#include <utility>

#include "quorel/commands/app_state.hpp"
#include "quorel/commands/dispatcher.hpp"
#include "quorel/records/args.hpp"
#include "quorel/service/installation.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/small_ops.hpp"
#include "quorel/service/state_files.hpp"

namespace quorel::commands {

namespace {

constexpr std::string_view kNotConfigured = "aggiornamenti non ancora configurati: manca la chiave pubblica di firma";

}  // namespace

// ---- PendingUpdate ----

void PendingUpdate::replace(std::optional<platform::ReleaseUpdate> update) {
  // Declared before the lock so that it is destroyed after it: the old update is released once the
  // mutex is free again.
  std::optional<platform::ReleaseUpdate> before;
  std::lock_guard lock(mutex_);
  before = std::exchange(update_, std::move(update));
}

// Reading and emptying happen under one lock, so two installs started together cannot both receive
// the same update.
std::optional<platform::ReleaseUpdate> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  // A plain move would leave the optional engaged around a moved-from value, and holds() would
  // still answer true.
  return std::exchange(update_, std::nullopt);
}

void PendingUpdate::clear() { replace(std::nullopt); }

bool PendingUpdate::holds() const {
  std::lock_guard lock(mutex_);
  return update_.has_value();
}

// ---- Updater set-up ----

bool updater_configured(std::string_view pubkey) noexcept {
  // The characters are compared directly rather than with std::isspace, which depends on the
  // locale and is undefined for negative char values.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // all_of is true for an empty range, so a key of no characters counts as blank too.
  const bool empty = std::all_of(pubkey.begin(), pubkey.end(), blank);
  // Builds without a signing key carry a placeholder; both spellings of it switch updates off.
  return !empty && pubkey.find("SEGNAPOSTO") == std::string_view::npos &&
         pubkey.find("FKOAHCQISW") == std::string_view::npos;
}

// The double-brace fields stay in the text as they are. Beta with En ends in
// "?canale=beta&pacchetto={{bundle_type}}&lingua=en"; any other channel gives "stable" and any
// other language "it". The origin must not end in a slash, since the path brings its own.
std::string update_endpoint(std::string_view origin, records::UpdateChannel channel, records::NotesLanguage lang) {
  std::string out(origin);
  out.append("/v1/{{target}}/{{arch}}/{{current_version}}?canale=");
  out.append(channel == records::UpdateChannel::Beta ? "beta" : "stable");
  out.append("&pacchetto={{bundle_type}}&lingua=");
  out.append(lang == records::NotesLanguage::En ? "en" : "it");
  return out;
}

std::expected<platform::Updater, std::string> build_updater(const AppFacilities& facilities, std::string endpoint,
                                                            const std::optional<std::string>& installation_id) {
  platform::UpdaterRequest request;
  request.endpoint = std::move(endpoint);
  if (installation_id) request.headers.emplace_back("Quorel-Installation", *installation_id);
  request.timeout = std::chrono::seconds(30);
  request.is_update = &platform::version_is_newer;
  return platform::Updater::build(facilities.updater, std::move(request));
}

// An id leaves the pending list only after it was sent, and the first failure ends the round. With
// A, B and C pending and B failing, A is removed while B and C wait for the next flush.
void installation_deletes_flush(const AppFacilities& facilities, const AppStateSlot& state) {
  if (!updater_configured(facilities.updater.pubkey)) return;
  auto app = state.app_state_lookup();
  if (!app) return;
  for (const std::string& id : service::installation_pending_list(*app)) {
    const std::string url = facilities.update_origin + "/v1/installazioni/" + id;
    if (!platform::send_installation_stat(url, facilities.updater.http)) return;
    (void)service::installation_pending_remove(*app, id);
  }
}

// The job keeps the addresses of the facilities and the state, not copies, so both must outlive
// it. If the pool refuses the job, the ids simply stay pending.
void installation_flush_start(const CommandRuntime& runtime) {
  (void)runtime.pool.submit([facilities = &runtime.facilities, state = &runtime.state] {
    installation_deletes_flush(*facilities, *state);
  });
}

// Both hooks hold the host by reference, so it must outlive any call to them. The flush hook
// ignores the service it is given and looks it up through the host's state.
void update_hooks_attach(CommandHost& host, service::AppService& service) {
  service.hooks.pending_update_forget = [&host] { host.pending_update().clear(); };
  service.hooks.installation_deletes_flush = [&host](const std::shared_ptr<service::AppService>&) {
    installation_deletes_flush(host.facilities(), host.state());
  };
}

// ---- Commands ----

std::expected<UpdateCheckArgs, std::string> update_check_read(const CallArgs& args) {
  UpdateCheckArgs out;
  QUOREL_ARG_TAKE(out.lang, args.optional<records::NotesLanguage>("lang"));
  return out;
}

std::expected<AccountOpenArgs, std::string> account_open_read(const CallArgs& args) {
  AccountOpenArgs out;
  QUOREL_ARG_TAKE(out.page, args.required<records::AccountPage>("page"));
  QUOREL_ARG_TAKE(out.lang, args.required<records::AccountLang>("lang"));
  return out;
}

// The key is tested before the service is looked up, so a build without one answers Unsupported
// even when nothing is initialized.
service::AppResult<records::UpdateCheckResult> update_check_task(const CommandRuntime& runtime, UpdateCheckArgs& args) {
  const AppFacilities& f = runtime.facilities;
  records::UpdateCheckResult out;
  out.current_version = f.updater.current_version;
  if (!updater_configured(f.updater.pubkey)) return service::app_fail(std::string(kNotConfigured), records::ErrorKind::Unsupported);
  installation_deletes_flush(f, runtime.state);
  auto app = runtime.state.app_state_lookup();
  if (!app) return service::app_fail(std::string(kNotInitialized), records::ErrorKind::Internal);
  const records::Settings settings = service::settings_current(*app);
  const records::LanguageSetting language = settings.language;
  const records::UpdateChannel channel = settings.update_channel;
  // The caller's language wins. Without one, only the En setting gives English notes; every other
  // setting gives Italian.
  const records::NotesLanguage lang =
      args.lang.value_or(language == records::LanguageSetting::En ? records::NotesLanguage::En : records::NotesLanguage::It);
  // A failure to make or save the id only leaves the header out.
  auto id = service::installation_id_current(*app);
  auto updater = build_updater(f, update_endpoint(f.update_origin, channel, lang), id ? *id : std::nullopt);
  // The service is released before the network request, so a slow check does not keep it alive.
  app.reset();
  if (!updater) return service::app_fail("updater non disponibile: " + updater.error(), records::ErrorKind::Internal);
  auto found = updater->check();
  // Returning here leaves the slot alone: an update found by an earlier check can still be
  // installed.
  if (!found) return service::app_fail("controllo non riuscito: " + found.error(), records::ErrorKind::Io);
  if (*found) {
    out.available = true;
    out.version = (*found)->version;
    out.notes = (*found)->notes;
    out.critical = (*found)->critical;
  }
  // This must follow the copies above, because it moves the release away. When nothing was found
  // it stores an empty optional, which drops any older pending update.
  runtime.pending_update.replace(std::move(*found));
  return out;
}

// The update is taken out before the download, so after a failed installation the slot is empty
// and a new check is needed before another try. A missing service only skips the locking.
service::AppResult<records::UpdateInstallResult> update_install_task(const CommandRuntime& runtime, NoArgs&) {
  auto update = runtime.pending_update.take();
  if (!update) return records::UpdateInstallResult{records::UpdateInstallState::NotAvailable};
  // The vault is locked before anything is downloaded, whatever the outcome.
  if (auto app = runtime.state.app_state_lookup()) (void)service::lock_with_hooks(*app, records::LockReason::Manual);
  if (auto installed = platform::update_download_and_install(*update); !installed)
    return service::app_fail("installazione non riuscita: " + installed.error(), records::ErrorKind::Io);
  return records::UpdateInstallResult{records::UpdateInstallState::ReadyToRestart};
}

records::InstallationInfo installation_info_job(service::AppService& app) {
  return service::installation_info_run(app);
}

service::AppResult<void> account_open_task(const CommandRuntime& runtime, AccountOpenArgs& args) {
  const std::string& handler = runtime.facilities.url_handler;
  // Turns the platform's yes or no into the service's result type, so a handler that does not
  // start reaches account_page_open as an error.
  service::UrlOpener open = [&handler](const std::string& url) -> service::AppResult<void> {
    if (!platform::url_handler_start(url, handler)) return std::unexpected(service::browser_not_started_error());
    return {};
  };
  return service::account_page_open(runtime.facilities.account_origin, args.page, args.lang, open);
}

}  // namespace quorel::commands
