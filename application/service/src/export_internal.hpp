#pragma once
// The parts of quorel/service/export.hpp used only inside the service.

#include "quorel/service/export.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorel/core/secret.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/tool_replies.hpp"
#include "error_internal.hpp"
#include "guarded_internal.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// "csv" for the two CSV layouts, "json" for the own format.
std::string_view export_extension(records::ExportFormatDto format) noexcept;
// "Quorel-esportazione-<stem>-YYYY-MM-DD.<extension>", the date local to `now` (Unix seconds).
std::string export_file_name(std::string_view display_name, std::string_view extension, std::int64_t now);
// The path with "." and the extension appended unless its file name already ends in that
// extension (ASCII case-insensitive); a leading "." alone is no extension.
std::string export_path_with_extension(std::string path, std::string_view extension);
// The writers of the import library in the form the guarded export step takes.
ExportWriters export_writers();
// The same with the writers and the file steps given.
AppResult<records::ExportResult> vault_export_with(AppService& service, records::ExportFormatDto format,
                                                   const std::optional<std::string>& path,
                                                   const core::SecretString& master_password,
                                                   const std::optional<core::SecretString>& pin,
                                                   const ExportWriters& writers, const ExportFileSeam& seam);

}  // namespace quorel::service
