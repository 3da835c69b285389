/*
 * Keeps the names of hardware keys as one encrypted list per vault. key_names_seal checks the
 * names, encodes them as CBOR and seals them; key_names_open reverses the steps and hands back the
 * entries. Both take the key from list_key and the associated data from list_aad, so a list opens
 * only with the same vmk and vault id. The stored form is the nonce followed by the ciphertext.
 * key_name_check returns a trimmed copy, but sealing uses it only as a test and stores each name
 * as given.
 */
#include "quorel/core/key_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>

#include "quorel/core/cbor.hpp"
#include "quorel/core/hkdf.hpp"
#include "quorel/core/seal.hpp"

namespace quorel::core {

namespace {

// Decodes one scalar at `i`; -1 on invalid UTF-8.
UChar32 next_scalar(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // U8_NEXT works with 32-bit indices, so the caller must first limit the length, as
  // key_name_check does, and pass an `i` below it.
  const auto n = static_cast<std::int32_t>(s.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(p, at, n, c);
  i = static_cast<std::size_t>(at);
  return c;
}

constexpr char kMetaLabel[] = "quorel/meta/v1";
constexpr char kListName[] = "hardware_keys";
// A nonce and a tag around an empty ciphertext; nothing shorter can be a sealed list.
constexpr std::size_t kMinStored = kSealNonceSize + kSealTagSize;
constexpr std::size_t kMaxStored = 65536;

CoreResult<Key> list_key(const Key& vmk, const Id& vault_id) {
  auto key = hkdf_derive(vmk.span(), vault_id, {label_bytes(kMetaLabel)});
  if (!key) return std::unexpected(CoreError(CoreErrorKind::Kdf));
  return key;
}

// 14 bytes of label, 16 of vault id and 13 of list name make 43, without terminating zeros.
// Changing any part makes lists already stored impossible to open.
std::array<std::uint8_t, 43> list_aad(const Id& vault_id) {
  std::array<std::uint8_t, 43> aad{};
  std::memcpy(aad.data(), kMetaLabel, 14);
  std::memcpy(aad.data() + 14, vault_id.data(), 16);
  std::memcpy(aad.data() + 30, kListName, 13);
  return aad;
}

void encode_names(std::span<const KeyName> names, CborWriter& w) {
  w.write_array(names.size());
  for (const KeyName& n : names) {
    // A missing name is left out rather than written as null, so the pair count drops to 2.
    w.write_map(n.name ? 3 : 2);
    w.write_text("slot").write_bytes(n.slot);
    if (n.name) w.write_text("name").write_text(*n.name);
    w.write_text("at").write_int(n.at);
  }
}

CborResult<std::vector<KeyName>> decode_names(std::span<const std::uint8_t> plaintext) {
  static constexpr std::string_view kKeys[] = {"slot", "name", "at"};
  CborReader r(plaintext, CborLimits{.key_limit = 4096, .nesting_budget = 256});
  auto list = r.enter_array();
  if (!list) return std::unexpected(list.error());
  std::vector<KeyName> out;
  for (;;) {
    auto more = r.next(*list);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    KeyName entry;
    auto seen = r.read_record(kKeys, [&](std::size_t i) -> CborResult<void> {
      if (i == 0) return r.read_fixed_bytes(entry.slot);
      if (i == 2) {
        auto at = r.read_int64();
        if (!at) return std::unexpected(at.error());
        entry.at = *at;
        return {};
      }
      auto absent = r.take_absent();
      if (!absent) return std::unexpected(absent.error());
      if (*absent) return {};
      // Reached only when a name is present; read_text needs an existing string to fill.
      entry.name.emplace();
      return r.read_text(*entry.name);
    });
    if (!seen) return std::unexpected(seen.error());
    // Bits 0 and 2 require `slot` and `at`. Bit 1 is left out because encode_names omits a missing
    // name.
    if (auto ok = cbor_require(*seen, 0b101); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(entry));
  }
}

}  // namespace

CoreResult<KeyNameList> key_names_seal(const Key& vmk, const Id& vault_id, std::span<const KeyName> names) {
  if (names.size() > kMaxKeyNames) return std::unexpected(CoreError::format("troppi nomi di chiavi"));
  for (const KeyName& n : names) {
    if (!n.name) continue;
    if (auto ok = key_name_check(*n.name); !ok) return std::unexpected(ok.error());
  }
  SecretBytes plaintext;
  CborWriter w(plaintext);
  encode_names(names, w);
  auto key = list_key(vmk, vault_id);
  if (!key) return std::unexpected(key.error());
  const auto aad = list_aad(vault_id);
  auto sealed = seal_record(*key, plaintext, aad);
  if (!sealed) return std::unexpected(sealed.error());
  KeyNameList stored;
  stored.reserve(kSealNonceSize + sealed->ciphertext.size());
  stored.insert(stored.end(), sealed->nonce.begin(), sealed->nonce.end());
  stored.insert(stored.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return stored;
}

CoreResult<std::vector<KeyName>> key_names_open(const Key& vmk, const Id& vault_id,
                                                std::span<const std::uint8_t> stored) {
  const CoreError unreadable = CoreError::format("nomi delle chiavi");
  // Must come before the split below: taking a nonce from a shorter span is undefined.
  if (stored.size() < kMinStored || stored.size() > kMaxStored) return std::unexpected(unreadable);
  auto key = list_key(vmk, vault_id);
  if (!key) return std::unexpected(key.error());
  const auto aad = list_aad(vault_id);
  auto plaintext = open_record(*key, stored.first<kSealNonceSize>(), stored.subspan(kSealNonceSize), aad);
  // A wrong vmk, another vault's id and altered bytes all end here with the same error.
  if (!plaintext) return std::unexpected(CoreError(CoreErrorKind::Decrypt));
  auto names = decode_names(*plaintext);
  if (!names) return std::unexpected(unreadable);
  // decode_names sets no limit of its own on the number of entries.
  if (names->size() > kMaxKeyNames) return std::unexpected(CoreError::format("troppi nomi di chiavi"));
  return std::move(*names);
}

CoreResult<std::string> key_name_check(std::string_view name) {
  const auto bad = std::unexpected(CoreError::format("nome della chiave"));
  if (name.size() > 0x7FFFFFFF) return bad;
  // Walk once: validate, and note where the first and after the last non-blank scalar lie.
  std::size_t begin = name.size(), end = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    const UChar32 c = next_scalar(name, i);
    if (c < 0) return bad;
    // Blanks inside the name survive. For "  a b " begin stops at 2 and end reaches 5, leaving "a
    // b".
    if (!u_isUWhiteSpace(c)) {
      if (begin == name.size()) begin = start;
      end = i;
    }
  }
  // An empty or all-blank name leaves begin at the size and end at 0.
  if (begin >= end) return bad;
  std::string_view trimmed = name.substr(begin, end - begin);
  std::size_t count = 0;
  i = 0;
  while (i < trimmed.size()) {
    // No check for -1 here: the first walk validated the text, and the cut falls on scalar
    // boundaries.
    const UChar32 c = next_scalar(trimmed, i);
    // Control characters are refused only after trimming, so a tab at either end is dropped while
    // one inside is an error.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return bad;
    // The limit counts Unicode scalars, not bytes.
    if (++count > kMaxKeyNameChars) return bad;
  }
  return std::string(trimmed);
}

}  // namespace quorel::core
