// Backup files come from anywhere: any bytes are either read as a container whose header encodes
// back to the very bytes it was read from, or refused with a format, version, decryption or
// input/output error; the body is opened under a fixed key into a small sink.
#include <cstdint>
#include <cstdlib>

#include "quorel/core/backup.hpp"

using namespace quorel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  MemoryBackupReader reader(input);
  auto head = read_backup_container(reader);
  if (!head) {
    const auto kind = head.error().kind;
    if (kind != CoreErrorKind::Format && kind != CoreErrorKind::UnsupportedVersion &&
        kind != CoreErrorKind::KdfParams)
      std::abort();
    return 0;
  }
  if (backup_prefix_verify(head->header, head->prefix_and_header).has_value() == false) std::abort();
  std::array<std::uint8_t, 32> fill;
  fill.fill(0x42);
  const Key key(fill);
  SnapshotSink sink(1 << 20);
  auto body = read_backup_blocks(head->header, head->prefix_and_header, key, reader, sink);
  if (body) {
    if (body->length != sink.bytes().size()) std::abort();
  } else if (body.error().kind != CoreErrorKind::Decrypt && body.error().kind != CoreErrorKind::BackupIo) {
    std::abort();
  }
  return 0;
}
