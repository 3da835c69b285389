#pragma once
// The parts of quorel/service/tools.hpp used only inside the service.

#include "quorel/service/tools.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/qr.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/service/adapters.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// "la lettura del QR non è più valida: leggi di nuovo il QR" (invalid_input): the item save's
// answer to a token that finds no pending scan.
AppError qr_scan_stale_error();
AppError png_unsupported_error();
// A colour picture of the clipboard or the screen as grey, transparent pixels white.
AppResult<core::qr::LumaImage> luma_from_rgba(const RgbaImage& image);

}  // namespace quorel::service
