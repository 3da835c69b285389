#pragma once
// The parts of quorel/service/small_ops.hpp used only inside the service.

#include "quorel/service/small_ops.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel/core/health/strength.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/records/vault_replies.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/key_slots.hpp"

namespace quorel::service {

// The strength reply of one rating, every text copied.
records::StrengthEstimate crack_time_text(const core::health::StrengthRating& rating);
// The recovery code's text; the secret is wiped before the call returns.
core::SecretString recovery_code_text(core::SecretArray<32>& secret);
// A newly registered key as the vault's slot writer takes it, stamped with the current time.
storage::NewHardwareKey recovery_result_build(AppService& service, std::optional<std::string> name,
                                              const core::HardwareKeyParams& params,
                                              const core::SecretArray<32>& hmac_secret);
// The first entry whose key is this text: none when absent or null; an integer that fits in
// signed 64 bits; anything else invalid.
CborLookup<std::int64_t> cbor_map_text_find(const CborValue& map, std::string_view key);
// The same for a text of at most 320 bytes.
CborLookup<std::string> cbor_map_text_get(const CborValue& map, std::string_view key);

}  // namespace quorel::service
