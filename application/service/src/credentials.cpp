/*
 * Keeps a vault's secret key, rollback counter, hardware-key marker and quick-unlock record in the
 * credential store, one entry per kind and vault. The values written here start with a byte 1, and
 * numbers in them are stored highest byte first. The readers keep three answers apart: a store
 * error is passed on, a missing entry is a successful empty answer (false for the marker), and
 * bytes of another shape are a corrupt entry. Writer and reader must agree byte for byte, so a
 * change of layout concerns both.
 */
#include "credentials_internal.hpp"

#include <algorithm>

namespace quorel::service {

namespace {

CredentialEntry entry(CredentialKind kind, const core::Id& vault) { return {kind, vault}; }

}  // namespace

// Byte 0 is 1, bytes 1 to 8 hold enabled_at, byte 9 failures, bytes 10 and 11 the secret's length,
// and the secret follows. A length of 300 is written as 1 and 44, since 1 * 256 + 44 = 300.
core::SecretBytes quick_unlock_record_encode(const QuickUnlockRecord& r) {
  core::SecretBytes out;
  out.reserve(12 + r.protected_secret.size());
  out.push_back(1);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(r.enabled_at >> shift));
  out.push_back(r.failures);
  const auto n = static_cast<std::uint16_t>(std::min(r.protected_secret.size(), kQuickUnlockSecretMax));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), r.protected_secret.begin(), r.protected_secret.begin() + n);
  return out;
}

std::optional<QuickUnlockRecord> quick_unlock_record_decode(std::span<const std::uint8_t> b) {
  // The size test must come first, as the fixed part is read up to b[11].
  if (b.size() < 12 || b[0] != 1) return std::nullopt;
  QuickUnlockRecord r;
  for (std::size_t i = 1; i <= 8; ++i) r.enabled_at = (r.enabled_at << 8) | b[i];
  r.failures = b[9];
  const std::size_t n = (std::size_t{b[10]} << 8) | b[11];
  // The size must match exactly: with n = 32, records of 43 or 45 bytes are both refused, so
  // neither a cut value nor trailing bytes pass.
  if (n > kQuickUnlockSecretMax || b.size() != 12 + n) return std::nullopt;
  r.protected_secret.assign(b.begin() + 12, b.end());
  return r;
}

namespace {

PlatformResult<std::optional<core::SecretKeyBytes>> secret_key_entry_read(CredentialStore& store,
                                                                          const CredentialEntry& at) {
  auto value = store.read(at);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<core::SecretKeyBytes>{};
  const auto& bytes = **value;
  // One leading byte and 16 key bytes. This test must precede the fixed-size span below, which
  // takes for granted that 16 bytes are there.
  if (bytes.size() != 17 || bytes[0] != 1) return std::unexpected(PlatformError::corrupt_entry());
  return std::optional<core::SecretKeyBytes>(
      core::SecretKeyBytes(std::span<const std::uint8_t, 16>(bytes.data() + 1, 16)));
}

PlatformResult<void> secret_key_entry_write(CredentialStore& store, const CredentialEntry& at,
                                            std::span<const std::uint8_t, 16> secret_key) {
  core::SecretBytes value;
  value.reserve(17);
  value.push_back(1);
  value.insert(value.end(), secret_key.begin(), secret_key.end());
  return store.write(at, value);
}

}  // namespace

PlatformResult<std::optional<core::SecretKeyBytes>> secret_key_store_read(CredentialStore& store, const core::Id& vault) {
  return secret_key_entry_read(store, entry(CredentialKind::SecretKey, vault));
}

PlatformResult<void> secret_key_store_write(CredentialStore& store, const core::Id& vault,
                                            std::span<const std::uint8_t, 16> secret_key) {
  return secret_key_entry_write(store, entry(CredentialKind::SecretKey, vault), secret_key);
}

PlatformResult<std::optional<std::uint64_t>> rollback_counter_read(CredentialStore& store, const core::Id& vault) {
  auto value = store.read(entry(CredentialKind::Counter, vault));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::uint64_t>{};
  const auto& bytes = **value;
  if (bytes.size() != 9 || bytes[0] != 1) return std::unexpected(PlatformError::corrupt_entry());
  std::uint64_t counter = 0;
  for (std::size_t i = 1; i < 9; ++i) counter = (counter << 8) | bytes[i];
  return std::optional<std::uint64_t>(counter);
}

PlatformResult<void> rollback_counter_write(CredentialStore& store, const core::Id& vault, std::uint64_t counter) {
  std::array<std::uint8_t, 9> value{};
  value[0] = 1;
  // i = 0 shifts by 56 and i = 7 by 0, so a counter of 258 ends in the bytes 1 and 2.
  for (std::size_t i = 0; i < 8; ++i) value[1 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return store.write(entry(CredentialKind::Counter, vault), value);
}

// Lets the stored counter only go up. With 7 stored, 9 is written, 7 succeeds without a write, and
// 5 gives the rollback error with both numbers and leaves 7 in place. With nothing stored the
// given counter is written, as for a vault just created.
PlatformResult<void> rollback_counter_raise(CredentialStore& store, const core::Id& vault, std::uint64_t counter) {
  auto stored = rollback_counter_read(store, vault);
  // A corrupt entry ends here too and is not overwritten.
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || **stored < counter) return rollback_counter_write(store, vault, counter);
  if (**stored == counter) return {};
  return std::unexpected(PlatformError::rollback(**stored, counter));
}

PlatformResult<bool> hardware_key_marker_read(CredentialStore& store, const core::Id& vault) {
  auto value = store.read(entry(CredentialKind::HardwareKey, vault));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return false;
  const auto& bytes = **value;
  // Other bytes are an error and not false, so a damaged marker does not read as no hardware key
  // required.
  if (bytes.size() != 2 || bytes[0] != 1 || bytes[1] != 1) return std::unexpected(PlatformError::corrupt_entry());
  return true;
}

// Not required is kept as no entry at all: the reader would refuse a written 1, 0 as corrupt.
PlatformResult<void> hardware_key_marker_set(CredentialStore& store, const core::Id& vault, bool required) {
  if (!required) return store.remove(entry(CredentialKind::HardwareKey, vault));
  const std::array<std::uint8_t, 2> value{1, 1};
  return store.write(entry(CredentialKind::HardwareKey, vault), value);
}

PlatformResult<std::optional<QuickUnlockRecord>> quick_unlock_record_read(CredentialStore& store, const core::Id& vault) {
  auto value = store.read(entry(CredentialKind::QuickUnlock, vault));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<QuickUnlockRecord>{};
  auto record = quick_unlock_record_decode(**value);
  // The decoder answers none for a bad record; handed on unchanged, that would look like a missing
  // entry.
  if (!record) return std::unexpected(PlatformError::corrupt_entry());
  return record;
}

PlatformResult<void> quick_unlock_record_write(CredentialStore& store, const core::Id& vault,
                                               const QuickUnlockRecord& record) {
  const auto bytes = quick_unlock_record_encode(record);
  return store.write(entry(CredentialKind::QuickUnlock, vault), bytes);
}

// Stops at the first failure and answers it, leaving the kinds further down the list: if Counter
// cannot be removed, the hardware-key marker and the quick-unlock record have not been touched. A
// new kind kept per vault has to join this list to be deleted with the rest.
PlatformResult<void> vault_store_entries_delete(CredentialStore& store, const core::Id& vault) {
  for (auto kind : {CredentialKind::SecretKey, CredentialKind::SecretKeyPending, CredentialKind::Counter,
                    CredentialKind::HardwareKey, CredentialKind::QuickUnlock}) {
    if (auto r = store.remove(entry(kind, vault)); !r) return r;
  }
  return {};
}

}  // namespace quorel::service
