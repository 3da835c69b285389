// The command names the page may call, read from its own source, against the command table: a
// name on one side only is a call answered "unsupported", or a command no screen can reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/commands/command_table.hpp"

namespace quorel::commands {
namespace {

std::string front_end_source(std::string_view relative) {
  const char* root = std::getenv("QUOREL_SOURCE_DIR");
  const std::filesystem::path base = root != nullptr ? root : "../..";
  std::ifstream in(base / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The double-quoted texts between `start` and the first `stop` after it.
std::vector<std::string> quoted_between(std::string_view text, std::string_view start, std::string_view stop) {
  std::vector<std::string> out;
  const auto from = text.find(start);
  if (from == std::string_view::npos) return out;
  const auto to = text.find(stop, from + start.size());
  if (to == std::string_view::npos) return out;
  const std::string_view body = text.substr(from + start.size(), to - from - start.size());
  for (std::size_t at = body.find('"'); at != std::string_view::npos;) {
    const std::size_t end = body.find('"', at + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(body.substr(at + 1, end - at - 1));
    at = body.find('"', end + 1);
  }
  return out;
}

TEST(FrontEndCommands, TheNameListHoldsTheCommandTable) {
  const std::string source = front_end_source("ui/src/api/commands.ts");
  ASSERT_FALSE(source.empty()) << "ui/src/api/commands.ts not found";
  auto theirs = quoted_between(source, "export const COMMAND_NAMES = [", "] as const;");
  ASSERT_FALSE(theirs.empty()) << "COMMAND_NAMES not found";
  std::vector<std::string> ours;
  for (const CommandEntry& entry : command_table().entries()) ours.emplace_back(entry.name);
  std::sort(theirs.begin(), theirs.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(theirs, ours);
}

}  // namespace
}  // namespace quorel::commands
