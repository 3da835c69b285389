#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorel::shell {

// "%XX" escapes decoded; a "%" not followed by two hexadecimal digits makes the whole text invalid.
std::optional<std::string> percent_decode(std::string_view in);

}  // namespace quorel::shell
