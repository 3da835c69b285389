#pragma once
// Pieces the state-file and account-server record readers share: key matching by field position,
// the optional device part of a server backup entry, and the list readers.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/records/file_read.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

// The field position of `key` among `keys` (exact bytes, case included), or none ("ignore").
std::optional<std::size_t> key_match(std::string_view key, std::span<const std::string_view> keys) noexcept;

// Positions 0..7: "enabled", "frequency", "folder", "keep", "lastBackupAt", "lastBackupPath",
// "lastAttemptAt", "lastError".
std::optional<std::size_t> vault_backup_state_key_match(std::string_view key) noexcept;
// Positions 0..6: "id", "nome", "sistema", "stato", "collegato_il", "ultimo_contatto", "questo".
std::optional<std::size_t> device_reply_key_match(std::string_view key) noexcept;
// Positions 0..7: "id", "cassaforte", "creato_il", "caricato_il", "dimensione", "versione_app",
// "dispositivo", "settimanale".
std::optional<std::size_t> backup_reply_key_match(std::string_view key) noexcept;

// The device part of a server backup entry: {"nome": text or null}.
struct BackupDevice {
  std::optional<std::string> name;
  friend bool operator==(const BackupDevice&, const BackupDevice&) = default;
};

ReadResult<void> value_read(JsonReader& r, BackupDevice& out);
// The value of "dispositivo": null gives no device.
ReadResult<std::optional<BackupDevice>> backup_device_read(JsonReader& r);

// The list readers of the state files: texts, and texts taken as paths.
inline ReadResult<void> string_list_read(JsonReader& r, std::vector<std::string>& out) { return list_read(r, out); }
inline ReadResult<void> path_list_read(JsonReader& r, std::vector<std::filesystem::path>& out) {
  return list_read(r, out);
}

}  // namespace quorel::records
