#pragma once
// This computer's standing with the account server: the device key's seed, the ids the server
// assigned, the last device state it reported, the last contact and a pending link request. Kept
// as one CBOR map in the credential-store entry "sync-device", loaded once per run and saved whole.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorel/core/secret.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/service/customer_pages.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/ranked_mutex.hpp"

namespace quorel::service {

class AppService;

// The device states the server reports, stored as "attivo", "in_pausa", "scollegato",
// "account_non_attivo".
enum class SyncDeviceState : std::uint8_t { Active, Paused, Unlinked, AccountInactive };

std::string_view device_state_text(SyncDeviceState state) noexcept;
// Exactly the four texts, byte for byte; anything else is none.
std::optional<SyncDeviceState> device_state_parse(std::string_view text) noexcept;

// The saved copy of a link request still waiting for approval.
struct PendingLink {
  std::string request;
  std::string code;
  std::int64_t expires_at = 0;
  friend bool operator==(const PendingLink&, const PendingLink&) = default;
};

struct SyncIdentity {
  std::optional<core::SecretArray<32>> seed;  // the device key's seed; wiped when released
  std::optional<std::string> device_id;
  std::optional<std::string> account;
  std::optional<std::int64_t> linked_at;
  std::string origin;  // the account server this identity belongs to
  std::optional<SyncDeviceState> last_state;
  std::optional<std::int64_t> last_contact_at;
  std::optional<PendingLink> link;
  friend bool operator==(const SyncIdentity&, const SyncIdentity&) = default;
};

// Not loaded, loaded and empty (never linked, or an unusable entry), or loaded with an identity.
struct SyncIdentityCache {
  bool loaded = false;
  std::optional<SyncIdentity> identity;
};

// The device session: a bearer token and when it stops being reused. Never stored.
struct SyncSession {
  core::SecretArray<32> token;
  std::int64_t expires_at = 0;
};

// The sync members of the service beyond the identity cache, each under its own lock (ranked in
// ranked_mutex.hpp).
struct SyncRuntime {
  RankedMutex<LockRank::sync_login> login_lock;  // one login at a time; held across the two login requests only
  RankedMutex<LockRank::sync_session> session_lock;
  std::optional<SyncSession> session;
  RankedMutex<LockRank::sync_link> link_lock;
  std::optional<PendingLink> link;  // the pending link request of this run
  // Held from the load of the identity to the swap of the cache by every change of the identity,
  // so two changes never interleave: none loses another's update or brings back a dropped seed.
  RankedRecursiveMutex<LockRank::sync_save> save_lock;
  // The customer area's base address (link pages), without a trailing "/".
  std::string account_base = std::string(account_base_url());
};

// The stored map: every key always present, in a fixed order, absent values as null.
core::SecretBytes sync_identity_encode(const SyncIdentity& identity);
// None for anything that is not a usable record of the given server origin; a link request that
// is incomplete or malformed is dropped, the rest kept.
std::optional<SyncIdentity> sync_identity_decode(std::span<const std::uint8_t> bytes, std::string_view origin);

// A full copy, seed included.
SyncIdentity sync_state_clone(const SyncIdentity& identity);

// Read from the store on the first call (a failed read is tried again on the next one), then
// from memory. None: this computer was never linked, or its entry is unusable.
AppResult<std::optional<SyncIdentity>> sync_state_load(AppService& service);
// Stores the whole record (none deletes the entry), then keeps it in memory. On a failure both
// keep their previous content.
AppResult<void> sync_state_save(AppService& service, std::optional<SyncIdentity> identity);

// Whether a contact recorded in `next` must reach the store, or may only replace the copy in
// memory: memory only when nothing but the contact time changed and the previous contact lies 0
// to 299 seconds back (a contact in the future, or none, counts as a change).
bool sync_contact_store_needed(const SyncIdentity& previous, const SyncIdentity& next) noexcept;

// Changes the identity under the save lock: `change` gets a copy of the loaded one (or none) and
// answers whether to save; the contact rule decides whether the store is written.
AppResult<void> sync_state_update(AppService& service,
                                  const std::function<bool(std::optional<SyncIdentity>&)>& change);

// This computer's status as the front end sees it.
AppResult<records::SyncStatus> sync_status_run(AppService& service);
// Announces the status when it differs from `before` (or `before` could not be had).
void sync_state_notify(AppService& service, const AppResult<records::SyncStatus>& before);
// Forgets the link on this computer (the server is not told).
AppResult<records::SyncStatus> sync_unlink_local_run(AppService& service);

struct DeviceCredentials {
  SyncIdentity identity;
  std::string device_id;
  core::SecretArray<32> seed;
};
// The device id and key seed of a linked device that was not revoked.
AppResult<DeviceCredentials> sync_device_credentials(AppService& service);
// Drops the device session, wiping its token.
void sync_session_forget(AppService& service);
// Records a device state the server reported; never fails.
void sync_device_state_apply(AppService& service, SyncDeviceState state);

// After a successful exchange with the server: the contact time becomes now and the device state
// the reported one. Nothing happens when this computer was never linked.
AppResult<void> sync_contact_record(AppService& service, SyncDeviceState state);
// The same without a device state (after a server backup was downloaded).
AppResult<void> sync_contact_record_restore(AppService& service);

}  // namespace quorel::service
