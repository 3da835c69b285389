#include "import_internal.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "quorel/core/values.hpp"
#include "quorel/import/dispatch.hpp"
#include "quorel/import/format_table.hpp"
#include "quorel/import/generic_csv.hpp"
#include "quorel/import/source.hpp"
#include "collect.hpp"
#include "item_index.hpp"
#include "locking_internal.hpp"
#include "text_internal.hpp"
#include "unlock_internal.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace {

// The open-vault check: the open vault's id, the last activity set.
AppResult<core::Id> open_vault_check(AppService& service) {
  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
  return service.session->db.vault_id();
}

// The session, when the vault the operation began on is still the open one; an operation never
// writes into (or compares with) a vault opened while it ran. The caller holds the session lock.
AppResult<VaultSession*> same_vault_session(AppService& service, const core::Id& vault) {
  return open_session_step(service, &vault);
}

AppResult<core::SecretBytes> source_read(const std::filesystem::path& path) {
  auto bytes = import::import_source_read(path);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().fault) {
    case import::SourceReadFault::NotAFile: return app_fail("il percorso non è un file", ErrorKind::InvalidInput);
    case import::SourceReadFault::TooLarge:
      return std::unexpected(app_error_from_import(import::ImportError::of(import::ImportErrorKind::TooLarge)));
    case import::SourceReadFault::Io: break;
  }
  return std::unexpected(app_error_from_io(bytes.error().code));
}

// The first row of a CSV file and its suggested mapping; the cells are kept only as headers.
std::optional<records::CsvInfo> csv_first_row_read(std::span<const std::uint8_t> bytes) {
  auto preview = import::preview_csv(bytes);
  if (!preview) return std::nullopt;
  records::CsvInfo info;
  info.delimiter = static_cast<unsigned char>(preview->delimiter);
  info.columns = preview->count;
  info.suggested = preview->suggested;
  if (preview->suggested.has_header) {
    std::vector<std::string> headers;
    headers.reserve(preview->cells.size());
    for (const auto& cell : preview->cells) headers.emplace_back(cell.view());
    info.headers = std::move(headers);
  }
  return info;
}

std::int64_t clock_now(AppService& service) { return std::max<std::int64_t>(service.now(), 0); }

core::Item folder_item_new(std::string_view name, std::int64_t now) {
  core::Item folder;
  folder.v = core::kItemVersion;
  folder.type = core::ItemKind::Folder;
  folder.title.assign(name);
  folder.created_at = now;
  folder.modified_at = now;
  return folder;
}

}  // namespace

AppResult<std::filesystem::path> import_path_resolve(AppService& service, const std::optional<std::string>& path) {
  if (path) {
    if (path->empty()) return app_fail("percorso vuoto", ErrorKind::InvalidInput);
    return std::filesystem::path(*path);
  }
  auto picked = service.dialogs->pick_import_file();
  if (!picked) return std::unexpected(cancelled_error());
  return std::move(*picked);
}

void import_skip_existing(import::ImportOutcome& outcome, std::span<const storage::StoredItem> vault_entries) {
  std::unordered_set<import::DuplicateKey, import::KeyedHash, std::equal_to<import::DuplicateKey>,
                     core::WipingAllocator<import::DuplicateKey>>
      keys;
  for (const auto& e : vault_entries) {
    if (e.item.trashed_at) continue;
    if (auto key = import::import_duplicate_key(e.item)) keys.insert(*key);
  }
  std::vector<std::uint64_t> skipped;
  import::ImportEntries kept;
  for (auto& draft : outcome.entries) {
    auto key = import::import_duplicate_key(draft.item);
    if (key && keys.contains(*key)) {
      skipped.push_back(draft.record);
      core::item_wipe(draft.item);
    } else {
      kept.push_back(std::move(draft));
    }
  }
  outcome.entries = std::move(kept);
  // A run that kept only marks: the same rule over the keys they carry.
  std::erase_if(outcome.marks, [&](const import::ImportMark& mark) {
    if (!mark.key || !keys.contains(*mark.key)) return false;
    skipped.push_back(mark.record);
    return true;
  });
  for (const auto record : skipped) import::import_outcome_warn(outcome, record, import::ImportWarningCode::Duplicate);
  std::stable_sort(outcome.warnings.begin(), outcome.warnings.end(),
                   [](const import::ImportWarning& a, const import::ImportWarning& b) { return a.record < b.record; });
}

AppResult<ImportRun> import_run(AppService& service, std::span<const std::uint8_t> bytes,
                                const records::ImportOptionsDto& options, const core::Id& vault, bool keep_entries) {
  ImportRun run;
  if (options.format) {
    run.format = *options.format;
    if (import::import_format_entry(*run.format).mapped && !options.mapping) return run;
  } else {
    run.format = import::detect_import_format(bytes);
    if (!run.format) return run;
  }
  import::ImportEngineOptions engine;
  engine.mapping = options.mapping;
  engine.now = clock_now(service);
  engine.deduplicate = options.deduplicate;
  engine.readers = service.hooks.import_readers;
  engine.keep_entries = keep_entries;
  auto outcome = import::import_file(bytes, *run.format, engine);
  if (!outcome) return std::unexpected(app_error_from_import(outcome.error()));
  if (options.skip_existing) {
    std::lock_guard lock(service.session_lock);
    auto session = same_vault_session(service, vault);
    if (!session) return std::unexpected(std::move(session.error()));
    auto all = storage::records_read_all((*session)->db);
    if (!all) return std::unexpected(app_error_from_storage(all.error()));
    import_skip_existing(*outcome, *all);
  }
  run.outcome = std::move(*outcome);
  return run;
}

namespace {

// What preview and commit both begin with: the open vault, the chosen file, its bytes and the
// engine's reading of them.
struct ImportSource {
  core::Id vault{};
  std::filesystem::path path;
  core::SecretBytes bytes;
  ImportRun run;
};

AppResult<ImportSource> import_source_run(AppService& service, const std::optional<std::string>& path,
                                          const records::ImportOptionsDto& options, bool keep_entries) {
  auto vault = open_vault_check(service);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto chosen = import_path_resolve(service, path);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto bytes = source_read(*chosen);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto run = import_run(service, *bytes, options, *vault, keep_entries);
  if (!run) return std::unexpected(std::move(run.error()));
  return ImportSource{*vault, std::move(*chosen), std::move(*bytes), std::move(*run)};
}

}  // namespace

AppResult<records::ImportPreview> import_preview_build(AppService& service, const std::optional<std::string>& path,
                                                       const records::ImportOptionsDto& options) {
  // Only counted: the entries themselves are not needed.
  auto source = import_source_run(service, path, options, false);
  if (!source) return std::unexpected(std::move(source.error()));
  const auto& run = source->run;

  records::ImportPreview preview;
  if (!run.format || import::import_format_entry(*run.format).mapped) {
    preview.csv = csv_first_row_read(source->bytes);
    if (!run.format && !preview.csv)
      return std::unexpected(app_error_from_import(import::ImportError::of(import::ImportErrorKind::UnknownFormat)));
  }
  // A file no format recognised may still be read as a CSV file by a column mapping.
  preview.format = run.format.value_or(import::ImportFormat::Generic);
  if (run.outcome) preview.counts = import::import_counts_tally(*run.outcome);
  preview.path = path_display(source->path);
  return preview;
}

AppResult<records::ImportResult> import_commit_apply(AppService& service, const std::optional<std::string>& path,
                                                     const records::ImportOptionsDto& options) {
  auto source = import_source_run(service, path, options, true);
  if (!source) return std::unexpected(std::move(source.error()));
  source->bytes.clear();
  source->bytes.shrink_to_fit();  // wiping storage: the whole buffer is zeroed as it goes
  if (!source->run.outcome)
    return app_fail("formato non riconosciuto: scegli il formato o la mappatura", ErrorKind::InvalidInput);
  import::ImportOutcome& outcome = *source->run.outcome;
  const auto counts = import::import_counts_tally(outcome);

  std::lock_guard lock(service.session_lock);
  auto opened = same_vault_session(service, source->vault);
  if (!opened) return std::unexpected(std::move(opened.error()));
  VaultSession& session = **opened;
  if (session.read_only())
    return app_fail("la cassaforte è in sola lettura: aggiorna Quorel Vedu per modificarla", ErrorKind::Unsupported);

  // Every new id drawn in one request: one system call per id was a large part of the commit.
  // Handed out in ascending order, so the table's id index takes them in sequence instead of
  // splitting pages all over it.
  std::vector<core::Id> id_pool(outcome.folders.size() + outcome.entries.size());
  const std::span<std::uint8_t> pool_bytes(reinterpret_cast<std::uint8_t*>(id_pool.data()),
                                           id_pool.size() * sizeof(core::Id));
  if (auto r = core::random_bytes(pool_bytes); !r) return std::unexpected(app_error_from_core(r.error()));
  std::sort(id_pool.begin(), id_pool.end(), core::id_less);
  std::size_t ids_taken = 0;
  auto id_next = [&] { return id_pool[ids_taken++]; };

  ItemPairs folders;
  std::vector<core::Id> folder_ids;
  records::ImportResult result;
  {
    auto all = storage::records_read_all(session.db);
    if (!all) return std::unexpected(app_error_from_storage(all.error()));
    // Live folders by exact title; of several with one title, the one read last.
    std::unordered_map<std::string_view, core::Id> existing;
    for (const auto& e : *all)
      if (e.item.type == core::ItemKind::Folder && !e.item.trashed_at) existing.insert_or_assign(e.item.title.view(), e.id);
    const std::int64_t now = clock_now(service);
    folder_ids.reserve(outcome.folders.size());
    for (const auto& name : outcome.folders) {
      if (auto it = existing.find(name.view()); it != existing.end()) {
        folder_ids.push_back(it->second);
        ++result.folders_reused;
        continue;
      }
      const core::Id id = id_next();
      folder_ids.push_back(id);
      folders.emplace_back(id, folder_item_new(name.view(), now));
      ++result.folders_created;
    }
  }  // the vault's entries are wiped here

  ItemPairs entries;
  entries.reserve(outcome.entries.size());
  for (auto& draft : outcome.entries) {
    const core::Id id = id_next();
    draft.item.folder = draft.folder && *draft.folder < folder_ids.size()
                            ? std::optional<core::Id>(folder_ids[*draft.folder])
                            : std::nullopt;
    entries.emplace_back(id, std::move(draft.item));
  }
  outcome.entries.clear();
  result.imported = entries.size();

  const auto all_new = import_items_collect(std::move(folders), std::move(entries));
  // The index entries need only the items: they are built beside the write and go into the index
  // once it has succeeded.
  auto summaries_of = [&all_new] {
    std::vector<ItemIndexEntry> out;
    out.reserve(all_new.size());
    for (const auto& pair : all_new) out.push_back(item_summary_new(pair.second));
    return out;
  };
  std::future<std::vector<ItemIndexEntry>> building;
  try {
    building = std::async(std::launch::async, summaries_of);
  } catch (const std::system_error&) {
    // No thread to be had: they are built here afterwards.
  }
  auto stored = storage::insert_record(session.db, all_new);
  rollback_counter_save(service, session.db);
  const bool beside = building.valid();
  auto summaries = beside ? building.get() : std::vector<ItemIndexEntry>{};
  if (!stored) return std::unexpected(app_error_from_storage(stored.error()));
  if (!beside) summaries = summaries_of();
  session.index.reserve(session.index.size() + all_new.size());
  for (std::size_t i = 0; i < all_new.size(); ++i)
    session.index.put(all_new[i].first, std::move(summaries[i]));
  result.skipped = counts.skipped;
  result.duplicates = counts.duplicates;
  return result;
}

}  // namespace quorel::service
