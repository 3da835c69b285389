#pragma once
// The vault file's tables, metadata, format version and migration, and the structural check of a
// database image.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorel/storage/error.hpp"
#include "quorel/storage/sqlite.hpp"

namespace quorel::storage {

// The only format this system writes, and the highest it migrates to.
inline constexpr std::uint32_t FORMAT_VERSION = 1;

// Metadata keys of the `meta` table.
inline constexpr std::string_view kMetaFormatVersion = "format_version";
inline constexpr std::string_view kMetaVaultId = "vault_id";
inline constexpr std::string_view kMetaCreatedWith = "created_with";
inline constexpr std::string_view kMetaHardwareKeys = "hardware_keys";
// The name and version of this storage component, stored under "created_with".
inline constexpr std::string_view kCreatedWith = "quorel-storage 0.0.1";

// The CREATE batch of format 1: five STRICT tables.
extern const std::string_view kSchemaV1;

struct MigrationStep {
  StorageResult<void> (*function)(Connection& connection);
  std::uint32_t from;
  std::uint32_t to;
};

// Version 0 is a database with no schema at all.
StorageResult<void> create_schema_v1(Connection& connection);

extern const std::span<const MigrationStep> MIGRATIONS;

// Brings the database from `from` to `to` in one transaction and stores `to` as the format version.
StorageResult<void> migrate(Connection& connection, std::uint32_t from, std::uint32_t to,
                            std::span<const MigrationStep> steps);

// No row is an absent value, not an error.
StorageResult<std::optional<ByteVec>> meta_get(Connection& connection, std::string_view key);
// Inserts or replaces.
StorageResult<void> meta_put(Connection& connection, std::string_view key, ByteView value);
// Deleting an absent key is not an error.
StorageResult<void> meta_delete(Connection& connection, std::string_view key);

// NotAVault for a file that is not a database, has no `meta` table or no stored version;
// Corrupt "versione del formato" for a value that is not 4 bytes.
StorageResult<std::uint32_t> read_format_version(Connection& connection);

// Refuses triggers and views, and anything but "ok" from SQLite's integrity check.
StorageResult<void> check_database(Connection& connection);

}  // namespace quorel::storage
