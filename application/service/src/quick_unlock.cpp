/*
 * Opens a vault with a key derived from a system signature instead of the master password, for a
 * limited number of days. Enabling it puts that key in a vault slot and keeps a record in the
 * credential store: the enabling time, a failure count and a secret tied to the current logon.
 * quick_unlock_state checks slot, record and secret; bad signatures raise the count, and a
 * password unlock renews the secret or removes everything. The master password is proved through
 * primary_slot_unwrap before anything is created. Enabling and proving release session_lock before
 * their slow steps.
 */
#include "quick_unlock_internal.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "quorel/core/slot.hpp"
#include "guarded_internal.hpp"
#include "locking_internal.hpp"
#include "text_internal.hpp"
#include "unlock_internal.hpp"
#include "quorel/storage/key_slots.hpp"
#include "credentials_internal.hpp"
#include "error_internal.hpp"
#include "hardware_internal.hpp"

namespace quorel::service {

namespace {

constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kSessionSecretSize = 32;
constexpr std::size_t kCheckSize = 32;
// Hashed ahead of the vault id and the secret, so changing this text makes the check values
// already stored stop matching.
constexpr std::string_view kSessionLabel = "quorel/quick-unlock/session/v1";

// The vault id goes into the hash, so a value copied from another vault's record gives a different
// tag even if its secret can be unprotected.
std::array<std::uint8_t, kCheckSize> session_tag(const core::Id& vault, std::span<const std::uint8_t> secret) {
  std::array<std::uint8_t, kCheckSize> out{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kSessionLabel.data()), kSessionLabel.size());
  crypto_hash_sha256_update(&st, vault.data(), vault.size());
  crypto_hash_sha256_update(&st, secret.data(), secret.size());
  crypto_hash_sha256_final(&st, out.data());
  // The state has absorbed the secret, so it is wiped before returning.
  core::secure_wipe(&st, sizeof(st));
  return out;
}

// The key depends on nothing but the signature and the vault id. Enrolment and later unlocks must
// therefore get the same signature for the same challenge, or the derived key will not open the
// slot.
std::expected<core::Key, QuickUnlockError> slot_key_from_signature(QuickUnlockProvider& provider, const core::Id& vault,
                                                                   const std::string& name) {
  const auto challenge = core::quick_unlock_challenge(vault);
  auto signature = provider.sign(name, challenge);
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto key = core::quick_unlock_key_derive(*signature, vault);
  signature->clear();
  // Reported as InvalidResponse, a kind that quick_unlock_failure_record counts as a failed
  // attempt.
  if (!key) return std::unexpected(QuickUnlockError{QuickUnlockErrorKind::InvalidResponse, 0, "lunghezza della firma", {}, 0});
  return std::move(*key);
}

QuickUnlockError unavailable(std::uint8_t reason) {
  return QuickUnlockError{QuickUnlockErrorKind::Unavailable, reason, {}, {}, 0};
}

AppError password_required(std::string_view reason) {
  return {"serve la password principale: " + std::string(reason), ErrorKind::QuickUnlockPasswordRequired};
}

AppError unavailable_error(std::uint8_t reason) {
  return {"sblocco rapido non disponibile su questo computer (" + std::string(quick_unlock_reason_text(reason)) + ")",
          ErrorKind::QuickUnlockUnavailable};
}

// An unreadable record counts as absent.
std::optional<QuickUnlockRecord> record_read_or_none(AppService& service, const core::Id& vault) {
  auto read = quick_unlock_record_read(*service.credential_store, vault);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Slots whose parameters cannot be decoded or carry no expiry are passed over, so an empty result
// means no usable expiry, not an error. Expiries of 100, 300 and 200 give 300.
std::optional<std::int64_t> slot_expiry_of(std::span<const core::KeySlot> slots) {
  std::optional<std::int64_t> latest;
  for (const auto& slot : slots) {
    if (slot.kind != core::SlotKind::QuickUnlock) continue;
    auto params = core::slot_params_decode(slot.params);
    if (!params || !params->expires_at) continue;
    if (!latest || *params->expires_at > *latest) latest = *params->expires_at;
  }
  return latest;
}

}  // namespace

// Enrolment, later signing and removal find the system key by this text alone; a changed wording
// would leave existing keys unreachable.
std::string hello_key_name(const core::Id& vault) { return "Quorel Vedu quick unlock " + core::id_to_hex(vault); }

// With enabled_at 1,000,000 and 7 days the span is 604,800 and the end 1,604,800; a limit of
// 1,500,000 would win instead. The span cannot overflow, since even the largest 32-bit day count
// gives about 3.7e14.
std::int64_t quick_unlock_expiry(std::int64_t limit, std::uint64_t enabled_at, std::uint32_t days) noexcept {
  const std::int64_t span = static_cast<std::int64_t>(days) * kDaySeconds;
  std::int64_t end = kI64Max;
  // Comparing before adding avoids signed overflow and also catches an enabled_at too large for a
  // signed value; in both cases the end stays at the maximum and the limit decides.
  if (enabled_at <= static_cast<std::uint64_t>(kI64Max - span)) end = static_cast<std::int64_t>(enabled_at) + span;
  return std::min(end, limit);
}

std::expected<core::Key, QuickUnlockError> hello_slot_key_enroll(QuickUnlockProvider& provider, const core::Id& vault) {
  if (auto a = provider.availability(); !a) return std::unexpected(unavailable(a.error()));
  const auto name = hello_key_name(vault);
  // The new key replaces one of the same name, so a slot made from the old key's signature no
  // longer matches. The caller has to write a new slot with the returned key.
  if (auto e = provider.enroll(name); !e) return std::unexpected(std::move(e.error()));
  return slot_key_from_signature(provider, vault, name);
}

// Unlike the enrolling variant this creates nothing: a missing system key comes back as the
// provider's error from sign.
std::expected<core::Key, QuickUnlockError> hello_slot_key(QuickUnlockProvider& provider, const core::Id& vault) {
  if (auto a = provider.availability(); !a) return std::unexpected(unavailable(a.error()));
  return slot_key_from_signature(provider, vault, hello_key_name(vault));
}

std::expected<core::SecretBytes, QuickUnlockError> quick_unlock_session_new(QuickUnlockProvider& provider,
                                                                             const core::Id& vault) {
  core::SecretArray<kSessionSecretSize> secret;
  if (!core::random_bytes(secret.span()))
    return std::unexpected(QuickUnlockError{QuickUnlockErrorKind::Random, 0, {}, {}, 0});
  auto blob = provider.protect(secret.span());
  if (!blob) return std::unexpected(std::move(blob.error()));
  const auto tag = session_tag(vault, secret.span());
  // The protected blob comes first and the tag last. The blob's length is up to the provider, so
  // the reader splits the value from the end: 200 bytes of blob give 232 in all, cut again at 200.
  core::SecretBytes value(blob->begin(), blob->end());
  value.insert(value.end(), tag.begin(), tag.end());
  return value;
}

bool quick_unlock_session_check(QuickUnlockProvider& provider, const core::Id& vault,
                                std::span<const std::uint8_t> value) {
  // A value of exactly 32 bytes would leave an empty blob, so it is refused too. A secret cleared
  // by quick_unlock_failure_record fails here, which is how clearing it forces a password unlock.
  if (value.size() <= kCheckSize) return false;
  auto secret = provider.unprotect(value.first(value.size() - kCheckSize));
  if (!secret || secret->size() != kSessionSecretSize) return false;
  const auto tag = session_tag(vault, *secret);
  return core::ct_equal(tag, value.last(kCheckSize));
}

std::uint32_t quick_unlock_days(AppService& service) {
  std::lock_guard lock(service.settings_lock);
  return service.settings.settings.quick_unlock_days;
}

// The first failing condition decides the message. Nearly all refusals ask for the master
// password; an unavailable provider, tested last, has its own error kind. On success the caller
// gets the record, which quick_unlock_failure_record needs if the signature then fails.
AppResult<QuickUnlockRecord> quick_unlock_state(AppService& service, const storage::VaultFile& vault, std::int64_t now) {
  const auto expiry = storage::quick_unlock_expiry_latest(vault);
  if (!expiry) return std::unexpected(password_required("sblocco rapido non attivo"));
  if (storage::slots_hardware_key_required(vault))
    return std::unexpected(password_required("la cassaforte richiede la chiave hardware"));
  // A marker that cannot be read counts as a required hardware key, so a credential store error
  // leads to the password and not to a quick unlock.
  if (auto marker = hardware_key_marker_read(*service.credential_store, vault.vault_id); !marker || *marker)
    return std::unexpected(password_required("la cassaforte richiede la chiave hardware"));
  auto record = record_read_or_none(service, vault.vault_id);
  if (!record) return std::unexpected(password_required("sblocco rapido non attivo su questo dispositivo"));
  if (record->failures >= 5) return std::unexpected(password_required("troppi tentativi falliti"));
  // The end itself is already expired: with an end of 1000, 999 passes and 1000 does not. The days
  // come from the current settings, so lowering them shortens a running quick unlock, while
  // raising them cannot go past the slot's own expiry.
  if (now >= quick_unlock_expiry(*expiry, record->enabled_at, quick_unlock_days(service)))
    return std::unexpected(password_required("sblocco rapido scaduto"));
  // Fails after a new logon, and also when the secret was cleared or belongs to another vault.
  if (!quick_unlock_session_check(*service.quick_unlock, vault.vault_id, record->protected_secret))
    return std::unexpected(password_required("primo sblocco dopo il riavvio"));
  if (auto a = service.quick_unlock->availability(); !a) return std::unexpected(unavailable_error(a.error()));
  return std::move(*record);
}

// Turns a provider error into the error for the user and decides whether it costs an attempt.
// Results of the record writes are dropped, so the user still gets the answer when the store
// refuses.
AppError quick_unlock_failure_record(AppService& service, const core::Id& vault, const QuickUnlockRecord& record,
                                     const QuickUnlockError& error) {
  using K = QuickUnlockErrorKind;
  switch (error.kind) {
    // Without the system key no signature can come, so the secret is cleared and the failure count
    // left alone. The next quick_unlock_state then asks for the password.
    case K::KeyMissing: {
      QuickUnlockRecord updated = record;
      updated.protected_secret.clear();
      (void)quick_unlock_record_write(*service.credential_store, vault, updated);
      return password_required("chiave dello sblocco rapido assente nel portachiavi");
    }
    case K::LockedOut:
    case K::Failed:
    case K::InvalidResponse: {
      QuickUnlockRecord updated = record;
      // The cap at 255 keeps the count from wrapping round to a low number.
      if (updated.failures < 255) ++updated.failures;
      // The fifth failure, a count going from 4 to 5, also drops the secret, so both the count and
      // the session check now refuse until a password unlock renews the record.
      if (updated.failures >= 5) updated.protected_secret.clear();
      (void)quick_unlock_record_write(*service.credential_store, vault, updated);
      if (updated.failures >= 5) return password_required("troppi tentativi falliti");
      return {quick_unlock_error_text(error), ErrorKind::QuickUnlockFailed};
    }
    // Other kinds leave the record untouched and cost no attempt.
    default:
      return app_error_from_quick_unlock(error);
  }
}

AppResult<std::optional<std::int64_t>> quick_unlock_slot_expiry(storage::VaultDb& vault) {
  auto slots = storage::vault_key_slots_list(vault);
  if (!slots) return std::unexpected(app_error_from_storage(slots.error()));
  return slot_expiry_of(*slots);
}

// The second removal runs whatever the first returned, so a system key that is already gone does
// not keep the record alive.
void quick_unlock_forget(AppService& service, const core::Id& vault) {
  (void)service.quick_unlock->remove(hello_key_name(vault));
  (void)service.credential_store->remove(CredentialEntry{CredentialKind::QuickUnlock, vault});
}

// Three outcomes: a still valid quick unlock gets a new secret, one the vault no longer has is
// cleaned off this computer, and the rest lose their slot as well. If the slots cannot be read,
// nothing is changed.
void quick_unlock_renew(AppService& service, storage::VaultDb& vault) {
  auto expiry = quick_unlock_slot_expiry(vault);
  if (!expiry) return;
  auto record = record_read_or_none(service, vault.vault_id());
  const std::int64_t now = service.now();
  // The vault has no dated slot any more, so a record left here would be useless.
  if (!*expiry) {
    if (record) quick_unlock_forget(service, vault.vault_id());
    return;
  }
  // Falls through to the removal below when the record is missing, the time is up, or a hardware
  // key is required or its state cannot be read.
  if (record && now < quick_unlock_expiry(**expiry, record->enabled_at, quick_unlock_days(service))) {
    auto required = storage::hardware_key_required(vault);
    if (required && !*required) {
      auto value = quick_unlock_session_new(*service.quick_unlock, vault.vault_id());
      // Without a new secret the old record stays as it was, and the slot is kept.
      if (!value) return;
      QuickUnlockRecord renewed;
      // The enabling time is carried over, so password unlocks do not extend the period; only the
      // secret and the failure count start afresh.
      renewed.enabled_at = record->enabled_at;
      renewed.failures = 0;
      renewed.protected_secret = std::move(*value);
      (void)quick_unlock_record_write(*service.credential_store, vault.vault_id(), renewed);
      return;
    }
  }
  // A vault opened read-only keeps its slot, but dropping the record below is enough for
  // quick_unlock_state to refuse on this computer. The rollback counter is saved only after a
  // removal that succeeded.
  if (vault.writable()) {
    if (storage::slot_kind_remove(vault, core::SlotKind::QuickUnlock)) rollback_counter_save(service, vault);
  }
  quick_unlock_forget(service, vault.vault_id());
}

// Holds session_lock throughout and takes the settings lock inside it, so callers must not reach
// this with a later-ranked lock held. Enabled and available are separate answers: a valid quick
// unlock can be enabled while the provider is unavailable.
AppResult<records::QuickUnlockStatus> quick_unlock_status_run(AppService& service) {
  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
  auto& db = service.session->db;
  const core::Id vault = db.vault_id();
  records::QuickUnlockStatus status;
  const auto availability = service.quick_unlock->availability();
  if (availability) {
    status.method = *availability == 1 ? records::QuickUnlockMethod::TouchId : records::QuickUnlockMethod::WindowsHello;
  } else {
    // The clamp keeps an unexpected provider code from being cast to a later enumerator: 7 becomes
    // 3.
    status.reason = static_cast<records::QuickUnlockReason>(std::min<std::uint8_t>(availability.error(), 3));
  }
  auto required = storage::hardware_key_required(db);
  if (!required) return std::unexpected(app_error_from_storage(required.error()));
  // Set after the provider's reason, so the hardware key takes precedence as the explanation.
  if (*required) status.reason = records::QuickUnlockReason::HardwareKey;
  auto expiry = quick_unlock_slot_expiry(db);
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  const auto record = record_read_or_none(service, vault);
  if (*expiry && record && !*required) {
    const std::int64_t end = quick_unlock_expiry(**expiry, record->enabled_at, quick_unlock_days(service));
    if (end > service.now()) {
      status.enabled = true;
      status.expires_at = end;
    }
  }
  status.available = availability.has_value() && !*required;
  return status;
}

// Enabling goes in the order system key, logon secret, vault slot, record. The record comes last
// because quick_unlock_state refuses without it, so a half-finished setup is never offered.
AppResult<records::QuickUnlockStatus> quick_unlock_set_run(AppService& service, bool enabled,
                                                           const std::optional<core::SecretString>& master_password) {
  core::Id vault{};
  bool required = false;
  {
    // Only the id and the hardware key state are copied out; the scope ends here because later
    // steps, such as primary_slot_unwrap and quick_unlock_status_run, take session_lock
    // themselves.
    std::lock_guard lock(service.session_lock);
    if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
    vault = service.session->db.vault_id();
    auto r = storage::hardware_key_required(service.session->db);
    if (!r) return std::unexpected(app_error_from_storage(r.error()));
    required = *r;
  }

  if (!enabled) {
    auto removed = quick_unlock_slots_remove_guarded(service, vault);
    // The computer's material goes in every case, also when the vault could not be written.
    quick_unlock_forget(service, vault);
    if (!removed) return std::unexpected(std::move(removed.error()));
    (void)session_open_check(service, vault);
    return quick_unlock_status_run(service);
  }

  if (required)
    return app_fail("lo sblocco rapido non è disponibile con la chiave hardware attiva", ErrorKind::Unsupported);
  if (auto a = service.quick_unlock->availability(); !a) return std::unexpected(unavailable_error(a.error()));
  if (!master_password || master_password->empty())
    return app_fail("password principale mancante", ErrorKind::InvalidInput);
  // Only success matters here; the Secret Key it answers is dropped.
  if (auto proof = primary_slot_unwrap(service, master_password->view(), std::nullopt); !proof)
    return std::unexpected(std::move(proof.error()));

  auto slot_key = hello_slot_key_enroll(*service.quick_unlock, vault);
  if (!slot_key) return std::unexpected(app_error_from_quick_unlock(slot_key.error()));
  auto session_value = quick_unlock_session_new(*service.quick_unlock, vault);
  if (!session_value) return std::unexpected(app_error_from_quick_unlock(session_value.error()));

  // A clock below zero is raised to 0, as the cast to unsigned would turn -1 into an enormous
  // enabling time.
  const std::int64_t now = std::max<std::int64_t>(service.now(), 0);
  // With the largest limit only the configured days count. The result is stored in the slot and
  // later acts as the limit itself.
  const std::int64_t expires_at = quick_unlock_expiry(kI64Max, static_cast<std::uint64_t>(now), quick_unlock_days(service));
  auto written = quick_unlock_slot_replace_guarded(service, vault, *slot_key, expires_at);
  // Wiped before the result is examined, so the failure path does not keep the key either.
  slot_key->wipe();
  if (!written) {
    quick_unlock_forget(service, vault);
    return std::unexpected(std::move(written.error()));
  }

  QuickUnlockRecord record;
  record.enabled_at = static_cast<std::uint64_t>(now);
  record.failures = 0;
  record.protected_secret = std::move(*session_value);
  // The slot is already in the vault at this point, so a failed record write has to take back the
  // slot as well as the system key.
  if (auto w = quick_unlock_record_write(*service.credential_store, vault, record); !w) {
    (void)quick_unlock_slots_remove_guarded(service, vault);
    quick_unlock_forget(service, vault);
    return std::unexpected(app_error_from_platform(w.error()));
  }
  (void)session_quick_unlock_on(service, vault);
  return quick_unlock_status_run(service);
}

// Copies what it needs under session_lock, then works without it, because a hardware key may wait
// for the user. Only failures to open a slot are passed to unlock_failure_record; earlier errors,
// such as a missing Secret Key, are not counted here.
AppResult<core::SecretKeyBytes> primary_slot_unwrap(AppService& service, std::string_view master_password,
                                                    const std::optional<core::SecretString>& pin) {
  if (master_password.empty()) return app_fail("password principale mancante", ErrorKind::InvalidInput);
  if (scalar_count(master_password) > kPasswordMaxChars) return app_fail("password troppo lunga", ErrorKind::InvalidInput);
  core::Id vault{};
  std::uint32_t version = 0;
  std::vector<core::KeySlot> slots;
  {
    std::lock_guard lock(service.session_lock);
    if (auto open = open_session_step(service, nullptr, Activity::Leave); !open)
      return std::unexpected(std::move(open.error()));
    auto& db = service.session->db;
    vault = db.vault_id();
    version = db.format_version();
    auto listed = storage::vault_key_slots_list(db);
    if (!listed) return std::unexpected(app_error_from_storage(listed.error()));
    slots = std::move(*listed);
  }
  auto stored = secret_key_store_read(*service.credential_store, vault);
  if (!stored) return std::unexpected(app_error_from_platform(stored.error()));
  if (!*stored) return std::unexpected(secret_key_missing_error());
  core::SecretKeyBytes secret_key = **stored;
  // Checked before any slot is tried, so a throttled caller cannot test a password.
  if (auto r = unlock_throttle_check(service); !r) return std::unexpected(std::move(r.error()));

  // Holds a placeholder error until one of the two branches assigns the real result.
  storage::StorageResult<core::Key> opened = std::unexpected(storage::StorageError{});
  if (storage::slot_has_hardware_key_all(slots)) {
    const auto credentials = storage::primary_slot_hardware_keys(slots);
    auto answer = service.hooks.hardware_key_assert(service, credentials, pin);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The key's output belongs to the slot it answered for, so only that primary slot is tried,
    // not the whole list.
    const auto it = std::find_if(slots.begin(), slots.end(), [&](const core::KeySlot& s) {
      return s.kind == core::SlotKind::Primary && s.id == answer->slot_id;
    });
    if (it == slots.end()) return std::unexpected(slot_missing_error());
    opened = storage::primary_slots_open(std::span<const core::KeySlot>(&*it, 1), vault, version, master_password,
                                         secret_key.span(), answer->output.span());
  } else {
    opened = storage::primary_slots_open(slots, vault, version, master_password, secret_key.span(), std::nullopt);
  }
  if (!opened) {
    // Nothing tried at all is a wrong credential to the user, too.
    if (opened.error().kind == storage::StorageErrorKind::UnlockMethodInactive) {
      storage::StorageError wrong;
      wrong.kind = storage::StorageErrorKind::Core;
      wrong.core.kind = core::CoreErrorKind::Decrypt;
      return std::unexpected(unlock_failure_record(service, wrong));
    }
    return std::unexpected(unlock_failure_record(service, opened.error()));
  }
  // The unlocked key served only as proof that the password fits, so it is wiped and the Secret
  // Key alone is returned.
  opened->wipe();
  return secret_key;
}

}  // namespace quorel::service
