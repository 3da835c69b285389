#pragma once
// This computer's standing with the account server: the device key's seed, the ids the server
// assigned, the last device state it reported, the last contact and a pending link request. Kept
// as one CBOR map in the credential-store entry "sync-device", loaded once per run; each change is
// made on the entry read again under a lock that every program using the application folder takes.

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

// The device session: a bearer token, when it stops being reused and the device that signed in,
// whose session it stays (never used for another identity). Never stored.
struct SyncSession {
  core::SecretArray<32> token;
  std::int64_t expires_at = 0;
  std::string device_id;
};

// This run's pending link request, with the public key that made it: an approval links this
// computer only while the stored identity still holds that key's seed.
struct LinkInFlight {
  PendingLink link;
  std::array<std::uint8_t, 32> public_key{};
};

// The sync members of the service beyond the identity cache, each under its own lock (ranked in
// ranked_mutex.hpp).
struct SyncRuntime {
  RankedMutex<LockRank::sync_login> login_lock;  // one login at a time; held across the two login requests only
  RankedMutex<LockRank::sync_session> session_lock;
  std::optional<SyncSession> session;
  RankedMutex<LockRank::sync_link> link_lock;
  std::optional<LinkInFlight> link;  // the pending link request of this run
  // Held from the load of the identity to the swap of the cache by every change of the identity,
  // so two changes never interleave: none loses another's update or brings back a dropped seed.
  RankedRecursiveMutex<LockRank::sync_save> save_lock;
  // The customer area's base address (link pages), without a trailing "/".
  std::string account_base = std::string(account_base_url());
};

// This computer's status as the front end sees it.
AppResult<records::SyncStatus> sync_status_run(AppService& service);
// Forgets the link on this computer (the server is not told).
AppResult<records::SyncStatus> sync_unlink_local_run(AppService& service);

struct DeviceCredentials {
  SyncIdentity identity;
  std::string device_id;
  core::SecretArray<32> seed;
};

}  // namespace quorel::service
