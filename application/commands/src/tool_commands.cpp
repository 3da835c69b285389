/*
 * Reads the arguments of the password tools and the clipboard copy, and gives each job one service
 * operation to call. Where a job hands on a view, the view points into the argument struct, so
 * that struct must stay alive and unchanged until the operation returns. The health and breach
 * checks take no arguments and go straight to the service.
 */
#include "tool_commands.hpp"

#include <string_view>
#include <utility>

#include "quorel/records/args.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/small_ops.hpp"
#include "quorel/service/tools.hpp"

namespace quorel::commands {

std::expected<TotpQrScanArgs, std::string> totp_qr_scan_read(const CallArgs& args) {
  TotpQrScanArgs out;
  QUOREL_ARG_TAKE(out.source, args.required<records::QrSource>("source"));
  QUOREL_ARG_TAKE(out.item_id, args.optional<std::string>("itemId"));
  return out;
}

std::expected<TotpQrDiscardArgs, std::string> totp_qr_discard_read(const CallArgs& args) {
  TotpQrDiscardArgs out;
  QUOREL_ARG_TAKE(out.token, args.required<std::string>("token"));
  return out;
}

std::expected<GeneratorArgs, std::string> generator_generate_read(const CallArgs& args) {
  GeneratorArgs out;
  // The options are a nested object, so required is also given the function that reads its fields;
  // the plain values in the other readers need none.
  QUOREL_ARG_TAKE(out.options, args.required<records::GeneratorOptionsDto>("options", records::generator_options_read));
  return out;
}

std::expected<StrengthArgs, std::string> strength_estimate_read(const CallArgs& args) {
  StrengthArgs out;
  QUOREL_ARG_TAKE(out.password, args.required<core::SecretString>("password"));
  return out;
}

std::expected<ClipboardCopyArgs, std::string> clipboard_copy_read(const CallArgs& args) {
  ClipboardCopyArgs out;
  QUOREL_ARG_TAKE(out.value, args.required<core::SecretString>("value"));
  return out;
}

service::AppResult<records::TotpScanResult> totp_qr_scan_job(service::AppService& service, TotpQrScanArgs& args) {
  // Keeps absence as absence: without an item id this stays empty, and with one it becomes a view
  // of the text held in args.
  std::optional<std::string_view> item_id;
  if (args.item_id) item_id = *args.item_id;
  return service::totp_qr_scan_run(service, args.source, item_id);
}

service::AppResult<void> totp_qr_discard_job(service::AppService& service, TotpQrDiscardArgs& args) {
  return service::totp_qr_discard_run(service, args.token);
}

service::AppResult<records::GeneratedPassword> generator_generate_job(service::AppService& service,
                                                                      GeneratorArgs& args) {
  return service::generator_generate_run(service, args.options);
}

service::AppResult<records::StrengthEstimate> strength_estimate_job(service::AppService& service,
                                                                    StrengthArgs& args) {
  // Passing a view avoids a plain std::string copy of the password here, which would not wipe
  // itself when released.
  return service::strength_estimate_run(service, args.password.view());
}

service::AppResult<records::HealthReport> password_health_job(service::AppService& service) {
  return service::password_health_run(service);
}

service::AppResult<records::BreachReport> breach_check_job(service::AppService& service) {
  return service::breach_check_run(service);
}

service::AppResult<records::CopyResult> clipboard_copy_job(service::AppService& service, ClipboardCopyArgs& args) {
  // As with the strength estimate, the text is lent from the SecretString, which still owns it
  // after the call.
  return service::clipboard_copy_run(service, args.value.view());
}

}  // namespace quorel::commands
