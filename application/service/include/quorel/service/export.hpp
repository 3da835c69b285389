#pragma once
// The plaintext export of the open vault: the master password is proved again through the primary
// slot (under the unlock-attempt throttle), the entries are serialized under the session lock, and
// the bytes reach the target only through a private temporary file put into place whole, so a
// failed export never leaves a truncated file or stray plain text behind.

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
#include "quorel/service/error.hpp"
#include "quorel/service/guarded.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// The file-system steps of the write, for tests: `fail` may answer an errno for a step, which
// then fails as if the system had refused it. CreateUnnamed stands for the opening of the unnamed
// temporary file (an answer such as EOPNOTSUPP makes the write fall back to a named one); Rename
// for the step that gives the complete file its name; Replace, in a replacement only, for the
// moment the complete file lies under its temporary name just before it replaces the target.
enum class ExportFileStep : std::uint8_t { Create, CreateUnnamed, Write, Sync, Rename, Replace };
struct ExportFileSeam {
  std::function<int(ExportFileStep)> fail;
};

// Writes `bytes` as the file `target`: a new 0600 temporary file in its folder, synced, then put in
// place. The temporary file is unnamed (O_TMPFILE) where the file system allows it and linked at
// the end; elsewhere it lies in a marked temporary folder beside the target. Without `replace` an
// existing target is refused (already_exists) and never replaced; with it the target is replaced
// whole by a rename, from a marked temporary folder the file is linked into just before. Any
// failure removes the temporary file; what a crash leaves is removed by the next export into the
// folder (which sweeps it first) or by the next start (the folder is on record).
AppResult<void> export_file_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                  bool replace, const ExportFileSeam& seam = {});

// The service operation behind the command export_file.
AppResult<records::ExportResult> vault_export(AppService& service, records::ExportFormatDto format,
                                              const std::optional<std::string>& path,
                                              const core::SecretString& master_password,
                                              const std::optional<core::SecretString>& pin);

}  // namespace quorel::service
