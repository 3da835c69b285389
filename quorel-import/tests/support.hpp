/*
 * Turns test text into importer input and importer results into plain strings and vectors that
 * compare and print easily.
 */
#pragma once
// Small helpers shared by the import tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/import/dispatch.hpp"

namespace quorel::import::test {

// The span borrows the text's memory, so the text must outlive it.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string str(const core::SecretString& s) { return std::string(s.view()); }
inline std::string str(const core::OptText& s) { return s ? std::string(s->view()) : std::string("<none>"); }

inline std::vector<std::string> texts(const core::TextList& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.emplace_back(t.view());
  return out;
}

inline ImportEngineOptions options_at(std::int64_t now, bool deduplicate = true) {
  ImportEngineOptions o;
  o.now = now;
  o.deduplicate = deduplicate;
  return o;
}

// The outcome of importing the text; a failed import fails the test.
inline ImportOutcome run(std::string_view text, ImportFormat format, ImportEngineOptions options = options_at(1000)) {
  auto r = import_file(bytes_of(text), format, options);
  // EXPECT rather than ASSERT, whose bare return won't compile in a function with a result; after
  // a failure the test goes on with an empty outcome.
  EXPECT_TRUE(r.has_value()) << (r ? "" : import_error_format(r.error()));
  return r ? std::move(*r) : ImportOutcome{};
}

inline std::vector<ImportWarning> warnings(const ImportOutcome& o) { return o.warnings; }

}  // namespace quorel::import::test
