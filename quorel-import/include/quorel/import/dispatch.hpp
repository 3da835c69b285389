#pragma once
// Which export format a file holds (a cheap first look that never fails), and the run of the
// matching reader over it into a fresh sink.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorel/import/error.hpp"
#include "quorel/import/options.hpp"
#include "quorel/import/sink.hpp"

namespace quorel::import {

inline constexpr std::size_t kMaxImportBytes = 52428800;  // 50 MiB
inline constexpr std::size_t kKeepassProbeWindow = 65536;

// The file as text: at most 50 MiB of valid UTF-8, one leading byte-order mark removed.
// Fails with TooLarge or NotUtf8.
ImportResult<std::string_view> import_text_check(std::span<const std::uint8_t> bytes);

// The format of a file by its first look: the KeePass marker, the own or Bitwarden JSON members,
// or a named CSV header. Never the generic format; none when nothing fits.
std::optional<ImportFormat> detect_import_format(std::span<const std::uint8_t> bytes);

// Runs the reader of the format over the file into a new sink and answers its outcome, or the
// first file-level error. The structured formats run through the readers the options hand in.
ImportResult<ImportOutcome> import_file(std::span<const std::uint8_t> bytes, ImportFormat format,
                                        const ImportEngineOptions& options);

// The probes of the first look, over the text without its leading white space.
std::optional<ImportFormat> keepass_probe(std::string_view trimmed) noexcept;

struct OwnProbe {
  std::string format;  // the "format" member
};
struct BitwardenProbe {
  std::optional<bool> encrypted;
  std::optional<bool> password_protected;
  bool items = false;  // "items" present and not null
};
// One JSON object followed by nothing but JSON white space, each of the form's members at most
// once and of its type; other members are passed over unread.
std::optional<OwnProbe> probe_parse(std::string_view trimmed);
std::optional<BitwardenProbe> bw_probe_parse(std::string_view trimmed);

}  // namespace quorel::import
