#include "sync_account_internal.hpp"

#include <mutex>
#include <utility>

#include "quorel/records/account_replies.hpp"
#include "quorel/records/server_forms.hpp"
#include "quorel/service/service.hpp"
#include "text_internal.hpp"
#include "customer_pages_internal.hpp"
#include "sync_request_internal.hpp"
#include "sync_state_internal.hpp"

namespace quorel::service {

namespace {

constexpr std::string_view kExpiredLink = "richiesta di collegamento scaduta: generane un'altra";

AppError link_expired_error() { return {std::string(kExpiredLink), ErrorKind::SyncLinkExpired}; }

AppResult<void> browser_open(AppService& service, const std::string& url) {
  if (!service.browser || !service.browser->open(url)) return app_fail("browser di sistema non avviato", ErrorKind::Io);
  return {};
}

std::string_view revoke_reason_text(records::SyncRevokeReason reason) {
  switch (reason) {
    case records::SyncRevokeReason::Replaced: return "sostituito";
    case records::SyncRevokeReason::Lost: return "perso";
    case records::SyncRevokeReason::Other: return "altro";
  }
  return "altro";
}

// The link request's state on the server: the reply, or none for a 404.
AppResult<std::optional<records::LinkState>> link_state_ask(AppService& service, const std::string& request) {
  auto sent = build_sync_request(service, SyncMethod::Get, "/v1/dispositivi/richieste/" + request,
                                 SyncRequestBody::none(), nullptr, nullptr, false);
  if (!sent) return std::unexpected(sent.error());
  const SyncReply reply = sync_reply_read(std::move(*sent));
  if (reply.status == 404) return std::optional<records::LinkState>();
  if (reply.status != 200) return std::unexpected(map_sync_error(reply));
  auto state = records::link_state_read(reply.body);
  if (!state) return std::unexpected(sync_invalid_reply_error());
  return std::optional<records::LinkState>(std::move(*state));
}

void link_slot_set(AppService& service, std::optional<PendingLink> link) {
  std::lock_guard lock(service.sync.link_lock);
  service.sync.link = std::move(link);
}

std::optional<PendingLink> link_slot_copy(AppService& service) {
  std::lock_guard lock(service.sync.link_lock);
  return service.sync.link;
}

// Puts the request into the slot of this run and announces the status change.
void link_slot_fill(AppService& service, PendingLink link) {
  const auto before = sync_status_run(service);
  link_slot_set(service, std::move(link));
  sync_state_notify(service, before);
}

AppResult<records::SyncOverview> status_apply(AppService& service, const records::StatoReply& stato) {
  const bool paused = stato.questo_dispositivo.stato == "in_pausa";
  const auto email = records::optional_text_clean(stato.account.email, 320);
  const std::int64_t now = service.now();
  auto recorded = sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (!id) return false;
    id->last_contact_at = now;
    id->last_state = paused ? SyncDeviceState::Paused : SyncDeviceState::Active;
    if (email) id->account = email;
    return true;
  });
  if (!recorded) return std::unexpected(recorded.error());
  auto listed = sync_request_send(service, SyncMethod::Get, "/v1/dispositivi", SyncRequestBody::none(), false);
  if (!listed) return std::unexpected(listed.error());
  auto list = records::device_list_read(*listed);
  if (!list) return std::unexpected(sync_invalid_reply_error());
  records::SyncOverview overview;
  for (const auto& reply : list->dispositivi) {
    auto device = records::device_reply_convert(reply);
    if (!device) return std::unexpected(sync_invalid_reply_error());
    overview.devices.push_back(std::move(*device));
  }
  auto status = sync_status_run(service);
  if (!status) return std::unexpected(status.error());
  overview.status = std::move(*status);
  overview.paused_by_support = paused && stato.questo_dispositivo.pausa == "assistenza";
  return overview;
}

}  // namespace

AppResult<records::SyncOverview> sync_refresh_run(AppService& service) {
  auto body = sync_request_send(service, SyncMethod::Get, "/v1/stato", SyncRequestBody::none(), false);
  if (!body) return std::unexpected(body.error());
  auto stato = records::stato_reply_read(*body);
  if (!stato) return std::unexpected(sync_invalid_reply_error());
  return status_apply(service, *stato);
}

AppResult<records::SyncDevice> sync_device_rename_run(AppService& service, std::string_view device_id,
                                                      std::string_view name) {
  if (!records::uuid_text_valid(device_id)) return app_fail("dispositivo non valido", ErrorKind::InvalidInput);
  const std::string trimmed(trim_white_space(name));
  if (scalar_count(trimmed) > 60 || has_control_character(trimmed))
    return app_fail("nome del dispositivo: al massimo 60 caratteri, senza caratteri di controllo",
                    ErrorKind::InvalidInput);
  const std::string path = "/v1/dispositivi/" + std::string(device_id) + "/nome";
  auto body = sync_request_send(service, SyncMethod::Post, path,
                                SyncRequestBody::of_json(sync_text_object({{"nome", trimmed}})), true);
  if (!body) return std::unexpected(body.error());
  auto reply = records::device_reply_read(*body);
  if (!reply) return std::unexpected(sync_invalid_reply_error());
  auto device = records::device_reply_convert(*reply);
  if (!device) return std::unexpected(sync_invalid_reply_error());
  return std::move(*device);
}

AppResult<records::SyncOverview> sync_device_revoke_run(AppService& service, std::string_view device_id,
                                                        records::SyncRevokeReason reason) {
  if (!records::uuid_text_valid(device_id)) return app_fail("dispositivo non valido", ErrorKind::InvalidInput);
  const std::string body = sync_text_object({{"motivo", revoke_reason_text(reason)}});
  auto creds = sync_device_credentials(service);
  if (!creds) return std::unexpected(creds.error());
  const bool is_this = creds->device_id == device_id;
  const std::string path = "/v1/dispositivi/" + std::string(device_id) + "/scollega";
  if (auto sent = sync_request_send(service, SyncMethod::Post, path, SyncRequestBody::of_json(body), true); !sent)
    return std::unexpected(sent.error());
  if (is_this) {
    if (auto unlinked = sync_unlink_local_run(service); !unlinked) return std::unexpected(unlinked.error());
    auto status = sync_status_run(service);
    if (!status) return std::unexpected(status.error());
    return records::SyncOverview{std::move(*status), {}, false};
  }
  return sync_refresh_run(service);
}

bool sync_refresh_tick(AppService& service, std::int64_t now) {
  auto loaded = sync_state_load(service);
  if (!loaded || !*loaded) return false;
  const SyncIdentity& id = **loaded;
  if (!id.device_id || !id.seed || id.last_state == SyncDeviceState::Unlinked) return false;
  if (id.last_contact_at && now >= *id.last_contact_at && now - *id.last_contact_at < 21'600) return false;
  (void)sync_refresh_run(service);
  return true;
}

AppResult<DeviceKey> device_identity_new(AppService& service) {
  DeviceKey key = device_key_generate();
  // Decided on the entry as it is now: a link another program made meanwhile is never replaced.
  bool linked = false;
  auto saved = sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (id && id->device_id && id->seed && id->last_state != SyncDeviceState::Unlinked) {
      linked = true;
      return false;
    }
    SyncIdentity fresh;
    fresh.seed = key.seed;
    fresh.origin = service.cloud.origin;
    id = std::move(fresh);
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  if (linked) return app_fail("questo dispositivo è già collegato a un account", ErrorKind::InvalidInput);
  return key;
}

AppResult<void> link_request_store(AppService& service, const std::optional<PendingLink>& link) {
  return sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (!id || id->device_id) return false;
    if (id->link == link) return false;
    id->link = link;
    return true;
  });
}

AppResult<records::LinkTicket> sync_link_start_run(AppService& service, records::NotesLanguage lang,
                                                   bool open_browser) {
  auto loaded = sync_state_load(service);
  if (!loaded) return std::unexpected(loaded.error());
  std::optional<SyncIdentity> id = std::move(*loaded);
  if (id && id->device_id && id->seed && id->last_state != SyncDeviceState::Unlinked)
    return app_fail("questo dispositivo è già collegato a un account", ErrorKind::InvalidInput);

  // A request saved before a restart is taken up again while the server still holds it open.
  if (id && !id->device_id && id->seed && id->link) {
    const PendingLink saved = *id->link;
    auto asked = link_state_ask(service, saved.request);
    if (!asked) return std::unexpected(asked.error());
    const std::int64_t now = service.now();
    std::optional<std::int64_t> expiry;
    bool approved = false;
    if (*asked && (*asked)->stato == "in_attesa" && now < saved.expires_at) {
      expiry = saved.expires_at;
    } else if (*asked && (*asked)->stato == "approvata") {
      expiry = std::max(saved.expires_at, now + 600);
      approved = true;
    }
    if (expiry) {
      auto url = link_page_url(service.sync.account_base, lang, saved.code);
      if (!url) return std::unexpected(url.error());
      link_slot_fill(service, PendingLink{saved.request, saved.code, *expiry});
      if (open_browser && !approved) (void)browser_open(service, *url);
      return records::LinkTicket{saved.code, *expiry, std::move(*url)};
    }
    if (auto cleared = link_request_store(service, std::nullopt); !cleared) return std::unexpected(cleared.error());
    if (auto reloaded = sync_state_load(service); reloaded) id = std::move(*reloaded);
  }

  std::optional<DeviceKey> key;
  if (id && !id->device_id && id->seed) {
    key = device_key_from_seed(*id->seed);
  } else {
    auto made = device_identity_new(service);
    if (!made) return std::unexpected(made.error());
    key = std::move(*made);
  }

  const std::string version = app_version_cut(service.folders.app_version);
  std::optional<SyncReply> reply;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string body = sync_text_object(
        {{"chiave_firma", base64url_encode(key->public_key)}, {"sistema", "windows"}, {"versione_app", version}});
    auto sent = build_sync_request(service, SyncMethod::Post, "/v1/dispositivi/richieste",
                                   SyncRequestBody::of_json(std::move(body)), &*key, nullptr, false);
    if (!sent) return std::unexpected(sent.error());
    reply = sync_reply_read(std::move(*sent));
    if ((reply->status == 400 || reply->status == 401) && attempt == 0) {
      // The server may no longer accept the saved key: one more try with a new one.
      auto made = device_identity_new(service);
      if (!made) return std::unexpected(made.error());
      key = std::move(*made);
      continue;
    }
    break;
  }
  if (reply->status != 200 && reply->status != 201) return std::unexpected(map_sync_error(*reply));
  auto created = records::link_created_read(reply->body);
  if (!created || !records::link_created_valid(*created)) return std::unexpected(sync_invalid_reply_error());
  const std::int64_t expiry = service.now() + created->scade_tra;
  auto url = link_page_url(service.sync.account_base, lang, created->codice);
  if (!url) return std::unexpected(url.error());
  PendingLink link{created->id, created->codice, expiry};
  if (auto saved = link_request_store(service, link); !saved) return std::unexpected(saved.error());
  link_slot_fill(service, std::move(link));
  if (open_browser) (void)browser_open(service, *url);
  return records::LinkTicket{created->codice, expiry, std::move(*url)};
}

AppResult<void> sync_link_open_run(AppService& service, records::NotesLanguage lang) {
  const auto link = link_slot_copy(service);
  if (!link || service.now() >= link->expires_at) return std::unexpected(link_expired_error());
  auto url = link_page_url(service.sync.account_base, lang, link->code);
  if (!url) return std::unexpected(url.error());
  return browser_open(service, *url);
}

AppResult<records::LinkPollResult> sync_link_poll_run(AppService& service) {
  using records::LinkPollState;
  const auto link = link_slot_copy(service);
  if (!link) return std::unexpected(link_expired_error());
  if (service.now() >= link->expires_at) {
    sync_link_cancel_run(service);
    return records::LinkPollResult{LinkPollState::Expired, std::nullopt};
  }
  auto asked = link_state_ask(service, link->request);
  if (!asked) return std::unexpected(asked.error());
  if (!*asked) {
    sync_link_cancel_run(service);
    return records::LinkPollResult{LinkPollState::Expired, std::nullopt};
  }
  const records::LinkState& state = **asked;
  if (state.stato == "in_attesa") return records::LinkPollResult{LinkPollState::Pending, std::nullopt};
  if (state.stato == "rifiutata" || state.stato == "scaduta") {
    sync_link_cancel_run(service);
    return records::LinkPollResult{state.stato == "rifiutata" ? LinkPollState::Denied : LinkPollState::Expired,
                                   std::nullopt};
  }
  if (state.stato != "approvata" || !state.dispositivo || !records::uuid_text_valid(*state.dispositivo))
    return std::unexpected(sync_invalid_reply_error());
  const auto account = records::optional_text_clean(state.account, 320);

  auto loaded = sync_state_load(service);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(not_linked_error());
  const std::int64_t now = service.now();
  bool had_identity = false;
  link_slot_set(service, std::nullopt);
  auto saved = sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (!id) return false;
    had_identity = true;
    id->device_id = *state.dispositivo;
    id->account = account;
    id->linked_at = now;
    id->last_contact_at = now;
    id->last_state = SyncDeviceState::Active;
    id->link.reset();
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  if (!had_identity) return std::unexpected(not_linked_error());
  (void)sync_refresh_run(service);
  return records::LinkPollResult{LinkPollState::Approved, account};
}

void sync_link_cancel_run(AppService& service) {
  const auto before = sync_status_run(service);
  link_slot_set(service, std::nullopt);
  (void)link_request_store(service, std::nullopt);
  sync_state_notify(service, before);
}

}  // namespace quorel::service
