#pragma once
// The key material a backup header carries, and the reader of the header map.
//
// Mode 1 backups carry copies of the vault's primary key slots; mode 2 backups carry the
// vault master key wrapped under a key derived from a separate backup password. Reader
// failures are CborError values: the backup reader reports each as one format error of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/cbor.hpp"
#include "quorel/core/error.hpp"
#include "quorel/core/kdf.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core {

// A primary key slot as a backup keeps it: every value exactly as the slot held it.
struct SlotCopy {
  Id id{};
  std::vector<std::uint8_t> params;
  std::array<std::uint8_t, 24> nonce{};
  std::vector<std::uint8_t> wrapped_vmk;

  friend bool operator==(const SlotCopy&, const SlotCopy&) = default;
};

// The vault master key of a mode-2 backup, wrapped under a key from the backup password.
struct PasswordWrap {
  KdfParams kdf;
  std::array<std::uint8_t, 24> nonce{};
  std::vector<std::uint8_t> wrapped_vmk;

  friend bool operator==(const PasswordWrap&, const PasswordWrap&) = default;
};

enum class BackupMode : std::uint8_t { SlotCopies = 1, Password = 2 };

// The header fields the reader fills, in field-number order.
struct BackupHeader {
  Id backup_id{};
  Id vault_id{};
  std::uint32_t format_version = 0;
  std::string vault_name;
  std::int64_t created_at = 0;
  std::string app_version;
  BackupMode mode = BackupMode::SlotCopies;
  std::vector<SlotCopy> primary_slots;  // empty when the key is absent
  std::optional<PasswordWrap> password_wrap;
  std::array<std::uint8_t, 19> stream_nonce{};
  std::uint32_t chunk_len = 0;

  friend bool operator==(const BackupHeader&, const BackupHeader&) = default;
};

// Field numbers of the header keys: "backup_id" 0 ... "chunk_len" 10, and 11 for any other key.
inline constexpr std::size_t kBackupHeaderUnknownField = 11;
std::size_t backup_header_field_str(std::string_view key) noexcept;
std::size_t backup_header_field_bytes(std::span<const std::uint8_t> key) noexcept;

// Format "tipo di slot" unless the slot is primary.
CoreResult<SlotCopy> slot_copy_from_slot(const KeySlot& slot);
// One copy per slot, in order; Format "tipo di slot" at the first slot that is not primary.
CoreResult<std::vector<SlotCopy>> slot_copies_collect(std::span<const KeySlot> slots);

// {"id", "params", "nonce", "wrapped_vmk"}: definite lengths, shortest heads.
void slot_copy_encode(const SlotCopy& copy, CborWriter& out);
// The array of copies, each written by slot_copy_encode.
void slot_copies_encode(std::span<const SlotCopy> copies, CborWriter& out);

// Reads one header map from the reader and stops after it (what follows is the caller's).
CborResult<BackupHeader> backup_header_decode(CborReader& in);
CborResult<std::vector<SlotCopy>> slot_copies_decode(CborReader& in);
CborResult<SlotCopy> slot_copy_decode(CborReader& in);
// Null or undefined (untagged) is absent.
CborResult<std::optional<PasswordWrap>> password_wrap_opt_decode(CborReader& in);
CborResult<PasswordWrap> password_wrap_decode(CborReader& in);
// 1 or 2 in any integer form; anything else fails.
CborResult<BackupMode> backup_mode_decode(CborReader& in);

}  // namespace quorel::core
