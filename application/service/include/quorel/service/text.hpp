#pragma once
// Text rules of input: UTF-8, lengths in Unicode scalar values, Unicode White_Space trimming,
// full Unicode lower-casing, control characters, and ids written as hexadecimal.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorel/core/values.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {

// A path as shown to the user.
std::string path_display(const std::filesystem::path& path);
// Exactly 32 hexadecimal digits of either case, else "id non valido" (invalid_input).
AppResult<core::Id> id_from_hex(std::string_view text);

}  // namespace quorel::service
