/*
 * Tests the CSV layer from raw text to column positions. The reader tests turn a whole text into a
 * list of short strings through steps, so that cells, line numbers and recovery after a malformed
 * record are compared at once. The others cover header normalisation, the search for a column by
 * its aliases and the guess of the delimiter.
 */
#include "quorel/import/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace quorel::import {
namespace {

using test::texts;

// Every step of reading a text: "L3 [a|b]" for a record beginning on line 3, "L2 malformed".
std::vector<std::string> steps(std::string_view text, char delimiter = ',') {
  CsvReader reader(text, delimiter);
  std::vector<std::string> out;
  for (;;) {
    CsvRead r = reader.next();
    if (r.step == CsvStep::End) break;
    // The line is the one on which the record begins, for malformed records as well.
    std::string s = "L" + std::to_string(r.record.line) + " ";
    if (r.step == CsvStep::Malformed) {
      s += "malformed";
    } else {
      s += "[";
      for (std::size_t i = 0; i < r.record.cells.size(); ++i) {
        if (i) s += "|";
        s += r.record.cells[i].view();
      }
      s += "]";
    }
    out.push_back(s);
  }
  return out;
}

using Steps = std::vector<std::string>;

// Blank lines give no record but are counted, and so is a line holding only "". LF, CR and CRLF
// each end one line, which is why two CRs move the count by two. A quote opens a quoted cell only
// as its first character; after other text, even a space, it is plain text.
TEST(CsvReader, RecordsCellsAndLineNumbers) {
  EXPECT_EQ(steps("a,b"), (Steps{"L1 [a|b]"}));
  EXPECT_EQ(steps("a,"), (Steps{"L1 [a|]"}));
  EXPECT_EQ(steps(",,"), (Steps{"L1 [||]"}));
  EXPECT_EQ(steps("h1,h2\n\nx,y\n"), (Steps{"L1 [h1|h2]", "L3 [x|y]"}));
  EXPECT_EQ(steps("h\n\"\"\nx\n"), (Steps{"L1 [h]", "L3 [x]"}));
  EXPECT_EQ(steps("a\nb\rc\r\nd"), (Steps{"L1 [a]", "L2 [b]", "L3 [c]", "L4 [d]"}));
  EXPECT_EQ(steps("a\r\rb"), (Steps{"L1 [a]", "L3 [b]"}));
  EXPECT_EQ(steps("\"x,\"\"y\"\"\nz\",w\nnext"), (Steps{"L1 [x,\"y\"\nz|w]", "L3 [next]"}));
  EXPECT_EQ(steps("ab\"c,d"), (Steps{"L1 [ab\"c|d]"}));
  EXPECT_EQ(steps(" \"q\",d"), (Steps{"L1 [ \"q\"|d]"}));
  EXPECT_EQ(steps("a;b,c", ';'), (Steps{"L1 [a|b,c]"}));
  EXPECT_EQ(steps("a\tb", '\t'), (Steps{"L1 [a|b]"}));
  EXPECT_EQ(steps(""), Steps{});
  EXPECT_EQ(steps("\n\n"), Steps{});
}

TEST(CsvReader, MalformedRecordsAreSteppedOverToTheNextLineOutsideQuotes) {
  // Something after a closing quote: the rest of the line goes, with any quoted line feeds.
  EXPECT_EQ(steps("\"abc\"x,y\nok\n"), (Steps{"L1 malformed", "L2 [ok]"}));
  EXPECT_EQ(steps("\"abc\"x,\"multi\nline\"\nok\n"), (Steps{"L1 malformed", "L3 [ok]"}));
  EXPECT_EQ(steps("h\n\"a\nb\"x\nok"), (Steps{"L1 [h]", "L2 malformed", "L4 [ok]"}));
  // A quote never closed takes the rest of the text.
  EXPECT_EQ(steps("ok\n\"never closed\nx,y\n"), (Steps{"L1 [ok]", "L2 malformed"}));
  // A quote opening a field as the very last byte.
  EXPECT_EQ(steps("a,\""), (Steps{"L1 malformed"}));
  // A lone carriage return does not end the skip.
  EXPECT_EQ(steps("\"a\"b\rc\nd"), (Steps{"L1 malformed", "L2 [d]"}));
}

TEST(CsvReader, AtMost512Cells) {
  // 511 commas separate 512 empty cells, the most a record may have. The last check adds one more
  // cell, and the line feed quoted within it is stepped over too.
  const std::string fields512 = std::string(511, ',') + "\nnext";
  auto s = steps(fields512);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1], "L2 [next]");
  CsvReader reader(fields512, ',');
  EXPECT_EQ(reader.next().record.cells.size(), 512u);
  EXPECT_EQ(steps(std::string(512, ',') + "\"a\nb\"\nnext"), (Steps{"L1 malformed", "L3 [next]"}));
}

TEST(CsvHeaders, NormalisationDropsMarksSpacesDashesAndLowersFully) {
  core::TextList cells;
  for (const char* c : {"\xEF\xBB\xBF\xEF\xBB\xBFName", " NAME ", "Time-Created", "login_username", "Login URI",
                        "E-Mail", "Nome utente", "x\xEF\xBB\xBFy", "\xC4\xB0" "D", "\xC2\xA0Tags\xE3\x80\x80"})
    cells.emplace_back(c);
  // Marks go only from the front of a header, so the one inside "x...y" stays. U+0130 lowers to i
  // plus U+0307, two code points.
  EXPECT_EQ(texts(csv_headers_normalize(cells)),
            (std::vector<std::string>{"name", "name", "timecreated", "loginusername", "loginuri", "email", "nomeutente",
                                      "x\xEF\xBB\xBFy", "i\xCC\x87" "d", "tags"}));
}

TEST(CsvHeaders, TheFirstAliasWinsWhereverItsHeaderStands) {
  core::TextList headers;
  for (const char* h : {"loginuri", "x", "url", "url"}) headers.emplace_back(h);
  constexpr std::string_view kUrl[] = {"url", "loginuri"};
  constexpr std::string_view kUri[] = {"loginuri", "url"};
  constexpr std::string_view kNone[] = {"nothing"};
  // The order of the aliases decides, not that of the columns: "url" wins at index 2 although
  // "loginuri" stands at 0. Of two equal headers the first is taken.
  EXPECT_EQ(csv_column_find(headers, kUrl), 2u);
  EXPECT_EQ(csv_column_find(headers, kUri), 0u);
  EXPECT_EQ(csv_column_find(headers, kNone), std::nullopt);
  EXPECT_EQ(csv_column_find(headers, std::span<const std::string_view>{}), std::nullopt);
  EXPECT_EQ(csv_column_find(core::TextList{}, kUrl), std::nullopt);
}

TEST(CsvDelimiterGuess, CountsTheFirstLineOutsideQuotes) {
  // The most frequent candidate wins. On a tie the comma comes first, and the semicolon and the
  // tab each beat the bar. Without a candidate the answer is a comma.
  const struct {
    std::string text;
    char delimiter;
  } cases[] = {
      {"a;b,c", ','},
      {"a;b;c,d", ';'},
      {"a\tb\tc;d,e", '\t'},
      {"a|b|c,d", '|'},
      {"a,b|c", ','},
      {"a;b|c", ';'},
      {"a\tb|c", '\t'},
      {"\"a,b,c\";d", ';'},
      {"a;b\nc,d,e,f", ';'},
      {"a;b\r,,,,", ';'},
      {"\"x\ny,,,\";z", ';'},
      {"", ','},
      {"plain", ','},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_delimiter_guess(c.text), c.delimiter) << c.text;
}

}  // namespace
}  // namespace quorel::import
