/*
 * Writes one fixed vault through the own JSON, simple CSV and Bitwarden CSV writers and compares
 * each result byte for byte with a golden file. The golden tests build the vault anew, check the
 * exported and skipped counts against its five entries, then hand the bytes to a shared check that
 * can also regenerate the file. The remaining tests need no data files: they hold an empty vault,
 * CSV quoting and a vault of notes alone against literals in the code.
 */
#include "quorel/import/export.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "vault_fixture.hpp"

namespace quorel::import {
namespace {

// Without the variable the path is relative, so the data is then found only when the tests run
// from a directory directly under the source root.
std::string data_path(std::string_view name) {
  const char* root = std::getenv("QUOREL_SOURCE_DIR");
  return std::string(root ? root : "..") + "/quorel-import/tests/data/" + std::string(name);
}

std::string file_read(std::string_view name) {
  std::ifstream in(data_path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// QUOREL_GOLDEN_WRITE=1 rewrites the golden files from the writers (then review the diff).
void golden_check(std::string_view name, const core::SecretString& bytes) {
  if (std::getenv("QUOREL_GOLDEN_WRITE") != nullptr) {
    std::ofstream(data_path(name), std::ios::binary) << bytes.view();
  }
  // After a rewrite the temporary output stream is already closed, so this reads back what was
  // just written. A missing file reads as empty and stops at the assertion below.
  const std::string golden = file_read(name);
  ASSERT_FALSE(golden.empty()) << name;
  // Comparing inside EXPECT_TRUE keeps both contents out of the failure message.
  EXPECT_TRUE(bytes.view() == golden) << name << " differs from its golden file";
}

TEST(ExportGolden, OwnJson) {
  const auto vault = test::fixed_vault();
  auto out = export_quorel_json(vault, 1733000000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exported, 5u);
  EXPECT_EQ(out->skipped, 0u);
  EXPECT_EQ(out->bytes.capacity(), out->bytes.size());  // one buffer of exactly the measured size
  golden_check("export_fixed.json", out->bytes);
}

TEST(ExportGolden, ChromeCsv) {
  const auto vault = test::fixed_vault();
  auto out = export_simple_csv(vault);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exported, 2u);
  EXPECT_EQ(out->skipped, 3u);
  EXPECT_EQ(out->bytes.capacity(), out->bytes.size());
  golden_check("export_fixed_chrome.csv", out->bytes);
}

TEST(ExportGolden, BitwardenCsv) {
  const auto vault = test::fixed_vault();
  auto out = export_bitwarden_csv(vault);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exported, 5u);
  EXPECT_EQ(out->skipped, 0u);
  EXPECT_EQ(out->bytes.capacity(), out->bytes.size());
  golden_check("export_fixed_bitwarden.csv", out->bytes);
}

TEST(ExportOwnJson, EmptyVaultIsSevenLines) {
  auto out = export_quorel_json({}, -3);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->bytes.view(),
            "{\n  \"format\": \"quorel-export\",\n  \"version\": 1,\n  \"exported_at\": -3,\n"
            "  \"folders\": [],\n  \"items\": []\n}\n");
  EXPECT_EQ(out->exported, 0u);
}

TEST(CsvRecordWrite, QuotingTable) {
  const struct {
    std::string_view field;
    std::string_view written;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {" ", "\" \""},
      {"a,b", "\"a,b\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"tab\tinside", "tab\tinside"},
      {"\tlead-tab", "\tlead-tab"},  // only a space at either end asks for quotes
      {"mid space", "mid space"},
  };
  for (const auto& c : cases) {
    core::SecretString buf;
    core::json::JsonOut out(&buf);
    const std::string_view one[] = {c.field};
    csv_record_write(out, one);
    EXPECT_EQ(buf.view(), std::string(c.written) + "\n") << c.written;
    EXPECT_EQ(out.count(), buf.size());
  }
  core::SecretString buf;
  core::json::JsonOut out(&buf);
  const std::string_view row[] = {"a", "", "b"};
  csv_record_write(out, row);
  EXPECT_EQ(buf.view(), "a,\"\",b\n");
}

TEST(ExportCsv, OnlyNotesGiveTheHeaderAlone) {
  core::WipedList<ExportEntry> v;
  ExportEntry e;
  e.id = test::id_of(1);
  e.item.type = core::ItemKind::Note;
  e.item.notes = test::s("n");
  v.push_back(e);
  // Type and notes carry over, so this is a second note, now trashed. Two entries with skipped at
  // 1 mean that the trashed one is counted neither as exported nor as skipped.
  e.id = test::id_of(2);
  e.item.trashed_at = 5;
  v.push_back(e);
  auto out = export_simple_csv(v);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->bytes.view(), "name,url,username,password,note\n");
  EXPECT_EQ(out->exported, 0u);
  EXPECT_EQ(out->skipped, 1u);
}

}  // namespace
}  // namespace quorel::import
