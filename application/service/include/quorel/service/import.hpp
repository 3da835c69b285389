#pragma once
// The import of another manager's export into the open vault: the preview, which runs the whole
// import and writes nothing, and the commit, which runs it again from the file and stores every
// new folder and entry in one write (all or nothing).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "quorel/core/secret.hpp"
#include "quorel/import/error.hpp"
#include "quorel/import/options.hpp"
#include "quorel/import/sink.hpp"
#include "quorel/records/column_mapping.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/items.hpp"

namespace quorel::service {

// The engine's run over the bytes: the format used (none when nothing was recognised) and, when
// the engine ran, its outcome (generic without a mapping does not run). With skipExisting the
// outcome is compared with the vault `vault` (which must still be the open one). Without
// `keep_entries` the outcome holds each entry's mark instead of the entry (enough for the counts).
struct ImportRun {
  std::optional<import::ImportFormat> format;
  std::optional<import::ImportOutcome> outcome;
};

AppResult<records::ImportPreview> import_preview_build(AppService& service, const std::optional<std::string>& path,
                                                       const records::ImportOptionsDto& options);
AppResult<records::ImportResult> import_commit_apply(AppService& service, const std::optional<std::string>& path,
                                                     const records::ImportOptionsDto& options);

}  // namespace quorel::service
