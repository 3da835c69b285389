#pragma once
// Payloads of the three events pushed to the front end: compact objects, every key present.

#include <cstdint>

#include "quorel/core/secret.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/enums.hpp"

namespace quorel::records {

inline constexpr const char* kLockedEvent = "quorel://locked";
inline constexpr const char* kClipboardClearedEvent = "quorel://clipboard-cleared";
inline constexpr const char* kSyncStateChangedEvent = "sync-state-changed";

// Why the vault was locked; the position is the value the lock routine is given.
enum class LockReason : std::uint8_t { Manual, Idle, Sleep, ScreenLock, SessionChange, Minimize };
QUOREL_ENUM_NAMES(LockReason, "manual", "idle", "sleep", "screen_lock", "session_change", "minimize");

struct LockedEvent {
  LockReason reason = LockReason::Manual;
};

struct ClipboardClearedEvent {
  bool cleared = false;  // false: the clipboard held something else and was left alone
};

void value_write(JsonWriter& w, const LockedEvent& e);
void value_write(JsonWriter& w, const ClipboardClearedEvent& e);

// The payload texts: {"reason":"idle"}, {"cleared":true}, and SyncStatus as sync_status answers it.
core::SecretString locked_payload(LockReason reason);
core::SecretString clipboard_cleared_payload(bool cleared);
core::SecretString sync_state_payload(const SyncStatus& status);

}  // namespace quorel::records
