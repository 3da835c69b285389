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

// Scalar values in a UTF-8 text (each invalid byte counts as one).
std::size_t scalar_count(std::string_view text) noexcept;
std::string_view trim_white_space(std::string_view text) noexcept;
bool is_blank(std::string_view text) noexcept;
// Below U+0020, or U+007F to U+009F.
bool has_control_character(std::string_view text) noexcept;
// Full Unicode lower-casing (final sigma, U+0130 ...); invalid bytes become U+FFFD.
std::string lower_case(std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// A path as shown to the user.
std::string path_display(const std::filesystem::path& path);
// Exactly 32 hexadecimal digits of either case, else "id non valido" (invalid_input).
AppResult<core::Id> id_from_hex(std::string_view text);

}  // namespace quorel::service
