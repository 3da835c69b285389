#pragma once
// Small helpers shared by the record tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorel/core/secret.hpp"
#include "quorel/records/json.hpp"

namespace quorel::records::testing {

inline std::string str(const core::SecretString& s) { return std::string(s.view()); }

// Parses a call's JSON for a test; a parse failure fails the test.
inline JsonValue parse(std::string_view text) {
  auto v = json_parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text);
  return v ? std::move(*v) : JsonValue{};
}

// The failure text of a result, or "ok".
template <class R>
std::string outcome(const R& r) {
  if (r) return "ok";
  if constexpr (requires { r.error().text; }) {
    return r.error().text;
  } else {
    return std::string(r.error());
  }
}

}  // namespace quorel::records::testing
