#include "quorel/core/integrity.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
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
// OpenSSL's SHA-256 uses the processor's SHA instructions where there are some: the list of a
// large vault is digested twice per counted write. Nothing in it is secret.
CoreResult<std::array<std::uint8_t, 32>> list_digest(std::span<const IntegrityEntry> sorted) {
  const CoreError failed(CoreErrorKind::Kdf);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(failed);
  std::array<std::uint8_t, kEntryBytes * 256> block;
  std::size_t used = 0;
  for (const IntegrityEntry& e : sorted) {
    std::copy(e.id.begin(), e.id.end(), block.data() + used);
    put_be64(block.data() + used + e.id.size(), e.revision);
    used += kEntryBytes;
    if (used == block.size()) {
      if (EVP_DigestUpdate(ctx.get(), block.data(), used) != 1) return std::unexpected(failed);
      used = 0;
    }
  }
  if (used != 0 && EVP_DigestUpdate(ctx.get(), block.data(), used) != 1) return std::unexpected(failed);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
    return std::unexpected(failed);
  return digest;
}

bool entry_less(const IntegrityEntry& a, const IntegrityEntry& b) noexcept {
  if (id_less(a.id, b.id)) return true;
  if (id_less(b.id, a.id)) return false;
  return a.revision < b.revision;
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

void integrity_entries_sort(std::span<IntegrityEntry> entries) {
  // Below a few thousand entries a comparison sort is as quick; above, the entries are first
  // spread by the leading bits of their ids (up to 16), which leaves buckets of one or two
  // random ids each, then each bucket is sorted.
  const std::size_t n = entries.size();
  if (n < 4096) {
    std::sort(entries.begin(), entries.end(), entry_less);
    return;
  }
  const int bits = std::min(16, static_cast<int>(std::bit_width(n)));
  const auto bucket = [bits](const IntegrityEntry& e) {
    return static_cast<std::size_t>(((std::size_t{e.id[0]} << 8) | e.id[1]) >> (16 - bits));
  };
  std::vector<std::uint32_t> start((std::size_t{1} << bits) + 1, 0);
  for (const auto& e : entries) ++start[bucket(e) + 1];
  for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<IntegrityEntry> spread(n);
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (const auto& e : entries) spread[next[bucket(e)]++] = e;
  }
  for (std::size_t b = 0; b + 1 < start.size(); ++b) {
    if (start[b + 1] - start[b] > 1) std::sort(spread.begin() + start[b], spread.begin() + start[b + 1], entry_less);
  }
  std::copy(spread.begin(), spread.end(), entries.begin());
}

CoreResult<HmacSha256> vault_integrity_mac(const Key& vault_master_key, const Id& vault_id, std::uint64_t counter,
                                           std::span<const IntegrityEntry> entries) {
  // The vault file hands its list over already in id order: strictly rising ids are sorted and
  // free of duplicates, and need no copy.
  const auto by_id = [](const IntegrityEntry& a, const IntegrityEntry& b) { return id_less(a.id, b.id); };
  std::vector<IntegrityEntry> copy;
  std::span<const IntegrityEntry> sorted = entries;
  if (std::adjacent_find(entries.begin(), entries.end(), [&](const IntegrityEntry& a, const IntegrityEntry& b) {
        return !by_id(a, b);
      }) != entries.end()) {
    copy.assign(entries.begin(), entries.end());
    integrity_entries_sort(copy);
    const auto dup = std::adjacent_find(copy.begin(), copy.end(),
                                        [](const IntegrityEntry& a, const IntegrityEntry& b) { return a.id == b.id; });
    if (dup != copy.end()) return std::unexpected(CoreError::format("voce duplicata"));
    sorted = copy;
  }

  const auto digest = list_digest(sorted);
  if (!digest) return std::unexpected(digest.error());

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
  std::copy(digest->begin(), digest->end(), message.begin() + at);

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
