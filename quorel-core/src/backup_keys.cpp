/*
 * Moves a backup's header and its wrapped key copies in and out of CBOR. Key slots are narrowed to
 * copies, which are written as an array of small maps, and the decoders read that same shape back.
 * backup_header_decode runs the nested decoders on one shared CborReader, so each of them has to
 * consume exactly its own value before the next key can be read. The first failure is passed up
 * and ends the decoding, without handing out a half-filled result.
 */
#include "quorel/core/backup_keys.hpp"

#include <algorithm>

namespace quorel::core {

namespace {

// A name's position is its field number: backup_header_decode uses it both as the case label and
// as the bit in its seen mask. "mode" sits at index 6, so it is case 6 and bit 0x40. Reordering
// this table means changing the switch and the required mask with it.
constexpr std::string_view kHeaderFields[] = {"backup_id",    "vault_id",     "format_version", "vault_name",
                                              "created_at",   "app_version",  "mode",           "primary_slots",
                                              "password_wrap", "stream_nonce", "chunk_len"};
// The unknown-field marker is one past the last valid index, so a name added here without raising
// it stops the build.
static_assert(std::size(kHeaderFields) == kBackupHeaderUnknownField);

// However many copies a head announces, room is reserved for no more than fit in 1 MiB.
constexpr std::size_t kMaxReservedCopies = (1u << 20) / sizeof(SlotCopy);

// The bound given to read_uint is the largest 32-bit value, which is what the narrowing cast
// relies on.
CborResult<void> u32(CborReader& in, std::uint32_t& out) {
  auto v = in.read_uint(0xFFFFFFFFu);
  if (!v) return std::unexpected(v.error());
  out = static_cast<std::uint32_t>(*v);
  return {};
}

}  // namespace

// Names are matched exactly, including case.
std::size_t backup_header_field_str(std::string_view key) noexcept {
  for (std::size_t i = 0; i < std::size(kHeaderFields); ++i)
    if (kHeaderFields[i] == key) return i;
  return kBackupHeaderUnknownField;
}

// Views the key's bytes in place without copying. Nothing has to be valid UTF-8 here, since a
// malformed key just equals none of the names.
std::size_t backup_header_field_bytes(std::span<const std::uint8_t> key) noexcept {
  return backup_header_field_str(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

CoreResult<SlotCopy> slot_copy_from_slot(const KeySlot& slot) {
  if (slot.kind != SlotKind::Primary) return std::unexpected(CoreError::format("tipo di slot"));
  return SlotCopy{slot.id, slot.params, slot.nonce, slot.wrapped_vmk};
}

// All or nothing: a single slot that is not primary fails the whole collection, so callers pass
// primary slots only. An empty span gives an empty vector.
CoreResult<std::vector<SlotCopy>> slot_copies_collect(std::span<const KeySlot> slots) {
  std::vector<SlotCopy> copies;
  copies.reserve(slots.size());
  for (const KeySlot& slot : slots) {
    auto copy = slot_copy_from_slot(slot);
    if (!copy) return std::unexpected(copy.error());
    copies.push_back(std::move(*copy));
  }
  return copies;
}

void slot_copy_encode(const SlotCopy& copy, CborWriter& out) {
  // The map head announces four pairs, so it must change together with the writes below and with
  // kKeys and the mask in slot_copy_decode.
  out.write_map(4);
  out.write_text("id").write_bytes(copy.id);
  out.write_text("params").write_bytes(copy.params);
  out.write_text("nonce").write_bytes(copy.nonce);
  out.write_text("wrapped_vmk").write_bytes(copy.wrapped_vmk);
}

void slot_copies_encode(std::span<const SlotCopy> copies, CborWriter& out) {
  out.write_array(copies.size());
  for (const SlotCopy& c : copies) slot_copy_encode(c, out);
}

CborResult<SlotCopy> slot_copy_decode(CborReader& in) {
  // Key order fixes the switch index below and the bit checked afterwards: "nonce" is case 2 and
  // bit 0b100.
  static constexpr std::string_view kKeys[] = {"id", "params", "nonce", "wrapped_vmk"};
  SlotCopy copy;
  auto seen = in.read_record(kKeys, [&](std::size_t i) -> CborResult<void> {
    switch (i) {
      case 0: return in.read_fixed_bytes(copy.id);
      case 1: return in.read_bytes(copy.params);
      case 2: return in.read_fixed_bytes(copy.nonce);
      default: return in.read_bytes(copy.wrapped_vmk);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // All four bits must be set, so a copy lacking any of its keys is an error and not a
  // default-filled value.
  if (auto ok = cbor_require(*seen, 0b1111); !ok) return std::unexpected(ok.error());
  return copy;
}

CborResult<std::vector<SlotCopy>> slot_copies_decode(CborReader& in) {
  auto list = in.enter_array();
  if (!list) return std::unexpected(list.error());
  std::vector<SlotCopy> copies;
  // The announced count only sizes the reservation; the loop stops when next reports no further
  // element, so a list longer than the cap still decodes by growing the vector. The minimum is
  // taken in 64 bits, before the cast, so a narrower size_t cannot truncate a huge count.
  if (auto n = list->declared_size()) copies.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxReservedCopies)));
  for (;;) {
    auto more = in.next(*list);
    if (!more) return std::unexpected(more.error());
    if (!*more) return copies;
    auto copy = slot_copy_decode(in);
    if (!copy) return std::unexpected(copy.error());
    copies.push_back(std::move(*copy));
  }
}

CborResult<PasswordWrap> password_wrap_decode(CborReader& in) {
  static constexpr std::string_view kKeys[] = {"kdf", "nonce", "wrapped_vmk"};
  PasswordWrap wrap;
  auto seen = in.read_record(kKeys, [&](std::size_t i) -> CborResult<void> {
    // The KDF parameters are a nested value with their own decoder; the two other keys are read
    // straight into the wrap.
    if (i == 0) {
      auto kdf = kdf_params_decode(in);
      if (!kdf) return std::unexpected(kdf.error());
      wrap.kdf = *kdf;
      return {};
    }
    if (i == 1) return in.read_fixed_bytes(wrap.nonce);
    return in.read_bytes(wrap.wrapped_vmk);
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto ok = cbor_require(*seen, 0b111); !ok) return std::unexpected(ok.error());
  return wrap;
}

// Separates three results: an error, a success holding an empty optional for an absent value, and
// a success holding a wrap. Absence is tested first because password_wrap_decode expects a record.
CborResult<std::optional<PasswordWrap>> password_wrap_opt_decode(CborReader& in) {
  auto absent = in.take_absent();
  if (!absent) return std::unexpected(absent.error());
  if (*absent) return std::optional<PasswordWrap>();
  auto wrap = password_wrap_decode(in);
  if (!wrap) return std::unexpected(wrap.error());
  return std::optional<PasswordWrap>(std::move(*wrap));
}

// Only 1 and 2 are accepted; 0 or 3, for example, gives OutOfRange, so no unlisted value reaches
// the enum.
CborResult<BackupMode> backup_mode_decode(CborReader& in) {
  auto v = in.read_uint();
  if (!v) return std::unexpected(v.error());
  if (*v == 1) return BackupMode::SlotCopies;
  if (*v == 2) return BackupMode::Password;
  return std::unexpected(CborError::OutOfRange);
}

CborResult<BackupHeader> backup_header_decode(CborReader& in) {
  auto map = in.enter_map();
  if (!map) return std::unexpected(map.error());
  BackupHeader h;
  std::uint32_t seen = 0;
  for (;;) {
    auto more = in.next(*map);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = in.read_key();
    if (!key) return std::unexpected(key.error());
    const std::size_t field = backup_header_field_bytes(*key);
    if (field == kBackupHeaderUnknownField) {
      // The value of an unknown key still has to be consumed, or the next key would be read from
      // the middle of it. No bit is set in seen for it.
      if (auto s = in.skip(); !s) return std::unexpected(s.error());
      continue;
    }
    // Known fields run from 0 to 10, so the shift stays well inside 32 bits.
    const std::uint32_t bit = 1u << field;
    // Tested before the value is read, so a repeated key cannot overwrite what the first one
    // stored.
    if (seen & bit) return std::unexpected(CborError::DuplicateKey);
    seen |= bit;
    // Each field read straight into its result (a default-made result assigned in a switch reads
    // as possibly uninitialised to GCC at -O1).
    auto read_field = [&]() -> CborResult<void> {
      switch (field) {
        case 0: return in.read_fixed_bytes(h.backup_id);
        case 1: return in.read_fixed_bytes(h.vault_id);
        case 2: return u32(in, h.format_version);
        case 3: return in.read_text(h.vault_name);
        case 4: {
          auto v = in.read_int64();
          if (!v) return std::unexpected(v.error());
          h.created_at = *v;
          return {};
        }
        case 5: return in.read_text(h.app_version);
        case 6: {
          auto m = backup_mode_decode(in);
          if (!m) return std::unexpected(m.error());
          h.mode = *m;
          return {};
        }
        case 7: {
          auto c = slot_copies_decode(in);
          if (!c) return std::unexpected(c.error());
          h.primary_slots = std::move(*c);
          return {};
        }
        case 8: {
          auto w = password_wrap_opt_decode(in);
          if (!w) return std::unexpected(w.error());
          h.password_wrap = std::move(*w);
          return {};
        }
        case 9: return in.read_fixed_bytes(h.stream_nonce);
        default: return u32(in, h.chunk_len);
      }
    };
    if (auto r = read_field(); !r) return std::unexpected(r.error());
  }
  // Every field but the two key-material ones is required.
  constexpr std::uint32_t kRequired = 0x7FF & ~((1u << 7) | (1u << 8));
  if ((seen & kRequired) != kRequired) return std::unexpected(CborError::MissingKey);
  return h;
}

}  // namespace quorel::core
