/*
 * Keeps the list of known vaults: files found by scanning the vault folder, plus registered paths
 * outside it, minus hidden ones. The registry also holds display names; a vault without one shows
 * its file stem. Listing, finding and name checks all go through vault_list_build, which opens
 * each file's header and keeps one entry per vault id. Changes go through registry_change with
 * registry_lock held, and the session, recovery and registry locks are taken one after another,
 * not nested.
 */
#include "registry_internal.hpp"

#include <algorithm>
#include <functional>

#include "quorel/core/values.hpp"
#include "state_files_internal.hpp"
#include "text_internal.hpp"

#include "file_util.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace fs = std::filesystem;

namespace {

// The extension the folder scan lists, exactly (lower case).
constexpr std::string_view kVaultExtension = ".quorel";

// Removes entries that name the same file under another spelling, not just equal text.
void paths_remove_same(std::vector<fs::path>& list, const fs::path& path) {
  std::erase_if(list, [&](const fs::path& p) { return path_same(p, path); });
}

std::string file_stem_text(const fs::path& path) { return utf8_lossy(path.stem().native()); }

}  // namespace

// Equal text is enough, even for a file that no longer exists. Otherwise both paths must resolve,
// so a differently spelled path to a deleted file counts as different.
bool path_same(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ea;
  std::error_code eb;
  const auto ca = fs::canonical(a, ea);
  if (ea) return false;
  const auto cb = fs::canonical(b, eb);
  if (eb) return false;
  return ca == cb;
}

bool in_vault_folder(const AppService& service, const fs::path& path) {
  // Only what the folder scan lists counts: "X.QUOREL" lies in the folder but is kept by its path.
  return path.has_parent_path() && path.extension().native() == kVaultExtension &&
         path_same(path.parent_path(), service.folders.vaults);
}

// Answers the trimmed name, and the limit applies after trimming: 64 characters between spaces
// pass, 65 do not. Characters are counted with scalar_count, not as bytes.
AppResult<std::string> vault_name_check(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return app_fail("il nome è vuoto", ErrorKind::InvalidInput);
  if (scalar_count(trimmed) > 64) return app_fail("il nome supera i 64 caratteri", ErrorKind::InvalidInput);
  if (has_control_character(trimmed)) return app_fail("il nome contiene caratteri non ammessi", ErrorKind::InvalidInput);
  return std::string(trimmed);
}

// The second member of the result marks bytes that could not be read. Readable data is brought
// within the rules instead of being refused: surplus external paths are cut from the end and
// entries with an unacceptable name are dropped.
StateParsed<records::RegistryData> registry_parse(std::string_view bytes) {
  auto data = records::registry_data_read(bytes);
  if (!data) return {{}, true};
  if (data->external.size() > kRegistryExternalMax) data->external.resize(kRegistryExternalMax);
  std::erase_if(data->names, [](const auto& entry) { return !vault_name_check(entry.second); });
  return {std::move(*data), false};
}

// Never fails: without a path, or when the file cannot be loaded, the registry starts out empty.
// In the second case the error is logged.
RegistryState registry_load(const std::optional<fs::path>& path) {
  RegistryState registry;
  registry.path = path;
  if (!path) return registry;
  auto loaded = state_file_load<records::RegistryData>(*path, registry_parse);
  if (loaded) {
    registry.data = std::move(*loaded);
  } else {
    state_file_unread_log(loaded.error());
  }
  return registry;
}

// The one route for changing the registry; callers hold registry_lock. An error from the edit is
// passed on as the result, so an edit can refuse, as registry_external_add does when the list is
// full.
AppResult<void> registry_change(RegistryState& registry,
                                const std::function<AppResult<void>(records::RegistryData&)>& edit) {
  return state_file_update(
      registry.path, registry.data, registry_parse,
      [&](records::RegistryData& data) -> AppResult<bool> {
        // The copy lets the edit be compared with the state before it, so an edit that altered
        // nothing, such as removing an absent name, is reported as no change.
        const auto before = data;
        if (auto edited = edit(data); !edited) return std::unexpected(std::move(edited.error()));
        return !(data == before);
      },
      [](const records::RegistryData& data) -> AppResult<std::string> {
        auto text = records::registry_data_write(data);
        if (!text) return app_fail("elenco delle casseforti non serializzabile: " + text.error(), ErrorKind::Internal);
        return std::string(text->view());
      });
}

// Expects the caller to hold registry_lock already. A vault inside the folder only needs unhiding,
// since the scan finds it; another path is appended unless an entry already names the same file.
AppResult<void> registry_external_add(RegistryState& registry, const fs::path& path, bool vault_folder) {
  return registry_change(registry, [&](records::RegistryData& data) -> AppResult<void> {
    paths_remove_same(data.hidden, path);
    if (!vault_folder) {
      const bool listed = std::any_of(data.external.begin(), data.external.end(),
                                      [&](const fs::path& p) { return path_same(p, path); });
      if (!listed) {
        // Checked only for a path not yet listed, so reopening a known vault still works with a
        // full list.
        if (data.external.size() >= kRegistryExternalMax)
          return app_fail("troppe casseforti nell'elenco", ErrorKind::InvalidInput);
        data.external.push_back(path);
      }
    }
    return {};
  });
}

// Takes the lock itself, unlike registry_external_add. A name left from an earlier file at this
// path is dropped, so the vault added now does not inherit it.
AppResult<void> registry_vault_add(AppService& service, const fs::path& path) {
  std::lock_guard lock(service.registry_lock);
  return registry_change(service.registry, [&](records::RegistryData& data) -> AppResult<void> {
    paths_remove_same(data.hidden, path);
    registry_name_remove(data, path);
    return {};
  });
}

// The exact text is looked up first because it costs no disk access; the loop resolves paths and
// finds a name stored under another spelling of the same file.
std::optional<std::string> registry_name_of(const records::RegistryData& registry, const fs::path& path) {
  const std::string shown = path_display(path);
  if (auto it = registry.names.find(shown); it != registry.names.end()) return it->second;
  for (const auto& [key, name] : registry.names) {
    if (path_same(fs::path(key), path)) return name;
  }
  return std::nullopt;
}

void registry_name_remove(records::RegistryData& registry, const fs::path& path) {
  std::erase_if(registry.names, [&](const auto& entry) { return path_same(fs::path(entry.first), path); });
}

// The error parameter reports only a folder that could not be opened.
std::vector<fs::path> vault_files_collect(const fs::path& folder, std::error_code& error) {
  std::vector<fs::path> found;
  fs::directory_iterator it(folder, error);
  if (error) return found;
  for (const fs::directory_iterator end; it != end;) {
    const auto& entry = *it;
    std::error_code ec;
    // The extension must match exactly, so in_vault_folder has to apply the same test. A directory
    // named like a vault, or an entry whose type cannot be read, is left out.
    if (entry.path().extension().native() == kVaultExtension && entry.is_regular_file(ec) && !ec) found.push_back(entry.path());
    // A listing that breaks off keeps what it found so far.
    it.increment(ec);
    if (ec) break;
  }
  return found;
}

// Each call opens the files again, so the result reflects the disk and not a cache. Passing null
// for unreadable drops refused files silently.
AppResult<std::vector<VaultHeader>> vault_list_build(AppService& service, std::vector<VaultUnreadable>* unreadable) {
  std::error_code ec;
  auto paths = vault_files_collect(service.folders.vaults, ec);
  // A vault folder that does not exist yet is an empty list, not an error; external vaults are
  // still added.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(app_error_from_io(ec));
  // Directory order is unspecified. Sorting makes the choice between two copies of one vault
  // repeatable, because the first path with a given id wins.
  std::sort(paths.begin(), paths.end());
  {
    std::lock_guard lock(service.registry_lock);
    const auto& data = service.registry.data;
    // Hidden paths are filtered before the external ones are added, so hiding affects the folder
    // scan only.
    std::erase_if(paths, [&](const fs::path& p) {
      return std::any_of(data.hidden.begin(), data.hidden.end(), [&](const fs::path& h) { return path_same(h, p); });
    });
    // External paths come after the scanned ones, so a copy in the vault folder takes precedence
    // over an external copy with the same id.
    paths.insert(paths.end(), data.external.begin(), data.external.end());
  }
  std::vector<VaultHeader> headers;
  for (const auto& path : paths) {
    auto header = storage::open_vault(path);
    if (!header) {
      // A file gone since the scan is simply not there; any other refusal is shown, never dropped.
      const auto& e = header.error();
      const bool gone = e.kind == storage::StorageErrorKind::Io && e.io == std::errc::no_such_file_or_directory;
      // One file may turn up twice, from the scan and from the external list; the path comparison
      // reports it once.
      if (unreadable != nullptr && !gone &&
          std::none_of(unreadable->begin(), unreadable->end(), [&](const auto& u) { return path_same(u.path, path); }))
        unreadable->push_back({path, vault_file_open_error(e, path)});
      continue;
    }
    const bool seen = std::any_of(headers.begin(), headers.end(),
                                  [&](const VaultHeader& h) { return h.vault_id == header->vault_id; });
    if (!seen) headers.push_back(std::move(*header));
  }
  return headers;
}

// Must be called without registry_lock, which it takes to look up the name. Here quick unlock
// means only that the file has such a slot, not that it would work now.
records::VaultInfo vault_info_build(AppService& service, const VaultHeader& header) {
  std::optional<std::string> name;
  {
    std::lock_guard lock(service.registry_lock);
    name = registry_name_of(service.registry.data, header.path);
  }
  records::VaultInfo info;
  info.id = core::id_to_hex(header.vault_id);
  info.name = name ? *name : file_stem_text(header.path);
  info.path = path_display(header.path);
  info.quick_unlock_enabled = std::any_of(header.slots.begin(), header.slots.end(),
                                          [](const core::KeySlot& s) { return s.kind == core::SlotKind::QuickUnlock; });
  info.requires_hardware_key = storage::slots_hardware_key_required(header);
  info.external = !in_vault_folder(service, header.path);
  return info;
}

// Replaces the slot-based flag with the answer of the state hook, so a vault whose quick unlock
// has expired shows it as off.
records::VaultInfo vault_info_refresh(AppService& service, const VaultHeader& header) {
  const bool quick = service.hooks.quick_unlock_state(service, header, service.now()).has_value();
  auto info = vault_info_build(service, header);
  info.quick_unlock_enabled = quick;
  return info;
}

std::vector<records::VaultInfo> vault_infos_collect(AppService& service, std::span<const VaultHeader> headers) {
  std::vector<records::VaultInfo> out;
  out.reserve(headers.size());
  for (const auto& header : headers) out.push_back(vault_info_refresh(service, header));
  return out;
}

namespace {

// Without a header there is no vault id, so the id stays at its default and the row is identified
// by its path. vault_forget_path_run exists for such rows.
records::VaultInfo vault_info_unreadable(AppService& service, const VaultUnreadable& file) {
  std::optional<std::string> name;
  {
    std::lock_guard lock(service.registry_lock);
    name = registry_name_of(service.registry.data, file.path);
  }
  records::VaultInfo info;
  info.name = name ? *name : file_stem_text(file.path);
  info.path = path_display(file.path);
  info.external = !in_vault_folder(service, file.path);
  info.error = file.error.message;
  return info;
}

// Readable and unreadable vaults are sorted together by lower-case name, so a broken file appears
// where its name belongs.
AppResult<std::vector<records::VaultInfo>> vault_rows_sorted(AppService& service, bool with_unreadable) {
  std::vector<VaultUnreadable> unreadable;
  auto headers = vault_list_build(service, with_unreadable ? &unreadable : nullptr);
  if (!headers) return std::unexpected(std::move(headers.error()));
  struct Row {
    std::string key;
    records::VaultInfo info;
  };
  auto infos = vault_infos_collect(service, *headers);
  for (const auto& file : unreadable) infos.push_back(vault_info_unreadable(service, file));
  std::vector<Row> rows;
  rows.reserve(infos.size());
  for (auto& info : infos) {
    // The key is made before the info is moved into the row, and stored so that names are not
    // converted again at each comparison.
    std::string key = lower_case(info.name);
    rows.push_back({std::move(key), std::move(info)});
  }
  // Equal names fall back to the path, which keeps their order the same from one listing to the
  // next.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.info.path < b.info.path;
  });
  std::vector<records::VaultInfo> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.info));
  return out;
}

}  // namespace

AppResult<std::vector<records::VaultInfo>> vault_list_run(AppService& service) {
  return vault_rows_sorted(service, true);
}

AppResult<std::vector<records::VaultInfo>> vault_list_readable(AppService& service) {
  return vault_rows_sorted(service, false);
}

// Looks only among listed vaults: a hidden one, or a second copy dropped for its repeated id, is
// not found by this.
AppResult<VaultHeader> vault_find(AppService& service, std::string_view vault_id) {
  auto id = id_from_hex(vault_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto headers = vault_list_build(service);
  if (!headers) return std::unexpected(std::move(headers.error()));
  for (auto& header : *headers) {
    if (header.vault_id == *id) return std::move(header);
  }
  return app_fail("cassaforte sconosciuta", ErrorKind::NotFound);
}

// Compares with the names as displayed, so a file stem counts as taken just like a registered
// name. Asking for " Casa " conflicts with a vault shown as "casa".
AppResult<bool> vault_name_taken(AppService& service, std::string_view name, const std::optional<fs::path>& exclude) {
  const std::string wanted = lower_case(trim_white_space(name));
  auto headers = vault_list_build(service);
  if (!headers) return std::unexpected(std::move(headers.error()));
  for (const auto& header : *headers) {
    // Lets a vault being renamed keep its own name or change only its case.
    if (exclude && path_same(header.path, *exclude)) continue;
    if (lower_case(vault_info_build(service, header).name) == wanted) return true;
  }
  return false;
}

// The file must open as a vault before the registry is touched, so a refused file leaves no entry
// behind. Opening a vault already listed under the same path just answers its current info.
AppResult<records::VaultInfo> vault_open_file_run(AppService& service, const std::optional<std::string>& path_text) {
  fs::path path;
  if (!path_text) {
    auto picked = service.dialogs->open_vault();
    if (!picked) return std::unexpected(cancelled_error());
    path = std::move(*picked);
  } else {
    path = fs::path(*path_text);
  }
  // A relative path would depend on the working directory and could point elsewhere on a later
  // start.
  if (!path.is_absolute()) return app_fail("serve il percorso completo del file", ErrorKind::InvalidInput);
  const std::string extension = path.extension().native();
  std::string lowered = extension;
  // Folds ASCII letters only, whatever the locale. "X.QUOREL" is accepted here although the folder
  // scan skips it; in_vault_folder answers false for it, so it is registered as external.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lowered != ".quorel")
    return app_fail("non è un file di cassaforte di Quorel Vedu (.quorel)", ErrorKind::InvalidInput);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return app_fail("file non trovato", ErrorKind::NotFound);
  auto header = storage::open_vault(path);
  if (!header) return std::unexpected(vault_file_open_error(header.error(), path));
  auto listed = vault_list_build(service);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Two files with one vault id cannot both be listed, so a copy at another path is refused until
  // the listed one is removed.
  for (const auto& other : *listed) {
    if (other.vault_id != header->vault_id) continue;
    if (path_same(other.path, path)) return vault_info_refresh(service, other);
    return app_fail("questa cassaforte è già nell'elenco da un altro percorso: toglila prima di aprire questa copia",
                    ErrorKind::AlreadyExists);
  }
  {
    std::lock_guard lock(service.registry_lock);
    // Also unhides the path, so opening a vault removed from the list earlier brings it back.
    if (auto r = registry_external_add(service.registry, path, in_vault_folder(service, path)); !r)
      return std::unexpected(std::move(r.error()));
  }
  return vault_info_refresh(service, *header);
}

// A missing or blank name clears the registered one and returns to the file stem. Only the
// displayed name changes; the file keeps its own.
AppResult<records::VaultInfo> vault_rename_run(AppService& service, std::string_view vault_id,
                                               const std::optional<std::string>& name) {
  auto header = vault_find(service, vault_id);
  if (!header) return std::unexpected(std::move(header.error()));
  std::optional<std::string> kept;
  if (name && !is_blank(*name)) {
    auto checked = vault_name_check(*name);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto taken = vault_name_taken(service, *checked, header->path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return app_fail("esiste già una cassaforte con questo nome", ErrorKind::AlreadyExists);
    // A name equal to the stem is not stored, because the fallback shows it anyway.
    if (*checked != file_stem_text(header->path)) kept = std::move(*checked);
  }
  {
    std::lock_guard lock(service.registry_lock);
    auto r = registry_change(service.registry, [&](records::RegistryData& data) -> AppResult<void> {
      // Old entries go first, including those under another spelling of the path; otherwise
      // registry_name_of could still find the former name.
      registry_name_remove(data, header->path);
      if (kept) data.names[path_display(header->path)] = *kept;
      return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  const std::string shown = kept ? *kept : file_stem_text(header->path);
  {
    // The open session holds its own copy of the info, so the new name must be set there too. The
    // id is compared because the open vault need not be the renamed one.
    std::lock_guard lock(service.session_lock);
    if (service.session && service.session->db.vault_id() == header->vault_id) service.session->info.name = shown;
  }
  {
    // A pending recovery keeps a separate copy and gets the same update under its own lock.
    std::lock_guard lock(service.recovery_lock);
    if (service.pending_recovery && service.pending_recovery->db.vault_id() == header->vault_id)
      service.pending_recovery->info.name = shown;
  }
  return vault_info_refresh(service, *header);
}

namespace {

// The open session's or a pending recovery's vault: by its id, and, for a file that cannot be read
// (its id unknown), by its path.
bool vault_in_use(AppService& service, const fs::path& path, const core::Id* vault_id) {
  // With a known id the path is ignored, so a vault opened through another copy still counts as in
  // use.
  auto same = [&](const fs::path& open_path, const core::Id& open_id) {
    return (vault_id != nullptr && open_id == *vault_id) || (vault_id == nullptr && path_same(open_path, path));
  };
  {
    std::lock_guard lock(service.session_lock);
    if (service.session && same(service.session->path, service.session->db.vault_id())) return true;
  }
  std::lock_guard lock(service.recovery_lock);
  return service.pending_recovery && same(service.pending_recovery->path, service.pending_recovery->db.vault_id());
}

AppError vault_in_use_error() {
  return {"la cassaforte è aperta: bloccala prima di toglierla dall'elenco", ErrorKind::InvalidInput};
}

}  // namespace

// Takes the vault off the list without deleting its file. An open vault or one in recovery is
// refused first.
AppResult<void> vault_forget_run(AppService& service, std::string_view vault_id) {
  auto header = vault_find(service, vault_id);
  if (!header) return std::unexpected(std::move(header.error()));
  if (vault_in_use(service, header->path, &header->vault_id)) return std::unexpected(vault_in_use_error());
  // Removing an entry is enough for an external vault, but the scan would find a file in the vault
  // folder again, so that one is added to the hidden paths.
  const bool hide = in_vault_folder(service, header->path);
  std::lock_guard lock(service.registry_lock);
  return registry_change(service.registry, [&](records::RegistryData& data) -> AppResult<void> {
    paths_remove_same(data.external, header->path);
    registry_name_remove(data, header->path);
    if (hide && std::none_of(data.hidden.begin(), data.hidden.end(),
                             [&](const fs::path& p) { return path_same(p, header->path); }))
      data.hidden.push_back(header->path);
    return {};
  });
}

// Serves external entries, including files that cannot be read and so have no id to look up. A
// path known only from the folder scan answers NotFound.
AppResult<void> vault_forget_path_run(AppService& service, std::string_view path_text) {
  std::optional<fs::path> entry;
  {
    std::lock_guard lock(service.registry_lock);
    const auto& external = service.registry.data.external;
    // The path as the list showed it; else an entry naming the same file.
    auto it = std::find_if(external.begin(), external.end(),
                           [&](const fs::path& p) { return path_display(p) == path_text; });
    const fs::path asked(path_text);
    // Relative text is not resolved, since it would be read against the working directory.
    if (it == external.end() && asked.is_absolute())
      it = std::find_if(external.begin(), external.end(), [&](const fs::path& p) { return path_same(p, asked); });
    // The entry is copied so that registry_lock can be released before the file is opened and the
    // other locks are taken.
    if (it != external.end()) entry = *it;
  }
  if (!entry) return app_fail("cassaforte sconosciuta", ErrorKind::NotFound);
  // A failed open is no obstacle here: vault_in_use then gets a null id and compares paths
  // instead.
  const auto header = storage::open_vault(*entry);
  if (vault_in_use(service, *entry, header ? &header->vault_id : nullptr)) return std::unexpected(vault_in_use_error());
  std::lock_guard lock(service.registry_lock);
  return registry_change(service.registry, [&](records::RegistryData& data) -> AppResult<void> {
    paths_remove_same(data.external, *entry);
    registry_name_remove(data, *entry);
    return {};
  });
}

// Appends to out without clearing it, so a caller can put a prefix there first. Each replaced
// character becomes one underscore: "a:b" gives "a_b".
void sanitize_file_name(std::string_view text, std::string& out) {
  // Converted first so that the loop can look for two-byte control characters in well-formed text.
  const std::string clean = utf8_lossy(text);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const auto c = static_cast<unsigned char>(clean[i]);
    if (c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {
      out.push_back('_');  // U+0080 to U+009F
      // Skips the second byte of the pair, so C2 85 yields one underscore and its trailing byte is
      // not copied.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace quorel::service
