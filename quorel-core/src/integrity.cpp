#include "quorel/core/integrity.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

#include "quorel/core/hkdf.hpp"

namespace quorel::core {

namespace {

constexpr char kIntegrityLabel[] = "quorel/integrity/v1";
constexpr std::size_t kEntryBytes = 24;

void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

// SHA-256 over 24 bytes per entry (id, revision big-endian), fed in blocks rather than per entry.
std::array<std::uint8_t, 32> list_digest(std::span<const IntegrityEntry> sorted) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<std::uint8_t, kEntryBytes * 256> block;
  std::size_t used = 0;
  for (const IntegrityEntry& e : sorted) {
    std::copy(e.id.begin(), e.id.end(), block.data() + used);
    put_be64(block.data() + used + e.id.size(), e.revision);
    used += kEntryBytes;
    if (used == block.size()) {
      crypto_hash_sha256_update(&state, block.data(), used);
      used = 0;
    }
  }
  if (used != 0) crypto_hash_sha256_update(&state, block.data(), used);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

std::string_view as_view(std::string_view s) { return s; }
std::string_view as_view(const SecretString& s) { return s.view(); }

template <class Text>
DigestList fingerprints(const Key& key, std::span<const Text> passwords) {
  DigestList out;
  out.reserve(passwords.size());
  // Should anything throw halfway, the list's allocator wipes the digests already made.
  for (const Text& p : passwords) {
    const std::string_view view = as_view(p);
    out.push_back(hmac_sha256_digest(
        key, std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size())));
  }
  return out;
}

}  // namespace

CoreResult<HmacSha256> vault_integrity_mac(const Key& vault_master_key, const Id& vault_id, std::uint64_t counter,
                                           std::span<const IntegrityEntry> entries) {
  std::vector<IntegrityEntry> sorted(entries.begin(), entries.end());
  std::sort(sorted.begin(), sorted.end(), [](const IntegrityEntry& a, const IntegrityEntry& b) {
    // std::array of uint8_t compares lexicographically as unsigned bytes.
    if (a.id != b.id) return a.id < b.id;
    return a.revision < b.revision;
  });
  const auto dup = std::adjacent_find(sorted.begin(), sorted.end(),
                                      [](const IntegrityEntry& a, const IntegrityEntry& b) { return a.id == b.id; });
  if (dup != sorted.end()) return std::unexpected(CoreError::format("voce duplicata"));

  const auto digest = list_digest(sorted);

  auto integrity_key = hkdf_derive(vault_master_key.span(), vault_id, {label_bytes(kIntegrityLabel)});
  if (!integrity_key) return std::unexpected(CoreError(CoreErrorKind::Kdf));

  std::array<std::uint8_t, 75> message{};
  std::size_t at = 0;
  std::copy_n(kIntegrityLabel, sizeof(kIntegrityLabel) - 1, message.begin());
  at += sizeof(kIntegrityLabel) - 1;
  std::copy(vault_id.begin(), vault_id.end(), message.begin() + at);
  at += vault_id.size();
  put_be64(message.data() + at, counter);
  at += 8;
  std::copy(digest.begin(), digest.end(), message.begin() + at);

  HmacSha256 mac(*integrity_key);
  mac.update(message);
  return mac;  // the integrity key is wiped when its holder goes out of scope
}

CoreResult<IntegrityTag> integrity_tag(const Key& vault_master_key, const Id& vault_id, std::uint64_t counter,
                                       std::span<const IntegrityEntry> entries) {
  auto mac = vault_integrity_mac(vault_master_key, vault_id, counter, entries);
  if (!mac) return std::unexpected(mac.error());
  return std::move(*mac).finish();
}

CoreResult<void> integrity_verify(const Key& vault_master_key, const Id& vault_id, std::uint64_t counter,
                                  std::span<const IntegrityEntry> entries, std::span<const std::uint8_t> stored_tag) {
  auto mac = vault_integrity_mac(vault_master_key, vault_id, counter, entries);
  if (!mac) return std::unexpected(mac.error());
  const CoreError mismatch(CoreErrorKind::Integrity);
  if (stored_tag.size() != sizeof(IntegrityTag)) return std::unexpected(mismatch);
  const IntegrityTag computed = std::move(*mac).finish();
  if (crypto_verify_32(computed.data(), stored_tag.data()) != 0) return std::unexpected(mismatch);
  return {};
}

DigestList password_fingerprints(const Key& key, std::span<const std::string_view> passwords) {
  return fingerprints(key, passwords);
}

DigestList password_fingerprints(const Key& key, std::span<const SecretString> passwords) {
  return fingerprints(key, passwords);
}

}  // namespace quorel::core
