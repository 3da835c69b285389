/*
 * Carries out the vault operations that involve hardware keys, recovery codes or a new master
 * password. Operations on an open vault start from a snapshot taken by hardware_key_context_read,
 * do their prompts and touches on it after the session lock is released, and then write through a
 * guarded call bound to the snapshot's vault id. Where a write makes a new recovery code, a
 * KeyChange is staged first, then abandoned on failure, or committed and delivered with the reply.
 * Recovery takes two calls: vault_unlock_recovery_run parks the opened database in
 * service.pending_recovery, and recovery_finish_run re-keys it and turns it into a session. The
 * credential store keeps state beside the vault, so the order of store and vault writes decides
 * what an interrupted run leaves behind.
 */
#include "hardware_internal.hpp"

#include <algorithm>

#include "quorel/core/key_names.hpp"
#include "quorel/core/secret_key.hpp"
#include "create_internal.hpp"
#include "credentials_internal.hpp"
#include "quorel/core/health/strength.hpp"
#include "guarded_internal.hpp"
#include "item_index.hpp"
#include "locking_internal.hpp"
#include "pending_key.hpp"
#include "quick_unlock_internal.hpp"
#include "registry_internal.hpp"
#include "small_ops_internal.hpp"
#include "text_internal.hpp"
#include "unlock_internal.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/unlock.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace {

// The PIN goes to the key only when one was typed.
std::optional<core::SecretString> pin_or_none(const std::optional<core::SecretString>& pin) {
  // An empty string counts as no PIN, so a request carries either a non-empty PIN or none.
  if (!pin || pin->empty()) return std::nullopt;
  return *pin;
}

AppError name_invalid_error() { return {"nome della chiave non valido (1–64 caratteri)", ErrorKind::InvalidInput}; }

// A missing, empty or blank name is no name; any other must pass the key-name rules.
AppResult<std::optional<std::string>> key_name_read(const std::optional<std::string>& name) {
  // Two levels of result: the outer error means a bad name, while success with an empty inner
  // optional means no name was given. Callers can so go on without a name but must stop on a bad
  // one.
  if (!name || is_blank(*name)) return std::optional<std::string>();
  auto checked = core::key_name_check(trim_white_space(*name));
  if (!checked) return std::unexpected(name_invalid_error());
  return std::optional<std::string>(std::move(*checked));
}

AppResult<void> availability_check(AppService& service) {
  // availability() answers a reason only when hardware keys cannot be used here, so an empty
  // optional is the good case.
  if (auto reason = service.hardware_keys->availability())
    return std::unexpected(app_error_from_hardware_key(HardwareKeyError::unsupported(*reason)));
  return {};
}

// Builds the exclude list for a registration, which needs only the credential ids; salts and slot
// ids are left out.
std::vector<std::vector<std::uint8_t>> credential_ids(std::span<const storage::HardwareKeyCredential> credentials) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(credentials.size());
  for (const auto& c : credentials) out.push_back(c.credential_id);
  return out;
}

// A clock that reads below zero gives 0, so -5 becomes 0 and 1000 stays 1000. The explicit
// template argument gives both sides of the comparison one type.
std::int64_t now_or_zero(AppService& service) { return std::max<std::int64_t>(service.now(), 0); }

// The cheap tests run before the strength check: empty, then too long, then too weak. The length
// is taken with scalar_count rather than the byte size. The returned view points into `password`,
// so the caller must keep that object alive for as long as it uses the view.
AppResult<std::string_view> new_password_check(const core::SecretString& password) {
  if (password.empty()) return app_fail("nuova password mancante", ErrorKind::InvalidInput);
  if (scalar_count(password.view()) > kPasswordMaxChars) return app_fail("password troppo lunga", ErrorKind::InvalidInput);
  if (auto gate = core::health::master_password_check(password.view()); !gate)
    return std::unexpected(app_error_from_core(gate.error()));
  return password.view();
}

// After a write that failed, the marker again follows the vault as it is on disk.
void marker_restore(AppService& service, const core::Id& vault) {
  bool required = true;  // when the vault cannot be read, asking once too often is the safe side
  {
    // The session may have been closed or replaced by another vault since the failed write, so its
    // id is compared first. With no match, `required` keeps its starting value and the marker is
    // set.
    std::lock_guard lock(service.session_lock);
    if (service.session && service.session->db.vault_id() == vault) {
      auto read = storage::hardware_key_required(service.session->db);
      if (read) required = *read;
    }
  }
  // This can only set the marker, not clear it. The result is dropped because the caller already
  // has the error of the failed write to report.
  if (required) (void)hardware_key_marker_set(*service.credential_store, vault, true);
}

// A re-key that failed left the vault as it was: its key change is abandoned, and the marker
// follows the vault again.
void recovery_undo(AppService& service, const core::Id& vault, KeyChange& change, bool had_key) {
  // `had_key` is what the vault said before its marker was cleared; a vault that wanted no key has
  // no marker to put back.
  change.abandon();
  if (had_key) (void)hardware_key_marker_set(*service.credential_store, vault, true);
}

// The status as the user holds it: a recovery code whose reply never reached them is none.
records::HardwareKeyStatus recovery_code_as_held(AppService& service, const core::Id& vault, std::uint64_t counter,
                                                 const std::vector<core::KeySlot>& slots,
                                                 records::HardwareKeyStatus status) {
  // The credential store is asked only when the status reports a code at all. The flag can go from
  // true to false here, never the other way.
  if (status.recovery_code && recovery_code_undelivered(*service.credential_store, vault, counter, slots))
    status.recovery_code = false;
  return status;
}

// The same for a status answered by a write to the open vault (read after the session lock).
AppResult<records::HardwareKeyStatus> recovery_code_as_held(AppService& service, const core::Id& vault,
                                                            AppResult<records::HardwareKeyStatus> status) {
  // An error from the write passes through untouched, with no further lock or store access.
  if (!status) return status;
  std::uint64_t counter = 0;
  std::vector<core::KeySlot> slots;
  {
    // The lock is taken anew because the write has already released it. If the session is gone or
    // is another vault's, the counter stays 0 and the slot list stays empty. The lock is released
    // again before the credential store is asked.
    std::lock_guard lock(service.session_lock);
    if (service.session && service.session->db.vault_id() == vault) {
      counter = service.session->db.last_counter();
      if (auto listed = storage::vault_key_slots_list(service.session->db)) slots = std::move(*listed);
    }
  }
  return recovery_code_as_held(service, vault, counter, slots, std::move(*status));
}

// Under the session lock: the same vault, writable; `work` runs the write and answers.
template <class F>
auto write_guarded(AppService& service, const core::Id& vault, F&& work) {
  // Prompts and touches lie between the snapshot and this write, so another vault may be open by
  // now. Passing the id ties the write to the vault the operation began with.
  return session_guarded(service, &vault, true, std::forward<F>(work));
}

}  // namespace

// All values are read in one hold of the session lock, so slots, credentials, the requirement and
// the counter describe the same moment. The lock ends with the return: the result is a copy that
// may grow old while the user looks for a key, which is why later writes name the vault again.
AppResult<HardwareKeyContext> hardware_key_context_read(AppService& service) {
  std::lock_guard lock(service.session_lock);
  // The session is dereferenced only after this step has succeeded.
  if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
  auto& db = service.session->db;
  HardwareKeyContext context;
  context.vault_id = db.vault_id();
  auto slots = storage::vault_key_slots_list(db);
  if (!slots) return std::unexpected(app_error_from_storage(slots.error()));
  auto credentials = storage::hardware_key_credentials_list(db);
  if (!credentials) return std::unexpected(app_error_from_storage(credentials.error()));
  auto required = storage::hardware_key_required(db);
  if (!required) return std::unexpected(app_error_from_storage(required.error()));
  // The lists are moved in only once each read has succeeded, so a caller gets a full context or
  // an error, never a part of one.
  context.slots = std::move(*slots);
  context.credentials = std::move(*credentials);
  context.required = *required;
  context.counter = db.last_counter();
  return context;
}

// Offers the credentials in a single request, each with its own salt, so whichever registered key
// the user touches can answer. The answer names a credential, which is then mapped back to the
// vault slot it belongs to.
AppResult<HardwareKeyAnswer> hardware_key_assert(AppService& service,
                                                 std::span<const storage::HardwareKeyCredential> credentials,
                                                 const std::optional<core::SecretString>& pin) {
  // With nothing to offer, the call ends before any prompt reaches the user.
  if (credentials.empty()) return std::unexpected(app_error_from_hardware_key({HardwareKeyErrorKind::NotRegistered}));
  HardwareKeyAssertRequest request;
  request.parent_window = service.main_window->call();
  for (const auto& c : credentials) request.allowed.push_back({c.credential_id, c.salt});
  request.pin = pin_or_none(pin);
  auto answer = service.hardware_keys->assert_key(request);
  if (!answer) return std::unexpected(app_error_from_hardware_key(answer.error()));
  // With A in slot 1 and B in slot 2 on offer, an answer for B gives slot 2 and B's output. An
  // answer that matches neither is a protocol error and its output is not used.
  for (const auto& c : credentials) {
    if (c.credential_id == answer->credential_id) return HardwareKeyAnswer{c.slot_id, answer->output};
  }
  // The answer's output wipes itself with `answer`.
  return std::unexpected(app_error_from_hardware_key({HardwareKeyErrorKind::Protocol, "credenziale non offerta"}));
}

// The registration yields a credential id but not the secret, so a second request fetches the
// output that will protect the slot. Nothing is written to the vault here: the caller must store
// the params and use the output together, since the output was asked for under the salt in those
// params.
AppResult<HardwareKeyEnrollment> hardware_key_enroll(AppService& service,
                                                     std::span<const std::vector<std::uint8_t>> exclude,
                                                     const std::optional<core::SecretString>& pin) {
  if (auto r = availability_check(service); !r) return std::unexpected(std::move(r.error()));
  HardwareKeyRegisterRequest registration;
  registration.parent_window = service.main_window->call();
  registration.exclude.assign(exclude.begin(), exclude.end());
  registration.pin = pin_or_none(pin);
  auto registered = service.hardware_keys->register_key(registration);
  if (!registered) return std::unexpected(app_error_from_hardware_key(registered.error()));
  // The credential id is moved into the params here, so it is read from `params` from now on.
  auto params = core::hardware_key_params_new(std::move(registered->credential_id));
  if (!params) return std::unexpected(app_error_from_core(params.error()));
  HardwareKeyAssertRequest request;
  request.parent_window = service.main_window->call();
  // Only the new credential is allowed, so the answer needs no lookup by id as it does in
  // hardware_key_assert.
  request.allowed.push_back({params->credential_id, params->salt});
  request.pin = pin_or_none(pin);
  auto answer = service.hardware_keys->assert_key(request);
  if (!answer) return std::unexpected(app_error_from_hardware_key(answer.error()));
  return HardwareKeyEnrollment{std::move(*params), answer->output};
}

AppResult<records::HardwareKeyStatus> hardware_key_status_run(AppService& service) {
  core::Id vault{};
  std::uint64_t counter = 0;
  std::vector<core::KeySlot> slots;
  // Starts as an error only because the variable must exist before the locked block; the read
  // inside replaces it.
  AppResult<records::HardwareKeyStatus> status = std::unexpected(AppError{});
  {
    std::lock_guard lock(service.session_lock);
    if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
    vault = service.session->db.vault_id();
    counter = service.session->db.last_counter();
    status = hardware_key_state_read(*service.hardware_keys, service.session->db);
    // A slot list that cannot be read does not fail the status; the list just stays empty.
    if (auto listed = storage::vault_key_slots_list(service.session->db)) slots = std::move(*listed);
  }
  // The credential store is asked with no lock held.
  if (!status) return status;
  return recovery_code_as_held(service, vault, counter, slots, std::move(*status));
}

AppResult<records::HardwareKeyEnableResult> hardware_key_enable_run(AppService& service,
                                                                    const core::SecretString& master_password,
                                                                    const std::optional<std::string>& name,
                                                                    const std::optional<core::SecretString>& pin) {
  // Name, state and availability are checked before the password work and the touches, so a
  // request that cannot succeed ends without bothering the user.
  auto key_name = key_name_read(name);
  if (!key_name) return std::unexpected(std::move(key_name.error()));
  auto context = hardware_key_context_read(service);
  if (!context) return std::unexpected(std::move(context.error()));
  // Turning the requirement on is a one-time re-key of the vault; further keys go through
  // hardware_key_add_run, which demands the opposite state.
  if (context->required)
    return app_fail("la chiave hardware è già attiva: aggiungi una chiave di scorta", ErrorKind::InvalidInput);
  if (auto r = availability_check(service); !r) return std::unexpected(std::move(r.error()));
  // This proves the master password and also gives the Secret Key that the staging and the re-key
  // below both need.
  auto secret_key = primary_slot_unwrap(service, master_password.view(), pin);
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  const auto exclude = credential_ids(context->credentials);
  auto enrolled = hardware_key_enroll(service, exclude, pin);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  auto kdf = kdf_params_choose(service);
  if (!kdf) return std::unexpected(std::move(kdf.error()));
  storage::NewHardwareKey key;
  key.params = enrolled->params;
  key.secret = enrolled->output;
  key.name = std::move(*key_name);
  // The new recovery code reaches the user only in the reply.
  KeyChange change(*service.credential_store, context->vault_id);
  // The first flag says whether a new Secret Key is handed out, the second whether a new recovery
  // code is. Staging comes before the vault write, so a stop between the write and the reply
  // leaves a trace for the next unlock to find.
  if (auto r = change.stage(secret_key->span(), KeyChangeGives{false, true}, context->counter, context->slots); !r)
    return std::unexpected(app_error_from_platform(r.error()));
  auto enabled = hardware_key_enable_guarded(service, context->vault_id, master_password.view(), secret_key->span(),
                                             *kdf, std::move(key));
  if (!enabled) {
    // The vault was not changed, so the staged entry must not outlive this failure.
    change.abandon();
    return std::unexpected(std::move(enabled.error()));
  }
  change.committed();
  (void)hardware_key_marker_set(*service.credential_store, context->vault_id, true);
  // The re-key took the quick-unlock slot with it.
  quick_unlock_forget(service, context->vault_id);
  (void)session_open_check(service, context->vault_id);
  records::HardwareKeyEnableResult out;
  out.status = std::move(enabled->status);
  out.recovery_code = recovery_code_text(enabled->recovery_secret);
  // Delivery is marked last, when the reply is complete. If that cannot be recorded, leave() ends
  // the change instead, and the user still gets the code.
  if (!change.deliver()) change.leave();
  return out;
}

AppResult<records::HardwareKeyStatus> hardware_key_add_run(AppService& service,
                                                           const core::SecretString& master_password,
                                                           const std::optional<std::string>& name,
                                                           const std::optional<core::SecretString>& pin) {
  auto key_name = key_name_read(name);
  if (!key_name) return std::unexpected(std::move(key_name.error()));
  auto context = hardware_key_context_read(service);
  if (!context) return std::unexpected(std::move(context.error()));
  // A first key must come through hardware_key_enable_run, because that is the path that re-keys
  // the vault and hands out a recovery code.
  if (!context->required) return app_fail("la chiave hardware non è attiva: attivala prima", ErrorKind::InvalidInput);
  // Checked before any touch. The test is >=, as one more is about to be added: a vault already at
  // the maximum is refused, one below it may still grow by one.
  if (context->credentials.size() >= storage::MAX_HARDWARE_KEYS)
    return app_fail("al massimo " + std::to_string(storage::MAX_HARDWARE_KEYS) + " chiavi hardware",
                    ErrorKind::InvalidInput);
  if (auto r = availability_check(service); !r) return std::unexpected(std::move(r.error()));
  auto secret_key = primary_slot_unwrap(service, master_password.view(), pin);
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  // Excluding the registered credentials keeps one physical key from being enrolled twice, which
  // would look like a spare without being one.
  const auto exclude = credential_ids(context->credentials);
  auto enrolled = hardware_key_enroll(service, exclude, pin);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  auto kdf = kdf_params_choose(service);
  if (!kdf) return std::unexpected(std::move(kdf.error()));
  storage::NewHardwareKey key;
  key.params = enrolled->params;
  key.secret = enrolled->output;
  key.name = std::move(*key_name);
  // The guarded write is an argument, so it finishes before recovery_code_as_held starts and takes
  // the session lock itself. No KeyChange is staged, as adding a key hands out no new recovery
  // code.
  return recovery_code_as_held(service, context->vault_id,
                               hardware_key_add_guarded(service, context->vault_id, master_password.view(),
                                                        secret_key->span(), *kdf, std::move(key)));
}

AppResult<records::HardwareKeyStatus> hardware_key_remove_run(AppService& service, std::string_view slot_id,
                                                              const core::SecretString& master_password,
                                                              const std::optional<core::SecretString>& pin) {
  auto slot = id_from_hex(slot_id);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto context = hardware_key_context_read(service);
  if (!context) return std::unexpected(std::move(context.error()));
  const auto& creds = context->credentials;
  // An unknown slot is answered before the password is checked and a key is asked for.
  if (std::none_of(creds.begin(), creds.end(), [&](const auto& c) { return c.slot_id == *slot; }))
    return app_fail("chiave hardware inesistente", ErrorKind::NotFound);
  // With two keys one may go and one remains; with one, removal would leave a vault that wants a
  // key and has none. Dropping the last key is the work of hardware_key_disable_run.
  if (creds.size() < 2 || !context->required)
    return app_fail("l'ultima chiave non si toglie: disattiva la chiave hardware", ErrorKind::InvalidInput);
  {
    // Only the proof of the password matters here. The unwrapped Secret Key is not needed for the
    // removal, so the block ends its life before the write.
    auto secret_key = primary_slot_unwrap(service, master_password.view(), pin);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  }
  auto status = write_guarded(service, context->vault_id, [&](VaultSession& s) -> AppResult<records::HardwareKeyStatus> {
    if (auto r = storage::hardware_key_slot_remove(s.db, *slot); !r) return std::unexpected(app_error_from_storage(r.error()));
    // Saved only after the removal succeeded, so that the counter kept outside the vault follows
    // the one inside it.
    rollback_counter_save(service, s.db);
    return hardware_key_state_read(*service.hardware_keys, s.db);
  });
  return recovery_code_as_held(service, context->vault_id, std::move(status));
}

AppResult<records::HardwareKeyStatus> hardware_key_disable_run(AppService& service,
                                                               const core::SecretString& master_password,
                                                               const std::optional<core::SecretString>& pin) {
  auto context = hardware_key_context_read(service);
  if (!context) return std::unexpected(std::move(context.error()));
  if (!context->required) return app_fail("la chiave hardware non è attiva", ErrorKind::InvalidInput);
  auto secret_key = primary_slot_unwrap(service, master_password.view(), pin);
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  // Disabling writes a slot that opens with the password and no hardware key, and that slot needs
  // KDF parameters of its own.
  auto kdf = kdf_params_choose(service);
  if (!kdf) return std::unexpected(std::move(kdf.error()));
  // The marker goes first: cut short before the write, the vault still wants its key and the
  // next unlock with it writes the marker back; after the write, a password alone opens it
  // without a downgrade warning.
  (void)hardware_key_marker_set(*service.credential_store, context->vault_id, false);
  auto status = write_guarded(service, context->vault_id, [&](VaultSession& s) -> AppResult<records::HardwareKeyStatus> {
    auto slot = storage::hardware_keys_disable(s.db, master_password.view(), secret_key->span(), *kdf);
    if (!slot) return std::unexpected(app_error_from_storage(slot.error()));
    rollback_counter_save(service, s.db);
    // The session holds its own copy of this flag, which the storage call cannot reach, so it is
    // updated by hand while the lock is still held.
    s.info.requires_hardware_key = false;
    return hardware_key_state_read(*service.hardware_keys, s.db);
  });
  // Must run after write_guarded has returned, since marker_restore takes the session lock itself.
  if (!status) marker_restore(service, context->vault_id);
  return recovery_code_as_held(service, context->vault_id, std::move(status));
}

AppResult<records::RecoveryCodeResult> recovery_code_create_run(AppService& service,
                                                                const core::SecretString& master_password,
                                                                const std::optional<core::SecretString>& pin) {
  // There is no test of `required` here: the code can be replaced whether or not the vault wants a
  // hardware key.
  auto context = hardware_key_context_read(service);
  if (!context) return std::unexpected(std::move(context.error()));
  // An open session is not enough to get a new code; the master password has to be proved again.
  // The Secret Key from the unwrap goes into the staged change.
  auto secret_key = primary_slot_unwrap(service, master_password.view(), pin);
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  // The new code reaches the user only in the reply; once it has, a code reported missing is back.
  KeyChange change(*service.credential_store, context->vault_id);
  if (auto r = change.stage(secret_key->span(), KeyChangeGives{false, true}, context->counter, context->slots); !r)
    return std::unexpected(app_error_from_platform(r.error()));
  auto secret = write_guarded(service, context->vault_id, [&](VaultSession& s) -> AppResult<core::SecretArray<32>> {
    // The new secret exists only in this result, so it is moved out to the caller, which turns it
    // into text for the reply.
    auto made = storage::recovery_slot_replace(s.db);
    if (!made) return std::unexpected(app_error_from_storage(made.error()));
    rollback_counter_save(service, s.db);
    return std::move(*made);
  });
  if (!secret) {
    change.abandon();
    return std::unexpected(std::move(secret.error()));
  }
  change.committed();
  records::RecoveryCodeResult out{recovery_code_text(*secret)};
  if (!change.deliver()) change.leave();
  return out;
}

AppResult<records::RecoveryUnlockResult> vault_unlock_recovery_run(AppService& service, std::string_view vault_id,
                                                                   const core::SecretString& recovery_code) {
  // The length limit comes before the lock and the parser, so oversized input costs next to
  // nothing.
  if (scalar_count(recovery_code.view()) > kRecoveryCodeMaxChars)
    return app_fail("codice troppo lungo", ErrorKind::InvalidInput);
  // Held to the end of the call, so the throttle check, the attempt and the recording of its
  // outcome are not interleaved with another holder of this lock.
  std::lock_guard unlock(service.unlock_lock);
  // A code that does not parse is a typing mistake: it returns before the throttle and is not
  // recorded as a failed unlock.
  auto secret = core::parse_recovery_code(recovery_code.view());
  if (!secret)
    return app_fail("codice di recupero non valido: controlla prefisso, lunghezza e caratteri",
                    ErrorKind::RecoveryCodeInvalid);
  if (auto r = unlock_throttle_check(service); !r) return std::unexpected(std::move(r.error()));
  auto header = vault_find(service, vault_id);
  if (!header) return std::unexpected(std::move(header.error()));
  // Read before the vault's own counter (see rollback_check).
  const auto stored_counter = rollback_counter_read(*service.credential_store, header->vault_id);
  auto opened = storage::vault_open_recovery(*header, secret->span());
  // Wiped before the result is looked at, so the secret is gone on success and failure alike.
  core::secure_wipe(secret->data(), secret->size());
  if (!opened) {
    // A vault without a recovery slot says nothing about the code, so this case returns before
    // unlock_failure_record.
    if (opened.error().kind == storage::StorageErrorKind::UnlockMethodInactive)
      return app_fail("questa cassaforte non ha un codice di recupero", ErrorKind::Unsupported);
    return std::unexpected(unlock_failure_record(service, opened.error()));
  }
  // The rollback check must pass before the failed attempts are reset and before the current
  // session is touched.
  if (auto r = rollback_check(service, *opened, false, stored_counter); !r) return std::unexpected(std::move(r.error()));
  unlock_attempts_reset(service);
  auto info = vault_info_build(service, *header);
  // The session that was open is closed only now, so a wrong code leaves it as it was.
  lock_vault(service);
  (void)service.clipboard->clear_now();
  records::RecoveryUnlockResult out;
  out.vault = info;
  out.hardware_key_active = storage::slots_hardware_key_required(*header);
  {
    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so an
    // older pending recovery swapped in here, with its database, is torn down after the lock is
    // released.
    std::optional<PendingRecovery> replaced;
    std::lock_guard lock(service.recovery_lock);
    replaced.swap(service.pending_recovery);
    // The database moves into the shared state and is not a session yet; recovery_finish_run picks
    // it up from there. `info` can be moved because the reply already has its copy.
    service.pending_recovery.emplace(PendingRecovery{header->path, std::move(*opened), std::move(info)});
  }
  activity_touch(service);
  return out;
}

AppResult<records::PasswordChangeResult> master_password_change_run(AppService& service,
                                                                     const core::SecretString& current_password,
                                                                     const core::SecretString& new_password,
                                                                     bool drop_missing_keys, bool rotate,
                                                                     const std::optional<core::SecretString>& pin) {
  // The new password is judged first, so a weak one is refused before the user proves the current
  // one. The view stays valid because `new_password` outlives this call.
  auto password = new_password_check(new_password);
  if (!password) return std::unexpected(std::move(password.error()));
  auto context = hardware_key_context_read(service);
  if (!context) return std::unexpected(std::move(context.error()));
  auto secret_key = primary_slot_unwrap(service, current_password.view(), pin);
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));

  records::PasswordChangeResult out;
  std::optional<core::SecretArray<32>> recovery;
  // Rotated, the vault gets a new recovery code that reaches the user only in the reply.
  std::optional<KeyChange> change;
  // Without rotation no new recovery code is expected, so there is nothing to stage and `change`
  // stays empty.
  if (rotate) {
    change.emplace(*service.credential_store, context->vault_id);
    if (auto r = change->stage(secret_key->span(), KeyChangeGives{false, true}, context->counter, context->slots); !r)
      return std::unexpected(app_error_from_platform(r.error()));
  }
  // Once a change may be staged, each failure before the commit must leave through this helper, or
  // the staged entry would stay behind for a change that did not happen.
  const auto fail = [&change](AppError error) -> AppResult<records::PasswordChangeResult> {
    if (change) change->abandon();
    return std::unexpected(std::move(error));
  };
  if (!context->required) {
    auto kdf = kdf_params_choose(service);
    if (!kdf) return fail(std::move(kdf.error()));
    // On success the inner value is optional: it holds a new recovery secret only when there is
    // one to show.
    auto changed = password_change_guarded(service, context->vault_id, rotate, *password, secret_key->span(), *kdf);
    if (!changed) return fail(std::move(changed.error()));
    recovery = std::move(*changed);
  } else {
    // Every registered key is asked for once more; the first answers inside the unwrap above
    // proved the password, these give each kept key's output for its new slot.
    std::vector<storage::HardwareKeyCredential> to_present = context->credentials;
    std::vector<std::pair<storage::HardwareKeyCredential, core::SecretArray<32>>> presented;
    // Each pass offers the keys not yet touched and takes the answering one off the list. With A,
    // B and C registered, touching B leaves A and C; cancelling then ends the loop with one key
    // presented and two missing.
    while (!to_present.empty()) {
      auto answer = service.hooks.hardware_key_assert(service, to_present, pin);
      if (!answer) {
        const ErrorKind k = answer.error().kind;
        // These three kinds mean that no further key is at hand, which is a normal end once at
        // least one was presented. Before the first, or for another kind of error, the whole
        // change fails, so the vault cannot end up with no key kept.
        const bool gone = k == ErrorKind::HardwareKeyCancelled || k == ErrorKind::HardwareKeyNoDevice ||
                          k == ErrorKind::HardwareKeyNotRegistered;
        if (!presented.empty() && gone) break;
        return fail(std::move(answer.error()));
      }
      auto it = std::find_if(to_present.begin(), to_present.end(),
                             [&](const auto& c) { return c.slot_id == answer->slot_id; });
      if (it == to_present.end())
        return fail(app_error_from_hardware_key({HardwareKeyErrorKind::Protocol, "credenziale non offerta"}));
      // The credential is moved out first and its emptied element erased next; the other way
      // round, `it` would no longer be valid.
      presented.emplace_back(std::move(*it), answer->output);
      to_present.erase(it);
    }
    // Keys that were not touched cannot get a new slot and would be lost, so this goes on only
    // with the caller's explicit consent. In the example above it reports 2 missing keys.
    if (!to_present.empty() && !drop_missing_keys)
      return fail(AppError{std::to_string(to_present.size()) +
                               " chiavi hardware non toccate: conferma di toglierle o toccale tutte",
                           ErrorKind::HardwareKeyMissing});
    std::vector<storage::KeptHardwareKey> kept;
    for (auto& [credential, output] : presented) {
      // Parameters are chosen anew for each kept key, so no two slots are handed the same result
      // of one call.
      auto kdf = kdf_params_choose(service);
      if (!kdf) return fail(std::move(kdf.error()));
      storage::KeptHardwareKey k;
      k.params.credential_id = credential.credential_id;
      k.params.salt = credential.salt;
      k.secret = output;
      k.slot = credential.slot_id;
      k.kdf = *kdf;
      kept.push_back(std::move(k));
    }
    auto keyless_kdf = kdf_params_choose(service);
    if (!keyless_kdf) return fail(std::move(keyless_kdf.error()));
    auto changed = password_change_keys_guarded(service, context->vault_id, rotate, *password, secret_key->span(),
                                                *keyless_kdf, std::move(kept));
    if (!changed) return fail(std::move(changed.error()));
    recovery = std::move(*changed);
    // The reply's counters have 32 bits while sizes may have 64, so a larger size is capped at
    // 4294967295 instead of wrapping around.
    constexpr std::size_t kCountMax = 0xFFFFFFFFu;
    out.keys_kept = static_cast<std::uint32_t>(std::min(presented.size(), kCountMax));
    out.keys_removed = static_cast<std::uint32_t>(std::min(to_present.size(), kCountMax));
  }
  if (recovery) out.recovery_code = recovery_code_text(*recovery);
  if (change) {
    // Reached only after the vault write succeeded, with the recovery code already in the reply.
    change->committed();
    if (!change->deliver()) change->leave();
  }
  return out;
}

AppResult<records::RecoveryFinishResult> recovery_finish_run(AppService& service,
                                                             const core::SecretString& new_master_password,
                                                             records::RecoveryFinishMode mode,
                                                             const std::optional<std::string>& name,
                                                             const std::optional<core::SecretString>& pin) {
  auto password = new_password_check(new_master_password);
  if (!password) return std::unexpected(std::move(password.error()));
  // The name is checked in either mode, though it is used only when a new key is registered.
  auto key_name = key_name_read(name);
  if (!key_name) return std::unexpected(std::move(key_name.error()));
  core::Id vault{};
  std::uint64_t counter = 0;
  std::vector<core::KeySlot> slots;
  bool had_key = true;  // an unreadable vault is taken as wanting its key
  {
    // Takes a snapshot and lets go of the lock, because the enrollment below waits for touches.
    // The pending recovery can change in that time, so it is checked again before the re-key.
    std::lock_guard lock(service.recovery_lock);
    if (!service.pending_recovery) return std::unexpected(vault_locked_error());
    vault = service.pending_recovery->db.vault_id();
    counter = service.pending_recovery->db.last_counter();
    auto listed = storage::vault_key_slots_list(service.pending_recovery->db);
    if (!listed) return std::unexpected(app_error_from_storage(listed.error()));
    slots = std::move(*listed);
    if (auto required = storage::hardware_key_required(service.pending_recovery->db)) had_key = *required;
  }
  auto stored = secret_key_store_read(*service.credential_store, vault);
  if (!stored) return std::unexpected(app_error_from_platform(stored.error()));
  core::SecretKeyBytes secret_key;
  // Tells an empty store from one that failed to read, which has already returned above. It
  // decides whether a Secret Key is created, whether the staging announces one and whether the
  // reply shows it.
  const bool made = !stored->has_value();
  if (made) {
    auto fresh = core::id_new();
    if (!fresh) return std::unexpected(app_error_from_core(fresh.error()));
    // The fresh 16-byte id serves as the Secret Key, so the temporary is wiped once its bytes are
    // copied.
    secret_key = core::SecretKeyBytes(std::span<const std::uint8_t, 16>(*fresh));
    core::secure_wipe(fresh->data(), fresh->size());
  } else {
    secret_key = **stored;
  }
  std::optional<storage::NewHardwareKey> new_key;
  if (mode == records::RecoveryFinishMode::NewHardwareKey) {
    // The exclude list is empty, so a key that this vault already knows may be enrolled again.
    auto enrolled = hardware_key_enroll(service, {}, pin);
    if (!enrolled) return std::unexpected(std::move(enrolled.error()));
    new_key.emplace();
    new_key->params = enrolled->params;
    new_key->secret = enrolled->output;
    new_key->name = std::move(*key_name);
  }
  auto kdf = kdf_params_choose(service);
  if (!kdf) return std::unexpected(std::move(kdf.error()));

  // A new Secret Key is on this computer before the vault depends on it, and the marker of a key
  // about to be dropped is gone before the vault stops wanting it: cut short anywhere, the vault
  // opens with what the user had before or with the new password and what this computer keeps,
  // and an unlock after a stop before the reply says what the user never saw.
  auto& store = *service.credential_store;
  KeyChange change(store, vault);
  if (auto r = change.stage(secret_key.span(), KeyChangeGives{made, true}, counter, slots); !r)
    return std::unexpected(app_error_from_platform(r.error()));
  // Cleared only when the vault will end up without a key. In the new-key mode the marker is left
  // alone here and set after the re-key.
  if (!new_key) (void)hardware_key_marker_set(store, vault, false);

  std::optional<PendingRecovery> pending;
  core::SecretArray<32> recovery_secret;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(service.recovery_lock);
    // A lock, or another recovery, may have emptied or replaced the pending entry during the
    // touches. Re-keying whatever is there now could hit the wrong vault, so the ids must match.
    if (!service.pending_recovery || service.pending_recovery->db.vault_id() != vault) {
      recovery_undo(service, vault, change, had_key);
      return std::unexpected(vault_locked_error());
    }
    // A lock from here on raises the generation before it waits for this lock.
    generation = service.lock_generation.load();
    if (new_key) new_key->at = now_or_zero(service);
    // The request refers to the new key, the password and the Secret Key kept in this function, so
    // they must stay alive until vault_rekey returns.
    storage::RekeyRequest request{new_key ? &*new_key : nullptr, *password, secret_key.span(), *kdf};
    auto rekeyed = storage::vault_rekey(service.pending_recovery->db, request);
    if (!rekeyed) {
      recovery_undo(service, vault, change, had_key);
      return std::unexpected(app_error_from_storage(rekeyed.error()));
    }
    recovery_secret = rekeyed->recovery_secret;
    // Taken out of the shared state under the same lock as the re-key, so no other call can finish
    // this recovery a second time; the database now belongs to this function.
    pending.swap(service.pending_recovery);
  }
  // The re-key is committed: from here the new recovery code (and a new Secret Key) always reach
  // the user, whatever else fails, or the vault could not be opened again.
  change.committed();
  records::RecoveryFinishResult out;
  out.recovery_code = recovery_code_text(recovery_secret);
  if (made) out.secret_key = core::format_secret_key(secret_key.span());
  // The re-key changed the vault, so the counter kept in the store is brought up to date even if
  // no session can be set up below.
  rollback_counter_save(service, pending->db);
  if (new_key) (void)hardware_key_marker_set(store, vault, true);
  // Last, as the reply goes out: until then the pending entry tells the next unlock.
  const auto delivered = [&change, &out]() -> AppResult<records::RecoveryFinishResult> {
    if (!change.deliver()) change.leave();
    return std::move(out);
  };
  auto index = item_index_build(pending->db);
  if (!index) return delivered();  // no session; the vault opens with the new password
  out.item_count = item_index_count(*index);
  records::VaultInfo info = pending->info;
  // The info was built when the recovery code opened the vault, so both flags are corrected to
  // match the re-keyed slots.
  info.requires_hardware_key = new_key.has_value();
  info.quick_unlock_enabled = false;
  // The path, database and info are moved out of `pending`, which is then an empty shell and is
  // dropped.
  VaultSession session{pending->path, std::move(pending->db), std::move(info), std::nullopt, std::move(*index)};
  pending.reset();
  // A lock since the re-key wins: no session, but the codes still go out.
  if (!session_set(service, std::move(session), generation)) out.item_count = 0;
  return delivered();
}

}  // namespace quorel::service
