#pragma once
// Table-driven checks of argument readers: each case is a JSON text, the outcome ("ok" or the
// exact failure text) and, for "ok", the record it must read as.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "test_support.hpp"

namespace quorel::records::testing {

template <class R>
struct ReadCase {
  const char* json;
  std::string_view outcome;
  R value{};
};

// Records holding secrets are compared without printing them.
template <class R, class F>
void expect_reads(std::initializer_list<ReadCase<R>> cases, F&& read) {
  for (const auto& c : cases) {
    auto r = read(parse(c.json));
    EXPECT_EQ(outcome(r), c.outcome) << c.json;
    if (r && c.outcome == "ok") {
      EXPECT_TRUE(*r == c.value) << c.json;
    }
  }
}

}  // namespace quorel::records::testing
