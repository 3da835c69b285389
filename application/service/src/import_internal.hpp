#pragma once
// The parts of quorel/service/import.hpp used only inside the service.

#include "quorel/service/import.hpp"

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
#include "error_internal.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/items.hpp"

namespace quorel::service {

// The path given (not trimmed; an empty text is "percorso vuoto"), or the one the user picks.
AppResult<std::filesystem::path> import_path_resolve(AppService& service, const std::optional<std::string>& path);
AppResult<ImportRun> import_run(AppService& service, std::span<const std::uint8_t> bytes,
                                const records::ImportOptionsDto& options, const core::Id& vault, bool keep_entries);
// Leaves out the entries equal by duplicate key to a live vault entry, each with a duplicate
// warning at its record; the stored warnings end sorted by record (stable).
void import_skip_existing(import::ImportOutcome& outcome, std::span<const storage::StoredItem> vault_entries);

}  // namespace quorel::service
