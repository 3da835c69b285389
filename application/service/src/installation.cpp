/*
 * Keeps a random id for this installation in a small file, with a list of retired ids that are
 * still pending. At start the file is loaded, then an id is made or the stored one retired, as the
 * statistics setting says. Later calls come through the service, hold the installation lock and
 * work on the same in-memory state. Changes are made in memory before they are saved, so a failed
 * save leaves the file behind the state.
 */
#include "installation_internal.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "quorel/service/service.hpp"
#include "state_files_internal.hpp"

namespace quorel::service {

bool installation_id_valid(std::string_view t) noexcept {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // These two places match the bits fixed by `new_installation_id`: a version 4 UUID.
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

std::string new_installation_id() {
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  // Byte 6 writes characters 14 and 15: 0xAB becomes 0x4B, so 14 is "4".
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Byte 8 keeps its low six bits under the top bits 10: 0x00 becomes 0x80 and 0xFF becomes 0xBF,
  // so character 19 is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

namespace {

// The record as the file holds it: none when there is no file or it is not the record; the read's
// error when it cannot be read.
AppResult<records::Saved> installation_read(const std::filesystem::path& path) {
  auto bytes = state_file_read(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  records::Saved out;
  if (!*bytes) return out;
  auto saved = records::installation_saved_read(**bytes);
  // Content that is not the record counts as an empty one, not as an error, so the next save
  // replaces it.
  if (!saved) return out;
  if (saved->id && installation_id_valid(*saved->id)) out.id = std::move(saved->id);
  auto& list = saved->pending_deletes;
  // The single pending id goes to the front, the oldest place, unless the list has it already.
  if (saved->pending_delete && std::find(list.begin(), list.end(), *saved->pending_delete) == list.end())
    list.insert(list.begin(), *saved->pending_delete);
  std::erase_if(list, [](const std::string& id) { return !installation_id_valid(id); });
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() > kInstallationPendingMax) list.resize(kInstallationPendingMax);
  out.pending_deletes = std::move(list);
  return out;
}

// A file that could not be read at start is read again before anything is made or saved over it.
AppResult<void> installation_readable(InstallationState& state) {
  if (!state.unread || !state.path) return {};
  auto saved = installation_read(*state.path);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The whole record is replaced, so callers come here before they change anything in memory.
  state.saved = std::move(*saved);
  state.unread = false;
  return {};
}

}  // namespace

// Has no error to answer: a failed read is logged and kept as `unread`, which makes the later
// calls read again. Without a path the state lives in memory alone.
InstallationState installation_load(const std::optional<std::filesystem::path>& path) {
  InstallationState state;
  state.path = path;
  if (!path) return state;
  auto saved = installation_read(*path);
  if (!saved) {
    state_file_unread_log(saved.error());
    state.unread = true;
    return state;
  }
  state.saved = std::move(*saved);
  return state;
}

AppResult<void> installation_save(const InstallationState& state) {
  if (!state.path) return {};
  // Only the id and the list are copied: a single pending id was merged into the list when the
  // file was read.
  records::Saved out;
  out.id = state.saved.id;
  out.pending_deletes = state.saved.pending_deletes;
  const auto text = records::installation_saved_write(out);
  return write_json_atomic(*state.path, text.view());
}

AppResult<std::optional<std::string>> installation_id_ensure(InstallationState& state, bool statistics) {
  if (!statistics) return std::optional<std::string>{};
  if (auto read = installation_readable(state); !read) return std::unexpected(std::move(read.error()));
  if (state.saved.id) return state.saved.id;
  // Set before the save, so that after a failed one the next call finds this id instead of making
  // a second.
  state.saved.id = new_installation_id();
  if (auto r = installation_save(state); !r) return std::unexpected(std::move(r.error()));
  return state.saved.id;
}

AppResult<std::optional<std::string>> installation_id_retire(InstallationState& state) {
  if (auto read = installation_readable(state); !read) return std::unexpected(std::move(read.error()));
  auto& list = state.saved.pending_deletes;
  // The id leaves the state even when it is listed already. The list runs from oldest to newest,
  // so a full one loses its front.
  if (auto id = std::exchange(state.saved.id, std::nullopt); id && std::find(list.begin(), list.end(), *id) == list.end()) {
    if (list.size() >= kInstallationPendingMax) list.erase(list.begin());
    list.push_back(std::move(*id));
  }
  if (auto r = installation_save(state); !r) return std::unexpected(std::move(r.error()));
  if (list.empty()) return std::optional<std::string>{};
  // Reached without a stored id too: the answer is then the last one still pending from before.
  return std::optional<std::string>(list.back());
}

void installation_start(InstallationState& state, bool statistics) {
  if (!statistics && state.saved.id) {
    (void)installation_id_retire(state);
    return;
  }
  (void)installation_id_ensure(state, statistics);
}

// The settings lock is released before the installation lock is taken, so the two are not held
// together here.
AppResult<std::optional<std::string>> installation_id_current(AppService& service) {
  bool statistics = false;
  {
    std::lock_guard lock(service.settings_lock);
    // Settings that could not be read do not say whether statistics are on: no id is sent.
    statistics = !service.settings.unread && service.settings.settings.installation_stats;
  }
  std::lock_guard lock(service.installation_lock);
  return installation_id_ensure(service.installation, statistics);
}

// A copy made under the lock, so the caller can walk it while ids are being removed.
std::vector<std::string> installation_pending_list(AppService& service) {
  std::lock_guard lock(service.installation_lock);
  return service.installation.saved.pending_deletes;
}

AppResult<void> installation_pending_remove(AppService& service, std::string_view id) {
  std::lock_guard lock(service.installation_lock);
  auto& list = service.installation.saved.pending_deletes;
  // An id not in the list writes nothing. That also covers an unread file, whose list is still
  // empty in memory.
  if (std::erase(list, id) == 0) return {};
  return installation_save(service.installation);
}

}  // namespace quorel::service
