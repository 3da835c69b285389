/*
 * Checks the JSON import at two levels. Most tests wrap a JSON text with the helpers, send it
 * through import_file and look at the resulting entries, folders, warnings or error, so they also
 * cover what the sink does to an item after the reader has filled it. The record tests call
 * bw_item_from_value and card_from_value on a parsed tree instead, to pin down which shapes a
 * single record may take. The last test watches released memory while a read fails halfway.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorel/core/json/value.hpp"
#include "quorel/import/bitwarden_json.hpp"
#include "quorel/import/json_formats.hpp"
#include "quorel/import/dispatch.hpp"
#include "support.hpp"

namespace quorel::import {
namespace {

using test::bytes_of;
using test::str;
using F = ImportFormat;
using W = ImportWarningCode;

// The 5000 handed to options_at is the time that an item without dates ends up with, which the
// note in AllFiveItemTypes checks.
ImportResult<ImportOutcome> bw(std::string_view text) {
  return import_file(bytes_of(text), F::BitwardenJson, test::options_at(5000));
}

// Wraps an item list in a complete document, so a test only spells out its items. Both arguments
// are pasted in as raw JSON, brackets included.
std::string items(std::string_view list, std::string_view folders = "[]") {
  return "{\"encrypted\":false,\"folders\":" + std::string(folders) + ",\"items\":" + std::string(list) + "}";
}

// Finds the first custom field with exactly this label, or nullptr. The pointer goes into
// item.fields and is good only as long as the item is neither changed nor destroyed.
const core::CustomField* field(const core::Item& item, std::string_view label) {
  for (const auto& f : item.fields)
    if (f.label.view() == label) return &f;
  return nullptr;
}

// An export with all five item types, shaped like the one the Bitwarden clients write.
constexpr std::string_view kAllTypes = R"({
  "encrypted": false,
  "folders": [{"id": "f-1", "name": "Lavoro"}, {"id": "f-2", "name": "  "}],
  "items": [
    {"id": "i1", "organizationId": null, "folderId": "f-1", "type": 1, "reprompt": 0, "name": "Posta",
     "notes": "nota", "favorite": true,
     "fields": [{"name": "PIN", "value": "1234", "type": 1, "linkedId": null},
                {"name": " Colore ", "value": "blu", "type": 0}, {"name": "x", "value": "y", "type": 3},
                {"name": null, "value": null, "type": 2}],
     "login": {"uris": [{"match": null, "uri": " https://mail.example.org "}, {"uri": ""}, {"uri": null},
                        {"uri": "https://mail.example.org"}],
               "username": " anna ", "password": " segreta ", "totp": "JBFHX9CSUMMI2IFV"},
     "passwordHistory": [{"lastUsedDate": "2023-01-02T03:04:05.000Z", "password": "vecchia"},
                         {"lastUsedDate": "ieri", "password": "altra"}, {"lastUsedDate": null, "password": ""}],
     "creationDate": "2022-01-01T00:00:00.000Z", "revisionDate": "2023-06-01T00:00:00.000Z", "deletedDate": null},
    {"type": 2, "name": "Appunto", "notes": "testo", "secureNote": {"type": 0}, "folderId": "f-2"},
    {"type": 3, "name": "Carta", "card": {"cardholderName": " Anna Rossi ", "brand": "American Express",
     "number": "3782 8224-6310 005", "expMonth": "03", "expYear": "27", "code": "1234"}},
    {"type": 4, "name": null, "identity": {"title": "Dott.", "firstName": " Anna ", "middleName": "Maria",
     "lastName": "Rossi", "address1": " Via Roma 1 ", "address2": "  ", "address3": "Scala B", "city": "Torino",
     "state": "TO", "postalCode": "10100", "country": "IT", "company": "ACME", "email": "a@example.org",
     "phone": "011", "ssn": "RSSNNA", "username": "anna", "passportNumber": "YA1", "licenseNumber": "TO123"}},
    {"type": 5, "name": "Chiave SSH", "sshKey": {"privateKey": "-----BEGIN-----", "publicKey": "ssh-ed25519 AAA",
     "keyFingerprint": ""}}
  ]
})";

TEST(BitwardenJsonImport, AllFiveItemTypes) {
  const auto r = bw(kAllTypes);
  ASSERT_TRUE(r) << import_error_format(r.error());
  EXPECT_TRUE(r->warnings.empty());
  // The second folder's name is only spaces, so no folder is made of it, and the index checked
  // below counts the folders that were kept.
  EXPECT_EQ(test::texts(r->folders), (std::vector<std::string>{"Lavoro"}));
  ASSERT_EQ(r->entries.size(), 5u);

  const core::Item& login = r->entries[0].item;
  EXPECT_EQ(login.type, core::ItemKind::Login);
  EXPECT_EQ(r->entries[0].folder, std::optional<std::size_t>(0));
  // Four addresses go in. The first is trimmed, the empty and the null one are dropped, and the
  // repeated one stays, since duplicates are not merged.
  EXPECT_EQ(test::texts(login.urls), (std::vector<std::string>{"https://mail.example.org", "https://mail.example.org"}));
  EXPECT_EQ(str(login.username), "anna");
  // Unlike the user name, a password keeps its outer spaces, because they may be part of it.
  EXPECT_EQ(str(login.password), " segreta ");
  EXPECT_EQ(str(login.totp), "JBFHX9CSUMMI2IFV");
  EXPECT_TRUE(login.favorite);
  // Two of the four fields survive: the one of type 3 and the one whose name and value are both
  // null are left out. Type 1 becomes a hidden field.
  ASSERT_EQ(login.fields.size(), 2u);
  EXPECT_EQ(login.fields[0].kind, core::FieldKind::Hidden);
  EXPECT_EQ(str(login.fields[1].label), "Colore");
  EXPECT_EQ(login.created_at, 1640995200);
  EXPECT_EQ(login.modified_at, 1685577600);
  // Of the three old passwords the empty one is dropped. An unreadable date does not cost the
  // password beside it.
  ASSERT_EQ(login.password_history.size(), 2u);
  EXPECT_EQ(login.password_history[0].changed_at, 1672628645);
  EXPECT_EQ(login.password_history[1].changed_at, 1685577600);  // unreadable date: the entry's modified time

  const core::Item& note = r->entries[1].item;
  EXPECT_EQ(note.type, core::ItemKind::Note);
  EXPECT_FALSE(r->entries[1].folder);  // its folder's name is blank
  // The record has no dates of its own, so the time from the import options stands in.
  EXPECT_EQ(note.created_at, 5000);

  const core::Item& card = r->entries[2].item;
  ASSERT_TRUE(card.card);
  // Spaces and the hyphen are taken out of the number; the brand name is mapped to a short code
  // and the two-digit year 27 becomes 2027.
  EXPECT_EQ(str(card.card->number), "378282246310005");
  EXPECT_EQ(str(card.card->brand), "amex");
  EXPECT_EQ(card.card->exp_month, std::optional<std::uint8_t>(3));
  EXPECT_EQ(card.card->exp_year, std::optional<std::uint16_t>(2027));
  EXPECT_EQ(str(card.card->holder), "Anna Rossi");
  EXPECT_EQ(str(card.card->cvv), "1234");
  EXPECT_FALSE(card.card->pin);

  const core::Item& id = r->entries[3].item;
  ASSERT_TRUE(id.identity);
  // With a null name, the title is put together from the first and last name, each trimmed. The
  // middle name is not in it and is kept as a custom field.
  EXPECT_EQ(str(id.title), "Anna Rossi");
  // The blank second address line is skipped, so no empty part appears between the commas.
  EXPECT_EQ(str(id.identity->address->street), "Via Roma 1, Scala B");
  EXPECT_EQ(str(id.identity->address->region), "TO");
  // An identity has one document slot. The passport takes it here, and the licence number moves to
  // a hidden custom field.
  EXPECT_EQ(str(id.identity->document->kind), "passport");
  EXPECT_EQ(str(id.identity->document->number), "YA1");
  EXPECT_EQ(str(id.identity->tax_code), "RSSNNA");
  ASSERT_NE(field(id, "Numero di patente"), nullptr);
  EXPECT_EQ(field(id, "Numero di patente")->kind, core::FieldKind::Hidden);
  for (std::string_view label : {"Titolo", "Secondo nome", "Azienda", "Nome utente"})
    EXPECT_NE(field(id, label), nullptr) << label;

  const core::Item& ssh = r->entries[4].item;
  // A key record arrives as a note that carries the keys as custom fields, with only the private
  // one hidden.
  EXPECT_EQ(ssh.type, core::ItemKind::Note);
  ASSERT_EQ(ssh.fields.size(), 2u);  // the empty fingerprint is left out
  EXPECT_EQ(str(ssh.fields[0].label), "Chiave privata");
  EXPECT_EQ(ssh.fields[0].kind, core::FieldKind::Hidden);
  EXPECT_EQ(str(ssh.fields[1].label), "Chiave pubblica");
}

// Fixes which error each kind of broken document gives. Encryption is reported even where no item
// list exists, as in the second case. A missing or null item list means an unknown format, while a
// null "encrypted" or "folders", a repeated member or trailing text makes the document invalid.
TEST(BitwardenJsonImport, DocumentErrors) {
  const struct {
    std::string text;
    ImportError error;
  } cases[] = {
      {"{\"encrypted\":true,\"items\":[]}", ImportError::of(ImportErrorKind::Encrypted)},
      {"{\"passwordProtected\":true,\"encKeyValidation_DO_NOT_EDIT\":\"x\",\"data\":\"y\"}",
       ImportError::of(ImportErrorKind::Encrypted)},
      {"{\"encrypted\":false}", ImportError::of(ImportErrorKind::UnknownFormat)},
      {"{\"items\":null}", ImportError::of(ImportErrorKind::UnknownFormat)},
      {"{\"encrypted\":null,\"items\":[]}", ImportError::invalid("JSON di Bitwarden")},
      {"{\"folders\":null,\"items\":[]}", ImportError::invalid("JSON di Bitwarden")},
      {"{\"items\":[],\"items\":[]}", ImportError::invalid("JSON di Bitwarden")},
      {"{\"items\":[]}x", ImportError::invalid("JSON di Bitwarden")},
      {"[false,false,[],[],1]", ImportError::invalid("JSON di Bitwarden")},
      {"true", ImportError::invalid("JSON di Bitwarden")},
  };
  for (const auto& c : cases) {
    const auto r = bw(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(import_error_format(ImportError::of(ImportErrorKind::Encrypted)),
            "il file \xC3\xA8 cifrato: esportalo di nuovo senza cifratura");
  // White space after the document is accepted, unlike the "x" in the table. The array form takes
  // four elements, and the same list with a fifth is refused above.
  EXPECT_TRUE(bw("{\"items\":[]} \r\n"));
  EXPECT_TRUE(bw("[false,false,[],[]]"));
}

// Shows that a bad record costs only itself: the import succeeds, each skipped record leaves a
// warning with its position counted from 1, and the rest are kept. An integer type that is
// unknown, or no type, is unsupported, but a type written as 1.0, "1" or -1 is malformed. Record
// 14 holds 2^32, one more than 32 bits can hold.
TEST(BitwardenJsonImport, ItemWarningsByRecordNumber) {
  const auto r = bw(items(
      "[{\"type\":2,\"notes\":\"a\"},"                                   // 1 ok
      "{\"type\":9,\"deletedDate\":\"2024-01-01T00:00:00Z\"},"           // 2 trashed before unsupported
      "\"text\","                                                        // 3 malformed
      "{\"type\":2,\"notes\":\"b\",\"deletedDate\":\"\"},"               // 4 ok: empty date ignored
      "{\"notes\":\"c\"},"                                               // 5 unsupported
      "{\"type\":0,\"notes\":\"c\"},"                                    // 6 unsupported
      "{\"type\":1.0},{\"type\":\"1\"},{\"type\":-1},"                   // 7-9 malformed
      "{\"type\":1,\"login\":[]},"                                       // 10 malformed: 4 elements needed
      "{\"type\":1,\"login\":{\"uris\":[null]}},"                        // 11 malformed
      "{\"type\":1,\"login\":{\"uris\":\"x\"}},"                         // 12 malformed
      "{\"type\":3,\"card\":{\"expMonth\":3}},"                          // 13 malformed: a number
      "{\"type\":1,\"fields\":[{\"type\":4294967296}]},"                 // 14 malformed
      "{\"type\":1,\"login\":[null,null,\"p\",null,null]},"              // 15 malformed
      "{\"type\":1,\"login\":[[[\"https://x.org\"]],\"u\",\"p\",null]},"  // 16 ok, array forms
      "{\"type\":2,\"notes\":\"d\",\"Notes\":1,\"name\":\"a\",\"name\":\"b\"}"  // 17 ok, later name
      "]"));
  ASSERT_TRUE(r);
  const std::vector<ImportWarning> want = {{2, W::Trashed},    {3, W::Malformed},  {5, W::Unsupported},
                                           {6, W::Unsupported}, {7, W::Malformed}, {8, W::Malformed},
                                           {9, W::Malformed},   {10, W::Malformed}, {11, W::Malformed},
                                           {12, W::Malformed},  {13, W::Malformed}, {14, W::Malformed},
                                           {15, W::Malformed}};
  EXPECT_EQ(r->warnings, want);
  // Records 1, 4, 16 and 17 remain, so entries[2] is record 16 and entries[3] is record 17. Record
  // 17 also shows that member names are case-sensitive, as the numeric "Notes" does no harm.
  ASSERT_EQ(r->entries.size(), 4u);
  EXPECT_EQ(test::texts(r->entries[2].item.urls), (std::vector<std::string>{"https://x.org"}));
  EXPECT_EQ(str(r->entries[2].item.username), "u");
  EXPECT_EQ(str(r->entries[3].item.title), "b");
}

// Each row gives the card members and what should come of them. A year of 0 or 27 gets 2000 added,
// while 100 stays as it is. If either part of the expiry is unusable, neither is stored, and the
// raw text goes to the "Scadenza" field instead: 13 and 27 become "13/27". A blank brand is worked
// out from the number, but a brand that is given and not known becomes "other", even beside a
// number that would yield "visa".
TEST(BitwardenJsonImport, CardExpiryAndBrandTable) {
  const struct {
    std::string card;
    std::optional<std::uint8_t> month;
    std::optional<std::uint16_t> year;
    std::string scadenza;  // empty: no such field
    std::string brand;     // "<none>": none
  } cases[] = {
      {"\"expMonth\":\"3\",\"expYear\":\"27\"", 3, 2027, "", "<none>"},
      {"\"expMonth\":\"+3\",\"expYear\":\"0\"", 3, 2000, "", "<none>"},
      {"\"expMonth\":\"12\"", 12, std::nullopt, "", "<none>"},
      {"\"expYear\":\"100\"", std::nullopt, 100, "", "<none>"},
      {"\"expMonth\":\"13\",\"expYear\":\"27\"", std::nullopt, std::nullopt, "13/27", "<none>"},
      {"\"expYear\":\"abc\"", std::nullopt, std::nullopt, "abc", "<none>"},
      {"\"expMonth\":\"1\",\"expYear\":\"  \"", std::nullopt, std::nullopt, "1/  ", "<none>"},
      {"\"expMonth\":\"-1\"", std::nullopt, std::nullopt, "-1", "<none>"},
      {"\"brand\":\"Diners Club\"", std::nullopt, std::nullopt, "", "diners"},
      {"\"brand\":\"AMERICAN-express!\"", std::nullopt, std::nullopt, "", "amex"},
      {"\"brand\":\"Carta Nostra\",\"number\":\"4111111111111111\"", std::nullopt, std::nullopt, "", "other"},
      {"\"brand\":\"\",\"number\":\"4111 1111 1111 1111\"", std::nullopt, std::nullopt, "", "visa"},
      {"\"number\":\" - \"", std::nullopt, std::nullopt, "", "<none>"},
  };
  for (const auto& c : cases) {
    const auto r = bw(items("[{\"type\":3,\"name\":\"c\",\"card\":{" + c.card + "}}]"));
    ASSERT_TRUE(r) << c.card;
    ASSERT_EQ(r->entries.size(), 1u) << c.card;
    const core::Item& item = r->entries[0].item;
    EXPECT_EQ(item.card->exp_month, c.month) << c.card;
    EXPECT_EQ(item.card->exp_year, c.year) << c.card;
    const auto* f = field(item, "Scadenza");
    // A missing field is compared as an empty string, which is why the table leaves the column
    // empty where none is expected.
    EXPECT_EQ(f ? str(f->value) : std::string(), c.scadenza) << c.card;
    EXPECT_EQ(str(item.card->brand), c.brand) << c.card;
  }
  // A number made only of separators is still stored, as an empty value, so the pointer-like
  // access below finds one.
  const auto blank_number = bw(items("[{\"type\":3,\"name\":\"c\",\"card\":{\"number\":\" - \"}}]"));
  ASSERT_TRUE(blank_number);
  EXPECT_EQ(str(blank_number->entries[0].item.card->number), "");  // present and empty
}

TEST(BitwardenJsonImport, IdentityDocumentsAndTitles) {
  const auto r = bw(items(
      "[{\"type\":4,\"identity\":{\"licenseNumber\":\"TO1\",\"lastName\":\"Rossi\"}},"
      "{\"type\":1,\"password\":\"p\",\"login\":{\"password\":\"p\"}},"
      "{\"type\":1,\"login\":{\"password\":\"q\"},\"card\":{\"code\":\"1\"}}]"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->entries.size(), 3u);
  // With no passport, the licence takes the document slot itself instead of becoming a custom
  // field as in AllFiveItemTypes.
  EXPECT_EQ(str(r->entries[0].item.identity->document->kind), "driving_license");
  EXPECT_EQ(str(r->entries[0].item.title), "Rossi");
  EXPECT_EQ(str(r->entries[1].item.title), "Senza titolo");  // the sink's title of last resort
  EXPECT_FALSE(r->entries[2].item.card);                      // the sink drops a login's card
  // Dropping the card from the third record is reported as a truncation. The stray "password"
  // outside "login" in the second is ignored without a warning.
  EXPECT_EQ(r->warnings, (std::vector<ImportWarning>{{3, W::Truncated}}));
}

// Reads single records without the sink. An object member may be null or absent, but an array form
// must have its exact length: a login of four nulls is read and one of three is refused.
TEST(BitwardenJsonRecords, ArrayFormsAndMemberKinds) {
  auto read = [](std::string_view text) {
    auto v = core::json::json_parse(text, core::json::JsonNumbers::AsValues);
    BwItem item;
    // Text that does not parse also counts as refused, so a typing slip in one of the bad cases
    // would pass unnoticed.
    return v && bw_item_from_value(*v, item);
  };
  EXPECT_TRUE(read("{\"login\":null}"));
  EXPECT_TRUE(read("{\"login\":{}}"));
  EXPECT_TRUE(read("{\"login\":[null,null,null,null]}"));
  EXPECT_TRUE(read("{\"login\":{\"uris\":[]}}"));
  // A member the reader has no use for may hold a value of whatever shape, here a nested object
  // under "match".
  EXPECT_TRUE(read("{\"login\":{\"uris\":[{\"uri\":\"a\",\"match\":{\"deep\":[1]}}]}}"));
  EXPECT_TRUE(read("{\"fields\":[{\"type\":4294967295}]}"));
  EXPECT_TRUE(read("{\"fields\":[[\"n\",\"v\",null]]}"));
  EXPECT_TRUE(read("{\"passwordHistory\":[[\"2024-01-01\",\"p\"]]}"));
  EXPECT_TRUE(read("[1,null,null,null,null,null,null,null,null,null,null,null,null,null]"));
  // Values are not converted between kinds: "true" is no boolean, 5 is no string, and 1e0 is no
  // integer although it equals 1.
  for (std::string_view bad :
       {"{\"login\":[null,null,null]}", "{\"login\":\"x\"}", "{\"card\":[null,null,null,null,null]}",
        "{\"identity\":{\"ssn\":5}}", "{\"sshKey\":[null,null,null,null]}", "{\"fields\":[[\"n\",\"v\"]]}",
        "{\"fields\":[{\"type\":\"1\"}]}", "{\"fields\":[{\"type\":1e0}]}", "{\"fields\":{}}",
        "{\"passwordHistory\":[null]}", "{\"favorite\":\"true\"}", "{\"name\":5}",
        "[1,null,null,null,null,null,null,null,null,null,null,null,null]", "5"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(BitwardenJsonHelpers, CompactAndFold) {
  // E2 80 83 is an em space, removed like the plain space and the hyphen. The literal is split
  // because the digits after it would otherwise be read as part of the hex escape.
  EXPECT_EQ(str(card_number_compact("4111\xE2\x80\x83" "1111-1111 1111")), "4111111111111111");
  core::SecretString folded;
  // Bytes outside ASCII are dropped, not mapped to a base letter, so the "ä" leaves nothing
  // behind.
  ascii_alnum_lower_fold("Mäster-Card 2", folded);
  EXPECT_EQ(str(folded), "mstercard2");
}

}  // namespace
}  // namespace quorel::import

namespace quorel::import {
namespace {

// A reader that fails on a later member drops what it already copied: every such copy goes back
// through the wiping release (nothing is left in plain memory), for both JSON formats' records.
TEST(JsonReadersWipe, PartialCopiesOfAFailedRead) {
  // Static, because the observer below captures nothing and could not reach ordinary locals.
  static std::size_t large = 0, dirty = 0;
  // As long as the observer's threshold of 48 bytes, so a released copy of it is counted as large.
  const std::string secret(48, 'S');
  auto bw_tree = core::json::json_parse("{\"login\":{\"password\":\"" + secret + "\"},\"sshKey\":5}",
                                        core::json::JsonNumbers::AsValues);
  auto card_tree = core::json::json_parse("[\"" + secret + "\",null,300]", core::json::JsonNumbers::AsValues);
  ASSERT_TRUE(bw_tree && card_tree);
  // Starts from zero again if the test is repeated within one process.
  large = dirty = 0;
  core::detail::set_release_observer([](const void* p, std::size_t n) {
    if (n >= 48) ++large;
    auto b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
      if (b[i] != 0) {
        ++dirty;
        break;
      }
  });
  {
    // The inner scope destroys the item while the observer is still set, so its releases are
    // counted. The secret comes before the bad "sshKey" in the document, giving the reader
    // something to copy before it fails.
    BwItem item;
    EXPECT_FALSE(bw_item_from_value(*bw_tree, item));
  }
  const std::size_t after_bitwarden = large;
  {
    core::CardData card;
    EXPECT_FALSE(card_from_value(*card_tree, card));
  }
  // Removed before the checks and before the parsed trees are destroyed, so that neither their
  // releases nor those of later tests reach the counters.
  core::detail::set_release_observer(nullptr);
  EXPECT_GE(after_bitwarden, 1u);
  // At least one more large release must come from the card; otherwise the zero in dirty would
  // prove nothing about it. Exact counts are not asked for.
  EXPECT_GE(large, after_bitwarden + 1);
  EXPECT_EQ(dirty, 0u);
}

}  // namespace
}  // namespace quorel::import
