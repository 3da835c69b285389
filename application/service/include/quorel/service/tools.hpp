#pragma once
// The service halves of the password tools: the TOTP code of a saved item, the QR scan that
// leaves a pending TOTP key in the session, the generator, the password-health report and the
// breached-password check.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/qr.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/service/adapters.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// Finds one otpauth code in the chosen source and keeps it as the session's pending scan under a
// fresh token. With an item id, the scan is for that existing login.
AppResult<records::TotpScanResult> totp_qr_scan_run(AppService& service, records::QrSource source,
                                                    std::optional<std::string_view> item_id);
// The same with the QR reader given (tests).
AppResult<records::TotpScanResult> totp_qr_scan_run(AppService& service, records::QrSource source,
                                                    std::optional<std::string_view> item_id,
                                                    const core::qr::QrReader& reader);

AppResult<records::GeneratedPassword> generator_generate_run(AppService& service,
                                                             const records::GeneratorOptionsDto& options);

// Holds the session lock for the whole run.
AppResult<records::HealthReport> password_health_run(AppService& service);

// Holds the session lock only to read the vault and to check at the end that the same vault is
// still open; a lock during the requests stops them and answers "la cassaforte è bloccata".
AppResult<records::BreachReport> breach_check_run(AppService& service);

}  // namespace quorel::service
