#pragma once
// The reply envelopes the tests expect, written out as the front end receives them.

#include <string>
#include <string_view>

namespace quorel::commands::testing {

inline std::string ok(std::string_view data) { return R"({"ok":true,"data":)" + std::string(data) + R"(,"error":null})"; }
inline std::string failure(std::string_view code, std::string_view message) {
  return R"({"ok":false,"data":null,"error":{"code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + R"("}})";
}

}  // namespace quorel::commands::testing
