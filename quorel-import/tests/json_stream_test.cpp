// The JSON readers check the whole document first and then read each record where it stands:
// what they pass over is never copied, a document is refused exactly as a whole reading refused
// it, and long lists inside a record end as the entry builder would have cut the full lists.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/import/dispatch.hpp"
#include "support.hpp"

namespace quorel::import {
namespace {

using test::bytes_of;
using F = ImportFormat;
using W = ImportWarningCode;

// The separator goes between units only, so the result can be put inside brackets as it is; n of 0
// gives an empty string.
std::string repeat(std::string_view unit, std::size_t n, std::string_view sep = ",") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += sep;
    out += unit;
  }
  return out;
}

// Extra members are placed before items and must bring their own trailing comma, as in "x":5, with
// the comma included.
std::string own_doc(std::string_view items, std::string_view extra = "") {
  return "{\"format\":\"quorel-export\",\"version\":1," + std::string(extra) + "\"items\":[" + std::string(items) +
         "]}";
}

std::string bw_doc(std::string_view items, std::string_view extra = "") {
  return "{" + std::string(extra) + "\"items\":[" + std::string(items) + "]}";
}

// Returns how many times the release observer fires during one import. The count is static so that
// the lambda needs no capture, and it is therefore set back to zero on each call.
std::size_t wiping_releases(std::string_view text, F format) {
  static std::size_t count = 0;
  count = 0;
  core::detail::set_release_observer([](const void*, std::size_t) { ++count; });
  auto r = import_file(bytes_of(text), format, test::options_at(1000));
  // Removing the observer while r is still alive keeps the release of the imported result out of
  // the count.
  core::detail::set_release_observer(nullptr);
  EXPECT_TRUE(r) << text.substr(0, 80);
  return count;
}

TEST(JsonImportReading, PassesOverUnknownMembersWithoutCopyingThem) {
  // The run with 10 must come first: it fills the static baselines that the run with 2000 is
  // compared with.
  for (const std::size_t n : {std::size_t{10}, std::size_t{2000}}) {
    SCOPED_TRACE(n);
    const std::string strings = "[" + repeat("\"skipped text\"", n) + "]";
    // The unknown member x appears both in the document and inside an item, so passing over is
    // measured at both levels.
    const std::size_t own = wiping_releases(
        own_doc("{\"type\":\"login\",\"title\":\"t\",\"x\":" + strings + "},0", "\"x\":" + strings + ","), F::QuorelJson);
    const std::size_t bw =
        wiping_releases(bw_doc("{\"type\":1,\"name\":\"t\",\"x\":" + strings + "},0", "\"x\":" + strings + ","),
                        F::BitwardenJson);
    static std::size_t own_small = 0, bw_small = 0;
    if (n == 10) {
      own_small = own;
      bw_small = bw;
    } else {
      // Nothing more is allocated and wiped for 2000 passed-over strings than for 10.
      EXPECT_EQ(own, own_small);
      EXPECT_EQ(bw, bw_small);
    }
  }
}

TEST(JsonImportReading, RefusesWhatTheWholeReadingRefused) {
  // In the document-level case the outer object makes 128 levels with these 127 arrays. The
  // accepted case below reaches only 122: the object, the array of x and 120 nested arrays.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const struct {
    std::string own_extra, own_items, bw_extra, bw_items;
    bool ok;
  } cases[] = {
      {"\"x\":1e999,", "", "\"x\":1e999,", "", false},
      {"\"x\":[" + std::string(400, '9') + "],", "", "\"x\":[" + std::string(400, '9') + "],", "", false},
      {"", "{\"type\":\"login\",\"x\":{\"y\":-1e400}}", "", "{\"type\":1,\"x\":{\"y\":-1e400}}", false},
      {"\"x\":" + deep + ",", "", "\"x\":" + deep + ",", "", false},
      {"", "{\"type\":\"login\",\"x\":" + deep + "}", "", "{\"type\":1,\"x\":" + deep + "}", false},
      {"", "0,{\"x\":\"\\ud800\"}", "", "0,{\"x\":\"\\ud800\"}", false},
      {"", "0,[1 2]", "", "0,[1 2]", false},
      // Within the limit, and numbers a float holds: passed over.
      {"\"x\":[" + std::string(120, '[') + std::string(120, ']') + ", -0, 1e300, " + std::string(300, '9') + "],",
       "{\"type\":\"login\",\"title\":\"t\",\"x\":[1e-400]}", "\"x\":[1e300],", "{\"type\":1,\"name\":\"t\",\"x\":-0}",
       true},
  };
  // Each fault sits in a member or element that the import would not use, yet it refuses the whole
  // document: numbers too large for a double, too much nesting, an unpaired surrogate, a missing
  // comma. Underflow is no fault, so 1e-400 passes, as do 300 nines, which stay below the largest
  // double.
  for (const auto& c : cases) {
    const std::string own = own_doc(c.own_items, c.own_extra);
    auto a = import_file(bytes_of(own), F::QuorelJson, test::options_at(1000));
    EXPECT_EQ(a.has_value(), c.ok) << own.substr(0, 120);
    if (!a) {
      EXPECT_EQ(import_error_format(a.error()), "file non valido: JSON di Quorel");
    }
    const std::string bw = bw_doc(c.bw_items, c.bw_extra);
    auto b = import_file(bytes_of(bw), F::BitwardenJson, test::options_at(1000));
    EXPECT_EQ(b.has_value(), c.ok) << bw.substr(0, 120);
    if (!b) {
      EXPECT_EQ(import_error_format(b.error()), "file non valido: JSON di Bitwarden");
    }
    if (a && b) {
      EXPECT_EQ(a->entries.size(), 1u);
      EXPECT_EQ(b->entries.size(), 1u);
    }
  }
}

TEST(JsonImportReading, ARepeatedNameKeepsItsLaterValueOnly) {
  // Both outcomes are tried for each order: a bad value followed by a good one is accepted (b),
  // and a good one followed by a bad one is refused (c). In an object used as type, a repeated key
  // counts once (d, e), but two different keys are ambiguous (f).
  const auto own = test::run(own_doc("{\"type\":\"x\",\"type\":\"login\",\"title\":\"a\",\"password\":\"p\"},"
                                     "{\"type\":\"login\",\"title\":\"b\",\"urls\":5,\"urls\":[\"u\"]},"
                                     "{\"type\":\"login\",\"title\":\"c\",\"urls\":[\"u\"],\"urls\":5},"
                                     "{\"type\":{\"login\":null,\"login\":null},\"title\":\"d\"},"
                                     "{\"type\":{\"login\":1,\"login\":null},\"title\":\"e\",\"notes\":\"n\"},"
                                     "{\"type\":{\"login\":null,\"note\":null},\"title\":\"f\"},"
                                     "{\"type\":\"folder\",\"type\":\"note\",\"title\":\"g\",\"notes\":\"n\"}"),
                             F::QuorelJson);
  std::vector<std::string> titles;
  for (const auto& e : own.entries) titles.push_back(test::str(e.item.title));
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "d", "e", "g"}));
  // Items are numbered from 1 in document order, so c is 3 and f is 6.
  EXPECT_EQ(own.warnings, (std::vector<ImportWarning>{{3, W::Malformed}, {6, W::Malformed}}));

  // The same rule holds one level down, in the login object, and in the folder list, where the
  // later id "f" makes the folder valid.
  const auto bw = test::run(bw_doc("{\"type\":1,\"login\":5,\"login\":{\"password\":\"p\"},\"name\":\"a\"},"
                                   "{\"type\":1,\"login\":{\"password\":\"p\"},\"login\":5,\"name\":\"b\"},"
                                   "{\"type\":\"1\",\"type\":2,\"notes\":\"n\",\"name\":\"c\"}",
                                   "\"folders\":[{\"id\":5,\"id\":\"f\",\"name\":\"Casa\"}],"),
                            F::BitwardenJson);
  ASSERT_EQ(bw.entries.size(), 2u);
  EXPECT_EQ(test::str(bw.entries[0].item.title), "a");
  EXPECT_EQ(test::str(bw.entries[1].item.title), "c");
  EXPECT_EQ(bw.warnings, (std::vector<ImportWarning>{{2, W::Malformed}}));
  EXPECT_EQ(test::texts(bw.folders), (std::vector<std::string>{"Casa"}));
}

// What the entry builder makes of `item` handed in whole.
ImportOutcome built_whole(core::Item item) {
  // Record number 1 and time 1000 match what reading a document with one item gives; otherwise
  // warnings or times would differ for reasons unrelated to the lists.
  ImportSink sink(test::options_at(1000));
  EXPECT_TRUE(sink.entry_build(1, std::move(item), std::nullopt));
  // The format passed here is also used for the Bitwarden comparisons. That does no harm because
  // expect_same does not compare the format.
  return std::move(sink).finish(F::QuorelJson);
}

void expect_same(const ImportOutcome& read, const ImportOutcome& whole) {
  // A fatal check, since the loop indexes both lists by the size of the first.
  ASSERT_EQ(read.entries.size(), whole.entries.size());
  for (std::size_t i = 0; i < read.entries.size(); ++i) EXPECT_TRUE(read.entries[i].item == whole.entries[i].item) << i;
  EXPECT_EQ(read.warnings, whole.warnings);
}

core::PasswordHistoryEntry history(std::string_view value, std::int64_t t) {
  core::PasswordHistoryEntry h;
  h.value.assign(value);
  h.changed_at = t;
  return h;
}

// Sets the values a reader gives an item without times. They must stay equal to those, because the
// whole item is compared and not just the list under test.
core::Item login(std::string_view title) {
  core::Item item;
  item.v = 1;
  item.type = core::ItemKind::Login;
  item.title.assign(title);
  item.created_at = 1000;
  item.modified_at = 1000;
  return item;
}

TEST(JsonImportReading, LongListsEndAsTheWholeListsWould) {
  // Own export: URLs (blank, too long, more than 32), tags (repeats, long ones, more than 64),
  // fields (100 and 101) and a long history with equal times.
  struct ListCase {
    std::string member;
    std::vector<std::string> elements;
  };
  // After the blank and the 3000-character URL come 40 more with only 7 different hosts, so
  // repeats also run past the limit.
  std::vector<std::string> urls = {" ", std::string(3000, 'u')};
  for (int i = 0; i < 40; ++i) urls.push_back("https://h" + std::to_string(i % 7) + ".example");
  std::vector<std::string> tags;
  for (int i = 0; i < 63; ++i) tags.push_back("t" + std::to_string(i));
  // These 300 elements are blank or t1 with spaces around it. They follow 63 distinct tags, so a
  // reader that stopped after a fixed number of elements would miss the tags added after them.
  for (int i = 0; i < 300; ++i) tags.push_back(i % 2 ? " t1 " : "");
  // This tag and the next share their first 64 characters and differ only after that.
  tags.push_back(std::string(70, 'x'));
  tags.push_back(std::string(64, 'x') + "y");
  tags.push_back("t1");
  tags.push_back("t99");
  // Here 63 distinct tags are followed by "last" as the 64th, and then by a repeat that arrives
  // when 64 are already held.
  std::vector<std::string> tags_64(tags.begin(), tags.begin() + 63);
  tags_64.push_back("last");
  tags_64.push_back("t5");
  for (const auto& c : {ListCase{"urls", urls}, ListCase{"tags", tags}, ListCase{"tags", tags_64}}) {
    SCOPED_TRACE(c.member);
    std::string json;
    core::Item item = login("t");
    for (const auto& e : c.elements) {
      // The same elements go into the JSON text and into the item. They are pasted in without
      // escaping, so they must not contain quotes or backslashes.
      json += (json.empty() ? "\"" : ",\"") + e + "\"";
      (c.member == "urls" ? item.urls : item.tags).emplace_back(e);
    }
    expect_same(test::run(own_doc("{\"type\":\"login\",\"title\":\"t\",\"" + c.member + "\":[" + json + "]}"),
                          F::QuorelJson),
                built_whole(std::move(item)));
  }
  for (const std::size_t n : {std::size_t{100}, std::size_t{101}, std::size_t{5000}}) {
    core::Item item = login("t");
    std::string json;
    for (std::size_t i = 0; i < n; ++i) {
      json += std::string(i ? "," : "") + "[\"l\",\"text\",\"v\"]";
      item.fields.push_back(core::CustomField{core::SecretString("l"), core::FieldKind::Text, core::SecretString("v")});
    }
    expect_same(test::run(own_doc("{\"type\":\"login\",\"title\":\"t\",\"fields\":[" + json + "]}"), F::QuorelJson),
                built_whole(std::move(item)));
  }
  // Times repeating out of order, and falling (the newest come first).
  auto time_of = [](std::size_t i, std::size_t n, bool falling) {
    // The scattered times run 0, 62, 27 and so on within 0 to 96 and repeat after 97 entries, so
    // even the shortest list has ties. The falling ones go from n down to 1.
    return static_cast<std::int64_t>(falling ? n - i : (i * 7919) % 97);
  };
  for (const std::size_t n : {std::size_t{100}, std::size_t{150}, std::size_t{3000}}) {
    for (const auto& [oversize, falling] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
      core::Item item = login("t");
      std::string json;
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t t = time_of(i, n, falling);
        std::string value = "p" + std::to_string(i);
        // One value of 4097 characters near the end checks that an oversized entry has the same
        // effect, warnings included, when read one by one as in a whole list.
        if (oversize && i == n - 3) value = std::string(4097, 'p');
        json += std::string(i ? "," : "") + "[\"" + value + "\"," + std::to_string(t) + "]";
        item.password_history.push_back(history(value, t));
      }
      expect_same(
          test::run(own_doc("{\"type\":\"login\",\"title\":\"t\",\"password_history\":[" + json + "]}"), F::QuorelJson),
          built_whole(std::move(item)));
    }
  }

  // Bitwarden: URIs, fields (some the conversion drops) and a history with dated and undated entries.
  {
    core::Item item = login("t");
    std::string json;
    for (int i = 0; i < 60; ++i) {
      // The blank test comes first, so 0 and 55, which are multiples of both 5 and 11, give a
      // blank and not a long URI.
      const std::string u = i % 5 == 0 ? "  " : i % 11 == 0 ? std::string(2100, 'w') : "h" + std::to_string(i);
      json += std::string(i ? "," : "") + "{\"uri\":\"" + u + "\"}";
      // Blank URIs are left out of the expected item, while the long ones stay in for the entry
      // builder to deal with.
      if (i % 5 != 0) item.urls.emplace_back(u);
    }
    expect_same(test::run(bw_doc("{\"type\":1,\"name\":\"t\",\"login\":{\"uris\":[" + json + "]}}"), F::BitwardenJson),
                built_whole(std::move(item)));
  }
  for (const std::size_t n : {std::size_t{100}, std::size_t{101}, std::size_t{2000}}) {
    core::Item item = login("t");
    item.type = core::ItemKind::Note;
    item.notes = core::SecretString("n");
    std::string json = "[\"\",\"\",0],[\"a\",\"b\",7]";  // dropped: empty, and a kind the vault has not
    // With the two dropped elements in front, n of 100 makes 102 elements in the JSON, and the
    // result must still match a whole list of 100.
    for (std::size_t i = 0; i < n; ++i) {
      json += ",[\"l\",\"v\",1]";
      // Fields are written in positional form as name, value and kind, and kind 1 must come out as
      // Hidden.
      item.fields.push_back(core::CustomField{core::SecretString("l"), core::FieldKind::Hidden, core::SecretString("v")});
    }
    expect_same(test::run(bw_doc("{\"type\":2,\"name\":\"t\",\"notes\":\"n\",\"fields\":[" + json + "]}"),
                          F::BitwardenJson),
                built_whole(std::move(item)));
  }
  for (const std::size_t n : {std::size_t{90}, std::size_t{150}, std::size_t{3000}}) {
    for (const auto& [oversize, falling] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
      core::Item item = login("t");
      item.type = core::ItemKind::Note;
      item.notes = core::SecretString("n");
      constexpr std::int64_t kBase = 1'672'531'200;  // 2023-01-01T00:00:00Z
      // Matches the revisionDate written into the JSON below, 30 seconds after the base.
      item.modified_at = kBase + 30;
      std::string json;
      for (std::size_t i = 0; i < n; ++i) {
        // Undated entries take the item's time, which the item gives only after its history.
        const bool dated = i % 3 != 0;
        // Scattered times stay within 0 to 58 seconds, so undated entries, placed at 30, fall
        // among the dated ones. Falling times start at 41 or later, which puts every dated entry
        // after the undated ones.
        const std::int64_t s = falling ? 40 + time_of(i, n, true) : time_of(i, n, false) % 59;
        const std::int64_t t = dated ? kBase + s : kBase + 30;
        // Each 17th value is empty and is left out of the expected history below, though it is
        // still written to the JSON. Index 0 is both empty and undated.
        std::string value = i % 17 == 0 ? "" : "p" + std::to_string(i);
        if (oversize && i == n - 2) value = std::string(4097, 'p');
        char date_text[32];
        // The offset is split into hours, minutes and seconds because falling times exceed a
        // minute: for n of 3000, entry 1 has offset 3039 and is written as 00:50:39.
        std::snprintf(date_text, sizeof date_text, "\"2023-01-01T%02d:%02d:%02dZ\"", static_cast<int>(s / 3600),
                      static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
        const std::string date = dated ? std::string(date_text) : "null";
        json += std::string(i ? "," : "") + "[" + date + ",\"" + value + "\"]";
        if (!value.empty()) item.password_history.push_back(history(value, t));
      }
      expect_same(test::run(bw_doc("{\"type\":2,\"name\":\"t\",\"notes\":\"n\",\"passwordHistory\":[" + json +
                                   "],\"revisionDate\":\"2023-01-01T00:00:30Z\"}"),
                            F::BitwardenJson),
                  built_whole(std::move(item)));
    }
  }
}

}  // namespace
}  // namespace quorel::import
