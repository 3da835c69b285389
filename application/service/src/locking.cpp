/*
 * Closes and installs the one open vault session, and decides when session events or idleness
 * close it. A generation counter and a count of locks under way let a lock beat an unlock still in
 * progress: locking raises them before it takes the session lock, and installing a session checks
 * them under that lock. Sessions and pending recoveries are swapped out under their mutex and
 * destroyed after it is released. Operations on the open vault enter through one check made with
 * the session lock held.
 */
#include "locking_internal.hpp"

#include "quorel/core/secret.hpp"
#include "quorel/storage/key_slots.hpp"
#include "cloud_backup_internal.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace {

// Runs before a session is swapped out, while the backup hooks can still find the open vault. Both
// callers take no lock around it.
void backup_hooks_run(AppService& service) {
  service.hooks.auto_backup_due_check(service, service.now());
  service.hooks.cloud_backup_stage(service, service.now());
}

AppError lock_won_error() { return app_error_from_hardware_key({HardwareKeyErrorKind::Cancelled, {}}); }

}  // namespace

// Raising the generation comes first, so an unlock that read the earlier value is refused even if
// it finishes after the session is gone. Returns true when a session or a pending recovery was
// dropped.
bool lock_vault(AppService& service) {
  service.lock_generation.fetch_add(1);
  service.hardware_keys->cancel();
  std::optional<PendingRecovery> recovery;
  {
    std::lock_guard lock(service.recovery_lock);
    recovery.swap(service.pending_recovery);
  }
  std::optional<VaultSession> session;
  {
    std::lock_guard lock(service.session_lock);
    session.swap(service.session);
  }
  const bool had_session = session.has_value();
  const bool had_recovery = recovery.has_value();
  // Wiped here, outside the locks.
  session.reset();
  recovery.reset();
  return had_session || had_recovery;
}

// A manual lock is announced even when nothing was open; the other reasons are announced only if
// something was closed.
bool lock_with_hooks(AppService& service, records::LockReason reason) {
  backup_hooks_run(service);
  const bool was_open = lock_vault(service);
  (void)service.clipboard->clear_now();
  if (reason == records::LockReason::Manual || was_open) service.events->on_locked(reason);
  return was_open;
}

void activity_touch(AppService& service) {
  const auto now = service.clock->activity_now();
  std::lock_guard lock(service.activity_lock);
  service.last_activity = now;
}

// The returned pointer is good only while the caller keeps the session lock, since a lock or a new
// session swaps the object out. The vault is refused as soon as closing or a lock has begun, even
// if the session is still there.
AppResult<VaultSession*> open_session_step(AppService& service, const core::Id* expected, Activity activity) {
  assert_held(service.session_lock);
  if (!service.session || service.closing.load() || service.locks_begun.load() > 0)
    return std::unexpected(vault_locked_error());
  if (activity == Activity::Touch) activity_touch(service);
  if (expected != nullptr && service.session->db.vault_id() != *expected) return std::unexpected(vault_locked_error());
  return &*service.session;
}

AppResult<std::optional<OpenVaultSummary>> open_vault_summary(AppService& service, const core::Id& vault) {
  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
  // Another vault being open is an empty answer, not an error.
  if (service.session->db.vault_id() != vault) return std::nullopt;
  OpenVaultSummary out;
  out.name = service.session->info.name;
  auto required = storage::hardware_key_required(service.session->db);
  if (!required) return std::unexpected(app_error_from_storage(required.error()));
  out.hardware_key = *required;
  return out;
}

AppResult<void> session_set(AppService& service, VaultSession session, std::optional<std::uint64_t> generation) {
  // An early refusal that spares the hooks; the check that counts is repeated below under the
  // session lock. For example, an unlock started at generation 7 is refused once a lock has made
  // it 8.
  if (generation && service.lock_generation.load() != *generation) return std::unexpected(lock_won_error());
  if (service.locks_begun.load() > 0) return std::unexpected(lock_won_error());
  backup_hooks_run(service);
  std::optional<PendingRecovery> recovery;
  {
    std::lock_guard lock(service.recovery_lock);
    recovery.swap(service.pending_recovery);
  }
  recovery.reset();
  std::optional<VaultSession> incoming(std::move(session));
  bool installed = false;
  {
    std::lock_guard lock(service.session_lock);
    // A lock that began while the hooks ran (or earlier) wins: it raises the generation before it
    // takes the session lock, so the check made here cannot miss it.
    if ((!generation || service.lock_generation.load() == *generation) && service.locks_begun.load() == 0) {
      // After the swap `incoming` holds the previous session, if there was one, so the same reset
      // disposes of either outcome.
      incoming.swap(service.session);
      installed = true;
    }
  }
  incoming.reset();  // the replaced session, or the refused one
  if (!installed) return std::unexpected(lock_won_error());
  // Restarts the idle count, as the last recorded activity may be older than the unlock.
  activity_touch(service);
  return {};
}

bool session_event_lock(AppService& service, SessionEvent event) {
  bool on_sleep = false;
  bool on_screen_lock = false;
  {
    // The settings are copied so that their lock is free again before the hooks run.
    std::lock_guard lock(service.settings_lock);
    on_sleep = service.settings.settings.lock_on_sleep;
    on_screen_lock = service.settings.settings.lock_on_screen_lock;
  }
  switch (event) {
    case SessionEvent::Locked: return on_screen_lock && lock_with_hooks(service, records::LockReason::ScreenLock);
    case SessionEvent::Unlocked: return false;
    case SessionEvent::Suspended: return on_sleep && lock_with_hooks(service, records::LockReason::Sleep);
    // These two lock whatever the settings say.
    case SessionEvent::Disconnected:
    case SessionEvent::LoggedOff: return lock_with_hooks(service, records::LockReason::SessionChange);
  }
  return false;
}

// Makes an unlock under way fail when it tries to install its session; a session already open
// stays open.
void hardware_key_cancel_run(AppService& service) {
  service.lock_generation.fetch_add(1);
  service.hardware_keys->cancel();
}

bool idle_lock_check(AppService& service) {
  std::uint32_t minutes = 0;
  {
    std::lock_guard lock(service.settings_lock);
    minutes = service.settings.settings.auto_lock_minutes;
  }
  // Zero minutes turns the idle lock off.
  if (minutes == 0) return false;
  {
    std::lock_guard lock(service.session_lock);
    if (!service.session) return false;
  }
  std::chrono::nanoseconds last{};
  {
    std::lock_guard lock(service.activity_lock);
    last = service.last_activity;
  }
  const auto now = service.clock->activity_now();
  // Whole seconds, rounded down, and zero if the clock is not past the last activity. With a limit
  // of 5 minutes, 299.9 s counts as 299 and doesn't lock; 300 does.
  const auto idle = now > last ? std::chrono::duration_cast<std::chrono::seconds>(now - last).count() : 0;
  if (idle < static_cast<std::int64_t>(minutes) * 60) return false;
  return lock_with_hooks(service, records::LockReason::Idle);
}

namespace {

// The clipboard before anything that could wait; then no waiting operation gets the vault (the
// caller's flag), and an unlock under way or a waiting hardware key gives up its session.
template <class Close>
void lock_first_steps(AppService& service, Close close) {
  (void)service.clipboard->clear_now();
  // The flag goes up before the key wait is cancelled, so an operation woken by the cancel already
  // finds the vault refused.
  close();
  hardware_key_cancel_run(service);
}

}  // namespace

void service_exit_begin(AppService& service) {
  lock_first_steps(service, [&] { service.closing.store(true); });
}

// A count rather than a flag, so locks may overlap: after two begins and one end it is still 1 and
// the vault stays refused. Each call needs its `lock_end`.
void lock_begin(AppService& service) {
  lock_first_steps(service, [&] { service.locks_begun.fetch_add(1); });
}

void lock_end(AppService& service) {
  // The session goes before the count drops; in the other order an operation could slip in and use
  // the vault being locked.
  service_exit(service);
  service.locks_begun.fetch_sub(1);
}

// Runs no backup hooks and sends no event, unlike `lock_with_hooks`.
void service_exit(AppService& service) {
  lock_vault(service);
  (void)service.clipboard->clear_now();
}

AppResult<void> totp_qr_discard_run(AppService& service, std::string_view token) {
  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
  auto& pending = service.session->pending_qr;
  if (pending) {
    const std::span<const std::uint8_t> given(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
    const std::span<const std::uint8_t> held(reinterpret_cast<const std::uint8_t*>(pending->token.data()),
                                             pending->token.size());
    // A token that doesn't match leaves the pending code in place, and the call still succeeds, as
    // it does when nothing is pending.
    if (core::ct_equal(given, held)) pending.reset();
  }
  return {};
}

}  // namespace quorel::service
