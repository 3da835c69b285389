#pragma once
// Reading the file to import: a regular file of at most 50 MiB, read once into wiping storage.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "quorel/core/secret.hpp"

namespace quorel::import {

enum class SourceReadFault : std::uint8_t {
  NotAFile,  // a folder, a device, a pipe ...
  TooLarge,  // over 50 MiB, or grew beyond that while being read
  Io,        // see the error code
};

struct SourceReadError {
  SourceReadFault fault = SourceReadFault::Io;
  std::error_code code;  // Io only
};

// The whole file. The bytes read so far are wiped before a failure is answered.
std::expected<core::SecretBytes, SourceReadError> import_source_read(const std::filesystem::path& path);

}  // namespace quorel::import
