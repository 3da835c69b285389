/*
 * Declares the typed arguments, readers and jobs of the password tools. A reader builds the struct
 * or returns an error text, and the job then works on that struct by reference. Text that may be
 * secret is held as SecretString, while tokens, item ids and options are ordinary values.
 */
#pragma once
// The password-tool commands (TOTP set-up by QR code, generator, strength, health, breach check)
// and the clipboard copy of a text the front end already holds. The rules are the service's;
// these read the arguments and hand them over.

#include <expected>
#include <optional>
#include <string>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
// The jobs only take a reference to it, so this header does not pull in the service's definition.
class AppService;
}

namespace quorel::commands {

struct TotpQrScanArgs {
  // Only an initial value: totp_qr_scan_read requires source, so Clipboard is not assumed when the
  // caller leaves it out.
  records::QrSource source = records::QrSource::Clipboard;
  // Empty when the caller names no item; the scan job passes that on rather than putting an empty
  // string in its place.
  std::optional<std::string> item_id;
};
struct TotpQrDiscardArgs {
  std::string token;
};
struct GeneratorArgs {
  records::GeneratorOptionsDto options;
};
struct StrengthArgs {
  core::SecretString password;
};
struct ClipboardCopyArgs {
  // Held as a secret whatever the text is, since nothing in the call says whether it is a password
  // or something harmless.
  core::SecretString value;
};

std::expected<TotpQrScanArgs, std::string> totp_qr_scan_read(const CallArgs& args);
std::expected<TotpQrDiscardArgs, std::string> totp_qr_discard_read(const CallArgs& args);
std::expected<GeneratorArgs, std::string> generator_generate_read(const CallArgs& args);
std::expected<StrengthArgs, std::string> strength_estimate_read(const CallArgs& args);
std::expected<ClipboardCopyArgs, std::string> clipboard_copy_read(const CallArgs& args);

service::AppResult<records::TotpScanResult> totp_qr_scan_job(service::AppService& service, TotpQrScanArgs& args);
service::AppResult<void> totp_qr_discard_job(service::AppService& service, TotpQrDiscardArgs& args);
service::AppResult<records::GeneratedPassword> generator_generate_job(service::AppService& service,
                                                                      GeneratorArgs& args);
service::AppResult<records::StrengthEstimate> strength_estimate_job(service::AppService& service,
                                                                    StrengthArgs& args);
// This job and the breach check take the service alone, so the caller cannot narrow them to chosen
// items.
service::AppResult<records::HealthReport> password_health_job(service::AppService& service);
service::AppResult<records::BreachReport> breach_check_job(service::AppService& service);
service::AppResult<records::CopyResult> clipboard_copy_job(service::AppService& service, ClipboardCopyArgs& args);

}  // namespace quorel::commands
