#pragma once
// The import and export commands: another manager's export previewed and committed into the open
// vault, and the open vault written to a plaintext export file once the master password has been
// presented again. Formats, mapping and entry rules are the import service's.

#include <expected>
#include <optional>
#include <string>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
class AppService;
}

namespace quorel::commands {

struct ImportArgs {
  std::optional<std::string> path;
  records::ImportOptionsDto options;
};
struct ExportFileArgs {
  records::ExportFormatDto format = records::ExportFormatDto::QuorelJson;
  std::optional<std::string> path;
  core::SecretString master_password;
  std::optional<core::SecretString> pin;
};

std::expected<ImportArgs, std::string> import_read(const CallArgs& args);
std::expected<ExportFileArgs, std::string> export_file_read(const CallArgs& args);

service::AppResult<records::ImportPreview> import_preview_job(service::AppService& service, ImportArgs& args);
service::AppResult<records::ImportResult> import_commit_job(service::AppService& service, ImportArgs& args);
service::AppResult<records::ExportResult> export_file_job(service::AppService& service, ExportFileArgs& args);

}  // namespace quorel::commands
