/*
 * Finds a key in a list of names and reads the backup device record, whose name member is stored
 * under the key nome.
 */
#include "quorel/records/record_helpers.hpp"

#include <array>

namespace quorel::records {

namespace {

constexpr std::array kBackupDeviceMembers = {
    file_member<&BackupDevice::name>("nome", MemberSort::OptionalDefaulted),
};

}  // namespace

// Compares exactly, including case. When a name is listed twice the first position wins.
std::optional<std::size_t> key_match(std::string_view key, std::span<const std::string_view> keys) noexcept {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

ReadResult<void> value_read(JsonReader& r, BackupDevice& out) {
  return file_record_read(r, out, kBackupDeviceMembers, "BackupDevice");
}

ReadResult<std::optional<BackupDevice>> backup_device_read(JsonReader& r) {
  std::optional<BackupDevice> device;
  QUOREL_READ_TRY(value_read(r, device));
  return device;
}

}  // namespace quorel::records
