#pragma once
// The parts of quorel/service/text.hpp used only inside the service.

#include "quorel/service/text.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorel/core/values.hpp"
#include "error_internal.hpp"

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

}  // namespace quorel::service
