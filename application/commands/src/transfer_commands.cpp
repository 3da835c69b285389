/*
 * Reads the import and export arguments and runs the matching service operation. Preview and
 * commit share a struct and a reader, and commit is given its path and options afresh, with
 * nothing carried over here from the preview. The jobs move non-secret fields out of the struct,
 * so one struct serves one job.
 */
#include "transfer_commands.hpp"

#include <utility>

#include "quorel/records/args.hpp"
#include "quorel/service/export.hpp"
#include "quorel/service/import.hpp"

namespace quorel::commands {

std::expected<ImportArgs, std::string> import_read(const CallArgs& args) {
  ImportArgs out;
  QUOREL_ARG_TAKE(out.path, args.optional<std::string>("path"));
  QUOREL_ARG_TAKE(out.options, args.required<records::ImportOptionsDto>("options", records::import_options_read));
  return out;
}

std::expected<ExportFileArgs, std::string> export_file_read(const CallArgs& args) {
  ExportFileArgs out;
  QUOREL_ARG_TAKE(out.format, args.required<records::ExportFormatDto>("format"));
  QUOREL_ARG_TAKE(out.path, args.optional<std::string>("path"));
  QUOREL_ARG_TAKE(out.master_password, args.required<core::SecretString>("masterPassword"));
  QUOREL_ARG_TAKE(out.pin, args.optional<core::SecretString>("pin"));
  return out;
}

service::AppResult<records::ImportPreview> import_preview_job(service::AppService& service, ImportArgs& args) {
  // The path and the options are the operation's from here.
  const std::optional<std::string> path = std::move(args.path);
  // After the moves args must not be read again: a moved-from optional still reports that it holds
  // a value, so testing args.path would mislead.
  const records::ImportOptionsDto options = std::move(args.options);
  return service::import_preview_build(service, path, options);
}

service::AppResult<records::ImportResult> import_commit_job(service::AppService& service, ImportArgs& args) {
  const std::optional<std::string> path = std::move(args.path);
  const records::ImportOptionsDto options = std::move(args.options);
  return service::import_commit_apply(service, path, options);
}

service::AppResult<records::ExportResult> export_file_job(service::AppService& service, ExportFileArgs& args) {
  // The master password and the PIN are wiped with the arguments when the job ends.
  const std::optional<std::string> path = std::move(args.path);
  // A missing path is passed on as an empty optional, not as an empty string.
  return service::vault_export(service, args.format, path, args.master_password, args.pin);
}

}  // namespace quorel::commands
