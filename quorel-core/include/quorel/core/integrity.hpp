#pragma once
// The vault integrity tag: HMAC-SHA256 under a key derived from the vault master key, over the vault
// id, the write counter and every (item id, revision) pair. Also keyed password fingerprints.

#include <cstdint>
#include <span>
#include <string_view>

#include "quorel/core/error.hpp"
#include "quorel/core/hmac.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core {

struct IntegrityEntry {
  Id id{};
  std::uint64_t revision = 0;
  friend bool operator==(const IntegrityEntry&, const IntegrityEntry&) = default;
};

using IntegrityTag = Digest;

// Sorts in the order the tag digests: id bytes, then revision. Linear for large lists of random ids.
void integrity_entries_sort(std::span<IntegrityEntry> entries);

// The shared step: the entries (any order) sorted by id bytes then revision, the integrity key
// derived, the whole message absorbed. Format "voce duplicata" when two entries share an id (checked
// before any key is derived); Kdf when the derivation fails.
CoreResult<HmacSha256> vault_integrity_mac(const Key& vault_master_key, const Id& vault_id, std::uint64_t counter,
                                           std::span<const IntegrityEntry> entries);

CoreResult<IntegrityTag> integrity_tag(const Key& vault_master_key, const Id& vault_id, std::uint64_t counter,
                                       std::span<const IntegrityEntry> entries);

// Integrity when the stored tag is not exactly 32 bytes or does not match (compared in constant time).
CoreResult<void> integrity_verify(const Key& vault_master_key, const Id& vault_id, std::uint64_t counter,
                                  std::span<const IntegrityEntry> entries, std::span<const std::uint8_t> stored_tag);

// One HMAC-SHA256 digest per password (over its UTF-8 bytes), in order. Use a fresh random key per
// report so that digests of different reports cannot be compared.
DigestList password_fingerprints(const Key& key, std::span<const std::string_view> passwords);
DigestList password_fingerprints(const Key& key, std::span<const SecretString> passwords);

}  // namespace quorel::core
