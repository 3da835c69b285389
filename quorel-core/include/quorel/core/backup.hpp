#pragma once
// The backup file: a 14-byte prefix, the CBOR header that says how to reach the key, and the
// snapshot sealed as a stream of 64 KiB chunks (XChaCha20-Poly1305, STREAM construction with a
// 32-bit big-endian counter and a last-chunk flag). The prefix and header bytes, exactly as
// stored, are the associated data of every chunk.
//
// Everything works on byte buffers, readers and writers: no file is opened here. Secrets handed
// in stay the caller's; every key and plaintext buffer made here is wiped when released.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorel/core/backup_keys.hpp"
#include "quorel/core/error.hpp"
#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core {

inline constexpr std::array<std::uint8_t, 8> kBackupMagic = {'Q', 'U', 'O', 'R', 'E', 'L', 'B', 'K'};
inline constexpr std::uint16_t kBackupContainerVersion = 1;
inline constexpr std::size_t kBackupPrefixSize = 14;
inline constexpr std::uint32_t kBackupHeaderMax = 16384;
inline constexpr std::uint32_t kBackupChunkLen = 65536;
inline constexpr std::size_t kBackupSealedChunk = kBackupChunkLen + 16;
inline constexpr std::size_t kBackupVaultNameMax = 256;
inline constexpr std::size_t kBackupAppVersionMax = 64;
inline constexpr std::size_t kBackupSlotCopiesMax = 4;
// Every reader of a backup body gives its sink this limit (1 GiB).
inline constexpr std::size_t kSnapshotSinkLimit = 1073741824;
inline constexpr std::size_t kBackupKekAadSize = 56;

// What the caller supplies for a new header.
struct BackupSource {
  std::string_view vault_name;
  std::string_view app_version;
  Id vault_id{};
  std::int64_t created_at = 0;
  std::uint32_t format_version = 0;
};

// SHA-256 of the whole plaintext snapshot and its length (saturating).
struct SnapshotFingerprint {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t length = 0;
  friend bool operator==(const SnapshotFingerprint&, const SnapshotFingerprint&) = default;
};

// Receives a decrypted snapshot. A write that would pass the limit appends nothing, sets the
// overflow flag and fails.
class SnapshotSink {
 public:
  explicit SnapshotSink(std::size_t limit = kSnapshotSinkLimit) noexcept : limit_(limit) {}
  bool write(std::span<const std::uint8_t> bytes);
  bool overflow() const noexcept { return overflow_; }
  const SecretBytes& bytes() const noexcept { return bytes_; }
  // Wipes and frees the content now.
  void clear() noexcept;

 private:
  SecretBytes bytes_;
  std::size_t limit_;
  bool overflow_ = false;
};

// Byte sinks and sources the container is written to and read from.
class BackupWriter {
 public:
  virtual ~BackupWriter() = default;
  // Writes every byte or fails.
  virtual bool write(std::span<const std::uint8_t> bytes) = 0;
  virtual bool flush() = 0;
};

class BackupReader {
 public:
  virtual ~BackupReader() = default;
  // Bytes read (0 at the end), or -1 with errno set; EINTR is retried by read_full.
  virtual std::ptrdiff_t read(std::span<std::uint8_t> out) = 0;
};

// A reader over bytes in memory.
class MemoryBackupReader final : public BackupReader {
 public:
  explicit MemoryBackupReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  std::ptrdiff_t read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A writer appending to a byte vector.
class VectorBackupWriter final : public BackupWriter {
 public:
  explicit VectorBackupWriter(std::vector<std::uint8_t>& out) noexcept : out_(out) {}
  bool write(std::span<const std::uint8_t> bytes) override;
  bool flush() override { return true; }

 private:
  std::vector<std::uint8_t>& out_;
};

// Header construction and checks.
// Fresh backup_id then stream_nonce; chunk_len 65536; no checks.
CoreResult<BackupHeader> backup_header_new(const BackupSource& source, BackupMode mode,
                                           std::vector<SlotCopy> primary_slots,
                                           std::optional<PasswordWrap> password_wrap);
// Copies of the given slots (all primary) in their order, then the checks.
CoreResult<BackupHeader> backup_header_primary(const BackupSource& source, std::span<const KeySlot> key_slots);
// A password of at least 12 characters; the vault master key wrapped under a key from it.
CoreResult<BackupHeader> backup_header_password(const BackupSource& source, const Key& vault_master_key,
                                                std::string_view backup_password, const KdfParams& kdf);
CoreResult<void> backup_header_check(const BackupHeader& header);

// Encoding and decoding.
// The prefix and the header as one buffer of 14 + n bytes.
CoreResult<std::vector<std::uint8_t>> backup_header_encode(const BackupHeader& header);
// The header length announced by a 14-byte prefix.
CoreResult<std::uint32_t> check_backup_prefix(std::span<const std::uint8_t> bytes);
// Exactly the prefix and the header.
CoreResult<BackupHeader> backup_header_parse(std::span<const std::uint8_t> bytes);
// Format "prefisso del backup" unless the bytes parse to this very header.
CoreResult<void> backup_prefix_verify(const BackupHeader& header, std::span<const std::uint8_t> prefix_and_header);

// Keys.
CoreResult<Key> backup_primary_unwrap(const BackupHeader& header, std::string_view master_password,
                                      std::span<const std::uint8_t, 16> secret_key,
                                      std::optional<std::span<const std::uint8_t, 32>> hardware_secret);
CoreResult<Key> backup_password_unwrap(const BackupHeader& header, std::string_view backup_password);
// "quorel/backup-kek/v1" | backup_id | vault_id | format_version (big-endian).
std::array<std::uint8_t, kBackupKekAadSize> backup_kek_aad(const Id& backup_id, const Id& vault_id,
                                                           std::uint32_t format_version);

// One chunk stream, for sealing or for opening, never both. Its key is wiped when released.
class BackupStream {
 public:
  BackupStream(BackupStream&&) noexcept;
  BackupStream& operator=(BackupStream&&) noexcept;
  BackupStream(const BackupStream&) = delete;
  BackupStream& operator=(const BackupStream&) = delete;
  ~BackupStream();

  std::uint32_t counter() const noexcept { return counter_; }
  bool finished() const noexcept { return finished_; }

 private:
  BackupStream() noexcept;
  friend CoreResult<BackupStream> backup_stream_new(const BackupHeader&, std::span<const std::uint8_t>, const Key&);
  friend struct BackupStreamAccess;

  Key key_;
  std::array<std::uint8_t, 19> nonce_prefix_{};
  std::uint32_t counter_ = 0;
  std::vector<std::uint8_t> associated_data_;
  crypto_hash_sha256_state sha_{};
  std::uint64_t length_ = 0;
  bool finished_ = false;
};

// Checks the bytes against the header and derives the stream key.
CoreResult<BackupStream> backup_stream_new(const BackupHeader& header, std::span<const std::uint8_t> prefix_and_header,
                                           const Key& vault_master_key);
// Exactly 65536 bytes in, 65552 out (`out` is resized).
CoreResult<void> backup_stream_seal(BackupStream& stream, std::span<const std::uint8_t> chunk,
                                    std::vector<std::uint8_t>& out);
// 0 to 65536 bytes in; ends the stream.
CoreResult<SnapshotFingerprint> backup_stream_seal_last(BackupStream& stream, std::span<const std::uint8_t> chunk,
                                                        std::vector<std::uint8_t>& out);
// Exactly 65552 bytes in, 65536 out.
CoreResult<void> backup_stream_open(BackupStream& stream, std::span<const std::uint8_t> ciphertext, SecretBytes& out);
// 16 to 65552 bytes in; ends the stream.
CoreResult<SnapshotFingerprint> backup_stream_open_last(BackupStream& stream, std::span<const std::uint8_t> ciphertext,
                                                        SecretBytes& out);

// The nonce of chunk `counter`: stream nonce, counter big-endian, last flag.
std::array<std::uint8_t, 24> backup_chunk_nonce(std::span<const std::uint8_t, 19> stream_nonce, std::uint32_t counter,
                                                bool last) noexcept;

// Whole-file operations.
CoreResult<SnapshotFingerprint> write_backup_container(const BackupHeader& header, const Key& vault_master_key,
                                                       std::span<const std::uint8_t> snapshot, BackupWriter& writer);

struct BackupContainerHead {
  BackupHeader header;
  std::vector<std::uint8_t> prefix_and_header;
};
// Reads and checks the prefix and the header; the reader is left at the first body byte.
CoreResult<BackupContainerHead> read_backup_container(BackupReader& reader);
// Decrypts the body into the sink (BackupIo when the sink refuses; its flag tells why).
CoreResult<SnapshotFingerprint> read_backup_blocks(const BackupHeader& header,
                                                   std::span<const std::uint8_t> prefix_and_header,
                                                   const Key& vault_master_key, BackupReader& reader,
                                                   SnapshotSink& sink);
// Fills the buffer unless the reader ends first; BackupIo on a read failure.
CoreResult<std::size_t> read_full(BackupReader& reader, std::span<std::uint8_t> buffer);

}  // namespace quorel::core
