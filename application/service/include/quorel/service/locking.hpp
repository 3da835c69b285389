#pragma once
// Every way of closing the open vault, the installation of a new session, the last-activity
// instant and the inactivity lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/records/events.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

enum class SessionEvent : std::uint8_t { Locked, Unlocked, Suspended, Disconnected, LoggedOff };

// Raises the lock generation, cancels a hardware-key prompt, takes out and wipes the pending
// recovery and the session. True when something was open. No event, no hooks.
bool lock_vault(AppService& service);
// The lock of every path but the exit: due backup hooks first, then lock_vault, clipboard
// cleared, and "quorel://locked" unless an automatic lock found nothing open.
bool lock_with_hooks(AppService& service, records::LockReason reason);
void activity_touch(AppService& service);
// What the Emergency Kit prints of the open vault: its name and whether it needs a hardware key.
struct OpenVaultSummary {
  std::string name;
  bool hardware_key = false;
};
// Takes the session lock for the open-vault check; nullopt when the open vault is not `vault`.
AppResult<std::optional<OpenVaultSummary>> open_vault_summary(AppService& service, const core::Id& vault);
// Makes `session` the open one (the old one is wiped). With `generation`, the session is swapped
// in only while the lock generation still equals it (checked under the session lock, after the
// backup hooks ran), else it is wiped and the unlock's cancel error answered.
AppResult<void> session_set(AppService& service, VaultSession session,
                            std::optional<std::uint64_t> generation = std::nullopt);
bool session_event_lock(AppService& service, SessionEvent event);
// The hardware-key cancel: ends a waiting prompt and makes a running unlock discard its session.
void hardware_key_cancel_run(AppService& service);
// Locks when the session has been idle for autoLockMinutes or more (0: never).
bool idle_lock_check(AppService& service);
// First of all at a quit or log-out signal, without waiting for any operation: empties the
// clipboard, makes every operation that has not yet reached the open vault find it locked, and
// makes a running unlock discard its session (and close its vault file) when it ends.
void service_exit_begin(AppService& service);
// At the framework's exit: lock_vault and clear the clipboard; no hooks, no event.
void service_exit(AppService& service);
// The same first steps when the page that held the vault's secrets is gone but the program goes
// on, without waiting for any operation: the clipboard emptied, waiting operations and a running
// unlock finding the vault locked until `lock_end` has locked it (on a thread that may wait).
void lock_begin(AppService& service);
void lock_end(AppService& service);
// Drops the pending QR scan when the token matches (compared in constant time).
AppResult<void> totp_qr_discard_run(AppService& service, std::string_view token);

}  // namespace quorel::service
