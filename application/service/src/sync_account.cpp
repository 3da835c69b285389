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

void link_slot_set(AppService& service, std::optional<LinkInFlight> link) {
  std::lock_guard lock(service.sync.link_lock);
  service.sync.link = std::move(link);
}

std::optional<LinkInFlight> link_slot_copy(AppService& service) {
  std::lock_guard lock(service.sync.link_lock);
  return service.sync.link;
}

// Puts the request into the slot of this run and announces the status change.
void link_slot_fill(AppService& service, LinkInFlight link) {
  const auto before = sync_status_run(service);
  link_slot_set(service, std::move(link));
  sync_state_notify(service, before);
}

AppError already_linked_error() {
  return {"questo dispositivo è già collegato a un account", ErrorKind::InvalidInput};
}

bool linked(const std::optional<SyncIdentity>& id) {
  return id && id->device_id && id->seed && id->last_state != SyncDeviceState::Unlinked;
}

// The entry is this computer linking with that seed: the seed, and no device id yet.
bool linking_with(const std::optional<SyncIdentity>& id, const core::SecretArray<32>& seed) {
  return id && !id->device_id && id->seed && *id->seed == seed;
}

// Shows a request as this run's: the slot filled, the page opened unless the request is approved
// already (a failure to open is ignored), the ticket answered.
AppResult<records::LinkTicket> link_take_up(AppService& service, const PendingLink& link,
                                            const std::array<std::uint8_t, 32>& public_key,
                                            records::NotesLanguage lang, bool open_browser, bool approved) {
  auto url = link_page_url(service.sync.account_base, lang, link.code);
  if (!url) return std::unexpected(url.error());
  link_slot_fill(service, LinkInFlight{link, public_key});
  if (open_browser && !approved) (void)browser_open(service, *url);
  return records::LinkTicket{link.code, link.expires_at, std::move(*url)};
}

// A saved request, taken up while the server still holds it open; none when it is stale.
AppResult<std::optional<records::LinkTicket>> link_resume(AppService& service, const PendingLink& saved,
                                                          const std::array<std::uint8_t, 32>& public_key,
                                                          records::NotesLanguage lang, bool open_browser) {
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
  if (!expiry) return std::optional<records::LinkTicket>();
  auto ticket =
      link_take_up(service, PendingLink{saved.request, saved.code, *expiry}, public_key, lang, open_browser, approved);
  if (!ticket) return std::unexpected(ticket.error());
  return std::optional<records::LinkTicket>(std::move(*ticket));
}

// Clears a stale saved request, only while the entry still holds it: another program may have
// saved a new one meanwhile.
AppResult<void> link_request_drop(AppService& service, const PendingLink& stale) {
  return sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (!id || id->device_id || id->link != stale) return false;
    id->link.reset();
    return true;
  });
}

// Saves a new request of the identity linking with `seed`, unless another program saved one with
// that seed first: that one is kept, and both programs show it. Answers the request saved now, or
// none when the entry no longer holds that seed (unlinked, replaced or linked meanwhile).
AppResult<std::optional<PendingLink>> link_request_place(AppService& service, const core::SecretArray<32>& seed,
                                                         const PendingLink& link) {
  std::optional<PendingLink> kept;
  auto placed = sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (!linking_with(id, seed)) return false;
    const bool free = !id->link;
    if (free) id->link = link;
    kept = id->link;
    return free;
  });
  if (!placed) return std::unexpected(placed.error());
  return kept;
}

// `device_id`: the device the reply is about; nothing is recorded once the entry is another.
AppResult<records::SyncOverview> status_apply(AppService& service, const records::StatoReply& stato,
                                              std::string_view device_id) {
  const bool paused = stato.questo_dispositivo.stato == "in_pausa";
  const auto email = records::optional_text_clean(stato.account.email, 320);
  const std::int64_t now = service.now();
  auto recorded = sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (!id || id->device_id != device_id) return false;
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
  auto answer = sync_request_exchange(service, SyncMethod::Get, "/v1/stato", SyncRequestBody::none(), false);
  if (!answer) return std::unexpected(answer.error());
  auto stato = records::stato_reply_read(answer->body);
  if (!stato) return std::unexpected(sync_invalid_reply_error());
  return status_apply(service, *stato, answer->device_id);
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

AppResult<LinkKey> device_identity_new(AppService& service, const core::SecretArray<32>* refused) {
  DeviceKey key = device_key_generate();
  // Decided on the entry as the store holds it now, not on this program's copy: another program may
  // have unlinked this computer since, or linked it, or be linking it. The seed it links with is
  // taken up, never replaced: its request would then carry a key nobody keeps.
  bool is_linked = false;
  std::optional<LinkKey> taken;
  auto saved = sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (linked(id)) {
      is_linked = true;
      return false;
    }
    const bool replaceable = refused && linking_with(id, *refused) && !id->link;
    if (id && !id->device_id && id->seed && !replaceable) {
      taken = LinkKey{device_key_from_seed(*id->seed), id->link};
      return false;
    }
    SyncIdentity fresh;
    fresh.seed = key.seed;
    fresh.origin = service.cloud.origin;
    id = std::move(fresh);
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  if (is_linked) return std::unexpected(already_linked_error());
  if (taken) return std::move(*taken);
  return LinkKey{std::move(key), std::nullopt};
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
  auto chosen = device_identity_new(service);
  if (!chosen) return std::unexpected(chosen.error());
  DeviceKey key = std::move(chosen->key);

  // A request saved before a restart, or by another program, is taken up while the server still
  // holds it open.
  if (chosen->saved) {
    auto resumed = link_resume(service, *chosen->saved, key.public_key, lang, open_browser);
    if (!resumed) return std::unexpected(resumed.error());
    if (*resumed) return std::move(**resumed);
    if (auto cleared = link_request_drop(service, *chosen->saved); !cleared) return std::unexpected(cleared.error());
  }

  const std::string version = app_version_cut(service.folders.app_version);
  std::optional<SyncReply> reply;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string body = sync_text_object(
        {{"chiave_firma", base64url_encode(key.public_key)}, {"sistema", "windows"}, {"versione_app", version}});
    auto sent = build_sync_request(service, SyncMethod::Post, "/v1/dispositivi/richieste",
                                   SyncRequestBody::of_json(std::move(body)), &key, nullptr, false);
    if (!sent) return std::unexpected(sent.error());
    reply = sync_reply_read(std::move(*sent));
    if ((reply->status == 400 || reply->status == 401) && attempt == 0) {
      // The server may no longer accept this key: one more try with a new one, unless another
      // program saved a request meanwhile (sending this same request first, the same key at the
      // same second, is refused as a repeat): that one is taken up.
      auto renewed = device_identity_new(service, &key.seed);
      if (!renewed) return std::unexpected(renewed.error());
      if (renewed->saved)
        return link_take_up(service, *renewed->saved, renewed->key.public_key, lang, open_browser, false);
      key = std::move(renewed->key);
      continue;
    }
    break;
  }
  if (reply->status != 200 && reply->status != 201) return std::unexpected(map_sync_error(*reply));
  auto created = records::link_created_read(reply->body);
  if (!created || !records::link_created_valid(*created)) return std::unexpected(sync_invalid_reply_error());
  const std::int64_t expiry = service.now() + created->scade_tra;
  auto placed = link_request_place(service, key.seed, PendingLink{created->id, created->codice, expiry});
  if (!placed) return std::unexpected(placed.error());
  // The entry no longer holds this key: an approval of this request would link no one.
  if (!*placed) return std::unexpected(link_expired_error());
  return link_take_up(service, **placed, key.public_key, lang, open_browser, false);
}

AppResult<void> sync_link_open_run(AppService& service, records::NotesLanguage lang) {
  const auto pending = link_slot_copy(service);
  if (!pending || service.now() >= pending->link.expires_at) return std::unexpected(link_expired_error());
  auto url = link_page_url(service.sync.account_base, lang, pending->link.code);
  if (!url) return std::unexpected(url.error());
  return browser_open(service, *url);
}

AppResult<records::LinkPollResult> sync_link_poll_run(AppService& service) {
  using records::LinkPollState;
  const auto pending = link_slot_copy(service);
  if (!pending) return std::unexpected(link_expired_error());
  const PendingLink& link = pending->link;
  if (service.now() >= link.expires_at) {
    sync_link_cancel_run(service);
    return records::LinkPollResult{LinkPollState::Expired, std::nullopt};
  }
  auto asked = link_state_ask(service, link.request);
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

  const std::int64_t now = service.now();
  // The approved device has the key that made the request: it is this computer only while the entry
  // holds that key's seed (another program may have unlinked it and linked anew meanwhile). Another
  // program that showed the same request may have recorded it first.
  bool ours = false;
  link_slot_set(service, std::nullopt);
  auto saved = sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (!id || !id->seed || device_key_from_seed(*id->seed).public_key != pending->public_key) return false;
    ours = true;
    if (id->device_id) return false;
    id->device_id = *state.dispositivo;
    id->account = account;
    id->linked_at = now;
    id->last_contact_at = now;
    id->last_state = SyncDeviceState::Active;
    id->link.reset();
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  if (!ours) return std::unexpected(not_linked_error());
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
