// The names the front end knows, read from its own sources, against the C++ lists: a code or a
// variant added on one side only would reach the other as an unknown text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/records/app_replies.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/error_codes.hpp"
#include "quorel/records/events.hpp"

namespace quorel::records {
namespace {

std::string front_end_source(std::string_view relative) {
  const char* root = std::getenv("QUOREL_SOURCE_DIR");
  const std::filesystem::path base = root != nullptr ? root : "../..";
  std::ifstream in(base / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The double-quoted texts of `text` in order.
std::vector<std::string> quoted(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('"'); at != std::string_view::npos;) {
    const std::size_t end = text.find('"', at + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at + 1, end - at - 1));
    at = text.find('"', end + 1);
  }
  return out;
}

// The text between `start` and the first `stop` after it; empty when either is missing.
std::string_view between(std::string_view text, std::string_view start, std::string_view stop) {
  const auto from = text.find(start);
  if (from == std::string_view::npos) return {};
  const auto body = from + start.size();
  const auto to = text.find(stop, body);
  if (to == std::string_view::npos) return {};
  return text.substr(body, to - body);
}

template <class E>
std::vector<std::string> names_of() {
  return {EnumNames<E>::kNames.begin(), EnumNames<E>::kNames.end()};
}

TEST(FrontEndNames, ErrorCodesInTheSameOrder) {
  const std::string source = front_end_source("ui/src/api/envelope.ts");
  ASSERT_FALSE(source.empty()) << "ui/src/api/envelope.ts not found";
  const auto list = between(source, "export const knownErrorCodes = [", "] as const;");
  ASSERT_FALSE(list.empty()) << "knownErrorCodes not found";
  EXPECT_EQ(quoted(list), names_of<ErrorKind>());
}

// The import screen's lists: the formats it can name and the warnings it can show, in order.
TEST(FrontEndNames, ImportFormatsAndWarningCodesInTheSameOrder) {
  const std::string source = front_end_source("ui/src/tools/ImportCard.tsx");
  ASSERT_FALSE(source.empty()) << "ui/src/tools/ImportCard.tsx not found";
  const struct {
    const char* list;
    std::vector<std::string> names;
  } cases[] = {
      {"IMPORT_FORMATS", names_of<ImportFormatDto>()},
      {"IMPORT_WARNING_CODES", names_of<ImportWarningCode>()},
  };
  for (const auto& c : cases) {
    const auto body = between(source, "export const " + std::string(c.list) + " = [", "] as const;");
    ASSERT_FALSE(body.empty()) << c.list << " not found";
    EXPECT_EQ(quoted(body), c.names) << c.list;
  }
}

// Union types of the front end: the same set of names.
TEST(FrontEndNames, UnionTypesHoldTheSameVariants) {
  const std::string source = front_end_source("ui/src/api/types.ts");
  ASSERT_FALSE(source.empty()) << "ui/src/api/types.ts not found";
  struct Case {
    const char* type;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"ItemKind", names_of<ItemKind>()},
      {"FieldKind", names_of<FieldKind>()},
      {"LockReason", names_of<LockReason>()},
      {"LanguageSetting", names_of<LanguageSetting>()},
      {"ThemeSetting", names_of<ThemeSetting>()},
      {"BackupFrequency", names_of<BackupFrequency>()},
      {"BackupMode", names_of<BackupModeDto>()},
      {"HardwareKeyUnsupportedReason", names_of<HardwareKeyUnsupportedReason>()},
      {"QuickUnlockMethod", names_of<QuickUnlockMethod>()},
      {"QuickUnlockReason", names_of<QuickUnlockReason>()},
      {"SyncState", names_of<SyncState>()},
      {"LinkPollState", names_of<LinkPollState>()},
      {"DevicePlatform", names_of<DevicePlatform>()},
      {"DeviceState", names_of<DeviceState>()},
      {"UpdateInstallState", names_of<UpdateInstallState>()},
  };
  for (const auto& c : cases) {
    const auto body = between(source, "export type " + std::string(c.type) + " = ", ";");
    ASSERT_FALSE(body.empty()) << c.type << " not found";
    auto theirs = quoted(body);
    auto ours = c.names;
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(theirs, ours) << c.type;
  }
}

}  // namespace
}  // namespace quorel::records
