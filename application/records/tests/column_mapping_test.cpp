/*
 * Pins how a column mapping is read from JSON, checked by the import engine and written back.
 * Table rows pass through parse, then column_mapping_read, then column_mapping_validate, and the
 * single string that comes out shows which stage refused them. The array and object readers are
 * also called directly, and the written text is compared in full before it is read back.
 */
#include "quorel/records/column_mapping.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorel/import/dispatch.hpp"
#include "quorel/import/generic_csv.hpp"

#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::outcome;
using testing::parse;
using testing::str;

// A mapping as read, through the engine's checks.
std::string check(const ReadResult<ColumnMapping>& m) {
  // The prefix keeps reader refusals apart from validation errors. A failed read has no value, so
  // it must return before *m is used.
  if (!m) return "read: " + m.error().text;
  auto valid = import::column_mapping_validate(*m);
  return valid ? "ok" : valid.error().detail;
}

// Reading settles types, validation settles meaning: "x" is a readable delimiter but not an
// allowed one, and column 512 reads well but lies past 511, the highest index accepted here. The
// key "Title" is ignored, which leaves no column chosen; columns for totp, folder, tags and
// favorite alone do not count as a choice either.
TEST(ColumnMapping, ReadingAndTheImportChecks) {
  const struct {
    const char* json;
    const char* result;
  } cases[] = {
      {"{}", "nessuna colonna scelta"},
      {"[]", "nessuna colonna scelta"},
      {R"({"Title": 0})", "nessuna colonna scelta"},
      {R"({"title": 0})", "ok"},
      {R"({"delimiter": "\t", "title": 0})", "ok"},
      {R"({"delimiter": "|", "hasHeader": true, "password": 3})", "ok"},
      {R"({"delimiter": null, "title": 0})", "ok"},
      {R"({"delimiter": ";;", "title": 0})", "read: invalid value: string \";;\", expected a character"},
      {R"({"delimiter": "", "title": 0})", "read: invalid value: string \"\", expected a character"},
      {R"({"delimiter": 44, "title": 0})", "read: invalid type: integer `44`, expected a character"},
      {R"({"delimiter": "x", "title": 0})", "separatore non ammesso"},
      {"{\"delimiter\": \"\xE2\x82\xAC\", \"title\": 0}", "separatore non ammesso"},
      {R"({"title": 1.5})", "read: invalid type: floating point `1.5`, expected usize"},
      {R"({"title": 3.0})", "read: invalid type: floating point `3.0`, expected usize"},
      {R"({"title": -1})", "read: invalid value: integer `-1`, expected usize"},
      {R"({"title": "0"})", "read: invalid type: string \"0\", expected usize"},
      {R"({"title": 511})", "ok"},
      {R"({"title": 512})", "colonna inesistente"},
      {R"({"totp": 512, "url": 0})", "colonna inesistente"},
      {R"({"title": 2, "url": 2})", "colonna usata due volte"},
      {R"({"notes": 1, "favorite": 1})", "colonna usata due volte"},
      {R"({"totp": 1, "folder": 2, "tags": 3, "favorite": 4})", "nessuna colonna scelta"},
      {R"({"hasHeader": null, "title": 0})", "read: invalid type: null, expected a boolean"},
      {R"([",", false, 0, 1, 2, 3, 4, 5, 6, 7, 8])", "ok"},
      {R"([",", false, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9])", "read: invalid length 12, expected fewer elements in array"},
      {R"([5])", "read: invalid type: integer `5`, expected a character"},
      {R"("x")", "read: invalid type: string \"x\", expected struct ColumnMapping"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(column_mapping_read(parse(c.json))), c.result) << c.json;
  }
  // With default options the generic format is refused for its absent mapping, even though the
  // input is empty as well.
  const auto none = import::import_file({}, import::ImportFormat::Generic, import::ImportEngineOptions{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "manca la mappatura");
}

// Array elements are positional: the three given here fill delimiter, header flag and title, and
// the others must equal those of a default-constructed mapping.
TEST(ColumnMapping, ShortArrayLeavesTheRestUnset) {
  auto m = column_mapping_array_read(parse(R"([";", true, 0])"));
  ASSERT_TRUE(m);
  ColumnMapping expected;
  expected.delimiter = U';';
  expected.has_header = true;
  expected.title = 0;
  EXPECT_EQ(*m, expected);
}

TEST(ColumnMapping, WrittenWithAllElevenKeysAndReadBack) {
  ColumnMapping m;
  m.delimiter = U'\t';
  m.title = 0;
  // 2^64 - 1 must survive the round trip digit for digit; a detour through a double would round
  // it. The column limit belongs to validation, so the reader takes this value.
  m.password = 18446744073709551615u;
  core::SecretString out;
  JsonWriter w(out);
  value_write(w, m);
  // Unset columns are written as null, not left out, and the tab delimiter is escaped.
  EXPECT_EQ(str(out),
            R"({"delimiter":"\t","hasHeader":false,"title":0,"url":null,"username":null,)"
            R"("password":18446744073709551615,"notes":null,"totp":null,"folder":null,"tags":null,"favorite":null})");
  auto back = column_mapping_object_read(parse(out.view()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace quorel::records
