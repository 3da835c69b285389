/*
 * Builds backup containers in memory, reads them back and damages them, to pin both the byte
 * layout and the error for each kind of bad input. Small helpers make header records from made-up
 * values; write_file turns a header, a vault key and a snapshot into a container, and read_file
 * takes it apart in two stages, the header first and then the encrypted blocks. The tests cover
 * header encoding and checks, the 14-byte prefix, chunking and nonces, tampering, the stream
 * object on its own, and unwrapping the vault key. Apart from the constant kDecrypt, the tests
 * share no state.
 */
#include "quorel/core/backup.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "quorel/core/hkdf.hpp"
#include "test_support.hpp"

namespace quorel::core {
namespace {

using BackupBytes = std::vector<std::uint8_t>;
using test_support::unhex;

// One error stands for a wrong key, a cut file, moved chunks and an altered byte alike, so the
// tests below compare with this single value whatever the cause was.
const CoreError kDecrypt(CoreErrorKind::Decrypt);

// Repeats one byte through all 32, so key_of(0x42) and key_of(0x43) are two different keys that
// are easy to tell apart in a test.
Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return Key(b);
}

// A primary slot whose params name only a cost (or also a hardware key); never opened here.
KeySlot slot(std::uint8_t fill, bool bound = false) {
  SlotParams params;
  params.kdf = *kdf_params_default();
  if (bound) params.hardware_key = HardwareKeyParams{{1, 2, 3}, {}};
  KeySlot s;
  // Id, nonce and wrapped key get neighbouring fill bytes, so a copy that mixes up the fields
  // shows: slot(0x10) has an id of 0x10, a nonce of 0x11 and a wrapped key of 0x12 bytes.
  s.id.fill(fill);
  s.params = slot_params_encode(params);
  s.nonce.fill(static_cast<std::uint8_t>(fill + 1));
  // 48 bytes is the size of a 32-byte key plus a 16-byte tag. The length is right for the header
  // checks, but the content is filler, so an attempt to unwrap it ends in a decryption error.
  s.wrapped_vmk.assign(48, static_cast<std::uint8_t>(fill + 2));
  return s;
}

// Both header modes start from this record. Tests that need a header for another vault name or
// vault id change a copy afterwards.
BackupSource source(std::string_view name = "Casa") {
  BackupSource s;
  s.vault_name = name;
  s.app_version = "0.1.0";
  s.vault_id.fill(0x5A);
  s.created_at = 1'700'000'000;
  s.format_version = 1;
  return s;
}

// Slots get the fills 0x10, 0x20, 0x30 and so on, which keeps their ids distinct. Four slots are
// accepted here; the test of the header checks adds a fifth to go over the limit.
BackupHeader primary_header(std::size_t slots = 1) {
  std::vector<KeySlot> list;
  for (std::size_t i = 0; i < slots; ++i) list.push_back(slot(static_cast<std::uint8_t>(0x10 * (i + 1))));
  auto h = backup_header_primary(source(), list);
  EXPECT_TRUE(h.has_value());
  return *h;
}

// A header of mode 2 built without the key derivation (the wrap is not a real one).
BackupHeader password_header() {
  // The wrap is 48 bytes long because a header with 47 is refused. This one therefore encodes and
  // parses, though no password opens it.
  PasswordWrap wrap{*kdf_params_default(), {}, BackupBytes(48, 0x33)};
  auto h = backup_header_new(source(), BackupMode::Password, {}, wrap);
  EXPECT_TRUE(h.has_value());
  return *h;
}

// The bytes run 7, 38, 69 and repeat after 256, since 31 is odd. As 65536 is a multiple of 256,
// every full chunk of a pattern holds the same plaintext, so chunks differ only through their
// position and last flag.
BackupBytes pattern(std::size_t n) {
  BackupBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// The writer appends to the local vector, which is returned whole: prefix, header, then sealed
// chunks. The fingerprint reaches fp only if the caller passed one and the write succeeded.
BackupBytes write_file(const BackupHeader& h, const Key& vmk, std::span<const std::uint8_t> snapshot,
                 SnapshotFingerprint* fp = nullptr) {
  BackupBytes out;
  VectorBackupWriter w(out);
  auto written = write_backup_container(h, vmk, snapshot, w);
  EXPECT_TRUE(written.has_value());
  if (fp && written) *fp = *written;
  return out;
}

// Look at result before plain. After a failed header plain is empty, but after a failure among the
// blocks it can still hold chunks that were accepted before the failing one.
struct ReadBack {
  CoreResult<SnapshotFingerprint> result;
  SecretBytes plain;
};

// The second stage needs the raw prefix and header bytes from the first, not only the parsed
// record, because each chunk is authenticated against them. It goes on from the place in the
// reader where the first stage stopped, so both must use the same reader.
ReadBack read_file(std::span<const std::uint8_t> file, const Key& vmk, std::size_t limit = kSnapshotSinkLimit) {
  MemoryBackupReader r(file);
  auto head = read_backup_container(r);
  if (!head) return {std::unexpected(head.error()), {}};
  SnapshotSink sink(limit);
  auto fp = read_backup_blocks(head->header, head->prefix_and_header, vmk, r, sink);
  return {fp, sink.bytes()};
}

// Reads the big-endian header length at bytes 10 to 13 and adds the prefix: 00 00 01 2C gives 300,
// and 314 with the 14 bytes before it. The input must have at least 14 bytes. The result is also
// the offset of the first chunk.
std::size_t head_size(std::span<const std::uint8_t> file) {
  return kBackupPrefixSize + ((std::size_t{file[10]} << 24) | (std::size_t{file[11]} << 16) |
                              (std::size_t{file[12]} << 8) | file[13]);
}

TEST(Backup, HeaderBytesBeginAndEndAsDocumented) {
  for (const BackupHeader& h : {primary_header(), password_header()}) {
    auto encoded = backup_header_encode(h);
    ASSERT_TRUE(encoded.has_value());
    const BackupBytes& b = *encoded;
    EXPECT_EQ(BackupBytes(b.begin(), b.begin() + 10), unhex("51554f52454c424b 0001"));
    const BackupBytes cbor(b.begin() + 14, b.end());
    EXPECT_EQ(head_size(b), b.size());
    // 0xAA is the CBOR head of a map with ten entries (0xA0 + 10). Both modes have ten, since each
    // carries either the slot copies or the password wrap. Next come 0x69, a text of 9 bytes, and
    // 0x50, a byte string of 16, which puts the id at offsets 12 to 27.
    EXPECT_EQ(cbor[0], 0xAA);
    EXPECT_EQ(BackupBytes(cbor.begin() + 1, cbor.begin() + 12), unhex("69 6261636b75705f6964 50"));
    EXPECT_EQ(BackupBytes(cbor.begin() + 12, cbor.begin() + 28), BackupBytes(h.backup_id.begin(), h.backup_id.end()));
    // "chunk_len" and its value close the map.
    EXPECT_EQ(BackupBytes(cbor.end() - 15, cbor.end()), unhex("69 6368756e6b5f6c656e 1a00010000"));
    // "stream_nonce" with its 19 bytes just before.
    const BackupBytes nonce_entry = test_support::cat({unhex("6c 73747265616d5f6e6f6e6365 53"),
                                                 BackupBytes(h.stream_nonce.begin(), h.stream_nonce.end())});
    // This entry takes 33 bytes: one for the head of the 12-letter key, the key, one for the head
    // of the value, and 19 of nonce. It therefore starts 48 bytes before the end and stops where
    // the 15 bytes of the chunk length begin.
    EXPECT_EQ(BackupBytes(cbor.end() - 15 - std::ssize(nonce_entry), cbor.end() - 15), nonce_entry);
    const BackupBytes mode_entry = unhex(h.mode == BackupMode::SlotCopies ? "64 6d6f6465 01" : "64 6d6f6465 02");
    EXPECT_NE(std::search(cbor.begin(), cbor.end(), mode_entry.begin(), mode_entry.end()), cbor.end());
    // The encoded header reads back to the same record.
    auto parsed = backup_header_parse(b);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, h);
  }
}

// Each header starts out valid and is spoiled in one respect, so the error can have only one
// cause. The same table serves twice: against the writer's checks, and against the parser fed with
// bytes that never went through those checks.
TEST(Backup, HeaderChecksRefuseBadKeyMaterial) {
  BackupHeader both = primary_header();
  both.password_wrap = password_header().password_wrap;
  BackupHeader neither1 = primary_header();
  neither1.primary_slots.clear();
  BackupHeader neither2 = password_header();
  neither2.password_wrap.reset();
  BackupHeader both2 = password_header();
  both2.primary_slots = primary_header().primary_slots;
  BackupHeader five = primary_header(4);
  five.primary_slots.push_back(five.primary_slots[0]);
  BackupHeader short_wrap = password_header();
  short_wrap.password_wrap->wrapped_vmk.resize(47);
  BackupHeader cheap_kdf = password_header();
  cheap_kdf.password_wrap->kdf.memory_kib = 1024;
  BackupHeader chunk = primary_header();
  chunk.chunk_len = 32768;
  BackupHeader long_name = primary_header();
  long_name.vault_name.assign(257, 'a');
  BackupHeader long_version = primary_header();
  long_version.app_version.assign(65, '1');

  // A wrap that disagrees with the mode gives the mode error, whether it is present in mode 1 or
  // absent in mode 2. Slots that disagree give the slot error, whether missing in mode 1, present
  // in mode 2 or five in number. A wrapped key of the wrong length counts as a slot error too.
  const struct {
    const BackupHeader* header;
    CoreError error;
  } cases[] = {
      {&both, CoreError::format("modalità del backup")},
      {&neither1, CoreError::format("slot del backup")},
      {&neither2, CoreError::format("modalità del backup")},
      {&both2, CoreError::format("slot del backup")},
      {&five, CoreError::format("slot del backup")},
      {&short_wrap, CoreError::format("slot del backup")},
      {&cheap_kdf, CoreError(CoreErrorKind::KdfParams)},
      {&chunk, CoreError::format("dimensione dei blocchi del backup")},
      {&long_name, CoreError::format("nome della cassaforte troppo lungo")},
      {&long_version, CoreError::format("versione dell'app troppo lunga")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_header_check(*c.header).error(), c.error) << c.error.detail;
    EXPECT_EQ(backup_header_encode(*c.header).error(), c.error) << c.error.detail;
  }

  // On the reading side too: the same headers written without the writer's checks.
  auto raw = [](const BackupHeader& h) {
    BackupBytes cbor;
    CborWriter w(cbor);
    const bool slots = !h.primary_slots.empty();
    const bool wrap = h.password_wrap.has_value();
    // Eight entries are written in every case; "chunk_len" is left out here and added by the loop
    // below. The count must match the entries that follow, or the parser would fail on the map
    // itself and not on the spoiled field.
    w.write_map(8u + (slots ? 1u : 0u) + (wrap ? 1u : 0u));
    w.write_text("backup_id").write_bytes(h.backup_id);
    w.write_text("vault_id").write_bytes(h.vault_id);
    w.write_text("format_version").write_uint(h.format_version);
    w.write_text("vault_name").write_text(h.vault_name);
    w.write_text("created_at").write_int(h.created_at);
    w.write_text("app_version").write_text(h.app_version);
    w.write_text("mode").write_uint(static_cast<std::uint64_t>(h.mode));
    if (slots) {
      w.write_text("primary_slots");
      slot_copies_encode(h.primary_slots, w);
    }
    if (wrap) {
      w.write_text("password_wrap").write_map(3).write_text("kdf");
      kdf_params_encode(h.password_wrap->kdf, w);
      w.write_text("nonce").write_bytes(h.password_wrap->nonce);
      w.write_text("wrapped_vmk").write_bytes(h.password_wrap->wrapped_vmk);
    }
    w.write_text("stream_nonce").write_bytes(h.stream_nonce);
    // The length field starts as zero and only its two low bytes are filled in, which is enough
    // because these maps stay far below 65536 bytes.
    BackupBytes out = test_support::cat({unhex("51554f52454c424b 0001 00000000"), cbor});
    out[12] = static_cast<std::uint8_t>(cbor.size() >> 8);
    out[13] = static_cast<std::uint8_t>(cbor.size());
    return out;
  };
  // Without "chunk_len" the map is incomplete: the reader refuses it as a malformed header.
  EXPECT_EQ(backup_header_parse(raw(primary_header())).error(), CoreError::format("header del backup"));
  for (const auto& c : cases) {
    if (c.header == &chunk) continue;
    BackupBytes cbor;
    CborWriter w(cbor);
    BackupBytes bytes = raw(*c.header);
    // Append "chunk_len" and bump the map's entry count (every map here has under 24 entries).
    w.write_text("chunk_len").write_uint(c.header->chunk_len);
    bytes.insert(bytes.end(), cbor.begin(), cbor.end());
    // Byte 14 is the map head, right after the prefix. With slots or a wrap alone it goes from
    // 0xA9 to 0xAA, with both from 0xAA to 0xAB. The length in the prefix has to be written again
    // afterwards, because the map has grown.
    bytes[14] += 1;
    const std::size_t n = bytes.size() - 14;
    bytes[12] = static_cast<std::uint8_t>(n >> 8);
    bytes[13] = static_cast<std::uint8_t>(n);
    EXPECT_EQ(backup_header_parse(bytes).error(), c.error) << c.error.detail;
  }
}

// Each case overlays a few bytes on a valid 14-byte prefix. The header length must lie between 1
// and 16384: 0x4000 is accepted, 0x4001 is refused, and zero gets the same error as a length that
// is too large.
TEST(Backup, PrefixRules) {
  const BackupBytes good = *backup_header_encode(primary_header());
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    BackupBytes b(good.begin(), good.begin() + 14);
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  EXPECT_EQ(check_backup_prefix(with(10, {0, 0, 0, 0})).error(), CoreError::format("header del backup troppo lungo"));
  EXPECT_EQ(check_backup_prefix(with(10, {0, 0, 0x40, 0x01})).error(),
            CoreError::format("header del backup troppo lungo"));
  EXPECT_EQ(check_backup_prefix(with(10, {0, 0, 0x40, 0x00})).value(), 16384u);
  EXPECT_EQ(check_backup_prefix(with(8, {0, 2})).error(), CoreError::unsupported_version(2));
  EXPECT_EQ(check_backup_prefix(with(0, {'q'})).error(), CoreError::format("non è un backup di Quorel"));
  EXPECT_EQ(check_backup_prefix(BackupBytes(good.begin(), good.begin() + 7)).error(), CoreError::format("backup troppo corto"));
  EXPECT_EQ(check_backup_prefix(BackupBytes(good.begin(), good.begin() + 9)).error(), CoreError::format("backup troppo corto"));
  EXPECT_EQ(check_backup_prefix(BackupBytes(good.begin(), good.begin() + 13)).error(),
            CoreError::format("backup troppo corto"));

  // A file of the prefix alone, and one whose header is cut short.
  for (std::size_t cut : {std::size_t{14}, good.size() - 1}) {
    // The prefix is valid in both files and promises more bytes than follow, so the error comes
    // from reading the header, not from the prefix check.
    BackupBytes file(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    MemoryBackupReader r(file);
    EXPECT_EQ(read_backup_container(r).error(), CoreError::format("backup troppo corto"));
  }
  // The parser wants exactly the declared length. Even one byte too many is an error, so a caller
  // has to cut the header off the body before parsing it.
  BackupBytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(backup_header_parse(longer).error(), CoreError::format("lunghezza dell'header del backup"));
}

// Opens the written chunks with libsodium directly, so the format is checked against an
// independent reading and not only against the project's own reader.
TEST(Backup, ChunkingAndNonces) {
  const Key vmk = key_of(0x42);
  const BackupHeader h = primary_header();
  const BackupBytes snapshot = pattern(131072);
  SnapshotFingerprint fp;
  const BackupBytes file = write_file(h, vmk, snapshot, &fp);
  const std::size_t head = head_size(file);
  // A chunk of 65536 bytes grows by a 16-byte tag to 65552. The snapshot fills two chunks exactly,
  // and no empty chunk follows: the second full one is itself the last.
  ASSERT_EQ(file.size(), head + 2 * 65552);
  EXPECT_EQ(fp.length, 131072u);
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), snapshot.data(), snapshot.size());
  EXPECT_EQ(fp.digest, digest);

  // Each chunk opens with the documented nonce and key, and with no other flag.
  auto stream_key = hkdf_derive(vmk.span(), h.backup_id, {label_bytes("quorel/backup/v1")});
  ASSERT_TRUE(stream_key.has_value());
  const std::span<const std::uint8_t> aad(file.data(), head);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::uint8_t* c = file.data() + head + i * 65552;
    for (bool last : {false, true}) {
      // The 24 bytes are the 19 of the header's nonce, four for the chunk index and one for the
      // last flag. Indexes 0 and 1 need only byte 22; bytes 19 to 21 stay zero.
      std::array<std::uint8_t, 24> nonce{};
      std::copy(h.stream_nonce.begin(), h.stream_nonce.end(), nonce.begin());
      nonce[22] = static_cast<std::uint8_t>(i);
      nonce[23] = last ? 1 : 0;
      EXPECT_EQ(nonce, backup_chunk_nonce(h.stream_nonce, i, last));
      BackupBytes plain(65536);
      const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, c, 65552, aad.data(),
                                                                aad.size(), nonce.data(), stream_key->data());
      // Of the four combinations only two may open: chunk 0 without the flag and chunk 1 with it.
      // This is what lets a reader notice a file that ends too early.
      EXPECT_EQ(rc == 0, last == (i == 1)) << "chunk " << i << " last " << last;
      if (rc == 0) {
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), snapshot.begin() + i * 65536));
      }
    }
  }
  auto back = read_file(file, vmk);
  ASSERT_TRUE(back.result.has_value());
  EXPECT_EQ(*back.result, fp);
  EXPECT_TRUE(std::equal(back.plain.begin(), back.plain.end(), snapshot.begin(), snapshot.end()));

  // An empty snapshot is one last chunk of 16 bytes; one byte more than a chunk makes two.
  const BackupBytes empty_file = write_file(h, vmk, {});
  EXPECT_EQ(empty_file.size(), head + 16);
  auto empty_back = read_file(empty_file, vmk);
  ASSERT_TRUE(empty_back.result.has_value());
  EXPECT_EQ(empty_back.result->length, 0u);
  EXPECT_TRUE(empty_back.plain.empty());
  // 65537 bytes give one full chunk of 65552 and a last one of 17, a single byte and its tag.
  EXPECT_EQ(write_file(h, vmk, pattern(65537)).size(), head + 65552 + 17);
}

TEST(Backup, BodyTamperingIsRefused) {
  const Key vmk = key_of(0x42);
  const BackupHeader h = primary_header();
  const BackupBytes file = write_file(h, vmk, pattern(3 * 65536 + 100));
  const std::size_t head = head_size(file);
  auto chunk = [&](std::size_t i) {
    const auto start = file.begin() + static_cast<std::ptrdiff_t>(head + i * 65552);
    return BackupBytes(start, std::min(start + 65552, file.end()));
  };
  const BackupBytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(head));
  const BackupBytes c0 = chunk(0), c1 = chunk(1), c2 = chunk(2), c3 = chunk(3);
  using test_support::cat;
  BackupBytes appended = file;
  appended.push_back(0);
  // Full chunks hold equal plaintext here, so nothing but the index and flag in the nonce reveals
  // a move. In the first case c2 was sealed without the last flag and fails when opened as the
  // last chunk; in the third c2 is opened at index 1, though sealed at index 2.
  const BackupBytes cases[] = {
      cat({prefix, c0, c1, c2}),      // cut at a chunk boundary
      appended,                       // a byte appended
      cat({prefix, c0, c2, c3}),      // a chunk dropped
      cat({prefix, c1, c0, c2, c3}),  // two chunks swapped
      cat({prefix}),                  // no body at all
  };
  for (const BackupBytes& bad : cases) EXPECT_EQ(read_file(bad, vmk).result.error(), kDecrypt);
  EXPECT_EQ(read_file(file, key_of(0x43)).result.error(), kDecrypt);
  // The untouched file must open, otherwise the refusals above would prove nothing.
  ASSERT_TRUE(read_file(file, vmk).result.has_value());

  // The sink's limit: BackupIo with the flag raised.
  MemoryBackupReader r(file);
  auto headread = read_backup_container(r);
  ASSERT_TRUE(headread.has_value());
  // The limit leaves room for two chunks of a snapshot of three chunks and 100 bytes. The third
  // would exceed it, so it is refused whole and the sink keeps the 131072 bytes it already had.
  SnapshotSink sink(65536 * 2);
  EXPECT_EQ(read_backup_blocks(h, headread->prefix_and_header, vmk, r, sink).error(),
            CoreError(CoreErrorKind::BackupIo));
  EXPECT_TRUE(sink.overflow());
  EXPECT_EQ(sink.bytes().size(), 65536u * 2);
}

// Every single-byte change of a small backup is refused, with the error its place calls for.
TEST(Backup, EverySingleByteChangeIsRefused) {
  // The snapshot of 300 bytes makes one chunk of 316, which keeps the file short enough to try
  // each position with its lowest and its highest bit flipped.
  const Key vmk = key_of(0x42);
  const BackupBytes file = write_file(primary_header(), vmk, pattern(300));
  const std::size_t head = head_size(file);
  for (std::size_t pos = 0; pos < file.size(); ++pos) {
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      BackupBytes bad = file;
      bad[pos] ^= flip;
      const auto back = read_file(bad, vmk);
      ASSERT_FALSE(back.result.has_value()) << "position " << pos;
      const CoreError e = back.result.error();
      if (pos < 8) {
        EXPECT_EQ(e, CoreError::format("non è un backup di Quorel")) << pos;
      } else if (pos < 10) {
        // Only the kind is compared, because the reported version changes with the flip: version 1
        // turns into 257 or 32769 at byte 8, and into 0 or 129 at byte 9.
        EXPECT_EQ(e.kind, CoreErrorKind::UnsupportedVersion) << pos;
      } else if (pos >= head) {
        EXPECT_EQ(e, kDecrypt) << pos;
      } else {
        // A changed length or header may fail to parse or fail a check. If it still reads as a
        // valid header, the chunk no longer opens, since the header bytes are its associated data.
        EXPECT_TRUE(e.kind == CoreErrorKind::Format || e.kind == CoreErrorKind::Decrypt ||
                    e.kind == CoreErrorKind::KdfParams)
            << pos;
      }
    }
  }
}

// The stream takes the header both as a record and as encoded bytes, and the two must agree. Wrong
// sizes are a format error when sealing, but the general decryption error when opening.
TEST(Backup, StreamRefusesWrongSizesAndOtherHeaders) {
  const Key vmk = key_of(1);
  const BackupHeader h = primary_header();
  const BackupBytes head = *backup_header_encode(h);
  BackupHeader other = h;
  other.vault_name = "Altro";
  EXPECT_EQ(backup_stream_new(other, head, vmk).error(), CoreError::format("prefisso del backup"));
  auto s = backup_stream_new(h, head, vmk);
  ASSERT_TRUE(s.has_value());
  std::vector<std::uint8_t> out;
  // An ordinary chunk must be full, so 100 bytes are refused there; the last one may be shorter,
  // but not longer than 65536. A refused call leaves the stream usable, as the successful seal
  // after it shows.
  EXPECT_EQ(backup_stream_seal(*s, pattern(100), out).error(), CoreError::format("blocco del backup"));
  EXPECT_EQ(backup_stream_seal_last(*s, pattern(65537), out).error(), CoreError::format("blocco del backup"));
  ASSERT_TRUE(backup_stream_seal_last(*s, pattern(10), out).has_value());
  EXPECT_TRUE(s->finished());
  auto o = backup_stream_new(h, head, vmk);
  SecretBytes plain;
  // 65551 is one byte less than a full sealed chunk, and 15 is less than a tag alone, so neither
  // can be valid.
  EXPECT_EQ(backup_stream_open(*o, BackupBytes(65551), plain).error(), kDecrypt);
  EXPECT_EQ(backup_stream_open_last(*o, BackupBytes(15), plain).error(), kDecrypt);
  ASSERT_TRUE(backup_stream_open_last(*o, out, plain).has_value());
  EXPECT_EQ(BackupBytes(plain.begin(), plain.end()), pattern(10));
}

TEST(Backup, PrimaryUnwrapPassesOverSlotsByHardwareKey) {
  const std::array<std::uint8_t, 16> sk{};
  const std::array<std::uint8_t, 32> hw{};
  auto bound = backup_header_primary(source(), std::vector<KeySlot>{slot(1, true), slot(2, true)});
  ASSERT_TRUE(bound.has_value());
  // When all slots want a hardware key and none is given, the caller learns that one is required
  // instead of getting a decryption error.
  EXPECT_EQ(backup_primary_unwrap(*bound, "password di prova", sk, std::nullopt).error(),
            CoreError(CoreErrorKind::HardwareKeyRequired));
  auto plain = backup_header_primary(source(), std::vector<KeySlot>{slot(1)});
  ASSERT_TRUE(plain.has_value());
  // A slot without hardware key parameters is still tried when a key is supplied. It fails only
  // because its wrapped key is filler.
  EXPECT_EQ(backup_primary_unwrap(*plain, "password di prova", sk, std::span<const std::uint8_t, 32>(hw)).error(),
            kDecrypt);
  EXPECT_EQ(backup_primary_unwrap(password_header(), "x", sk, std::nullopt).error(),
            CoreError::format("modalità del backup"));
  EXPECT_EQ(backup_password_unwrap(*plain, "x").error(), CoreError::format("modalità del backup"));
  // Only primary slots may be copied into a backup. One recovery slot in the list makes the whole
  // header fail, rather than being left out.
  KeySlot recovery = slot(3);
  recovery.kind = SlotKind::Recovery;
  EXPECT_EQ(backup_header_primary(source(), std::vector<KeySlot>{slot(1), recovery}).error(),
            CoreError::format("tipo di slot"));
}

// The real key derivations: one slot made and opened through its copy, one backup password.
TEST(Backup, KeysOpenWithTheirCredentials) {
  const std::string_view password = "Quercia-Ombrello-Vento-Lontano-1987";
  auto keys = vault_keys_new(password, *kdf_params_default(), std::nullopt);
  ASSERT_TRUE(keys.has_value());
  BackupSource src = source();
  src.vault_id = keys->vault_id;
  auto h = backup_header_primary(src, std::span(&keys->primary_slot, 1));
  ASSERT_TRUE(h.has_value());
  auto vmk = backup_primary_unwrap(*h, password, keys->secret_key.span(), std::nullopt);
  ASSERT_TRUE(vmk.has_value());
  EXPECT_TRUE(*vmk == keys->vmk);

  // Eleven characters of more than twelve bytes are too short, before any derivation.
  EXPECT_EQ(backup_header_password(src, keys->vmk, "àèìòùàèìòùà", *kdf_params_default()).error(),
            CoreError(CoreErrorKind::PasswordTooShort));
  KdfParams cheap = *kdf_params_default();
  cheap.iterations = 2;
  EXPECT_EQ(backup_header_password(src, keys->vmk, password, cheap).error(), CoreError(CoreErrorKind::KdfParams));
  auto ph = backup_header_password(src, keys->vmk, "àèìòùàèìòùàè", *kdf_params_default());
  ASSERT_TRUE(ph.has_value());
  EXPECT_EQ(ph->password_wrap->wrapped_vmk.size(), 48u);
  auto opened = backup_password_unwrap(*ph, "àèìòùàèìòùàè");
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened == keys->vmk);
  // The wrap is bound to the header's vault id.
  BackupHeader moved = *ph;
  moved.vault_id[0] ^= 1;
  EXPECT_EQ(backup_password_unwrap(moved, "àèìòùàèìòùàè").error(), kDecrypt);
}

// The expected layout is a 20-byte label, the backup id, the vault id and a big-endian 32-bit
// number, 56 bytes in all. Different fills for the ids and four different bytes in the number
// expose swapped fields or a wrong byte order.
TEST(Backup, KekAssociatedDataLayout) {
  Id backup_id, vault_id;
  backup_id.fill(0xB1);
  vault_id.fill(0x71);
  const auto aad = backup_kek_aad(backup_id, vault_id, 0x01020304);
  const BackupBytes expect = test_support::cat({test_support::text_bytes("quorel/backup-kek/v1"), BackupBytes(16, 0xB1),
                                          BackupBytes(16, 0x71), unhex("01020304")});
  EXPECT_EQ(BackupBytes(aad.begin(), aad.end()), expect);
}

}  // namespace
}  // namespace quorel::core
