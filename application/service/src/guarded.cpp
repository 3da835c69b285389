/*
 * Runs the vault operations of the service on the open session while its lock is held: password
 * changes, hardware keys, quick-unlock slots, export and two session flags. They go through
 * session_guarded, which hands the session to a lambda only once the expected vault is found open
 * and, for writes, not read-only. A step that writes the vault keeps one order: the storage call,
 * an early return on its error, then rollback_counter_save, and only then the session flag or the
 * reply. Hardware-key replies are read back by hardware_key_state_read, with an answer built by
 * hand where the write is done but that read fails. The functions at the end turn state files and
 * request bodies into text and touch no session.
 */
#include "guarded_internal.hpp"

#include <algorithm>
#include <limits>

#include "quorel/core/json/writer.hpp"
#include "locking_internal.hpp"
#include "unlock_internal.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace {

using storage::StorageResult;

// Unix seconds from the service's clock, never negative.
std::int64_t registration_time(AppService& service) { return std::max<std::int64_t>(service.now(), 0); }

// Joins a slot with its stored name. A slot without an entry in `names` still gives a usable
// result that carries only the hex id, which is why callers may pass an empty list.
records::HardwareKeyInfo key_info(const core::Id& slot, std::span<const core::KeyName> names) {
  records::HardwareKeyInfo info;
  info.slot_id = core::id_to_hex(slot);
  for (const auto& n : names) {
    if (n.slot != slot) continue;
    info.name = n.name;
    // Zero stands for an unknown time and leaves the field unset: a clock at -5 is stored as 0 by
    // registration_time and so shows no date here.
    if (n.at > 0) info.registered_at = n.at;
    break;
  }
  return info;
}

// The provider gives a reason only when hardware keys cannot be used, so `supported` is derived
// from its absence and the two fields cannot disagree.
void availability_fill(HardwareKeyProvider& provider, records::HardwareKeyStatus& status) {
  status.reason = provider.availability();
  status.supported = !status.reason.has_value();
}

// Shared body of both password changes. With `rotate` the answer holds the new recovery secret;
// without it a success is an empty optional, so callers must tell "no new secret" from an error.
// The storage call runs inside the guard, so other guarded steps wait until it ends.
AppResult<std::optional<core::SecretArray<32>>> password_change_run(AppService& service, const core::Id& expected,
                                                                     bool rotate, std::string_view password,
                                                                     std::span<const std::uint8_t, 16> secret_key,
                                                                     const core::KdfParams& kdf,
                                                                     std::span<const storage::KeptHardwareKey> kept) {
  using Out = std::optional<core::SecretArray<32>>;
  return session_guarded(service, &expected, true, [&](VaultSession& s) -> AppResult<Out> {
    Out secret;
    if (rotate) {
      auto r = storage::vault_rekey_with_keys(s.db, password, secret_key, kdf, kept);
      if (!r) return std::unexpected(app_error_from_storage(r.error()));
      secret.emplace(r->recovery_secret);
    } else {
      auto r = storage::primary_slots_rewrite(s.db, password, secret_key, kdf, kept);
      if (!r) return std::unexpected(app_error_from_storage(r.error()));
    }
    // Reached only after a successful write; both error paths return earlier and leave the saved
    // counter as it was.
    rollback_counter_save(service, s.db);
    return secret;
  });
}

}  // namespace

// Answered by session_guarded before the work runs, so a write refused for this reason has not
// touched the vault. The message is shown in Italian.
AppError read_only_error() {
  return {"la cassaforte è in sola lettura: aggiorna Quorel Vedu per modificarla", ErrorKind::Unsupported};
}

// Hands on an empty list of kept keys, so the same storage calls serve vaults with and without
// hardware keys.
AppResult<std::optional<core::SecretArray<32>>> password_change_guarded(AppService& service, const core::Id& expected,
                                                                         bool rotate, std::string_view new_password,
                                                                         std::span<const std::uint8_t, 16> secret_key,
                                                                         const core::KdfParams& kdf) {
  return password_change_run(service, expected, rotate, new_password, secret_key, kdf, {});
}

AppResult<std::optional<core::SecretArray<32>>> password_change_keys_guarded(
    AppService& service, const core::Id& expected, bool rotate, std::string_view new_password,
    std::span<const std::uint8_t, 16> secret_key, const core::KdfParams& kdf,
    std::vector<storage::KeptHardwareKey> kept) {
  // The kept entries hold hardware-key secrets; they wipe themselves when `kept` goes.
  return password_change_run(service, expected, rotate, new_password, secret_key, kdf, kept);
}

// Collects a fallback answer first, then writes, then prefers the state read back from the vault.
// Only a refused guard or a failed slot write is reported as an error.
AppResult<records::HardwareKeyStatus> hardware_key_add_guarded(AppService& service, const core::Id& expected,
                                                               std::string_view master_password,
                                                               std::span<const std::uint8_t, 16> secret_key,
                                                               const core::KdfParams& kdf, storage::NewHardwareKey key) {
  key.at = registration_time(service);
  return session_guarded(service, &expected, true, [&](VaultSession& s) -> AppResult<records::HardwareKeyStatus> {
    // What is known before the write, to answer with should the read after it fail.
    records::HardwareKeyStatus known;
    known.active = true;
    // A failed read here does not stop the registration; it only makes the fallback poorer.
    // Without credentials the earlier keys are missing from it, without names they appear by slot
    // id alone.
    if (auto creds = storage::hardware_key_credentials_list(s.db)) {
      auto names = storage::hardware_keys_list(s.db);
      const std::vector<core::KeyName> none;
      for (const auto& c : *creds) known.keys.push_back(key_info(c.slot_id, names ? *names : none));
    }
    if (auto slots = storage::vault_key_slots_list(s.db)) {
      known.recovery_code = std::any_of(slots->begin(), slots->end(),
                                        [](const core::KeySlot& k) { return k.kind == core::SlotKind::Recovery; });
    }
    auto slot = storage::hardware_key_slot_add(s.db, master_password, secret_key, kdf, key);
    if (!slot) return std::unexpected(app_error_from_storage(slot.error()));
    rollback_counter_save(service, s.db);
    // This read already includes the new key, so `known` is dropped when it succeeds.
    auto status = hardware_key_state_read(*service.hardware_keys, s.db);
    if (status) return status;
    // The key is stored: reporting a failure now would have the user register it again.
    records::HardwareKeyInfo added;
    added.slot_id = core::id_to_hex(*slot);
    added.name = key.name;
    if (key.at > 0) added.registered_at = key.at;
    // The list was taken before the write and cannot contain the new slot, so appending it makes
    // no duplicate: two earlier keys give three.
    known.keys.push_back(std::move(added));
    availability_fill(*service.hardware_keys, known);
    return known;
  });
}

// The new recovery secret exists only in the result of the re-key, so after that call no path may
// return an error.
AppResult<HardwareKeyEnabled> hardware_key_enable_guarded(AppService& service, const core::Id& expected,
                                                          std::string_view master_password,
                                                          std::span<const std::uint8_t, 16> secret_key,
                                                          const core::KdfParams& kdf, storage::NewHardwareKey key) {
  key.at = registration_time(service);
  return session_guarded(service, &expected, true, [&](VaultSession& s) -> AppResult<HardwareKeyEnabled> {
    storage::RekeyRequest request{&key, master_password, secret_key, kdf};
    auto rekeyed = storage::vault_rekey(s.db, request);
    if (!rekeyed) return std::unexpected(app_error_from_storage(rekeyed.error()));
    rollback_counter_save(service, s.db);
    // Set only after the re-key succeeded; on an earlier return the session still describes the
    // vault as it was.
    s.info.requires_hardware_key = true;
    HardwareKeyEnabled out;
    // Copied before the status is read, so both returns below carry it.
    out.recovery_secret = rekeyed->recovery_secret;
    if (auto status = hardware_key_state_read(*service.hardware_keys, s.db)) {
      out.status = std::move(*status);
      return out;
    }
    // The old recovery code no longer opens the vault: the new one must reach the user even when
    // the status cannot be read. The re-keyed vault has exactly this key and a recovery slot.
    availability_fill(*service.hardware_keys, out.status);
    out.status.active = true;
    out.status.recovery_code = true;
    records::HardwareKeyInfo info;
    info.slot_id = core::id_to_hex(rekeyed->primary_slot);
    info.name = key.name;
    if (key.at > 0) info.registered_at = key.at;
    out.status.keys.push_back(std::move(info));
    return out;
  });
}

// Slot key and expiry go to storage unchanged; no check of the expiry is made here.
AppResult<void> quick_unlock_slot_replace_guarded(AppService& service, const core::Id& expected,
                                                  const core::Key& slot_key, std::int64_t expires_at) {
  return session_guarded(service, &expected, true, [&](VaultSession& s) -> AppResult<void> {
    if (auto r = storage::quick_unlock_slot_replace(s.db, slot_key, expires_at); !r)
      return std::unexpected(app_error_from_storage(r.error()));
    rollback_counter_save(service, s.db);
    return {};
  });
}

AppResult<std::size_t> quick_unlock_slots_remove_guarded(AppService& service, const core::Id& expected) {
  return session_guarded(service, &expected, true, [&](VaultSession& s) -> AppResult<std::size_t> {
    // Counted before the removal, as the slots can no longer be counted afterwards. Both steps run
    // under one lock, so no other guarded step can change the slots in between. With four slots of
    // which two are QuickUnlock the answer is 2; with none the removal still runs and the answer
    // is 0.
    auto before = storage::vault_key_slots_list(s.db);
    if (!before) return std::unexpected(app_error_from_storage(before.error()));
    const auto removed = static_cast<std::size_t>(std::count_if(
        before->begin(), before->end(), [](const core::KeySlot& k) { return k.kind == core::SlotKind::QuickUnlock; }));
    if (auto r = storage::slot_kind_remove(s.db, core::SlotKind::QuickUnlock); !r)
      return std::unexpected(app_error_from_storage(r.error()));
    rollback_counter_save(service, s.db);
    return removed;
  });
}

// Passes false for `write`, so a read-only vault can be exported. `writer` points into the
// caller's `writers`, which must outlive the call.
AppResult<ExportOutput> export_write_guarded(AppService& service, const core::Id& expected,
                                             records::ExportFormatDto format, const ExportWriters& writers) {
  const ExportWriter* writer = nullptr;
  switch (format) {
    case records::ExportFormatDto::ChromeCsv: writer = &writers.simple_csv; break;
    case records::ExportFormatDto::BitwardenCsv: writer = &writers.bitwarden_csv; break;
    case records::ExportFormatDto::QuorelJson: writer = &writers.quorel_json; break;
  }
  return session_guarded(service, &expected, false, [&](VaultSession& s) -> AppResult<ExportOutput> {
    // Catches a format value outside the three cases as well as a writer that was left empty,
    // before any entry is decrypted.
    if (writer == nullptr || !*writer) return std::unexpected(app_error_from_import({ImportErrorKind::Export, {}}));
    auto entries = storage::records_read_all(s.db);
    if (!entries) return std::unexpected(app_error_from_storage(entries.error()));
    const std::int64_t exported_at = std::max<std::int64_t>(service.now(), 0);
    auto out = (*writer)(std::span<const storage::StoredItem>(entries->data(), entries->size()), exported_at);
    // Done before the writer's result is checked, so the failure path drops the entries too. The
    // output is used after this line and therefore must own its data, not refer to the entries.
    entries->clear();  // the decrypted entries wipe their secrets as they go
    if (!out) return std::unexpected(app_error_from_import(out.error()));
    return std::move(*out);
  });
}

// Changes only the session in memory, not the vault, so it asks for no write access and leaves the
// rollback counter alone.
AppResult<void> session_quick_unlock_on(AppService& service, const core::Id& expected) {
  return session_guarded(service, &expected, false, [](VaultSession& s) -> AppResult<void> {
    s.info.quick_unlock_enabled = true;
    return {};
  });
}

// The counterpart of session_quick_unlock_on: besides the guard's check that the expected vault is
// open, it clears the flag.
AppResult<void> session_open_check(AppService& service, const core::Id& expected) {
  return session_guarded(service, &expected, false, [](VaultSession& s) -> AppResult<void> {
    s.info.quick_unlock_enabled = false;
    return {};
  });
}

// All or nothing: the first failed read ends it with that error, and callers that have already
// written must supply their own answer. It takes no lock itself and is called from inside guarded
// work.
AppResult<records::HardwareKeyStatus> hardware_key_state_read(HardwareKeyProvider& provider, storage::VaultDb& vault) {
  records::HardwareKeyStatus status;
  availability_fill(provider, status);
  auto names = storage::hardware_keys_list(vault);
  if (!names) return std::unexpected(app_error_from_storage(names.error()));
  auto creds = storage::hardware_key_credentials_list(vault);
  if (!creds) return std::unexpected(app_error_from_storage(creds.error()));
  auto required = storage::hardware_key_required(vault);
  if (!required) return std::unexpected(app_error_from_storage(required.error()));
  auto slots = storage::vault_key_slots_list(vault);
  if (!slots) return std::unexpected(app_error_from_storage(slots.error()));
  // Ordering by slot id makes the list independent of the order in which storage returns the
  // credentials.
  std::sort(creds->begin(), creds->end(),
            [](const storage::HardwareKeyCredential& a, const storage::HardwareKeyCredential& b) {
              return a.slot_id < b.slot_id;
            });
  for (const auto& c : *creds) status.keys.push_back(key_info(c.slot_id, *names));
  // Taken from the vault's own requirement, not from whether the list of keys is empty.
  status.active = *required;
  status.max_keys = static_cast<std::uint32_t>(storage::MAX_HARDWARE_KEYS);
  status.recovery_code = std::any_of(slots->begin(), slots->end(),
                                     [](const core::KeySlot& k) { return k.kind == core::SlotKind::Recovery; });
  return status;
}

namespace {

template <class File>
std::string state_file_json(const File& file) {
  // The records' writer gives the whole file: {"vaults": ...} pretty, no line feed at the end.
  const auto text = [&] {
    // Every type other than BackupStateFile goes to the cloud writer, so a third kind of state
    // file needs its own branch.
    if constexpr (std::is_same_v<File, records::BackupStateFile>) return records::backup_state_file_write(file);
    else return records::cloud_state_file_write(file);
  }();
  // Copies the characters, because the view refers to `text`, which ends with this function.
  return std::string(text.view());
}

}  // namespace

std::string auto_backup_state_json(const records::BackupStateFile& state) { return state_file_json(state); }

std::string cloud_backup_state_json(const records::CloudStateFile& state) { return state_file_json(state); }

// The writer fills `out` by reference, so `out` is declared first; the result is an independent
// copy in an ordinary string.
std::string sync_body_json(const core::json::JsonValue& value) {
  core::SecretString out;
  core::json::JsonWriter w(out, core::json::JsonStyle::Compact);
  core::json::value_write(w, value);
  return std::string(out.view());
}

}  // namespace quorel::service
