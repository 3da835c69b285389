/*
 * Checks Quorel's own JSON format from both ends: what the exporter writes must import back
 * unchanged, and handwritten documents pin down which shapes the importer takes. Faults are
 * handled at three levels. A wrong envelope fails the whole run, a misshapen item costs that item
 * and leaves a warning with its number, and a well-shaped value that makes no sense, such as month
 * 13, is read first and then removed by the sink. Records may be written as objects or as
 * positional arrays, and the card and identity readers are also called directly, without the sink.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorel/import/dispatch.hpp"
#include "quorel/import/export.hpp"
#include "quorel/import/json_formats.hpp"
#include "support.hpp"
#include "vault_fixture.hpp"

namespace quorel::import {
namespace {

using test::bytes_of;
using test::str;
using F = ImportFormat;
using W = ImportWarningCode;

// Deduplication stays on here, as options_at has it by default, so logins that should all survive
// must differ. The now argument is the time given to items that carry none.
ImportResult<ImportOutcome> own(std::string_view text, std::int64_t now = 5000) {
  return import_file(bytes_of(text), F::QuorelJson, test::options_at(now));
}

// Both arguments are raw JSON arrays, pasted in as they are, which lets a test put malformed items
// inside a valid envelope.
std::string vault_doc(std::string_view items, std::string_view folders = "[]") {
  return "{\"format\":\"quorel-export\",\"version\":1,\"folders\":" + std::string(folders) +
         ",\"items\":" + std::string(items) + "}";
}

TEST(OwnJsonRoundTrip, EveryFieldOfEveryKindSurvives) {
  auto vault = test::fixed_vault();
  // The sink completes blank titles and drops a login's card: keep only entries it takes as they are.
  for (auto& e : vault)
    if (e.item.type == core::ItemKind::Note) e.item.title = test::s("Nota");
  // The fixture's last entry is one the sink would alter, so this line depends on its staying
  // last.
  vault.pop_back();
  auto exported = export_quorel_json(vault, 1);
  ASSERT_TRUE(exported);
  auto outcome = own(exported->bytes.view());
  ASSERT_TRUE(outcome);
  // No warnings means the sink altered or dropped nothing it reports, and that the file held no
  // folder or trashed item posing as an entry.
  EXPECT_TRUE(outcome->warnings.empty());
  EXPECT_EQ(test::texts(outcome->folders), (std::vector<std::string>{"Lavoro", "archivio"}));
  std::size_t n = 0;
  // Walks the vault and the imported entries in step. Folders and trashed items are not exported
  // as entries, so n advances just for the others, and the order must match.
  for (const auto& e : vault) {
    if (e.item.type == core::ItemKind::Folder || e.item.trashed_at) continue;
    ASSERT_LT(n, outcome->entries.size());
    const ImportDraft& got = outcome->entries[n++];
    core::Item want = e.item;
    std::optional<std::string> want_folder;
    // The vault links an item to its folder by id, the import by index, so the two are compared by
    // name. A trashed or unknown folder leaves want_folder unset, and the imported entry must then
    // have none.
    for (const auto& f : vault)
      if (want.folder && f.id == *want.folder && !f.item.trashed_at) want_folder = str(f.item.title);
    // Imported items carry no folder id of their own, so the comparison below would fail with it
    // set.
    want.folder.reset();
    EXPECT_TRUE(got.item == want) << "entry " << n;
    if (want_folder) {
      ASSERT_TRUE(got.folder);
      EXPECT_EQ(str(outcome->folders[*got.folder]), *want_folder);
    } else {
      EXPECT_FALSE(got.folder);
    }
  }
  EXPECT_EQ(n, outcome->entries.size());
  // A fixed count keeps the test from passing on an empty fixture, where the loop would compare
  // nothing.
  EXPECT_EQ(n, 4u);
}

// Versions 0 and 2 are readable but unsupported; a string, 1.0, -1 and 4294967296, one past the
// 32-bit range, are not versions at all and make the document malformed. The format name is
// matched exactly and judged before the version, as the case with version 7 shows. A repeated
// version is refused, and a null folders list is not the same as a missing one. The positional
// form has at most four elements: format, version, folders and items.
TEST(OwnJsonImport, DocumentErrors) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"format\":\"quorel-export\",\"version\":2}", "file non valido: versione del JSON di Quorel non supportata"},
      {"{\"format\":\"quorel-export\",\"version\":0}", "file non valido: versione del JSON di Quorel non supportata"},
      {"{\"format\":\"quorel-export\",\"version\":\"1\"}", "file non valido: JSON di Quorel"},
      {"{\"format\":\"quorel-export\",\"version\":1.0}", "file non valido: JSON di Quorel"},
      {"{\"format\":\"quorel-export\",\"version\":-1}", "file non valido: JSON di Quorel"},
      {"{\"format\":\"quorel-export\",\"version\":4294967296}", "file non valido: JSON di Quorel"},
      {"{\"format\":\"Quorel-export\",\"version\":1}", "formato del file non riconosciuto"},
      {"{\"format\":\"x\",\"version\":7}", "formato del file non riconosciuto"},
      {"{\"version\":1}", "file non valido: JSON di Quorel"},
      {"{\"format\":\"quorel-export\"}", "file non valido: JSON di Quorel"},
      {"{\"format\":\"quorel-export\",\"version\":1,\"version\":1}", "file non valido: JSON di Quorel"},
      {"{\"format\":\"quorel-export\",\"version\":1,\"folders\":null}", "file non valido: JSON di Quorel"},
      {"{\"format\":\"quorel-export\",\"version\":1} x", "file non valido: JSON di Quorel"},
      {"[\"quorel-export\"]", "file non valido: JSON di Quorel"},
      {"[\"quorel-export\",1,[],[],5]", "file non valido: JSON di Quorel"},
      {"\"quorel-export\"", "file non valido: JSON di Quorel"},
  };
  for (const auto& c : cases) {
    const auto r = own(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(import_error_format(r.error()), c.message) << c.text;
  }
  // Accepted edge cases: exported_at may have any shape here, blanks may follow the document, and
  // a positional array may stop early, its missing folders and items counting as empty.
  for (std::string ok : {"{\"format\":\"quorel-export\",\"version\":1,\"exported_at\":{\"a\":[1]}} \n",
                         "[\"quorel-export\",1]", "[\"quorel-export\",1,[],[]]"}) {
    const auto r = own(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_TRUE(r->entries.empty());
  }
}

TEST(OwnJsonImport, NestingLimitIs127Levels) {
  // The object takes level 1, so nested(127) holds 126 arrays. They sit under an unknown key,
  // which is ignored as data but still counts towards the depth.
  auto nested = [](std::size_t levels) {  // the top object is level 1
    std::string inner = std::string(levels - 1, '[') + std::string(levels - 1, ']');
    return "{\"format\":\"quorel-export\",\"version\":1,\"x\":" + inner + "}";
  };
  EXPECT_TRUE(own(nested(127)));
  const auto deep = own(nested(128));
  ASSERT_FALSE(deep);
  // Excess depth is reported with the same message as malformed JSON, unlike in the KeePass
  // importer.
  EXPECT_EQ(deep.error(), ImportError::invalid("JSON di Quorel"));
}

TEST(OwnJsonImport, ItemWarningsByRecordNumber) {
  // Numbers count positions in the items array from 1. A kind is a lower-case string or an object
  // with a null payload, so record 5 passes while 4 and 6 don't. Record 7 is an unsupported folder
  // with a null title: shape is checked first, so it is Malformed. Booleans and integers are
  // strict: 0 is not false, and 1.5, -0 and 9223372036854775808, one past the signed 64-bit range,
  // are not times. A positional item may stop early, as in 15, but must name its kind, and 18
  // elements are too many.
  const auto r = own(vault_doc(
      "[{\"type\":\"note\",\"title\":\"a\",\"notes\":\"n\"},"                          // 1 ok
      "{\"type\":\"folder\",\"title\":\"f\"},"                                           // 2 unsupported
      "\"text\","                                                                        // 3 malformed
      "{\"type\":\"Login\",\"title\":\"x\"},"                                            // 4 malformed
      "{\"type\":{\"login\":null},\"title\":\"t\",\"password\":\"p\"},"                  // 5 ok
      "{\"type\":{\"login\":1},\"title\":\"t\"},"                                        // 6 malformed
      "{\"type\":\"folder\",\"title\":null},"                                            // 7 malformed first
      "{\"type\":\"login\",\"favorite\":0,\"password\":\"p\"},"                          // 8 malformed
      "{\"type\":\"login\",\"urls\":[1],\"password\":\"p\"},"                            // 9 malformed
      "{\"type\":\"login\",\"created_at\":1.5,\"password\":\"p\"},"                      // 10 malformed
      "{\"type\":\"login\",\"created_at\":9223372036854775808,\"password\":\"p\"},"      // 11 malformed
      "{\"type\":\"login\",\"created_at\":-0,\"password\":\"p\"},"                       // 12 malformed
      "{\"type\":\"login\",\"fields\":[{\"label\":\"l\",\"kind\":\"secret\",\"value\":\"v\"}],\"password\":\"p\"},"  // 13
      "{\"type\":\"login\",\"password_history\":[{\"value\":\"v\",\"changed_at\":null}],\"password\":\"p\"},"  // 14
      "[\"note\",\"solo titolo\"],"                                                      // 15 ok
      "[],"                                                                              // 16 malformed
      "[\"note\",\"a\",[],null,null,null,null,null,[],false,[],null,null,[],null,null,null,null]"  // 17: 18 elements
      "]"));
  ASSERT_TRUE(r);
  // One misshapen part condemns the whole item: records 8 to 14 have a password or would otherwise
  // be usable, and are still dropped. The items after them are read normally.
  const std::vector<ImportWarning> want = {{2, W::Unsupported}, {3, W::Malformed},  {4, W::Malformed},
                                           {6, W::Malformed},   {7, W::Malformed},  {8, W::Malformed},
                                           {9, W::Malformed},   {10, W::Malformed}, {11, W::Malformed},
                                           {12, W::Malformed},  {13, W::Malformed}, {14, W::Malformed},
                                           {16, W::Malformed},  {17, W::Malformed}};
  EXPECT_EQ(r->warnings, want);
  // Records 1, 5 and 15 are left.
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->entries[1].item.type, core::ItemKind::Login);
  EXPECT_EQ(str(r->entries[2].item.title), "solo titolo");
  EXPECT_EQ(r->entries[2].item.type, core::ItemKind::Note);
}

TEST(OwnJsonImport, TimesAndFolders) {
  // Items refer to folders by id. Two folder records share f1, blank has an id but no usable name,
  // one has a number as its id, and one is written as an array.
  const auto r = own(
      vault_doc("[{\"type\":\"note\",\"title\":\"a\",\"created_at\":-1,\"folder\":\"f1\"},"
          "{\"type\":\"note\",\"title\":\"b\",\"modified_at\":7000,\"folder\":\"blank\"},"
          "{\"type\":\"note\",\"title\":\"c\",\"folder\":\"nowhere\",\"title\":\"c2\"}]",
          "[{\"id\":\"f1\",\"name\":\"Primo\"},{\"id\":\"f1\",\"name\":\" Secondo \"},{\"id\":\"blank\",\"name\":\" \"},"
          "{\"id\":3,\"name\":\"Numero\"},[\"f9\",\"Nono\"]]"),
      5000);
  ASSERT_TRUE(r);
  // Folders are listed even if no item uses them, as with Primo and Nono. The blank name and the
  // numeric id produce no folder, and neither causes a warning.
  EXPECT_EQ(test::texts(r->folders), (std::vector<std::string>{"Primo", "Secondo", "Nono"}));
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->entries[0].item.created_at, -1);
  // Times before 1970 are valid. A missing modification time takes the creation time, not the
  // clock.
  EXPECT_EQ(r->entries[0].item.modified_at, -1);
  EXPECT_EQ(r->entries[0].folder, std::optional<std::size_t>(1));  // the later record with that id
  // The other way round, a missing creation time takes the clock's 5000, and a modification time
  // later than the clock is left alone.
  EXPECT_EQ(r->entries[1].item.created_at, 5000);
  EXPECT_EQ(r->entries[1].item.modified_at, 7000);
  // The id blank exists but has no folder behind it, so the item is kept without one. The unknown
  // id nowhere ends the same way.
  EXPECT_FALSE(r->entries[1].folder);
  EXPECT_EQ(str(r->entries[2].item.title), "c2");  // a repeated name keeps the later value
  EXPECT_FALSE(r->entries[2].folder);
  EXPECT_TRUE(r->warnings.empty());
}

TEST(OwnJsonRecords, CardAndIdentityForms) {
  using core::json::json_parse;
  using core::json::JsonNumbers;
  // Parses and converts without the sink, so what is tested is shape alone. Bad JSON and a bad
  // record both come back as nullopt.
  auto card = [](std::string_view text) -> std::optional<core::CardData> {
    auto v = json_parse(text, JsonNumbers::AsValues);
    core::CardData c;
    if (!v || !card_from_value(*v, c)) return std::nullopt;
    return c;
  };
  // All parts are optional, so an empty object and an empty array are both valid cards.
  EXPECT_TRUE(card("{}"));
  EXPECT_TRUE(card("[]"));
  ASSERT_TRUE(card("[null,\"4111\"]"));
  // In the positional form the holder comes first and the number second; null skips a part.
  EXPECT_EQ(str(card("[null,\"4111\"]")->number), "4111");
  // Eight elements are too many, even if all are null.
  EXPECT_FALSE(card("[null,null,null,null,null,null,null,null]"));
  // 13 fits the 8-bit month and passes here; whether it is a month is for the sink to judge. 256
  // does not fit and is refused below.
  EXPECT_EQ(card("{\"exp_month\":13}")->exp_month, std::optional<std::uint8_t>(13));
  for (std::string_view bad : {"{\"exp_month\":256}", "{\"exp_month\":-1}", "{\"exp_month\":12.0}",
                               "{\"exp_month\":\"12\"}", "{\"exp_year\":65536}", "{\"holder\":1}", "\"card\""})
    EXPECT_FALSE(card(bad)) << bad;
  EXPECT_EQ(card("{\"exp_year\":65535,\"Holder\":\"x\",\"pin\":\"1\",\"pin\":\"2\"}")->exp_year,
            std::optional<std::uint16_t>(65535));
  // Names are case-sensitive: Holder is an unknown key and is skipped, not taken for holder.
  EXPECT_FALSE(card("{\"Holder\":\"x\"}")->holder);
  EXPECT_EQ(str(card("{\"pin\":\"1\",\"pin\":\"2\"}")->pin), "2");

  // Same arrangement as for cards: no sink, and nullopt for a bad parse or a bad shape.
  auto identity = [](std::string_view text) -> std::optional<core::IdentityData> {
    auto v = json_parse(text, JsonNumbers::AsValues);
    core::IdentityData i;
    if (!v || !identity_from_value(*v, i)) return std::nullopt;
    return i;
  };
  // A date is year, month, day when positional; as an object its order is free and extra keys are
  // ignored. 30 February has the right shape and passes at this stage.
  EXPECT_EQ(identity("{\"birth_date\":[1990,5,1]}")->birth_date, (core::CalendarDate{1990, 5, 1}));
  EXPECT_EQ(identity("{\"birth_date\":{\"day\":30,\"month\":2,\"year\":2023,\"x\":1}}")->birth_date,
            (core::CalendarDate{2023, 2, 30}));
  // Unlike the records around it, a date can't be partial: two or four numbers, a missing day or a
  // null each refuse the identity. Nine positional parts are too many for an identity, and six for
  // a document.
  for (std::string_view bad : {"{\"birth_date\":[1990,5]}", "{\"birth_date\":[1990,5,1,0]}",
                               "{\"birth_date\":{\"year\":1990,\"month\":5}}", "{\"birth_date\":\"1990-05-01\"}",
                               "{\"birth_date\":[1990,5,null]}", "[null,null,null,null,null,null,null,null,null]",
                               "{\"document\":[null,null,null,null,null,null]}"})
    EXPECT_FALSE(identity(bad)) << bad;
  const auto three = identity("[\"A\",\"B\",[2000,2,29]]");
  ASSERT_TRUE(three);
  EXPECT_EQ(str(three->first_name), "A");
  // An address left off the end of the array is absent, whereas an empty object gives a present
  // but empty address.
  EXPECT_FALSE(three->address);
  EXPECT_TRUE(identity("{\"address\":{}}")->address);
  // The fifth element is the expiry date; null there leaves it unset and the document is kept.
  const auto doc5 = identity("{\"document\":[\"k\",\"n\",\"i\",[2020,1,1],null]}");
  ASSERT_TRUE(doc5 && doc5->document);
  EXPECT_FALSE(doc5->document->expires_on);
  // Blanks survive at this stage, since the reader trims nothing.
  EXPECT_EQ(str(identity("{\"address\":{\"city\":\" Torino \"}}")->address->city), " Torino ");
}

TEST(OwnJsonImport, SinkJudgesCardsAndDates) {
  // Record 1 loses its impossible month but keeps the year. Record 2 is a login, which can't hold
  // a card, so the card goes. Record 3 fails earlier, because 300 does not fit the month's type,
  // and the whole item is lost. Records 4 and 5 differ in the leap-year rule: 1900 is divisible by
  // 100 but not by 400 and has no 29 February, while 2000 has one.
  const auto r = own(vault_doc(
      "[{\"type\":\"card\",\"title\":\"c\",\"card\":{\"exp_month\":13,\"exp_year\":2027}},"
      "{\"type\":\"login\",\"title\":\"l\",\"password\":\"p\",\"card\":{\"holder\":\"h\"}},"
      "{\"type\":\"login\",\"title\":\"l2\",\"password\":\"q\",\"card\":{\"exp_month\":300}},"
      "{\"type\":\"identity\",\"title\":\"i\",\"identity\":{\"birth_date\":[1900,2,29]}},"
      "{\"type\":\"identity\",\"title\":\"j\",\"identity\":{\"birth_date\":[2000,2,29]}}]"));
  ASSERT_TRUE(r);
  const std::vector<ImportWarning> want = {{1, W::Truncated}, {2, W::Truncated}, {3, W::Malformed}, {4, W::Truncated}};
  EXPECT_EQ(r->warnings, want);
  // With record 3 gone, entries[2] is record 4 and entries[3] is record 5.
  ASSERT_EQ(r->entries.size(), 4u);
  EXPECT_FALSE(r->entries[0].item.card->exp_month);
  EXPECT_EQ(r->entries[0].item.card->exp_year, std::optional<std::uint16_t>(2027));
  EXPECT_FALSE(r->entries[1].item.card);
  EXPECT_FALSE(r->entries[2].item.identity->birth_date);
  EXPECT_EQ(r->entries[3].item.identity->birth_date, (core::CalendarDate{2000, 2, 29}));
}

}  // namespace
}  // namespace quorel::import
