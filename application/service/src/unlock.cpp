#include "unlock_internal.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "quorel/core/health/strength.hpp"
#include "quorel/core/secret_key.hpp"
#include "credentials_internal.hpp"
#include "item_index.hpp"
#include "locking_internal.hpp"
#include "registry_internal.hpp"
#include "state_files_internal.hpp"
#include "text_internal.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/unlock.hpp"
#include "error_internal.hpp"
#include "hardware_internal.hpp"
#include "quick_unlock_internal.hpp"
#include "pending_key.hpp"

namespace quorel::service {

namespace {

// A thread that rates one made-up word, which builds the strength rater's tables; none when no
// thread is to be had (the first report builds them then).
std::jthread strength_warm_up() {
  try {
    return std::jthread([] { (void)core::health::strength_rate("quercia"); });
  } catch (const std::system_error&) {
    return {};
  }
}

bool is_decrypt(const storage::StorageError& e) {
  return e.kind == storage::StorageErrorKind::Core && e.core.kind == core::CoreErrorKind::Decrypt;
}

// The index of the vault as the handle's counter shows it. A save by another program between the
// unlock's read of the counter and this read is taken in by reading the counter again (it only
// rises); after a few tries the error stands.
AppResult<ItemIndex> item_index_build_current(storage::VaultDb& vault) {
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    auto index = item_index_build(vault);
    if (index || attempt == kTries) return index;
    auto unchanged = storage::vault_check_unchanged(vault);
    if (unchanged || unchanged.error().kind != storage::StorageErrorKind::ModifiedElsewhere) return index;
    if (auto r = storage::vault_refresh(vault); !r) return std::unexpected(app_error_from_storage(r.error()));
  }
}

AppResult<std::uint64_t> finish_unlock(AppService& service, const VaultHeader& header, storage::VaultDb vault,
                                       std::uint64_t generation, bool reset_attempts) {
  auto index = item_index_build_current(vault);
  if (!index) return std::unexpected(std::move(index.error()));
  // The first list the page asks for needs the title order: it is sorted while the keyring is
  // written, and goes into the session with the index. Should it fail, that list sorts it.
  std::jthread order;
  try {
    order = std::jthread([&made = *index] {
      try {
        (void)made.title_order();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
  }
  rollback_counter_save(service, vault);
  if (reset_attempts) unlock_attempts_reset(service);
  const auto count = item_index_count(*index);
  (void)service.clipboard->clear_now();
  auto info = vault_info_build(service, header);
  if (order.joinable()) order.join();
  VaultSession session{header.path, std::move(vault), std::move(info), std::nullopt, std::move(*index)};
  if (auto r = session_install(service, std::move(session), generation); !r) return std::unexpected(std::move(r.error()));
  return count;
}

AppResult<std::uint64_t> quick_unlock_run(AppService& service, std::string_view vault_id,
                                          const records::UnlockOptions& options) {
  if (options.accept_rollback || options.use_hardware_key || options.accept_downgrade)
    return app_fail("lo sblocco rapido non accetta conferme: usa la password principale", ErrorKind::InvalidInput);
  std::lock_guard unlock(service.unlock_lock);
  const std::uint64_t generation = service.lock_generation.load();
  auto header = vault_find(service, vault_id);
  if (!header) return std::unexpected(std::move(header.error()));
  const std::int64_t now = service.now();
  auto record = service.hooks.quick_unlock_state(service, *header, now);
  if (!record) return std::unexpected(std::move(record.error()));
  auto slot_key = service.hooks.hello_slot_key(*service.quick_unlock, header->vault_id);
  if (!slot_key) return std::unexpected(service.hooks.quick_unlock_failure_record(service, header->vault_id, *record,
                                                                                  slot_key.error()));
  const auto stored_counter = rollback_counter_read(*service.credential_store, header->vault_id);
  auto opened = storage::vault_open_quick_unlock(*header, *slot_key, now);
  slot_key->wipe();
  if (!opened) {
    const auto& e = opened.error();
    if (e.kind == storage::StorageErrorKind::Core && e.core.kind == core::CoreErrorKind::QuickUnlockExpired)
      return app_fail("serve la password principale: sblocco rapido scaduto", ErrorKind::QuickUnlockPasswordRequired);
    if (is_decrypt(e))
      return std::unexpected(service.hooks.quick_unlock_failure_record(
          service, header->vault_id, *record, QuickUnlockError{QuickUnlockErrorKind::Failed, 0, {}, {}, 0}));
    return std::unexpected(app_error_from_storage(e));
  }
  if (auto r = rollback_check(service, *opened, false, stored_counter); !r) return std::unexpected(std::move(r.error()));
  if (record->failures != 0) {
    QuickUnlockRecord reset = *record;
    reset.failures = 0;
    (void)quick_unlock_record_write(*service.credential_store, header->vault_id, reset);
  }
  return finish_unlock(service, *header, std::move(*opened), generation, false);
}

}  // namespace

AppResult<core::SecretKeyBytes> secret_key_parse_checked(std::string_view text) {
  auto parsed = core::parse_secret_key(text);
  if (!parsed)
    return app_fail("Chiave segreta non valida: controlla prefisso, lunghezza e caratteri", ErrorKind::SecretKeyInvalid);
  return *parsed;
}

AppResult<records::UnlockResult> vault_unlock_run(AppService& service, std::string_view vault_id,
                                                  const std::optional<core::SecretString>& master_password,
                                                  const std::optional<core::SecretString>& secret_key,
                                                  const records::UnlockOptions& options) {
  if (options.quick_unlock) {
    auto count = quick_unlock_run(service, vault_id, options);
    if (!count) return std::unexpected(std::move(count.error()));
    return records::UnlockResult{*count};
  }

  std::lock_guard unlock(service.unlock_lock);
  const std::uint64_t generation = service.lock_generation.load();
  if (!master_password || master_password->empty())
    return app_fail("password principale mancante", ErrorKind::InvalidInput);
  const std::string_view password = master_password->view();
  if (scalar_count(password) > kPasswordMaxChars) return app_fail("password troppo lunga", ErrorKind::InvalidInput);
  std::optional<core::SecretKeyBytes> typed;
  if (secret_key && !is_blank(secret_key->view())) {
    auto parsed = secret_key_parse_checked(secret_key->view());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    typed = *parsed;
  }
  if (auto r = unlock_throttle_check(service); !r) return std::unexpected(std::move(r.error()));
  auto header = vault_find(service, vault_id);
  if (!header) return std::unexpected(std::move(header.error()));
  // The strength rater's word lists are built on its first use, a tenth of a second the first health
  // report after unlock would wait for: built meanwhile, beside the key derivation.
  const std::jthread warm = strength_warm_up();

  // The Secret Key as typed, the kept one, then a pending one: a change of the vault's keys cut
  // short leaves the vault opening with the kept or the pending key, whatever the user typed.
  auto keys = UnlockKeys::read(*service.credential_store, header->vault_id, typed);
  if (!keys) return std::unexpected(app_error_from_platform(keys.error()));
  const auto& candidates = keys->candidates();
  if (candidates.empty()) return std::unexpected(secret_key_missing_error());

  const bool required = storage::slots_hardware_key_required(*header);
  // Read before the vault's own counter (see rollback_check); its failure is answered there.
  const auto stored_counter = rollback_counter_read(*service.credential_store, header->vault_id);
  std::optional<HardwareKeyAnswer> answer;
  if (required) {
    if (!options.use_hardware_key) return std::unexpected(hardware_key_required_error());
    const auto credentials = storage::hardware_key_credentials_of(*header);
    auto asked = service.hooks.hardware_key_assert(service, credentials, options.hardware_key_pin);
    if (!asked) return std::unexpected(std::move(asked.error()));
    answer.emplace(std::move(*asked));
  }
  // One password derivation for all the candidates: each only adds the cheap step.
  auto opened_with =
      answer ? storage::vault_open_hardware_key_keys(*header, answer->slot_id, password, candidates,
                                                     answer->output.span())
             : storage::vault_open_password_keys(*header, password, candidates, std::nullopt);
  if (!opened_with) {
    // No key opened it: counted whichever keys were tried, since the right password with a
    // pending key that opens gets in, and an uncounted refusal would let passwords be tried
    // without limit. A pending key stays.
    auto failure = unlock_failure_record(service, opened_with.error());
    // Nothing typed, nothing kept, and the pending key of a change cut short does not open it: as
    // when no key is stored at all, the user is asked for the one in their Emergency Kit.
    if (is_decrypt(opened_with.error()) && keys->pending_only()) return std::unexpected(secret_key_missing_error());
    return std::unexpected(std::move(failure));
  }
  const std::size_t used = opened_with->used;
  storage::VaultDb* const opened = &opened_with->db;

  bool marker = false;
  bool marker_unreadable = false;
  if (!required) {
    // A marker that cannot be read counts as not set: the vault's own slots tell what it needs.
    auto read = hardware_key_marker_read(*service.credential_store, header->vault_id);
    marker = read && *read;
    marker_unreadable = !read;
    if (marker && !options.accept_downgrade) return std::unexpected(hardware_key_downgrade_error());
  }
  if (auto r = rollback_check(service, *opened, options.accept_rollback, stored_counter); !r)
    return std::unexpected(std::move(r.error()));
  if (required) {
    (void)hardware_key_marker_set(*service.credential_store, header->vault_id, true);
  } else if (marker || marker_unreadable) {
    (void)hardware_key_marker_set(*service.credential_store, header->vault_id, false);
  }
  const std::uint64_t counter = opened->last_counter();
  // What the pending entry is judged by: the vault's recovery slots as the unlock found them.
  std::optional<std::vector<core::KeySlot>> slots;
  if (keys->has_pending()) {
    if (auto listed = storage::vault_key_slots_list(*opened)) slots = std::move(*listed);
  }
  service.hooks.quick_unlock_renew(service, *opened);
  auto count = finish_unlock(service, *header, std::move(*opened), generation, true);
  if (!count) return std::unexpected(std::move(count.error()));
  // Settled once the vault is open, so that a refused or cancelled unlock leaves the entries (and
  // what they have to tell) to the next one.
  const auto settled = keys->settle(used, counter, slots);
  return records::UnlockResult{*count, settled.kit_stale, settled.recovery_code_stale};
}

std::int64_t unlock_throttle_wait(std::uint32_t failures, std::int64_t last_failure, std::int64_t now) noexcept {
  if (failures < 5) return 0;
  const std::int64_t limit = std::min<std::int64_t>(std::int64_t{30} << std::min<std::uint32_t>(failures - 5, 16), 900);
  if (now < last_failure) return limit;
  const std::int64_t elapsed = now - last_failure;  // both are non-negative
  return elapsed >= limit ? 0 : limit - elapsed;
}

AppResult<void> unlock_throttle_check(AppService& service) {
  std::int64_t wait = 0;
  {
    std::lock_guard lock(service.attempts_lock);
    wait = unlock_throttle_wait(service.attempts.failures, service.attempts.last_failure, service.now());
  }
  if (wait > 0) return app_fail("troppi tentativi: riprova tra " + std::to_string(wait) + " secondi", ErrorKind::RateLimited);
  return {};
}

AppError unlock_failure_record(AppService& service, const storage::StorageError& error) {
  if (!is_decrypt(error)) return app_error_from_storage(error);
  {
    std::lock_guard lock(service.attempts_lock);
    auto& a = service.attempts;
    if (a.failures < std::numeric_limits<std::uint32_t>::max()) ++a.failures;
    a.last_failure = service.now();
    save_unlock_attempts(a);
  }
  return unlock_failed_error();
}

void unlock_attempts_reset(AppService& service) {
  std::lock_guard lock(service.attempts_lock);
  auto& a = service.attempts;
  if (a.failures == 0 && a.last_failure == 0) return;
  a.failures = 0;
  a.last_failure = 0;
  save_unlock_attempts(a);
}

AppResult<void> rollback_check(AppService& service, const storage::VaultDb& vault, bool accept,
                               const PlatformResult<std::optional<std::uint64_t>>& stored) {
  auto& store = *service.credential_store;
  const std::uint64_t counter = vault.last_counter();
  if (!stored) return std::unexpected(app_error_from_platform(stored.error()));
  if (*stored && counter < **stored) {
    if (!accept)
      return app_fail("la cassaforte è una copia più vecchia dell'ultima aperta (contatore " + std::to_string(counter) +
                          ", ultimo visto " + std::to_string(**stored) + ")",
                      ErrorKind::Rollback);
    if (auto w = rollback_counter_write(store, vault.vault_id(), counter); !w)
      return std::unexpected(app_error_from_platform(w.error()));
    return {};
  }
  // A counter kept higher by now was raised by a save made since the vault's counter was read.
  if (auto r = rollback_counter_raise(store, vault.vault_id(), counter);
      !r && r.error().kind != PlatformErrorKind::Rollback)
    return std::unexpected(app_error_from_platform(r.error()));
  return {};
}

void rollback_counter_save(AppService& service, const storage::VaultDb& vault) {
  auto& store = *service.credential_store;
  auto stored = rollback_counter_read(store, vault.vault_id());
  if (!stored) return;
  if (*stored && **stored >= vault.last_counter()) return;
  (void)rollback_counter_write(store, vault.vault_id(), vault.last_counter());
}

AppResult<ItemIndex> item_index_build(storage::VaultDb& vault) {
  // Item by item: the index keeps what it needs of each, and no opened item outlives its turn. A
  // large vault's items are opened and summed up by several threads, each entry in its own place.
  std::vector<std::pair<core::Id, ItemIndexEntry>> entries;
  auto read = storage::records_visit(
      vault, [&](std::size_t rows) { entries.resize(rows); },
      [&](std::size_t at, const core::Id& id, std::uint64_t, const core::Item& item) {
        entries[at] = {id, item_summary_new(item)};
      });
  if (!read) return std::unexpected(app_error_from_storage(read.error()));
  ItemIndex index;
  index.reserve(entries.size());
  for (auto& [id, entry] : entries) index.put(id, std::move(entry));
  return index;
}

AppResult<void> session_install(AppService& service, VaultSession session, std::uint64_t generation) {
  return session_set(service, std::move(session), generation);
}

}  // namespace quorel::service
