// The item commands end to end through the command runner: one vault created and unlocked, an item
// of every kind saved, listed, read, revealed, copied, trashed, restored and deleted, the trash
// emptied and the vault locked. Whole answer lines are compared, ids, times and codes masked; the
// test's own secret values are hidden from any failure message.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "envelopes.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "runner_process.hpp"

namespace quorel::commands {
namespace {

using testing::RunnerProcess;
using testing::ok;
using testing::failure;

// Test-only values; they protect nothing.
constexpr std::string_view kItemPassword = "Quercia-Ombrello-Vento-Lontano-1987";
// These constants go into both the calls and the expected replies. One added here also belongs in
// the list inside `hide_secrets`, or a failed comparison prints it.
constexpr std::string_view kItemLoginPassword = "Faggio-Sentiero-42";
constexpr std::string_view kFieldValue = "pin-web-5521";
constexpr std::string_view kCardNumber = "4111111111111111";
constexpr std::string_view kTotpKey = "JBSWY3DPEHPK3PXP";
constexpr std::string_view kTaxCode = "RSSMRA80B29H501U";

// Takes its text by value, so the line being compared stays as it was and only the printed copy
// changes.
std::string hide_secrets(std::string text) {
  for (std::string_view secret : {kItemPassword, kItemLoginPassword, kFieldValue, kCardNumber, kTotpKey, kTaxCode}) {
    // The search resumes where the replacement begins. That ends because `<secret>` contains none
    // of the listed values; a placeholder that did would loop forever.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "<secret>");
    }
  }
  return text;
}

// Drives one runner process per test by text lines. `raw` sends a call and returns the untouched
// answer, `expect` masks and compares it, and `saved_id` does both, since it needs the real id for
// later calls.
class ItemRunnerTest : public ::testing::Test {
 protected:
  ItemRunnerTest() : runner_(tmp_.path(), {"--fast-kdf"}) {}

  // Ids, times and one-time codes change from run to run.
  std::string mask(const std::string& line) const {
    // The patterns below match digits only, so a null stays null. That is how `"trashedAt":null`
    // and `"trashedAt":<time>` remain different after masking, and the trash steps rely on it.
    std::string out = testing::runner_mask(line, tmp_.path());
    out = std::regex_replace(out, std::regex(R"re("(createdAt|modifiedAt|lastUsedAt|trashedAt|changedAt)":\d+)re"),
                             "\"$1\":<time>");
    // The closing quote right after six digits keeps this to one-time codes: a revealed card
    // number of 16 digits also sits under `value` but is left alone and compared in full.
    out = std::regex_replace(out, std::regex(R"re("(code|value)":"\d{6}")re"), "\"$1\":\"<code>\"");
    out = std::regex_replace(out, std::regex(R"re("(expiresIn|secondsLeft|remaining)":\d+)re"), "\"$1\":<left>");
    return out;
  }

  // Sends one call and answers its raw answer line; lines before it (events) are collected.
  std::string raw(const std::string& line) {
    runner_.send(line);
    // Lines are read until one starts with the `cmd` key; others are kept, already masked, in
    // `events_`. If the output ends first, the test is marked failed and the empty text makes the
    // caller's comparison fail too.
    while (auto got = runner_.next_line()) {
      if (got->starts_with("{\"cmd\":")) return *got;
      events_.push_back(mask(*got));
    }
    ADD_FAILURE() << "no answer";
    return {};
  }

  void expect(const std::string& line, const std::string& reply) {
    const std::string got = mask(raw(line));
    // The opening `{"cmd":"` is 8 characters, so the name starts at index 8 and runs to the next
    // quote: for `vault_lock` that quote is at 18, giving 10 characters. Calls must therefore be
    // written with `cmd` first and no spaces.
    const std::string command = line.substr(8, line.find('"', 8) - 8);
    const std::string want = R"({"cmd":")" + command + R"(","reply":)" + reply + "}";
    // `EXPECT_EQ` would print both texts as they are, secrets included; comparing inside
    // `EXPECT_TRUE` leaves the message to the hidden copies.
    EXPECT_TRUE(got == want) << "call: " << hide_secrets(line) << "\n got: " << hide_secrets(got) << "\nwant: " << hide_secrets(want);
  }

  // Saves and answers the new item's id.
  std::string saved_id(const std::string& item, const std::string& reply) {
    const std::string line = R"({"cmd":"item_save","args":{"item":)" + item + "}}";
    const std::string got = raw(line);
    const std::string want = R"({"cmd":"item_save","reply":)" + reply + "}";
    EXPECT_TRUE(mask(got) == want) << "call: " << hide_secrets(line) << "\n got: " << hide_secrets(mask(got)) << "\nwant: " << hide_secrets(want);
    std::smatch m;
    // Searches the unmasked line, as masking has replaced the id in the other. The id must be the
    // first member of `data`. Without a match the result is empty, which the size checks in the
    // test catch for the folder and the login.
    if (!std::regex_search(got, m, std::regex(R"re("data":\{"id":"([0-9a-f]{32})")re"))) return {};
    return m[1];
  }

  // The folder is declared before the runner because the runner is started with its path, and it
  // is removed only after the runner object is gone.
  service::testing::TempFolder tmp_;
  RunnerProcess runner_;
  std::vector<std::string> events_;
};


// The detail of an item without login data: its kind, title, notes flag, trash time and sections.
std::string plain_detail(std::string_view kind, std::string_view title, bool notes, std::string_view trashed,
                         std::string_view card = "null", std::string_view identity = "null") {
  return R"({"id":"<id>","kind":")" + std::string(kind) + R"(","title":")" + std::string(title) +
         R"(","urls":[],"username":null,"hasPassword":false,"totp":null,"hasNotes":)" + (notes ? "true" : "false") +
         R"(,"folderId":null,"tags":[],"favorite":false,"fields":[],"passwordHistoryCount":0,"passwordHistory":[],"createdAt":<time>,"modifiedAt":<time>,"lastUsedAt":null,"trashedAt":)" +
         std::string(trashed) + R"(,"card":)" + std::string(card) + R"(,"identity":)" + std::string(identity) + "}";
}

// A row as lists show it, for items that are not logins. Here `trashed` is a plain flag, where the
// detail carries the time of trashing.
std::string summary(std::string_view kind, std::string_view title, bool trashed) {
  return R"({"id":"<id>","kind":")" + std::string(kind) + R"(","title":")" + std::string(title) +
         R"(","site":null,"username":null,"folderId":null,"tags":[],"favorite":false,"trashed":)" +
         (trashed ? "true" : "false") + R"(,"hasPassword":false,"hasTotp":false,"modifiedAt":<time>})";
}

// `folder` is inserted as raw JSON, so callers pass the quotes themselves: `"<id>"` for a login in
// a folder, bare `null` for one in none.
std::string login_summary(std::string_view folder) {
  return R"({"id":"<id>","kind":"login","title":"Banca","site":"banca.example.it","username":"mario","folderId":)" +
         std::string(folder) +
         R"(,"tags":["casa","soldi"],"favorite":true,"trashed":false,"hasPassword":true,"hasTotp":true,"modifiedAt":<time>})";
}

// Differs from what the test saves: the spaces around `mario` are trimmed, the blank address is
// dropped and the repeated tag `casa` appears once. The hidden field's value is null while the
// text field's is shown, and the one-time code key is reduced to its period and digits.
constexpr std::string_view kLoginDetail =
    R"({"id":"<id>","kind":"login","title":"Banca","urls":["https://banca.example.it/accesso"],"username":"mario","hasPassword":true,"totp":{"period":30,"digits":6},"hasNotes":false,"folderId":"<id>","tags":["casa","soldi"],"favorite":true,"fields":[{"label":"PIN web","kind":"hidden","value":null},{"label":"Filiale","kind":"text","value":"Centro"}],"passwordHistoryCount":0,"passwordHistory":[],"createdAt":<time>,"modifiedAt":<time>,"lastUsedAt":null,"trashedAt":null,"card":null,"identity":null})";
// The tax code and document number appear only as `has...` flags, and members not given at saving
// come back as null.
constexpr std::string_view kIdentityView =
    R"({"firstName":"Mario","lastName":"Rossi","birthDate":"1980-02-29","address":null,"phone":null,"email":null,"hasTaxCode":true,"document":{"kind":"passport","hasNumber":true,"issuer":null,"issuedOn":null,"expiresOn":"2030-01-31"}})";
// Of the number only the last four digits are returned, the CVV and PIN only as flags, and the
// brand saved as `Visa` comes back in lower case.
constexpr std::string_view kCardView =
    R"({"holder":"Mario Rossi","numberLast4":"1111","hasNumber":true,"expMonth":7,"expYear":2031,"brand":"visa","hasCvv":true,"hasPin":true})";

// One long sequence on purpose: later steps use the ids, trash state and folder link left by
// earlier ones, so moving a step changes the replies after it.
TEST_F(ItemRunnerTest, EveryItemKindFromSaveToTheEmptiedTrash) {
  const std::string ok_null = R"({"ok":true,"data":null,"error":null})";
  // Sent through `raw` because the new vault's id is needed to unlock it below, and `expect` would
  // not hand it back.
  std::string created = raw(R"({"cmd":"vault_create","args":{"name":"Casa","masterPassword":")" + std::string(kItemPassword) + "\"}}");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created, m, std::regex(R"re("id":"([0-9a-f]{32})")re")));
  const std::string vault = m[1];
  expect(R"({"cmd":"vault_lock","args":{}})", ok_null);
  expect(R"({"cmd":"vault_unlock","args":{"vaultId":")" + vault + R"(","masterPassword":")" + std::string(kItemPassword) +
             R"(","options":{"quickUnlock":false}}})",
         ok(R"({"itemCount":0})"));
  // Cleared so that the check near the end covers only the item calls made from here on.
  events_.clear();  // the lock's own event

  // One item of every kind.
  const std::string folder = saved_id(R"({"kind":"folder","title":"Lavoro"})", ok(plain_detail("folder", "Lavoro", false, "null")));
  // Fatal, because the login below is saved with this id as its folder.
  ASSERT_EQ(folder.size(), 32u);
  const std::string login = saved_id(
      R"({"kind":"login","title":"Banca","username":" mario ","password":")" + std::string(kItemLoginPassword) +
          R"(","urls":["https://banca.example.it/accesso"," "],"tags":["casa","soldi","casa"],"favorite":true,"totp":")" +
          std::string(kTotpKey) + R"(","folderId":")" + folder +
          R"(","fields":[{"label":"PIN web","kind":"hidden","value":")" + std::string(kFieldValue) +
          R"("},{"label":"Filiale","kind":"text","value":"Centro"}]})",
      ok(std::string(kLoginDetail)));
  ASSERT_EQ(login.size(), 32u);
  const std::string note = saved_id(R"({"kind":"note","title":"appunti","notes":"comprare il pane"})", ok(plain_detail("note", "appunti", true, "null")));
  const std::string card = saved_id(
      R"({"kind":"card","title":"Carta","card":{"holder":"Mario Rossi","number":")" + std::string(kCardNumber) +
          R"(","expMonth":7,"expYear":2031,"cvv":"123","pin":"9876","brand":"Visa"}})",
      ok(plain_detail("card", "Carta", false, "null", kCardView)));
  const std::string identity = saved_id(
      R"({"kind":"identity","title":"Io","identity":{"firstName":"Mario","lastName":"Rossi","birthDate":"1980-02-29","taxCode":")" + std::string(kTaxCode) + R"(","document":{"kind":"passport","number":"YA1234567","expiresOn":"2030-01-31"}}})",
      ok(plain_detail("identity", "Io", false, "null", "null", kIdentityView)));

  // Folders only when asked for; titles without regard to letter case.
  expect(R"({"cmd":"items_search","args":{"query":"","filters":{"scope":"all"},"sort":"title"}})",
         ok("[" + summary("note", "appunti", false) + "," + login_summary(R"("<id>")") + "," +
            summary("card", "Carta", false) + "," + summary("identity", "Io", false) + "]"));
  // A stretch of the same list with the favourite ahead, and where the card stands in it.
  expect(R"({"cmd":"items_window","args":{"query":"","filters":{"scope":"all"},"sort":"title","from":1,"count":2,"favoritesFirst":true,"totpOnly":false,"only":null,"find":")" +
             card + R"("}})",
         ok(R"({"matched":4,"total":4,"favorites":1,"from":1,"rows":[)" + summary("note", "appunti", false) + "," +
            summary("card", "Carta", false) + R"(],"found":2})"));
  // `matched` counts the four items the filters let through, `total` the one left after
  // `totpOnly`. `favorites` is 0 although the login is a favourite, as favourites are not put
  // first in this call. With no `find` given, `found` is null.
  expect(R"({"cmd":"items_window","args":{"query":"","filters":{"scope":"all"},"sort":"title","from":0,"count":50,"favoritesFirst":false,"totpOnly":true}})",
         ok(R"({"matched":4,"total":1,"favorites":0,"from":0,"rows":[)" + login_summary(R"("<id>")") + R"(],"found":null})"));
  expect(R"({"cmd":"items_search","args":{"query":"","filters":{"scope":"all","kind":"folder"},"sort":"title"}})",
         ok("[" + summary("folder", "Lavoro", false) + "]"));
  // Letter case and extra spaces in the query do not matter, and its words may match different
  // fields: `banca` the title, `mario` the username.
  expect(R"({"cmd":"items_search","args":{"query":"  BANCA  mario","filters":{"scope":"favorites","tag":"soldi"},"sort":"modified"}})",
         ok("[" + login_summary(R"("<id>")") + "]"));

  // The same detail the save answered, now read back by id.
  expect(R"({"cmd":"item_get","args":{"id":")" + login + R"("}})", ok(std::string(kLoginDetail)));
  expect(R"({"cmd":"item_reveal","args":{"id":")" + login + R"(","field":"password"}})",
         ok(R"({"value":")" + std::string(kItemLoginPassword) + R"(","expiresIn":null})"));
  // Custom fields are addressed by position from zero, in three digits: `field:000` is `PIN web`,
  // whose value the detail withholds.
  expect(R"({"cmd":"item_reveal","args":{"id":")" + login + R"(","field":"field:000"}})",
         ok(R"({"value":")" + std::string(kFieldValue) + R"(","expiresIn":null})"));
  // Unlike the fixed secrets, a one-time code runs out, so `expiresIn` must be a number here; a
  // null would escape the mask and fail the comparison.
  expect(R"({"cmd":"item_reveal","args":{"id":")" + login + R"(","field":"totp"}})",
         ok(R"({"value":"<code>","expiresIn":<left>})"));
  expect(R"({"cmd":"item_reveal","args":{"id":")" + card + R"(","field":"card_number"}})",
         ok(R"({"value":")" + std::string(kCardNumber) + R"(","expiresIn":null})"));
  expect(R"({"cmd":"item_reveal","args":{"id":")" + identity + R"(","field":"tax_code"}})",
         ok(R"({"value":")" + std::string(kTaxCode) + R"(","expiresIn":null})"));
  // The field name is valid but a note has no card, so the answer is `not_found` and not the
  // `invalid_input` given for an unknown name.
  expect(R"({"cmd":"item_reveal","args":{"id":")" + note + R"(","field":"card_number"}})",
         failure("not_found", "campo assente"));
  // The reply tells only when the copy is cleared; the password itself is not in it.
  expect(R"({"cmd":"item_copy","args":{"id":")" + login + R"(","field":"password"}})", ok(R"({"clearsInSeconds":30})"));
  expect(R"({"cmd":"totp_code","args":{"id":")" + login + R"("}})", ok(R"({"code":"<code>","remaining":<left>,"period":30})"));

  // Trash and back: the second restore changes nothing.
  expect(R"({"cmd":"item_trash","args":{"id":")" + note + R"("}})", ok(plain_detail("note", "appunti", true, "<time>")));
  expect(R"({"cmd":"item_restore","args":{"id":")" + note + R"("}})", ok(plain_detail("note", "appunti", true, "null")));
  expect(R"({"cmd":"item_restore","args":{"id":")" + note + R"("}})", ok(plain_detail("note", "appunti", true, "null")));
  // The note has just been restored, so deleting it is refused; it has to go through the trash
  // again first.
  expect(R"({"cmd":"item_delete","args":{"id":")" + note + R"("}})",
         failure("invalid_input", "si eliminano definitivamente solo le voci nel cestino"));
  expect(R"({"cmd":"item_trash","args":{"id":")" + note + R"("}})", ok(plain_detail("note", "appunti", true, "<time>")));
  expect(R"({"cmd":"item_delete","args":{"id":")" + note + R"("}})", ok_null);
  expect(R"({"cmd":"item_get","args":{"id":")" + note + R"("}})", failure("not_found", "voce inesistente"));

  // The folder goes with the emptied trash; the login stays, in no folder.
  expect(R"({"cmd":"item_trash","args":{"id":")" + card + R"("}})", ok(plain_detail("card", "Carta", false, "<time>", kCardView)));
  // The login still points at this folder while it is in the trash; the link is checked after
  // emptying.
  expect(R"({"cmd":"item_trash","args":{"id":")" + folder + R"("}})", ok(plain_detail("folder", "Lavoro", false, "<time>")));
  // The trash holds two items but the list shows only the card: folders are left out here too
  // unless their kind is asked for. The count of 2 from `trash_empty` below includes the folder.
  expect(R"({"cmd":"items_search","args":{"query":"","filters":{"scope":"trash"},"sort":"created"}})", ok("[" + summary("card", "Carta", true) + "]"));
  expect(R"({"cmd":"trash_empty","args":{}})", ok(R"({"deleted":2})"));
  // Sent without `args`, which this command accepts, and on an empty trash, which succeeds with a
  // count of 0.
  expect(R"({"cmd":"trash_empty"})", ok(R"({"deleted":0})"));
  expect(R"({"cmd":"items_search","args":{"query":"","filters":{"scope":"all"},"sort":"title"}})", ok("[" + login_summary("null") + "," + summary("identity", "Io", false) + "]"));
  // Must stay ahead of the lock below, which brings an event of its own.
  EXPECT_TRUE(events_.empty());

  expect(R"({"cmd":"vault_lock","args":{}})", ok_null);
  // The login still exists, so the closed vault alone explains this answer.
  expect(R"({"cmd":"item_get","args":{"id":")" + login + R"("}})", failure("locked", "la cassaforte è bloccata"));
  // The input is closed before waiting, so the runner sees there are no more calls and can end; a
  // clean run exits with 0.
  runner_.close_input();
  EXPECT_EQ(runner_.wait(), 0);
}

}  // namespace
}  // namespace quorel::commands
