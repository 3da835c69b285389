#pragma once
// The parts of quorel/service/sync_state.hpp used only inside the service.

#include "quorel/service/sync_state.hpp"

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
#include "error_internal.hpp"
#include "quorel/service/ranked_mutex.hpp"

namespace quorel::service {

std::string_view device_state_text(SyncDeviceState state) noexcept;
// Exactly the four texts, byte for byte; anything else is none.
std::optional<SyncDeviceState> device_state_parse(std::string_view text) noexcept;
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
// keep their previous content. Only for a change that replaces the entry as a whole (the local
// unlink); every other change goes through sync_state_update.
AppResult<void> sync_state_save(AppService& service, std::optional<SyncIdentity> identity);
// Whether a contact recorded in `next` must reach the store, or may only replace the copy in
// memory: memory only when nothing but the contact time changed and the previous contact lies 0
// to 299 seconds back (a contact in the future, or none, counts as a change).
bool sync_contact_store_needed(const SyncIdentity& previous, const SyncIdentity& next) noexcept;
// Changes the identity under the save lock and the lock beside the application folder's state
// files that every program using that folder takes: `change` gets the entry as the store holds it
// now (read again, and taken as the copy in memory), or none, and answers whether to save; the
// contact rule decides whether the store is written.
AppResult<void> sync_state_update(AppService& service,
                                  const std::function<bool(std::optional<SyncIdentity>&)>& change);
// Announces the status when it differs from `before` (or `before` could not be had).
void sync_state_notify(AppService& service, const AppResult<records::SyncStatus>& before);
// The device id and key seed of a linked device that was not revoked.
AppResult<DeviceCredentials> sync_device_credentials(AppService& service);
// Drops the device session, wiping its token.
void sync_session_forget(AppService& service);
// Records a device state the server reported about this device; never fails. Nothing changes once
// the entry is another device (or none).
void sync_device_state_apply(AppService& service, SyncDeviceState state, std::string_view device_id);
// After a successful exchange of this device with the server: the contact time becomes now and the
// device state the reported one. Nothing happens once the entry is another device (or none).
AppResult<void> sync_contact_record(AppService& service, SyncDeviceState state, std::string_view device_id);
// A contact without a device state (after a server backup was uploaded or downloaded), recorded
// only while the entry is still `device_id`, the device whose session made the transfer; without
// one, on whatever device the entry holds.
AppResult<void> sync_contact_record_restore(AppService& service,
                                            std::optional<std::string_view> device_id = std::nullopt);

}  // namespace quorel::service
