#pragma once
// The Emergency Kit: a one-page PDF with the open vault's name, the date, its Secret Key as text
// and as a QR code, two lines for writing the master password by hand, a warning when the vault
// also needs a hardware key, and five instructions. Made only for the open vault; it leaves the
// computer only through the file the user chooses.

#include <filesystem>
#include <string_view>

#include "quorel/core/secret.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::shell {

// The PDF bytes (the caller's to wipe). The date text is "DD/MM/YYYY". The Secret Key text is
// printed and encoded in the QR code (level M); a code that cannot be made fails with
// "codice QR non generabile" (internal).
service::AppResult<core::SecretBytes> build_emergency_kit(std::string_view vault_name, std::string_view secret_key_text,
                                                          std::string_view date_text, bool hardware_key);

// "Quorel-Kit-di-emergenza-<stem>.pdf".
std::string emergency_kit_file_name(std::string_view vault_name);

// The path with its extension set to "pdf" unless it already has that one in any ASCII case
// (kit → kit.pdf, kit.txt → kit.pdf, Kit.PDF unchanged).
std::filesystem::path emergency_kit_path(const std::filesystem::path& chosen);

// Makes the kit of the open vault `vault_id`, asks where to save it and writes it (0600, beside
// the target and renamed into place). A path the dialog confirmed may be replaced; a path whose
// extension was changed afterwards is never replaced (already_exists), since nobody confirmed it.
// Answers the path written.
service::AppResult<std::filesystem::path> emergency_kit_write(service::AppService& service, std::string_view vault_id);

}  // namespace quorel::shell
