#pragma once
// Items in the vault file: every revision sealed under its own item key, the current one in
// `records`, every earlier one kept byte for byte in `record_history` until the item is deleted.
// Writes are counted writes; reads first check that nobody else has written.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/sqlite.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::storage {

// Where a write left the item.
struct RecordRevision {
  core::Id id{};
  std::uint64_t revision = 0;
  friend bool operator==(const RecordRevision&, const RecordRevision&) = default;
};

// One item read back.
struct ItemRead {
  std::uint64_t revision = 0;
  core::Item item;
};

struct StoredItem {
  core::Id id{};
  std::uint64_t revision = 0;
  core::Item item;
};

// The keys a revision is sealed with.
struct VaultKeyRef {
  const core::Key& vault_master_key;
  const core::Id& vault_id;
};

// Stores new items under ids chosen by the caller, all in one counted write: all or nothing.
// Invalid "id della voce già in uso" for an id that already has a current row (or is listed twice).
StorageResult<void> insert_record(VaultDb& db, std::span<const std::pair<core::Id, core::Item>> items);

// With an id: the item's next revision (NotFound when it has no current row). Without: a new
// item under a fresh random id, revision 1.
StorageResult<RecordRevision> record_update(VaultDb& db, const std::optional<core::Id>& id, const core::Item& item);

// Deletes the item with its whole history; NotFound when it has no current row.
StorageResult<void> delete_record(VaultDb& db, const core::Id& id);

StorageResult<ItemRead> record_read(VaultDb& db, const core::Id& id);

// Every current item, by id; a row that does not open fails the whole read, with the error of
// the failing row with the smallest id. A large vault's rows are opened by up to eight threads
// (one for every 512 items).
StorageResult<core::WipedList<StoredItem>> records_read_all(VaultDb& db);
// The same with `threads` threads (at most eight) opening the rows whatever the vault's size, the
// calling one among them (1: the calling thread alone); a vault under 256 items is always opened
// by the calling thread.
StorageResult<core::WipedList<StoredItem>> records_read_all(VaultDb& db, unsigned threads);
// Wipes every item and empties the list; a large list (as records_read_all opens it, on several
// threads) is wiped by several threads too, so the wipe of a large vault's items costs its
// caller about what its reading did.
void stored_items_wipe(core::WipedList<StoredItem>& items) noexcept;

// Every current item, each opened only while `visit` looks at it and wiped right after, so a large
// vault is never all in memory at once. `sized` is told the number of rows first, and `visit` gets
// each item with its row's place below that number. A large vault's rows are opened and visited
// by up to eight threads at once (one for every 512 items), each place once. A row that does not
// open fails the walk with the error of the failing row with the smallest id: whatever `visit`
// gathered is then to be dropped.
StorageResult<void> records_visit(
    VaultDb& db, const std::function<void(std::size_t)>& sized,
    const std::function<void(std::size_t, const core::Id&, std::uint64_t, const core::Item&)>& visit);

// Writes one revision inside the caller's counted write: archives the current row, then stores
// the item sealed as revision + 1 (or 1). Without an id a fresh unused one is drawn.
StorageResult<RecordRevision> bump_record_revision(Connection& connection, VaultKeyRef keys,
                                                   const std::optional<core::Id>& id, const core::Item& item,
                                                   bool create_missing);

}  // namespace quorel::storage
