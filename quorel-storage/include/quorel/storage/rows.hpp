#pragma once
// The statements on key-slot and record rows, and the checks a row passes when it is read.
// None opens a transaction: they run inside their caller's.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorel/core/integrity.hpp"
#include "quorel/core/record.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/sqlite.hpp"

namespace quorel::storage {

// A stored row of `records` or `record_history`: the sealed record itself.
using RecordRow = core::SealedRecord;

enum class RecordTable : std::uint8_t { records, history };

inline constexpr std::string_view RECORD_COLUMNS = "id, revision, key_nonce, wrapped_item_key, nonce, ciphertext";

// Revisions and counters are unsigned in the core and signed 64-bit in SQLite.
inline constexpr std::uint64_t kMaxStoredInteger = 9223372036854775807u;

// "records" or "record_history".
std::string_view record_table_name(RecordTable table) noexcept;
// The stored text of a slot kind: "primary", "quick_unlock", "recovery".
std::string_view slot_kind_stored_text(core::SlotKind kind) noexcept;

// Record statements.
// Inserts the row, or replaces the row with its id (records) or its id and revision (history).
// A revision above the largest signed 64-bit value is Corrupt "revisione" and nothing runs.
StorageResult<void> upsert_record_row(Connection& connection, RecordTable table, const RecordRow& row);
// A new current row; an id that already has one is refused ("id della voce già in uso").
StorageResult<void> insert_new_record_row(Connection& connection, const RecordRow& row);
// Every row, by id then revision; whole or not at all.
StorageResult<std::vector<RecordRow>> list_record_rows(Connection& connection, RecordTable table);
// Every row, in the table's own order, handed to `visit` one at a time in a buffer reused for the
// next row (nothing of the table is held in memory). The call's result is as list_record_rows':
// the first row that cannot be read, else the first row that fails its checks; `visit` is not
// called again once a row has failed its checks.
StorageResult<void> scan_record_rows(Connection& connection, RecordTable table,
                                     std::function<void(const RecordRow&)> visit);
StorageResult<std::optional<RecordRow>> get_record_row(Connection& connection, const core::Id& id);
// Copies the current row of the item into the history; no current row copies nothing.
StorageResult<void> archive_record_revision(Connection& connection, const core::Id& id);
// The item's history rows, newest revision first.
StorageResult<std::vector<RecordRow>> list_record_history(Connection& connection, const core::Id& id);
StorageResult<std::uint64_t> count_records(Connection& connection);
// (id, revision) of every current record, by id: what the integrity tag covers.
StorageResult<std::vector<core::IntegrityEntry>> list_record_revisions(Connection& connection);

// Key-slot statements.
StorageResult<void> insert_key_slot(Connection& connection, const core::KeySlot& slot);
// Returns the number of rows deleted.
StorageResult<std::uint64_t> delete_key_slots_of_kind(Connection& connection, core::SlotKind kind);
// Every slot, by id.
StorageResult<std::vector<core::KeySlot>> list_key_slots(Connection& connection);

// The hardware key a bound primary slot requires, with that slot's id.
struct HardwareKeyCredential {
  std::vector<std::uint8_t> credential_id;
  std::array<std::uint8_t, 32> salt{};
  core::Id slot_id{};

  friend bool operator==(const HardwareKeyCredential&, const HardwareKeyCredential&) = default;
};

// One entry per primary slot, in list order, whose params decode and carry a hardware key; slots
// whose params do not decode are skipped silently.
std::vector<HardwareKeyCredential> primary_slot_hardware_keys(std::span<const core::KeySlot> slots);
std::vector<core::Id> slot_ids(std::span<const core::KeySlot> slots);

}  // namespace quorel::storage
