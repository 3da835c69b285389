#pragma once
// The parts of quorel/service/error.hpp used only inside the service.

#include "quorel/service/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quorel/core/breach.hpp"
#include "quorel/core/error.hpp"
#include "quorel/import/error.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/error_codes.hpp"
#include "quorel/storage/error.hpp"

namespace quorel::service {

// The display text; never carries what the device sent.
std::string hardware_key_error_text(const HardwareKeyError& error);
// "ApiMissing", "ApiTooOld { version: 3 }", ...: the reason as the unsupported text names it.
std::string hardware_key_reason_diagnostic(records::HardwareKeyUnsupportedReason reason, std::uint32_t version);
std::string quick_unlock_error_text(const QuickUnlockError& error);
// "os", "not_implemented", "not_configured", "remote_session" for the codes 0 to 3.
std::string_view quick_unlock_reason_text(std::uint8_t reason) noexcept;
// ---- Fixed errors ----
AppError vault_locked_error();
AppError unlock_failed_error();
AppError secret_key_missing_error();
AppError hardware_key_required_error();
AppError hardware_key_downgrade_error();
AppError new_secret_key_missing_error();
AppError slot_missing_error();
AppError sync_unreachable_error();
AppError request_encode_error();
AppError invalid_date_error();
// ---- Conversions ----
AppError app_error_from_core(const core::CoreError& error);
AppError app_error_from_hardware_key(const HardwareKeyError& error);
AppError app_error_from_quick_unlock(const QuickUnlockError& error);
AppError app_error_from_import(const ImportError& error);
AppError app_error_from_io(std::error_code error);
AppError breach_error_text(BreachError error);
// For a listed file or one the user chose to open: a database error that a file left unreadable
// (permission denied) or a folder that cannot be written (a log beside the vault, its -shm
// missing) explains is named as such (io); any other database error, a non-vault or a damaged
// vault is one message; every other error as app_error_from_storage.
AppError vault_file_open_error(const storage::StorageError& error, const std::filesystem::path& path);
// The ASCII digits of `text` between the two byte positions as a number (a date's year, month or
// day); invalid_date_error for an empty or reversed range, a position inside a character, a
// non-digit or a value above 65,535.
AppResult<std::uint16_t> date_part_parse(std::string_view text, std::size_t start, std::size_t end);

AppError app_error_from_storage(const storage::StorageError& error);

}  // namespace quorel::service
