#include "quorel/storage/items.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "quorel/core/parallel.hpp"
#include "quorel/core/record.hpp"
#include "quorel/storage/rows.hpp"

namespace quorel::storage {

using core::id_less;

StorageResult<RecordRevision> bump_record_revision(Connection& connection, VaultKeyRef keys,
                                                   const std::optional<core::Id>& id, const core::Item& item,
                                                   bool create_missing) {
  core::Id item_id{};
  std::uint64_t revision = 1;
  if (id) {
    item_id = *id;
    auto current = get_record_row(connection, item_id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!current->has_value()) {
      if (!create_missing) return std::unexpected(StorageError::not_found());
    } else {
      if (auto r = archive_record_revision(connection, item_id); !r) return std::unexpected(std::move(r.error()));
      if ((*current)->revision == UINT64_MAX) return std::unexpected(StorageError::corrupt("revisione"));
      revision = (*current)->revision + 1;
    }
  } else {
    for (;;) {
      auto fresh = core::id_new();
      if (!fresh) return std::unexpected(StorageError(fresh.error()));
      auto taken = get_record_row(connection, *fresh);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (!taken->has_value()) {
        item_id = *fresh;
        break;
      }
    }
  }
  auto sealed = core::encrypt_item_record(keys.vault_master_key, keys.vault_id, item_id, revision, item);
  if (!sealed) return std::unexpected(StorageError(sealed.error()));
  if (auto r = upsert_record_row(connection, RecordTable::records, *sealed); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return RecordRevision{item_id, revision};
}

namespace {

// Below this many items one thread seals them sooner than starting others would.
constexpr std::size_t kParallelSealFrom = 256;
constexpr unsigned kMaxSealWorkers = 4;
constexpr std::size_t kSealChunk = 64;

using ItemPair = std::pair<core::Id, core::Item>;

// Each item sealed as revision 1 under its id. Sealing is independent per item and is most of a
// large batch's cost: a few threads seal a large batch chunk by chunk, in order, while the writer
// stores the rows of the chunks already sealed, so the write waits for the sealing alone instead
// of following it. A small batch is sealed here, before the write.
class BatchSeal {
 public:
  BatchSeal(const VaultKeyRef& keys, std::span<const ItemPair> items)
      : keys_(keys),
        items_(items),
        sealed_(items.size(), std::unexpected(core::CoreError(core::CoreErrorKind::Rng))),
        chunks_((items.size() + kSealChunk - 1) / kSealChunk),
        state_(std::make_unique<std::atomic<std::uint8_t>[]>(chunks_)),
        thrown_(chunks_) {
    const unsigned workers = core::hardware_threads(kMaxSealWorkers);
    if (items.size() >= kParallelSealFrom && workers >= 2) {
      try {
        for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No more threads to be had: those started take every chunk.
      }
    }
    if (threads_.empty()) {
      seal_range(0, items.size());  // here, and what it throws is thrown here
      for (std::size_t c = 0; c < chunks_; ++c) state_[c].store(kSealed, std::memory_order_relaxed);
    }
  }
  BatchSeal(const BatchSeal&) = delete;
  BatchSeal& operator=(const BatchSeal&) = delete;
  // A write that ended early leaves the chunks nobody took unsealed.
  ~BatchSeal() {
    stop_.store(true, std::memory_order_relaxed);
    threads_.clear();  // joined
  }

  // The sealed item `i`, once its chunk is done; what sealing it threw is thrown here.
  const core::CoreResult<core::SealedRecord>& at(std::size_t i) {
    const std::size_t chunk = i / kSealChunk;
    std::uint8_t state = state_[chunk].load(std::memory_order_acquire);
    while (state == kPending) {
      state_[chunk].wait(kPending, std::memory_order_acquire);
      state = state_[chunk].load(std::memory_order_acquire);
    }
    if (state == kThrown) std::rethrow_exception(thrown_[chunk]);
    return sealed_[i];
  }

 private:
  static constexpr std::uint8_t kPending = 0, kSealed = 1, kThrown = 2;

  void seal_range(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      sealed_[i] = core::encrypt_item_record(keys_.vault_master_key, keys_.vault_id, items_[i].first, 1,
                                             items_[i].second);
  }

  void work() {
    while (!stop_.load(std::memory_order_relaxed)) {
      const std::size_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunks_) return;
      std::uint8_t state = kSealed;
      try {
        seal_range(chunk * kSealChunk, std::min(items_.size(), (chunk + 1) * kSealChunk));
      } catch (...) {
        thrown_[chunk] = std::current_exception();
        state = kThrown;
      }
      state_[chunk].store(state, std::memory_order_release);
      state_[chunk].notify_all();
    }
  }

  VaultKeyRef keys_;
  std::span<const ItemPair> items_;
  std::vector<core::CoreResult<core::SealedRecord>> sealed_;
  std::size_t chunks_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
  std::vector<std::exception_ptr> thrown_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

StorageResult<void> insert_record(VaultDb& db, std::span<const std::pair<core::Id, core::Item>> items) {
  const VaultKeyRef keys{db.vault_master_key(), db.vault_id()};
  BatchSeal seals(keys, items);
  return vault_counted_write(db, [&](Connection& c) -> StorageResult<void> {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A new item is revision 1 with nothing to archive: the row itself, which its key refuses
      // when the id already has one.
      const auto& sealed = seals.at(i);
      if (!sealed) return std::unexpected(StorageError(sealed.error()));
      if (auto r = insert_new_record_row(c, *sealed); !r) return r;
    }
    return {};
  });
}

StorageResult<RecordRevision> record_update(VaultDb& db, const std::optional<core::Id>& id, const core::Item& item) {
  const VaultKeyRef keys{db.vault_master_key(), db.vault_id()};
  return vault_counted_write(db, [&](Connection& c) { return bump_record_revision(c, keys, id, item, false); });
}

StorageResult<void> delete_record(VaultDb& db, const core::Id& id) {
  return vault_counted_write(db, [&](Connection& c) -> StorageResult<void> {
    auto history = c.prepare_kept("DELETE FROM record_history WHERE id = ?1");
    if (!history) return std::unexpected(std::move(history.error()));
    if (auto r = history->bind_blob(1, id); !r) return r;
    if (auto r = history->run(); !r) return r;
    auto current = c.prepare_kept("DELETE FROM records WHERE id = ?1");
    if (!current) return std::unexpected(std::move(current.error()));
    if (auto r = current->bind_blob(1, id); !r) return r;
    if (auto r = current->run(); !r) return r;
    if (sqlite3_changes64(c.handle()) == 0) return std::unexpected(StorageError::not_found());
    return {};
  });
}

StorageResult<ItemRead> record_read(VaultDb& db, const core::Id& id) {
  std::optional<RecordRow> row;
  {
    auto tx = vault_check_unchanged(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto found = get_record_row(db.connection(), id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!found->has_value()) return std::unexpected(StorageError::not_found());
    row = std::move(*found);
    // Ending the read transaction releases the read lock; its outcome does not change the read.
    tx->abandon();
  }
  auto item = core::decrypt_item_record(db.vault_master_key(), db.vault_id(), *row);
  if (!item) return std::unexpected(StorageError(item.error()));
  return ItemRead{row->revision, std::move(*item)};
}

namespace {

// Below this many items the calling thread opens them sooner than starting others would; above,
// a thread opens about this many at least (a thread's start costs about as much as opening a few
// hundred items, and a busy machine gives fewer threads their turn).
constexpr std::size_t kParallelOpenFrom = 256;
constexpr std::size_t kItemsPerThread = 512;
constexpr unsigned kMaxOpenThreads = 8;  // the calling thread among them
constexpr std::size_t kOpenBatch = 64;   // rows handed over at a time
constexpr std::size_t kParallelWipeFrom = 2048;

struct OpenFailure {
  core::Id id;
  StorageError error;
};

// Opens `row` into `stored`, its body passing through `scratch` (wiped after); the error when it
// does not open.
std::optional<StorageError> stored_item_open(const VaultKeyRef& keys, const RecordRow& row, StoredItem& stored,
                                             core::SecretBytes& scratch) {
  stored.id = row.id;
  stored.revision = row.revision;
  if (auto r = core::decrypt_item_record_into(keys.vault_master_key, keys.vault_id, row, stored.item, scratch); !r)
    return StorageError(r.error());
  return std::nullopt;
}

// What is done with each row, given its position in the table: its error when it does not open.
// Called from several threads at once, each position once.
using RowOpen = std::function<std::optional<StorageError>(const RecordRow&, std::size_t, core::SecretBytes&)>;

// The rows of a large vault opened by several threads, each by `open` with its position (which
// places it: no item is moved or any slot shared), while the calling thread goes on
// reading the table. Rows travel in a fixed set of batches, refilled once opened: the reader waits
// (or opens a batch itself) when every batch is out, so only a few batches of sealed rows are ever
// in memory. The error of a row that does not open is kept when its id is the smallest failing
// so far; rows with larger ids are not opened any more. Every helper is joined
// before the object goes, whatever ended the read.
class RecordOpeners {
 public:
  RecordOpeners(const RowOpen& open, unsigned threads) : open_(open), batches_(2 * static_cast<std::size_t>(threads)) {
    for (std::size_t b = 0; b < batches_.size(); ++b) free_.push_back(b);
    try {
      for (unsigned t = 1; t < threads; ++t) helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: those started, and the reader, open every batch.
    }
  }
  RecordOpeners(const RecordOpeners&) = delete;
  RecordOpeners& operator=(const RecordOpeners&) = delete;
  ~RecordOpeners() {
    stopped_.store(true, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_cv_.notify_all();
    helpers_.clear();  // joined
  }

  // The row the scan read at position `at` of the table.
  void add(const RecordRow& row, std::size_t at) {
    if (stopped_.load(std::memory_order_relaxed) || failed_before(row.id)) return;
    // A batch holds rows of consecutive positions: a row read after a skipped one starts the next.
    if (filling_ && batches_[*filling_].first + batches_[*filling_].count != at) hand_over();
    if (!filling_) {
      filling_ = take_free();
      Batch& fresh = batches_[*filling_];
      if (fresh.rows.empty()) fresh.rows.resize(kOpenBatch);
      fresh.first = at;
    }
    Batch& into = batches_[*filling_];
    into.rows[into.count++] = row;  // the row buffers keep their capacity from batch to batch
    if (into.count == kOpenBatch) hand_over();
  }

  // After the scan: every row handed over is opened, the helpers are joined, and what opening a
  // row threw is thrown here.
  void finish() {
    if (filling_) hand_over();
    for (;;) {
      std::size_t b = 0;
      {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) break;
        b = ready_.front();
        ready_.pop_front();
      }
      open_batch(b, scratch_);
      release(b);
    }
    {
      std::unique_lock lock(mutex_);
      free_cv_.wait(lock, [&] { return free_.size() == batches_.size(); });
      done_ = true;
    }
    ready_cv_.notify_all();
    helpers_.clear();  // joined
    if (thrown_) std::rethrow_exception(thrown_);
  }

  std::optional<OpenFailure> failure() {
    std::lock_guard lock(failure_mutex_);
    return failure_;
  }

 private:
  // A cache line each: the reader filling one batch does not disturb the helpers opening others.
  struct alignas(64) Batch {
    std::vector<RecordRow> rows;
    std::size_t first = 0;  // position of rows[0] in the table, and of its item in `out`
    std::size_t count = 0;
  };

  std::size_t take_free() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!free_.empty()) {
        const std::size_t b = free_.back();
        free_.pop_back();
        return b;
      }
      if (!ready_.empty()) {
        // Every batch is out: the reader opens one rather than wait.
        const std::size_t b = ready_.front();
        ready_.pop_front();
        lock.unlock();
        open_batch(b, scratch_);
        lock.lock();
        batches_[b].count = 0;
        return b;
      }
      free_cv_.wait(lock);
    }
  }

  void hand_over() {
    const std::size_t b = *filling_;
    filling_.reset();
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(b);
      idle = idle_ > 0;
    }
    // A helper busy with a batch takes the next without being woken.
    if (idle) ready_cv_.notify_one();
  }

  void release(std::size_t b) {
    {
      std::lock_guard lock(mutex_);
      batches_[b].count = 0;
      free_.push_back(b);
    }
    free_cv_.notify_one();
  }

  void work() {
    core::SecretBytes scratch;  // every opened body in turn, wiped after each
    for (;;) {
      std::size_t b = 0;
      {
        std::unique_lock lock(mutex_);
        while (!done_ && ready_.empty()) {
          ++idle_;
          ready_cv_.wait(lock);
          --idle_;
        }
        if (ready_.empty()) return;
        b = ready_.front();
        ready_.pop_front();
      }
      open_batch(b, scratch);
      release(b);
    }
  }

  void open_batch(std::size_t b, core::SecretBytes& scratch) {
    const std::size_t first = batches_[b].first;
    const std::size_t count = batches_[b].count;
    const RecordRow* rows = batches_[b].rows.data();
    try {
      for (std::size_t k = 0; k < count; ++k) {
        if (stopped_.load(std::memory_order_relaxed)) return;
        const RecordRow& row = rows[k];
        if (failed_before(row.id)) continue;
        if (auto error = open_(row, first + k, scratch)) failure_keep(row.id, std::move(*error));
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex_);
      if (!thrown_ || first < thrown_at_) {
        thrown_ = std::current_exception();
        thrown_at_ = first;
      }
      stopped_.store(true, std::memory_order_relaxed);
    }
  }

  // True when a row with a smaller id has already failed: this one need not be opened.
  bool failed_before(const core::Id& id) {
    if (!failed_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(failure_mutex_);
    return failure_ && !id_less(id, failure_->id);
  }

  void failure_keep(const core::Id& id, StorageError error) {
    std::lock_guard lock(failure_mutex_);
    if (!failure_ || id_less(id, failure_->id)) failure_.emplace(OpenFailure{id, std::move(error)});
    failed_.store(true, std::memory_order_release);
  }

  const RowOpen& open_;
  std::vector<Batch> batches_;
  std::optional<std::size_t> filling_;  // the batch the reader fills
  core::SecretBytes scratch_;           // the reader's, for the batches it opens itself

  std::mutex mutex_;  // guards the two lists and done_
  std::condition_variable ready_cv_, free_cv_;
  std::deque<std::size_t> ready_;
  std::vector<std::size_t> free_;
  bool done_ = false;
  unsigned idle_ = 0;  // helpers waiting for a batch

  std::atomic<bool> stopped_{false};  // something threw: nothing more is opened
  std::atomic<bool> failed_{false};
  std::mutex failure_mutex_;  // guards what follows
  std::optional<OpenFailure> failure_;
  std::exception_ptr thrown_;
  std::size_t thrown_at_ = 0;

  std::vector<std::jthread> helpers_;  // last: joined before the rest goes
};

// By id: sort (id, position) pairs, which sit close together in memory unlike the items, then
// move each item once along the cycles of that order.
void stored_items_sort(core::WipedList<StoredItem>& out) {
  std::vector<std::pair<core::Id, std::uint32_t>> keyed(out.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) keyed[i] = {out[i].id, static_cast<std::uint32_t>(i)};
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return id_less(a.first, b.first); });
  std::vector<std::uint32_t> order(keyed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = keyed[i].second;
  keyed = {};
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    StoredItem held = std::move(out[start]);
    std::size_t at = start;
    for (;;) {
      const std::size_t from = order[at];
      order[at] = static_cast<std::uint32_t>(at);
      if (from == start) {
        out[at] = std::move(held);
        break;
      }
      out[at] = std::move(out[from]);
      at = from;
    }
  }
}

// Every row of the table opened by `open` at its position, in one read: `sized` is told the row
// count first. `threads` at most, or one for each kItemsPerThread items when `by_size`. A row that
// does not open fails the read with its error when its id is the smallest failing.
StorageResult<void> rows_open_all(VaultDb& db, unsigned threads, bool by_size,
                                  const std::function<void(std::size_t)>& sized, const RowOpen& open) {
  std::optional<OpenFailure> failed;  // the failing row with the smallest id
  {
    auto tx = vault_check_unchanged(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto count = count_records(db.connection());
    if (!count) return std::unexpected(std::move(count.error()));
    const auto rows = static_cast<std::size_t>(*count);
    sized(rows);
    if (by_size) threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, 1 + *count / kItemsPerThread));
    std::size_t seen = 0;
    if (*count < kParallelOpenFrom || threads < 2) {
      core::SecretBytes scratch;  // every opened body in turn, wiped after each
      auto scanned = scan_record_rows(db.connection(), RecordTable::records, [&](const RecordRow& row) {
        const std::size_t at = seen++;
        if (at >= rows || (failed && !id_less(row.id, failed->id))) return;
        if (auto error = open(row, at, scratch)) failed.emplace(OpenFailure{row.id, std::move(*error)});
      });
      if (!scanned) return std::unexpected(std::move(scanned.error()));
      tx->abandon();
    } else {
      RecordOpeners openers(open, std::min(threads, kMaxOpenThreads));
      auto scanned = scan_record_rows(db.connection(), RecordTable::records, [&](const RecordRow& row) {
        if (seen < rows) openers.add(row, seen);
        ++seen;
      });
      if (!scanned) return std::unexpected(std::move(scanned.error()));
      tx->abandon();
      openers.finish();
      failed = openers.failure();
    }
    // Counted and read in one transaction: the two agree unless the file lies.
    if (!failed && seen != rows) return std::unexpected(StorageError::corrupt("conteggio"));
  }
  if (failed) return std::unexpected(std::move(failed->error));
  return {};
}

// `threads` at most, or one for each kItemsPerThread items when `by_size`.
StorageResult<core::WipedList<StoredItem>> read_all_opened(VaultDb& db, unsigned threads, bool by_size) {
  // Each row is opened as it is read: the sealed rows of a large vault are never all in memory
  // beside the items they open to. Each item is opened in its place in the list.
  core::WipedList<StoredItem> out;
  const VaultKeyRef keys{db.vault_master_key(), db.vault_id()};
  auto read = rows_open_all(
      db, threads, by_size, [&](std::size_t rows) { out.resize(rows); },
      [&](const RecordRow& row, std::size_t at, core::SecretBytes& scratch) {
        return stored_item_open(keys, row, out[at], scratch);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  stored_items_sort(out);
  return out;
}

}  // namespace

StorageResult<core::WipedList<StoredItem>> records_read_all(VaultDb& db) {
  return read_all_opened(db, core::hardware_threads(kMaxOpenThreads), true);
}

StorageResult<core::WipedList<StoredItem>> records_read_all(VaultDb& db, unsigned threads) {
  return read_all_opened(db, threads, false);
}

void stored_items_wipe(core::WipedList<StoredItem>& items) noexcept {
  const std::size_t n = items.size();
  // Wiping an item costs a tenth of opening it: only a large list is worth the threads' start.
  if (n >= kParallelWipeFrom) {
    const auto threads =
        static_cast<unsigned>(std::min<std::size_t>(core::hardware_threads(kMaxOpenThreads), 1 + n / kItemsPerThread));
    // Each item wiped in its place and left empty: the list's own release then has nothing to do.
    core::chunks_run(n, kOpenBatch, threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        std::destroy_at(&items[i]);
        std::construct_at(&items[i]);
      }
    });
  }
  items.clear();
}

StorageResult<void> records_visit(
    VaultDb& db, const std::function<void(std::size_t)>& sized,
    const std::function<void(std::size_t, const core::Id&, std::uint64_t, const core::Item&)>& visit) {
  const VaultKeyRef keys{db.vault_master_key(), db.vault_id()};
  return rows_open_all(db, core::hardware_threads(kMaxOpenThreads), true, sized,
                       [&](const RecordRow& row, std::size_t at, core::SecretBytes& scratch) -> std::optional<StorageError> {
                         core::Item item;  // wiped when it goes, after the visit
                         if (auto r = core::decrypt_item_record_into(keys.vault_master_key, keys.vault_id, row, item, scratch); !r)
                           return StorageError(r.error());
                         visit(at, row.id, row.revision, item);
                         return std::nullopt;
                       });
}

}  // namespace quorel::storage
