#include "sync_state_internal.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "quorel/core/cbor.hpp"
#include "quorel/records/server_forms.hpp"
#include "quorel/service/service.hpp"
#include "sync_request_internal.hpp"
#include "customer_pages_internal.hpp"
#include "state_files_internal.hpp"

namespace quorel::service {

namespace {

constexpr std::array<std::string_view, 4> kStateTexts = {"attivo", "in_pausa", "scollegato", "account_non_attivo"};

// Longest text, in bytes, any member of the stored record may hold.
constexpr std::size_t kTextMax = 320;

constexpr std::array<std::string_view, 11> kKeys = {
    "v",      "seed",       "device_id",       "account",      "linked_at",      "origin",
    "last_state", "last_contact_at", "link_request", "link_code", "link_expires_at",
};
enum Key : std::size_t {
  kVersion, kSeed, kDeviceId, kAccount, kLinkedAt, kOrigin,
  kLastState, kLastContact, kLinkRequest, kLinkCode, kLinkExpires,
};

const CredentialEntry kEntry{CredentialKind::SyncDevice, std::nullopt};

void write_text_or_null(core::CborWriter& w, const std::optional<std::string>& text) {
  if (text) w.write_text(*text);
  else w.write_null();
}

void write_int_or_null(core::CborWriter& w, std::optional<std::int64_t> value) {
  if (value) w.write_int(*value);
  else w.write_null();
}

// A record member that spoils the whole record.
constexpr auto kRefused = std::unexpected(core::CborError::WrongType);

// The fields of the stored map as read, before the record-wide checks.
struct Decoded {
  bool version_ok = false;
  std::optional<std::string> origin;
  std::optional<std::string> link_request;
  std::optional<std::string> link_code;
  std::optional<std::int64_t> link_expires;
};

// A link member of the wrong form counts as absent, without spoiling the record: the value is
// read on a copy of the reader and skipped when it does not fit.
template <class Read>
core::CborResult<void> lenient(core::CborReader& r, Read&& read) {
  core::CborReader probe = r;
  if (read(probe)) {
    r = std::move(probe);
    return {};
  }
  return r.skip();
}

}  // namespace

std::string_view device_state_text(SyncDeviceState state) noexcept {
  return kStateTexts[static_cast<std::size_t>(state)];
}

std::optional<SyncDeviceState> device_state_parse(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<SyncDeviceState>(i);
  }
  return std::nullopt;
}

core::SecretBytes sync_identity_encode(const SyncIdentity& identity) {
  core::SecretBytes out;
  core::CborWriter w(out);
  w.write_map(kKeys.size());
  w.write_text(kKeys[kVersion]).write_uint(1);
  w.write_text(kKeys[kSeed]);
  if (identity.seed) w.write_bytes(identity.seed->span());
  else w.write_null();
  w.write_text(kKeys[kDeviceId]);
  write_text_or_null(w, identity.device_id);
  w.write_text(kKeys[kAccount]);
  write_text_or_null(w, identity.account);
  w.write_text(kKeys[kLinkedAt]);
  write_int_or_null(w, identity.linked_at);
  w.write_text(kKeys[kOrigin]).write_text(identity.origin);
  w.write_text(kKeys[kLastState]);
  if (identity.last_state) w.write_text(device_state_text(*identity.last_state));
  else w.write_null();
  w.write_text(kKeys[kLastContact]);
  write_int_or_null(w, identity.last_contact_at);
  const PendingLink* link = identity.link ? &*identity.link : nullptr;
  w.write_text(kKeys[kLinkRequest]);
  write_text_or_null(w, link ? std::optional<std::string>(link->request) : std::nullopt);
  w.write_text(kKeys[kLinkCode]);
  write_text_or_null(w, link ? std::optional<std::string>(link->code) : std::nullopt);
  w.write_text(kKeys[kLinkExpires]);
  write_int_or_null(w, link ? std::optional<std::int64_t>(link->expires_at) : std::nullopt);
  return out;
}

std::optional<SyncIdentity> sync_identity_decode(std::span<const std::uint8_t> bytes, std::string_view origin) {
  SyncIdentity id;
  Decoded d;
  core::CborReader r(bytes);
  auto text_or_null = [&](std::optional<std::string>& out, auto&& valid) -> core::CborResult<void> {
    auto absent = r.take_absent();
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    auto text = r.read_text_view(kTextMax);
    if (!text) return std::unexpected(text.error());
    if (!valid(*text)) return kRefused;
    out = std::string(*text);
    return {};
  };
  auto int_or_null = [&](std::optional<std::int64_t>& out) -> core::CborResult<void> {
    auto absent = r.take_absent();
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    auto value = r.read_int64();
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
  };
  auto any_text = [](std::string_view) { return true; };

  auto seen = r.read_record(kKeys, [&](std::size_t index) -> core::CborResult<void> {
    switch (index) {
      case kVersion: {
        auto v = r.read_uint();
        if (!v) return std::unexpected(v.error());
        d.version_ok = *v == 1;
        return {};
      }
      case kSeed: {
        auto absent = r.take_absent();
        if (!absent) return std::unexpected(absent.error());
        if (*absent) return {};
        auto seed = r.read_bytes_view();
        if (!seed) return std::unexpected(seed.error());
        if (seed->size() != 32) return kRefused;
        id.seed.emplace(seed->first<32>());
        return {};
      }
      case kDeviceId:
        return text_or_null(id.device_id, [](std::string_view t) { return records::uuid_text_valid(t); });
      case kAccount:
        return text_or_null(id.account, any_text);
      case kLinkedAt:
        return int_or_null(id.linked_at);
      case kOrigin: {
        auto text = r.read_text_view(kTextMax);
        if (!text) return std::unexpected(text.error());
        d.origin = std::string(*text);
        return {};
      }
      case kLastState: {
        std::optional<std::string> text;
        if (auto read = text_or_null(text, [](std::string_view t) { return device_state_parse(t).has_value(); });
            !read)
          return read;
        if (text) id.last_state = device_state_parse(*text);
        return {};
      }
      case kLastContact:
        return int_or_null(id.last_contact_at);
      case kLinkRequest:
      case kLinkCode: {
        auto& out = index == kLinkRequest ? d.link_request : d.link_code;
        return lenient(r, [&](core::CborReader& p) {
          auto text = p.read_text_view(kTextMax);
          if (text) out = std::string(*text);
          return text.has_value();
        });
      }
      case kLinkExpires:
        return lenient(r, [&](core::CborReader& p) {
          auto value = p.read_int64();
          if (value) d.link_expires = *value;
          return value.has_value();
        });
      default:
        return r.skip();
    }
  });
  // One well-formed map and nothing after it.
  if (!seen || !r.at_end()) return std::nullopt;
  if (!d.version_ok || !d.origin || *d.origin != origin) return std::nullopt;
  // Only a device the server revoked may have lost its seed.
  if (!id.seed && id.last_state != SyncDeviceState::Unlinked) return std::nullopt;
  id.origin = std::move(*d.origin);
  if (d.link_request && d.link_code && d.link_expires && !id.device_id && records::uuid_text_valid(*d.link_request) &&
      records::link_code_valid(*d.link_code)) {
    id.link = PendingLink{std::move(*d.link_request), std::move(*d.link_code), *d.link_expires};
  }
  return id;
}

SyncIdentity sync_state_clone(const SyncIdentity& identity) { return identity; }

AppResult<std::optional<SyncIdentity>> sync_state_load(AppService& service) {
  std::lock_guard lock(service.sync_identity_lock);
  SyncIdentityCache& cache = service.sync_identity;
  if (!cache.loaded) {
    auto stored = service.credential_store->read(kEntry);
    if (!stored) return std::unexpected(app_error_from_platform(stored.error()));
    cache.identity = *stored ? sync_identity_decode(**stored, service.cloud.origin) : std::nullopt;
    cache.loaded = true;
  }
  return cache.identity;
}

namespace {

// The status before a change, for its announcement; an identity never loaded counts as unknown
// (a change alone does not read the store for it).
AppResult<records::SyncStatus> status_before(AppService& service) {
  bool loaded = false;
  {
    std::lock_guard lock(service.sync_identity_lock);
    loaded = service.sync_identity.loaded;
  }
  return loaded ? sync_status_run(service) : AppResult<records::SyncStatus>(std::unexpected(AppError{}));
}

// Every change of the entry holds this lock beside the application folder's state files, so that
// no other program using the same folder changes the entry between its read and its write (none
// without an application folder: then only this program knows of the entry).
AppResult<std::optional<StateFileLock>> identity_lock(AppService& service) {
  if (!service.folders.app_folder) return std::optional<StateFileLock>();
  auto taken = StateFileLock::take(*service.folders.app_folder / "sync-device");
  if (!taken) return std::unexpected(std::move(taken.error()));
  return std::optional<StateFileLock>(std::move(*taken));
}

bool same_device(const SyncIdentity& a, const SyncIdentity& b) noexcept {
  return a.seed == b.seed && a.device_id == b.device_id && a.origin == b.origin;
}

// The entry as the store holds it now, taken as the cache; the caller holds the save lock and the
// identity lock. A contact time this program kept in memory only (the contact rule) stays while
// the entry is still this same device.
AppResult<std::optional<SyncIdentity>> identity_reread(AppService& service) {
  auto stored = service.credential_store->read(kEntry);
  if (!stored) return std::unexpected(app_error_from_platform(stored.error()));
  std::optional<SyncIdentity> fresh = *stored ? sync_identity_decode(**stored, service.cloud.origin) : std::nullopt;
  std::lock_guard lock(service.sync_identity_lock);
  SyncIdentityCache& cache = service.sync_identity;
  if (fresh && cache.loaded && cache.identity && same_device(*cache.identity, *fresh)) {
    const auto& kept = cache.identity->last_contact_at;
    if (kept && (!fresh->last_contact_at || *kept > *fresh->last_contact_at)) fresh->last_contact_at = kept;
  }
  cache.identity = fresh;
  cache.loaded = true;
  return fresh;
}

// Writes the whole record (none deletes the entry), then keeps it in memory; the caller holds the
// save lock and the identity lock.
AppResult<void> identity_store(AppService& service, std::optional<SyncIdentity> identity) {
  PlatformResult<void> stored;
  if (identity) {
    stored = service.credential_store->write(kEntry, sync_identity_encode(*identity));
  } else {
    stored = service.credential_store->remove(kEntry);
  }
  if (!stored) return std::unexpected(app_error_from_platform(stored.error()));
  std::lock_guard lock(service.sync_identity_lock);
  service.sync_identity.identity = std::move(identity);
  service.sync_identity.loaded = true;
  return {};
}

}  // namespace

AppResult<void> sync_state_save(AppService& service, std::optional<SyncIdentity> identity) {
  std::lock_guard save(service.sync.save_lock);
  const AppResult<records::SyncStatus> before = status_before(service);
  {
    auto lock = identity_lock(service);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto stored = identity_store(service, std::move(identity)); !stored) return stored;
  }
  sync_state_notify(service, before);
  return {};
}

bool sync_contact_store_needed(const SyncIdentity& previous, const SyncIdentity& next) noexcept {
  if (!previous.last_contact_at || !next.last_contact_at) return true;
  const bool same_otherwise = previous.seed == next.seed && previous.device_id == next.device_id &&
                              previous.account == next.account && previous.linked_at == next.linked_at &&
                              previous.origin == next.origin && previous.last_state == next.last_state &&
                              previous.link == next.link;
  if (!same_otherwise) return true;
  // Unsigned, so a clock that went back counts as a change.
  const auto elapsed =
      static_cast<std::uint64_t>(*next.last_contact_at) - static_cast<std::uint64_t>(*previous.last_contact_at);
  return elapsed > 299;
}

namespace {

// `device`: the contact is recorded only while the entry is still that device.
AppResult<void> contact_record(AppService& service, std::optional<SyncDeviceState> state,
                               std::optional<std::string_view> device) {
  const std::int64_t now = service.now();
  // Nothing is stored when the entry is gone: an unlink by another program stays.
  return sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (!id) return false;
    if (device && id->device_id != *device) return false;
    id->last_contact_at = now;
    if (state) id->last_state = *state;
    return true;
  });
}

}  // namespace

AppResult<void> sync_contact_record(AppService& service, SyncDeviceState state, std::string_view device_id) {
  return contact_record(service, state, device_id);
}

AppResult<void> sync_contact_record_restore(AppService& service, std::optional<std::string_view> device_id) {
  return contact_record(service, std::nullopt, device_id);
}

AppResult<void> sync_state_update(AppService& service,
                                  const std::function<bool(std::optional<SyncIdentity>&)>& change) {
  std::lock_guard save(service.sync.save_lock);
  (void)sync_state_load(service);  // the status before, as this program knew it
  const AppResult<records::SyncStatus> before = status_before(service);
  {
    // Read again under the lock: the change is made to the entry as it is now, never to a copy
    // loaded earlier (which could bring back a link another program removed, its key included).
    auto lock = identity_lock(service);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto fresh = identity_reread(service);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    std::optional<SyncIdentity> next = *fresh;
    if (change(next)) {
      if (*fresh && next && !sync_contact_store_needed(**fresh, *next)) {
        std::lock_guard cache(service.sync_identity_lock);
        service.sync_identity.identity = std::move(next);
      } else if (auto stored = identity_store(service, std::move(next)); !stored) {
        return stored;
      }
    }
  }
  sync_state_notify(service, before);
  return {};
}

AppResult<records::SyncStatus> sync_status_run(AppService& service) {
  bool linking = false;
  {
    std::lock_guard lock(service.sync.link_lock);
    linking = service.sync.link.has_value();
  }
  auto loaded = sync_state_load(service);
  if (!loaded) return std::unexpected(loaded.error());
  records::SyncStatus status;
  const auto& id = *loaded;
  if (!id || !id->device_id) {
    status.state = linking ? records::SyncState::Linking : records::SyncState::Unlinked;
    return status;
  }
  if (!id->seed || id->last_state == SyncDeviceState::Unlinked) {
    status.state = records::SyncState::Revoked;
  } else if (id->last_state == SyncDeviceState::Paused) {
    status.state = records::SyncState::Paused;
  } else if (id->last_state == SyncDeviceState::AccountInactive) {
    status.state = records::SyncState::AccountInactive;
  } else {
    status.state = records::SyncState::Active;
  }
  status.account_email = id->account;
  status.device_id = id->device_id;
  status.last_contact_at = id->last_contact_at;
  return status;
}

void sync_state_notify(AppService& service, const AppResult<records::SyncStatus>& before) {
  auto now = sync_status_run(service);
  if (!now) return;
  if (before && before->state == now->state && before->account_email == now->account_email &&
      before->device_id == now->device_id && before->last_contact_at == now->last_contact_at)
    return;
  if (service.events) service.events->on_sync_state_changed(*now);
}

AppResult<records::SyncStatus> sync_unlink_local_run(AppService& service) {
  sync_session_forget(service);
  {
    std::lock_guard lock(service.sync.link_lock);
    service.sync.link.reset();
  }
  if (auto saved = sync_state_save(service, std::nullopt); !saved) return std::unexpected(saved.error());
  return sync_status_run(service);
}

AppResult<DeviceCredentials> sync_device_credentials(AppService& service) {
  auto loaded = sync_state_load(service);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || !(*loaded)->device_id) return std::unexpected(not_linked_error());
  if (!(*loaded)->seed || (*loaded)->last_state == SyncDeviceState::Unlinked)
    return std::unexpected(device_revoked_error());
  DeviceCredentials out{std::move(**loaded), {}, {}};
  out.device_id = *out.identity.device_id;
  out.seed = *out.identity.seed;
  return out;
}

void sync_session_forget(AppService& service) {
  std::lock_guard lock(service.sync.session_lock);
  service.sync.session.reset();  // the token wipes itself
}

void sync_device_state_apply(AppService& service, SyncDeviceState state, std::string_view device_id) {
  if (state != SyncDeviceState::Paused) sync_session_forget(service);
  const std::int64_t now = service.now();
  (void)sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    // Another device stored meanwhile (unlinked and linked anew) keeps its own state.
    if (!id || id->device_id != device_id) return false;
    id->last_contact_at = now;
    id->last_state = state;
    if (state == SyncDeviceState::Unlinked) id->seed.reset();
    return true;
  });
}

}  // namespace quorel::service
