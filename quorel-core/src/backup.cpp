/*
 * Writes and reads sealed backups: a plain prefix with magic, version and header length, a CBOR
 * header, then the snapshot as a run of encrypted chunks. The header carries the vault master key
 * sealed, either as copies of the primary slots or under a backup password, and an unwrap function
 * recovers that key from it. A stream key derived from the master key and the backup id seals the
 * chunks, and the exact prefix and header bytes go in as associated data of each chunk. A
 * BackupStream holds the key, chunk counter and running SHA-256 of the plaintext, so its chunks
 * must be handled in order and closed by a last chunk, which yields the fingerprint. Whole-file
 * functions at the end join these steps to a reader, writer or sink.
 */
#include "quorel/core/backup.hpp"

#include <sodium.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorel/core/cbor.hpp"
#include "quorel/core/hkdf.hpp"
#include "quorel/core/seal.hpp"

namespace quorel::core {

namespace {

// The two labels keep the derived keys apart although both derivations also take the backup id.
// Changing either one makes existing backups impossible to open.
constexpr char kStreamLabel[] = "quorel/backup/v1";
constexpr char kKekLabel[] = "quorel/backup-kek/v1";
constexpr std::size_t kMinBackupPasswordChars = 12;

const CoreError kTooShort = CoreError::format("backup troppo corto");
const CoreError kHeaderTooLong = CoreError::format("header del backup troppo lungo");
const CoreError kHeaderBad = CoreError::format("header del backup");
const CoreError kModeBad = CoreError::format("modalità del backup");
const CoreError kSlotsBad = CoreError::format("slot del backup");
const CoreError kChunkBad = CoreError::format("blocco del backup");
const CoreError kTooLarge = CoreError::format("backup troppo grande");

// Counts characters for the password length rule, not bytes: "è" is two bytes but counts one. A
// malformed sequence counts as one too, since U8_NEXT always moves forward. The length is capped
// because the index is 32-bit.
std::size_t scalar_count(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 0x7FFFFFFF));
  std::int32_t i = 0;
  std::size_t count = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    (void)c;
    ++count;
  }
  return count;
}

// Big-endian, whatever the machine: 258 becomes 00 00 01 02. The header length, the chunk counter
// and the associated data all depend on this order.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// The backup id is drawn anew for each header, so two backups of one vault get different stream
// keys from the same master key.
CoreResult<Key> stream_key(const Id& backup_id, const Key& vmk) {
  return hkdf_derive(vmk.span(), backup_id, {label_bytes(kStreamLabel)});
}

CoreResult<Key> backup_kek(const Id& backup_id, const Key& password_key) {
  return hkdf_derive(password_key.span(), backup_id, {label_bytes(kKekLabel)});
}

void password_wrap_encode(const PasswordWrap& wrap, CborWriter& out) {
  out.write_map(3);
  out.write_text("kdf");
  kdf_params_encode(wrap.kdf, out);
  out.write_text("nonce").write_bytes(wrap.nonce);
  out.write_text("wrapped_vmk").write_bytes(wrap.wrapped_vmk);
}

// The map count of 10 is seven common fields, one field chosen by the mode, then two more; adding
// a field means raising it. In password mode the wrap is dereferenced unchecked, so the header
// must have passed backup_header_check first.
void header_cbor(const BackupHeader& h, CborWriter& out) {
  out.write_map(10);
  out.write_text("backup_id").write_bytes(h.backup_id);
  out.write_text("vault_id").write_bytes(h.vault_id);
  out.write_text("format_version").write_uint(h.format_version);
  out.write_text("vault_name").write_text(h.vault_name);
  out.write_text("created_at").write_int(h.created_at);
  out.write_text("app_version").write_text(h.app_version);
  out.write_text("mode").write_uint(static_cast<std::uint64_t>(h.mode));
  if (h.mode == BackupMode::SlotCopies) {
    out.write_text("primary_slots");
    slot_copies_encode(h.primary_slots, out);
  } else {
    out.write_text("password_wrap");
    password_wrap_encode(*h.password_wrap, out);
  }
  out.write_text("stream_nonce").write_bytes(h.stream_nonce);
  out.write_text("chunk_len").write_uint(h.chunk_len);
}

// The prefix rules over as many bytes as there are (at most 14 are looked at).
CoreResult<std::uint32_t> prefix_rules(std::span<const std::uint8_t> b) {
  // The magic is judged as soon as 8 bytes are there, so a foreign file of 9 bytes is reported as
  // not a backup rather than as too short.
  if (b.size() < 8) return std::unexpected(kTooShort);
  if (!std::equal(kBackupMagic.begin(), kBackupMagic.end(), b.begin()))
    return std::unexpected(CoreError::format("non è un backup di Quorel"));
  if (b.size() < 10) return std::unexpected(kTooShort);
  const std::uint32_t version = (std::uint32_t{b[8]} << 8) | b[9];
  // Checked before the length field, so a backup with another container version gets the version
  // error and its remaining bytes are not interpreted.
  if (version != kBackupContainerVersion) return std::unexpected(CoreError::unsupported_version(version));
  if (b.size() < kBackupPrefixSize) return std::unexpected(kTooShort);
  const std::uint32_t n =
      (std::uint32_t{b[10]} << 24) | (std::uint32_t{b[11]} << 16) | (std::uint32_t{b[12]} << 8) | b[13];
  // This bound is what lets read_backup_container size a buffer from the file's own length field.
  // Bytes 00 00 01 2C give a header of 300 bytes; zero is refused with the same error as an
  // excess.
  if (n == 0 || n > kBackupHeaderMax) return std::unexpected(kHeaderTooLong);
  return n;
}

}  // namespace

// Sinks and sources

bool SnapshotSink::write(std::span<const std::uint8_t> bytes) {
  // The room left is computed by subtraction, with std::min keeping it from going below zero, so
  // no sum can overflow. Bytes that don't fit are refused whole: nothing of them is appended, and
  // overflow_ records why the write failed.
  if (bytes.size() > limit_ - std::min(limit_, bytes_.size())) {
    overflow_ = true;
    return false;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return true;
}

void SnapshotSink::clear() noexcept {
  // Swapping with an empty temporary gives the storage up at once, where a plain clear() would
  // keep the capacity.
  SecretBytes().swap(bytes_);
}

std::ptrdiff_t MemoryBackupReader::read(std::span<std::uint8_t> out) {
  // Returns 0 once everything has been read, which read_full takes as the end. The copy is skipped
  // for zero bytes because the pointers may then be null.
  const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return static_cast<std::ptrdiff_t>(n);
}

bool VectorBackupWriter::write(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return true;
}

// Header

CoreResult<BackupHeader> backup_header_new(const BackupSource& source, BackupMode mode,
                                           std::vector<SlotCopy> primary_slots,
                                           std::optional<PasswordWrap> password_wrap) {
  // Draws a fresh backup id and stream nonce and fills in the rest without checking it. In
  // password mode the wrap is still absent here, because its key depends on the backup id drawn by
  // this function.
  BackupHeader h;
  if (auto r = random_bytes(h.backup_id); !r) return std::unexpected(r.error());
  if (auto r = random_bytes(h.stream_nonce); !r) return std::unexpected(r.error());
  h.vault_id = source.vault_id;
  h.format_version = source.format_version;
  h.vault_name.assign(source.vault_name);
  h.created_at = source.created_at;
  h.app_version.assign(source.app_version);
  h.mode = mode;
  h.primary_slots = std::move(primary_slots);
  h.password_wrap = std::move(password_wrap);
  h.chunk_len = kBackupChunkLen;
  return h;
}

// Holds the rules for headers being written and headers being read: one chunk length, bounded
// texts (in bytes), and exactly the key material of the stated mode. A header with both a password
// wrap and slot copies is refused in either mode.
CoreResult<void> backup_header_check(const BackupHeader& h) {
  if (h.chunk_len != kBackupChunkLen) return std::unexpected(CoreError::format("dimensione dei blocchi del backup"));
  if (h.vault_name.size() > kBackupVaultNameMax)
    return std::unexpected(CoreError::format("nome della cassaforte troppo lungo"));
  if (h.app_version.size() > kBackupAppVersionMax)
    return std::unexpected(CoreError::format("versione dell'app troppo lunga"));
  if (h.mode == BackupMode::Password) {
    if (!h.password_wrap) return std::unexpected(kModeBad);
    if (!h.primary_slots.empty() || h.password_wrap->wrapped_vmk.size() != kWrappedVmkSize)
      return std::unexpected(kSlotsBad);
    // The detail of the parameter error is dropped here: a header with unacceptable derivation
    // parameters gives plain KdfParams.
    if (auto r = kdf_params_check(h.password_wrap->kdf); !r) return std::unexpected(CoreError(CoreErrorKind::KdfParams));
    return {};
  }
  if (h.mode != BackupMode::SlotCopies) return std::unexpected(kModeBad);
  if (h.password_wrap) return std::unexpected(kModeBad);
  if (h.primary_slots.empty() || h.primary_slots.size() > kBackupSlotCopiesMax) return std::unexpected(kSlotsBad);
  return {};
}

// Needs no password or master key, since the slots already hold the master key sealed. A vault
// that yields no copies, or too many, is refused by the final check.
CoreResult<BackupHeader> backup_header_primary(const BackupSource& source, std::span<const KeySlot> key_slots) {
  auto copies = slot_copies_collect(key_slots);
  if (!copies) return std::unexpected(copies.error());
  auto h = backup_header_new(source, BackupMode::SlotCopies, std::move(*copies), std::nullopt);
  if (!h) return h;
  if (auto r = backup_header_check(*h); !r) return std::unexpected(r.error());
  return h;
}

// Layout: 20 label characters, backup id at 20, vault id at 36, format version at 52 to 55. The
// offsets are fixed numbers, so a label of another length would need new ones. Sealing and
// unwrapping both build it here, which ties the sealed key to these ids and this version.
std::array<std::uint8_t, kBackupKekAadSize> backup_kek_aad(const Id& backup_id, const Id& vault_id,
                                                           std::uint32_t format_version) {
  std::array<std::uint8_t, kBackupKekAadSize> aad{};
  auto label = label_bytes(kKekLabel);
  std::copy(label.begin(), label.end(), aad.begin());
  std::copy(backup_id.begin(), backup_id.end(), aad.begin() + 20);
  std::copy(vault_id.begin(), vault_id.end(), aad.begin() + 36);
  put_u32(aad.data() + 52, format_version);
  return aad;
}

CoreResult<BackupHeader> backup_header_password(const BackupSource& source, const Key& vault_master_key,
                                                std::string_view backup_password, const KdfParams& kdf) {
  // The cheap refusals come first, before the slow password derivation and before anything random
  // is drawn.
  if (scalar_count(backup_password) < kMinBackupPasswordChars)
    return std::unexpected(CoreError(CoreErrorKind::PasswordTooShort));
  if (auto r = kdf_params_check(kdf); !r) return std::unexpected(r.error());
  // The header must exist before the key is sealed: its backup id enters both the key-encryption
  // key and the associated data.
  auto h = backup_header_new(source, BackupMode::Password, {}, std::nullopt);
  if (!h) return h;
  auto password_key = derive_password_key(backup_password, kdf);
  if (!password_key) return std::unexpected(password_key.error());
  auto kek = backup_kek(h->backup_id, *password_key);
  if (!kek) return std::unexpected(kek.error());
  const auto aad = backup_kek_aad(h->backup_id, h->vault_id, h->format_version);
  auto sealed = seal_record(*kek, vault_master_key.span(), aad);
  if (!sealed) return std::unexpected(sealed.error());
  // A 32-byte key with its 16-byte tag gives the 48 bytes that the check below demands.
  h->password_wrap = PasswordWrap{kdf, sealed->nonce, std::move(sealed->ciphertext)};
  if (auto r = backup_header_check(*h); !r) return std::unexpected(r.error());
  return h;
}

CoreResult<std::vector<std::uint8_t>> backup_header_encode(const BackupHeader& header) {
  if (auto r = backup_header_check(header); !r) return std::unexpected(r.error());
  // A first pass only measures the CBOR, so an oversized header is refused before any output is
  // allocated, and the length can be written ahead of the body. Both passes must produce the same
  // bytes.
  CborWriter counter;
  header_cbor(header, counter);
  if (counter.size() > kBackupHeaderMax) return std::unexpected(kHeaderTooLong);
  std::vector<std::uint8_t> out;
  out.reserve(kBackupPrefixSize + counter.size());
  out.insert(out.end(), kBackupMagic.begin(), kBackupMagic.end());
  // The version's high byte is written as a fixed 0, so this form holds for versions up to 255.
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(kBackupContainerVersion));
  // Adds the four length bytes as zeros, filled on the next line. A 300-byte header puts 00 00 01
  // 2C at offset 10 and makes 314 bytes in all.
  out.resize(kBackupPrefixSize);
  put_u32(out.data() + 10, static_cast<std::uint32_t>(counter.size()));
  CborWriter writer(out);
  header_cbor(header, writer);
  return out;
}

// Expects the prefix alone. Its content is judged before its size, so a wrong magic or version is
// named even when the bytes are also cut short.
CoreResult<std::uint32_t> check_backup_prefix(std::span<const std::uint8_t> bytes) {
  auto n = prefix_rules(bytes.first(std::min(bytes.size(), kBackupPrefixSize)));
  if (!n) return n;
  if (bytes.size() != kBackupPrefixSize) return std::unexpected(kTooShort);
  return n;
}

CoreResult<BackupHeader> backup_header_parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kBackupPrefixSize) return std::unexpected(kTooShort);
  auto n = prefix_rules(bytes.first(kBackupPrefixSize));
  if (!n) return std::unexpected(n.error());
  // The bytes must end exactly where the header does; chunk data after it has to be split off by
  // the caller.
  if (bytes.size() - kBackupPrefixSize != *n) return std::unexpected(CoreError::format("lunghezza dell'header del backup"));
  CborReader reader(bytes.subspan(kBackupPrefixSize), CborLimits{4096, 256});
  auto h = backup_header_decode(reader);
  // Bytes left over after the map are refused too, so data cannot hide behind a well-formed
  // header.
  if (!h || !reader.at_end()) return std::unexpected(kHeaderBad);
  if (auto r = backup_header_check(*h); !r) return std::unexpected(r.error());
  return std::move(*h);
}

// The stream takes its nonce and backup id from the decoded header but authenticates the raw
// bytes. Parsing the bytes again and comparing all the fields ensures that both describe the same
// backup. Whatever the mismatch, the caller gets one error.
CoreResult<void> backup_prefix_verify(const BackupHeader& header, std::span<const std::uint8_t> prefix_and_header) {
  auto parsed = backup_header_parse(prefix_and_header);
  if (!parsed || !(*parsed == header)) return std::unexpected(CoreError::format("prefisso del backup"));
  return {};
}

// Keys

CoreResult<Key> backup_primary_unwrap(const BackupHeader& header, std::string_view master_password,
                                      std::span<const std::uint8_t, 16> secret_key,
                                      std::optional<std::span<const std::uint8_t, 32>> hardware_secret) {
  if (auto r = backup_header_check(header); !r) return std::unexpected(r.error());
  if (header.mode != BackupMode::SlotCopies) return std::unexpected(kModeBad);
  // Starts as Decrypt so that a header in which no slot could be tried still ends in a meaningful
  // error.
  CoreError last(CoreErrorKind::Decrypt);
  bool passed_over_for_key = false;
  for (const SlotCopy& copy : header.primary_slots) {
    auto params = slot_params_decode(copy.params);
    // Unreadable parameters end the search at once, even if a later slot would have opened.
    if (!params) return std::unexpected(params.error());
    const bool bound = params->hardware_key.has_value();
    if (bound && !hardware_secret) {
      passed_over_for_key = true;
      continue;
    }
    // With a hardware secret, slots bound to no hardware key are skipped: primary_slot_open would
    // ignore the secret, and each attempt costs a slow password derivation.
    if (!bound && hardware_secret) continue;
    // The params bytes are passed on exactly as stored, since they are part of the slot's
    // associated data; encoding them again could make a good slot fail.
    const KeySlot slot{copy.id, SlotKind::Primary, copy.params, copy.nonce, copy.wrapped_vmk};
    auto vmk = primary_slot_open(slot, header.vault_id, header.format_version, master_password, secret_key,
                                 hardware_secret);
    if (vmk) return vmk;
    last = vmk.error();
  }
  // Take one bound and one unbound slot, no hardware secret, and a password that fails on the
  // unbound one. The bound slot was never tried, so the answer is HardwareKeyRequired, not
  // Decrypt. An error of another kind from the last slot tried is returned as it is.
  if (!hardware_secret && last.kind == CoreErrorKind::Decrypt && passed_over_for_key)
    return std::unexpected(CoreError(CoreErrorKind::HardwareKeyRequired));
  return std::unexpected(last);
}

CoreResult<Key> backup_password_unwrap(const BackupHeader& header, std::string_view backup_password) {
  if (auto r = backup_header_check(header); !r) return std::unexpected(r.error());
  if (header.mode != BackupMode::Password) return std::unexpected(kModeBad);
  const PasswordWrap& wrap = *header.password_wrap;
  auto password_key = derive_password_key(backup_password, wrap.kdf);
  if (!password_key) return std::unexpected(password_key.error());
  auto kek = backup_kek(header.backup_id, *password_key);
  if (!kek) return std::unexpected(kek.error());
  const auto aad = backup_kek_aad(header.backup_id, header.vault_id, header.format_version);
  auto opened = open_record(*kek, wrap.nonce, wrap.wrapped_vmk, aad);
  // A wrong password and a changed id, format version or sealed key all end here; the tag check
  // cannot tell them apart.
  if (!opened) return std::unexpected(CoreError(CoreErrorKind::Decrypt));
  // Must precede the fixed-size span below, which reads Key::kSize bytes without checking.
  if (opened->size() != Key::kSize) return std::unexpected(CoreError::format("lunghezza della chiave"));
  return Key(std::span<const std::uint8_t, Key::kSize>(opened->data(), Key::kSize));
}

// Chunk stream

BackupStream::BackupStream() noexcept = default;
BackupStream::BackupStream(BackupStream&&) noexcept = default;
BackupStream& BackupStream::operator=(BackupStream&&) noexcept = default;
// The hash state is a plain libsodium struct that has absorbed plaintext, so it must be wiped by
// hand. A defaulted move copies it, and the moved-from stream wipes its own copy here as well.
BackupStream::~BackupStream() { secure_wipe(&sha_, sizeof sha_); }

// The steps shared by the four chunk functions. seal and open use the current counter but do not
// advance it: the callers do that after a chunk that is not the last. Argument sizes are the
// callers' duty too.
struct BackupStreamAccess {
  static CoreResult<void> seal(BackupStream& s, std::span<const std::uint8_t> chunk, std::vector<std::uint8_t>& out,
                               bool last) {
    const auto nonce = backup_chunk_nonce(s.nonce_prefix_, s.counter_, last);
    // Each sealed chunk is 16 bytes longer than its plaintext, for the tag; an empty last chunk
    // becomes 16 bytes.
    out.resize(chunk.size() + 16);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, chunk.data(), chunk.size(),
                                                   s.associated_data_.data(), s.associated_data_.size(), nullptr,
                                                   nonce.data(), s.key_.data()) != 0 ||
        written != out.size())
      return std::unexpected(kTooLarge);
    absorb(s, chunk);
    return {};
  }
  static CoreResult<void> open(BackupStream& s, std::span<const std::uint8_t> ciphertext, SecretBytes& out, bool last) {
    const auto nonce = backup_chunk_nonce(s.nonce_prefix_, s.counter_, last);
    // The ciphertext must have at least 16 bytes, or this subtraction would wrap around. Both
    // callers refuse shorter input first.
    out.resize(ciphertext.size() - 16);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                   s.associated_data_.data(), s.associated_data_.size(), nonce.data(),
                                                   s.key_.data()) != 0 ||
        written != out.size()) {
      // On failure the buffer is wiped and emptied, so no unverified plaintext reaches the caller,
      // and neither the hash nor the length has changed.
      secure_wipe(out.data(), out.size());
      out.clear();
      return std::unexpected(CoreError(CoreErrorKind::Decrypt));
    }
    absorb(s, out);
    return {};
  }
  // Runs only after a chunk was sealed or opened successfully, so both directions hash the same
  // plaintext and arrive at the same fingerprint. The length stops at UINT64_MAX instead of
  // wrapping.
  static void absorb(BackupStream& s, std::span<const std::uint8_t> plain) {
    crypto_hash_sha256_update(&s.sha_, plain.data(), plain.size());
    const std::uint64_t room = UINT64_MAX - s.length_;
    s.length_ += std::min<std::uint64_t>(room, plain.size());
  }
  static SnapshotFingerprint finish(BackupStream& s) {
    SnapshotFingerprint fp;
    crypto_hash_sha256_final(&s.sha_, fp.digest.data());
    fp.length = s.length_;
    // From here on the four chunk functions refuse the stream. That matters because the key is
    // wiped and the hash is finalized, so further use would give wrong results.
    s.finished_ = true;
    s.key_.wipe();
    return fp;
  }
  static bool& finished(BackupStream& s) { return s.finished_; }
  static std::uint32_t& counter(BackupStream& s) { return s.counter_; }
};

// 19 bytes of stream nonce, 4 of counter, 1 of last flag. The last chunk with counter 258 ends in
// 00 00 01 02 01. The counter makes reordered or dropped chunks fail to open, and the flag does
// the same for a stream cut off after a whole chunk.
std::array<std::uint8_t, 24> backup_chunk_nonce(std::span<const std::uint8_t, 19> stream_nonce, std::uint32_t counter,
                                                bool last) noexcept {
  std::array<std::uint8_t, 24> nonce{};
  std::copy(stream_nonce.begin(), stream_nonce.end(), nonce.begin());
  put_u32(nonce.data() + 19, counter);
  nonce[23] = last ? 1 : 0;
  return nonce;
}

CoreResult<BackupStream> backup_stream_new(const BackupHeader& header, std::span<const std::uint8_t> prefix_and_header,
                                           const Key& vault_master_key) {
  if (auto r = backup_prefix_verify(header, prefix_and_header); !r) return std::unexpected(r.error());
  auto key = stream_key(header.backup_id, vault_master_key);
  if (!key) return std::unexpected(key.error());
  BackupStream s;
  s.key_ = std::move(*key);
  s.nonce_prefix_ = header.stream_nonce;
  s.associated_data_.assign(prefix_and_header.begin(), prefix_and_header.end());
  crypto_hash_sha256_init(&s.sha_);
  return s;
}

CoreResult<void> backup_stream_seal(BackupStream& stream, std::span<const std::uint8_t> chunk,
                                    std::vector<std::uint8_t>& out) {
  if (BackupStreamAccess::finished(stream) || chunk.size() != kBackupChunkLen) return std::unexpected(kChunkBad);
  // UINT32_MAX is left for the last chunk, so the increment below cannot wrap to 0 and repeat a
  // nonce under the same key.
  if (stream.counter() == UINT32_MAX) return std::unexpected(kTooLarge);
  if (auto r = BackupStreamAccess::seal(stream, chunk, out, false); !r) return r;
  ++BackupStreamAccess::counter(stream);
  return {};
}

// The last chunk may have any size from empty to full, and it does not advance the counter,
// because finish closes the stream.
CoreResult<SnapshotFingerprint> backup_stream_seal_last(BackupStream& stream, std::span<const std::uint8_t> chunk,
                                                        std::vector<std::uint8_t>& out) {
  if (BackupStreamAccess::finished(stream) || chunk.size() > kBackupChunkLen) return std::unexpected(kChunkBad);
  if (auto r = BackupStreamAccess::seal(stream, chunk, out, true); !r) return std::unexpected(kTooLarge);
  return BackupStreamAccess::finish(stream);
}

CoreResult<void> backup_stream_open(BackupStream& stream, std::span<const std::uint8_t> ciphertext, SecretBytes& out) {
  // Wrong sizes, a finished stream and an exhausted counter are all reported as Decrypt, the same
  // as a failed tag.
  if (BackupStreamAccess::finished(stream) || ciphertext.size() != kBackupSealedChunk ||
      stream.counter() == UINT32_MAX)
    return std::unexpected(CoreError(CoreErrorKind::Decrypt));
  if (auto r = BackupStreamAccess::open(stream, ciphertext, out, false); !r) return r;
  ++BackupStreamAccess::counter(stream);
  return {};
}

CoreResult<SnapshotFingerprint> backup_stream_open_last(BackupStream& stream, std::span<const std::uint8_t> ciphertext,
                                                        SecretBytes& out) {
  if (BackupStreamAccess::finished(stream) || ciphertext.size() < 16 || ciphertext.size() > kBackupSealedChunk)
    return std::unexpected(CoreError(CoreErrorKind::Decrypt));
  if (auto r = BackupStreamAccess::open(stream, ciphertext, out, true); !r) return std::unexpected(r.error());
  return BackupStreamAccess::finish(stream);
}

// Whole files

CoreResult<SnapshotFingerprint> write_backup_container(const BackupHeader& header, const Key& vault_master_key,
                                                       std::span<const std::uint8_t> snapshot, BackupWriter& writer) {
  auto head = backup_header_encode(header);
  if (!head) return std::unexpected(head.error());
  // Output starts before the snapshot is sealed, so any later error leaves an incomplete container
  // with the writer; only a returned fingerprint means it is whole.
  if (!writer.write(*head)) return std::unexpected(CoreError(CoreErrorKind::BackupIo));
  auto stream = backup_stream_new(header, *head, vault_master_key);
  if (!stream) return std::unexpected(stream.error());
  // The chunks are sealed straight from the snapshot: no plaintext copy is made here.
  std::vector<std::uint8_t> sealed;
  sealed.reserve(kBackupSealedChunk);
  std::size_t offset = 0;
  // The comparison is strict so that the last chunk is never empty unless the snapshot is. A
  // snapshot of exactly two chunk lengths is sealed as one ordinary and one full last chunk; an
  // empty one as a single 16-byte block.
  while (snapshot.size() - offset > kBackupChunkLen) {
    if (auto r = backup_stream_seal(*stream, snapshot.subspan(offset, kBackupChunkLen), sealed); !r)
      return std::unexpected(r.error());
    if (!writer.write(sealed)) return std::unexpected(CoreError(CoreErrorKind::BackupIo));
    offset += kBackupChunkLen;
  }
  auto fingerprint = backup_stream_seal_last(*stream, snapshot.subspan(offset), sealed);
  if (!fingerprint) return fingerprint;
  if (!writer.write(sealed) || !writer.flush()) return std::unexpected(CoreError(CoreErrorKind::BackupIo));
  return fingerprint;
}

// Fills the buffer across short reads, so a count below its size means the input ended. A reader
// must set errno when it returns a negative value, since only EINTR is retried.
CoreResult<std::size_t> read_full(BackupReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::ptrdiff_t n = reader.read(buffer.subspan(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CoreError(CoreErrorKind::BackupIo));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

CoreResult<BackupContainerHead> read_backup_container(BackupReader& reader) {
  std::array<std::uint8_t, kBackupPrefixSize> prefix{};
  auto got = read_full(reader, prefix);
  if (!got) return std::unexpected(got.error());
  if (*got < kBackupPrefixSize) return std::unexpected(kTooShort);
  // The length is validated before the buffer is sized by it, so a damaged file cannot ask for
  // more than kBackupHeaderMax bytes.
  auto n = check_backup_prefix(prefix);
  if (!n) return std::unexpected(n.error());
  BackupContainerHead head;
  head.prefix_and_header.resize(kBackupPrefixSize + *n);
  std::copy(prefix.begin(), prefix.end(), head.prefix_and_header.begin());
  auto rest = read_full(reader, std::span(head.prefix_and_header).subspan(kBackupPrefixSize));
  if (!rest) return std::unexpected(rest.error());
  if (*rest < *n) return std::unexpected(kTooShort);
  auto header = backup_header_parse(head.prefix_and_header);
  if (!header) return std::unexpected(header.error());
  head.header = std::move(*header);
  return head;
}

// Opens the chunks one behind the reading, because only the end of the input shows which is the
// last. Ordinary chunks reach the sink before the last one is verified, so on any error the caller
// must discard what the sink holds.
CoreResult<SnapshotFingerprint> read_backup_blocks(const BackupHeader& header,
                                                   std::span<const std::uint8_t> prefix_and_header,
                                                   const Key& vault_master_key, BackupReader& reader,
                                                   SnapshotSink& sink) {
  auto stream = backup_stream_new(header, prefix_and_header, vault_master_key);
  if (!stream) return std::unexpected(stream.error());
  std::vector<std::uint8_t> current(kBackupSealedChunk), ahead(kBackupSealedChunk);
  SecretBytes plain;
  plain.reserve(kBackupChunkLen);
  auto filled = read_full(reader, current);
  if (!filled) return std::unexpected(filled.error());
  std::size_t have = *filled;
  for (;;) {
    // A short block can only be the last. With two full blocks and 100 bytes, the full ones are
    // opened in the loop and the 100 bytes after it.
    if (have < kBackupSealedChunk) break;
    auto next = read_full(reader, ahead);
    if (!next) return std::unexpected(next.error());
    // Nothing follows a full block, so it must be the last and is opened below with the last flag.
    // If the file was really cut at this boundary, the flag does not match and opening fails.
    if (*next == 0) break;
    if (auto r = backup_stream_open(*stream, current, plain); !r) return std::unexpected(r.error());
    const bool taken = sink.write(plain);
    secure_wipe(plain.data(), plain.size());
    // A sink at its limit gives the same BackupIo as a failed write; SnapshotSink keeps the
    // difference in overflow_.
    if (!taken) return std::unexpected(CoreError(CoreErrorKind::BackupIo));
    current.swap(ahead);
    have = *next;
  }
  // When no chunk data follows the header, have is 0 and the call refuses it as Decrypt, so a bare
  // header never passes for an empty snapshot.
  auto fingerprint = backup_stream_open_last(*stream, std::span(current).first(have), plain);
  if (!fingerprint) return fingerprint;
  const bool taken = sink.write(plain);
  if (!taken) return std::unexpected(CoreError(CoreErrorKind::BackupIo));
  return fingerprint;
}

}  // namespace quorel::core
