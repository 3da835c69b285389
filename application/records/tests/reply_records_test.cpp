// Every reply record written as the front end receives it: once with every optional member absent
// (and every list empty), once fully filled. The texts are byte for byte what goes on the wire.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/records/app_replies.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/records/vault_replies.hpp"

namespace quorel::records {
namespace {

using core::SecretString;

// Turns sample records into JSON and compares each text with a literal written out by hand. Small
// builders make the filled samples, row() serialises a record as soon as it is given one, and
// check() compares the collected rows at the end of a test. The macros hold the JSON of records
// that also occur inside others, so one literal serves both the record on its own and the replies
// that nest it. The last test leaves the rows aside and drives JsonWriter directly to build a
// whole envelope.
constexpr const char* kVaultId = "00112233445566778899aabbccddeeff";
constexpr const char* kItemId = "ffeeddccbbaa99887766554433221100";
// Serves as device id, cloud entry id and installation id. The FULL_ macros repeat its digits,
// since a literal cannot splice in a pointer constant, so a change here must be made there too.
// The same holds for kVaultId and kItemId.
constexpr const char* kDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Holds the finished text and not the record, which lets rows made from unrelated record types
// share one vector.
struct Row {
  const char* name;
  SecretString text;
  // Only a view, so it must point at storage that outlives the row; the string literals used here
  // do.
  std::string_view expected;
  bool secret = false;  // a secret member: compare without printing
};

// Serialises during the call, so a temporary record need not outlive it. The secret flag defaults
// to false: a row whose text holds a password, key or code must pass true, or a mismatch would
// print it.
template <class T>
Row row(const char* name, const T& record, std::string_view expected, bool secret = false) {
  return {name, compact_write(record), expected, secret};
}

// Uses EXPECT and not ASSERT, so one mismatch does not hide those in later rows. The row name in
// the message tells which record failed.
void check(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    if (r.secret) {
      // EXPECT_TRUE sees just the result of the comparison, so a failure shows the expression and
      // the row name, while EXPECT_EQ would print both texts.
      EXPECT_TRUE(r.text.view() == r.expected) << r.name;
    } else {
      EXPECT_EQ(r.text.view(), r.expected) << r.name;
    }
  }
}

// Filled by position: id, name, path, then the three flags in the order FULL_VAULT lists them. The
// error member is not given and stays absent, which is why FULL_VAULT has no "error" key.
VaultInfo vault() {
  return {kVaultId, "Casa", "/home/ada/.local/share/Quorel/vaults/Casa.quorel", true, true, true};
}
// A macro and not a constant, because the compiler joins adjacent string literals only; this lets
// the text be pasted into the middle of a longer expectation. An absent error leaves out its key
// altogether instead of writing null.
#define EMPTY_VAULT \
  R"({"id":"","name":"","path":"","quickUnlockEnabled":false,"requiresHardwareKey":false,"external":false})"
// Must stay in step with vault(): every row that nests a filled vault compares against this text.
#define FULL_VAULT \
  R"({"id":"00112233445566778899aabbccddeeff","name":"Casa","path":"/home/ada/.local/share/Quorel/vaults/Casa.quorel","quickUnlockEnabled":true,"requiresHardwareKey":true,"external":true})"

// The month is an eight-bit integer, yet it has to come out as the number 12 and not as a
// character. The number, CVV and PIN show up as flags, with just the last four digits as text.
CardView card() { return {"Ada Lovelace", "4242", true, std::uint8_t{12}, std::uint16_t{2030}, "visa", true, true}; }

// Tax code and document number are represented by flags alone, so the expected text says that they
// exist without giving a value.
IdentityView identity() {
  IdentityView i;
  i.first_name = "Ada";
  i.last_name = "Lovelace";
  i.birth_date = "1815-12-10";
  // By position: street, city, postal code, region, country.
  i.address = AddressDto{SecretString("Via Roma 1"), SecretString("Torino"), SecretString("10121"),
                         SecretString("TO"), SecretString("IT")};
  i.phone = "+39 011 000000";
  i.email = "ada@example.org";
  i.has_tax_code = true;
  i.document = DocumentView{"passport", true, "Questura di Torino", "2020-01-02", "2030-01-01"};
  return i;
}

// Sets card and identity on the same item, whatever its kind, so that a single row covers both
// nested sections in their filled form.
ItemDetail item_detail() {
  ItemDetail d;
  d.id = kItemId;
  d.kind = ItemKind::Identity;
  d.title = "Conto \"principale\"\n\u00e8";
  d.urls = {"https://a.example/login", "https://b.example"};
  d.username = "ada";
  d.has_password = true;
  // Period first, then digits: this reads {"period":30,"digits":6}.
  d.totp = TotpInfo{30, 6};
  d.has_notes = true;
  d.folder_id = kVaultId;
  d.tags = {"lavoro"};
  d.favorite = true;
  // The hidden field's value is in the record but never written.
  d.fields = {FieldView{"PIN", FieldKind::Hidden, "1234"}, FieldView{"Nota", FieldKind::Text, ""}};
  d.password_history_count = 2;
  // The second entry has a negative time, which must keep its sign: {"changedAt":-1}.
  d.password_history = {PasswordHistoryView{1700000000}, PasswordHistoryView{-1}};
  // The four times all differ, so two members written under each other's key would make the row
  // fail.
  d.created_at = 1600000000;
  d.modified_at = 1714555230;
  d.last_used_at = 1714555231;
  d.trashed_at = 1714555232;
  d.card = card();
  d.identity = identity();
  return d;
}

// Covers the vault, unlock, item, reveal, copy and trash replies. Most types get an empty and a
// filled row; extra rows cover states that lie between the two.
TEST(ReplyRecords, VaultAndItemRecords) {
  // A state between null and filled: the optional sections are present but hold default values, so
  // each must be written as an object with null members and not as null.
  ItemDetail sections_empty;
  sections_empty.card = CardView{};
  sections_empty.identity = IdentityView{};
  // The identity has to be set before this line, because -> on an empty optional is undefined.
  // Address and document are optional in their turn and need setting as well.
  sections_empty.identity->address = AddressDto{};
  sections_empty.identity->document = DocumentView{};

  // The four flags are favorite, trashed, hasPassword and hasTotp, followed by the modification
  // time.
  ItemSummary summary{kItemId, ItemKind::Card, "Banca", "banca.example", "ada", kVaultId, {"lavoro", "casa"},
                      true,    true,           true,    true,            1714555230};

  std::vector<Row> rows;
  rows.push_back(row("VaultInfo empty", VaultInfo{}, EMPTY_VAULT));
  rows.push_back(row("VaultInfo full", vault(), FULL_VAULT));
  rows.push_back(row("vault list empty", std::vector<VaultInfo>{}, "[]"));
  // The literals join into one text with a bare comma between the elements; the writer puts no
  // spaces anywhere.
  rows.push_back(row("vault list", std::vector<VaultInfo>{VaultInfo{}, vault()}, "[" EMPTY_VAULT "," FULL_VAULT "]"));
  // A file that cannot be read: its row ends with the reason; the readable row beside it is as above.
  VaultInfo unreadable;
  // The id and the flags keep their defaults, so the expected object is the empty vault with name
  // and path filled in and "error" added at the end.
  unreadable.name = "Rotta";
  unreadable.path = "/v/Rotta.quorel";
  unreadable.error = "il file non è una cassaforte di Quorel Vedu o è danneggiato";
  rows.push_back(row(
      "vault list with an unreadable file", std::vector<VaultInfo>{unreadable, vault()},
      R"([{"id":"","name":"Rotta","path":"/v/Rotta.quorel","quickUnlockEnabled":false,"requiresHardwareKey":false,"external":false,"error":"il file non è una cassaforte di Quorel Vedu o è danneggiato"},)" FULL_VAULT
      "]"));
  // Even the empty row is marked secret, so that a mismatch never prints the secretKey member.
  rows.push_back(row("VaultCreated empty", VaultCreated{}, R"({"vault":)" EMPTY_VAULT R"(,"secretKey":""})", true));
  rows.push_back(row("VaultCreated full", VaultCreated{vault(), SecretString("A3-K7QF2M-9XJ4PW-TR8N3H")},
                     R"({"vault":)" FULL_VAULT R"(,"secretKey":"A3-K7QF2M-9XJ4PW-TR8N3H"})", true));
  // The two stale flags are left out when false, unlike the vault's flags, which are written as
  // false.
  rows.push_back(row("UnlockResult empty", UnlockResult{}, R"({"itemCount":0})"));
  // The largest 64-bit count must keep all its digits. A detour through double would spoil it,
  // since a double holds whole numbers exactly only up to 2^53.
  rows.push_back(row("UnlockResult full", UnlockResult{std::numeric_limits<std::uint64_t>::max(), true, true},
                     R"({"itemCount":18446744073709551615,"kitStale":true,"recoveryCodeStale":true})"));
  // Each flag is left out on its own account: with kitStale false and recoveryCodeStale true, just
  // the second key appears.
  rows.push_back(row("UnlockResult recovery code only", UnlockResult{3, false, true},
                     R"({"itemCount":3,"recoveryCodeStale":true})"));
  // A missing recovery code is written as null and its key stays, in contrast to the stale flags
  // of UnlockResult.
  rows.push_back(row("PasswordChangeResult empty", PasswordChangeResult{},
                     R"({"keysKept":0,"keysRemoved":0,"recoveryCode":null})", true));
  rows.push_back(row("PasswordChangeResult full", PasswordChangeResult{2, 1, SecretString("RC-7Q4M")},
                     R"({"keysKept":2,"keysRemoved":1,"recoveryCode":"RC-7Q4M"})", true));
  // A default record has the kind "login". Optional texts give null, while required ones give an
  // empty string.
  rows.push_back(row(
      "ItemSummary empty", ItemSummary{},
      R"({"id":"","kind":"login","title":"","site":null,"username":null,"folderId":null,"tags":[],"favorite":false,"trashed":false,"hasPassword":false,"hasTotp":false,"modifiedAt":0})"));
  rows.push_back(row(
      "ItemSummary full", summary,
      R"({"id":"ffeeddccbbaa99887766554433221100","kind":"card","title":"Banca","site":"banca.example","username":"ada","folderId":"00112233445566778899aabbccddeeff","tags":["lavoro","casa"],"favorite":true,"trashed":true,"hasPassword":true,"hasTotp":true,"modifiedAt":1714555230})"));
  rows.push_back(row("ItemWindow empty", ItemWindow{},
                     R"({"matched":0,"total":0,"favorites":0,"from":0,"rows":[],"found":null})"));
  // The figures are chosen to differ and not to agree with each other: matched exceeds total, and
  // a single row stands for the window. The writer must pass them on as they are. The bare 41
  // fills the optional found.
  rows.push_back(row(
      "ItemWindow full", ItemWindow{10001, 10000, 12, 40, {summary}, 41},
      R"({"matched":10001,"total":10000,"favorites":12,"from":40,"rows":[{"id":"ffeeddccbbaa99887766554433221100","kind":"card","title":"Banca","site":"banca.example","username":"ada","folderId":"00112233445566778899aabbccddeeff","tags":["lavoro","casa"],"favorite":true,"trashed":true,"hasPassword":true,"hasTotp":true,"modifiedAt":1714555230}],"found":41})"));
  rows.push_back(row("ItemCounts empty", ItemCounts{},
                     R"({"all":0,"favorites":0,"trash":0,"kinds":{},"folders":{},"tags":{}})"));
  // The maps are given out of order and must come out sorted: note before login turns into login
  // before note. Tags sort by byte value, so "Casa" precedes "casa", and the two stay separate
  // entries.
  rows.push_back(row("ItemCounts full",
                     ItemCounts{7, 2, 1, {{"note", 2}, {"login", 5}}, {{std::string(kVaultId), 3}}, {{"casa", 1}, {"Casa", 4}}},
                     R"({"all":7,"favorites":2,"trash":1,"kinds":{"login":5,"note":2},"folders":{"00112233445566778899aabbccddeeff":3},"tags":{"Casa":4,"casa":1}})"));
  rows.push_back(row(
      "ItemDetail empty", ItemDetail{},
      R"({"id":"","kind":"login","title":"","urls":[],"username":null,"hasPassword":false,"totp":null,"hasNotes":false,"folderId":null,"tags":[],"favorite":false,"fields":[],"passwordHistoryCount":0,"passwordHistory":[],"createdAt":0,"modifiedAt":0,"lastUsedAt":null,"trashedAt":null,"card":null,"identity":null})"));
  // Compare with the row above: card and identity are now objects, and so are address and document
  // inside the identity, each with null texts and false flags.
  rows.push_back(row(
      "ItemDetail with empty sections", sections_empty,
      R"({"id":"","kind":"login","title":"","urls":[],"username":null,"hasPassword":false,"totp":null,"hasNotes":false,"folderId":null,"tags":[],"favorite":false,"fields":[],"passwordHistoryCount":0,"passwordHistory":[],"createdAt":0,"modifiedAt":0,"lastUsedAt":null,"trashedAt":null,)"
      R"("card":{"holder":null,"numberLast4":null,"hasNumber":false,"expMonth":null,"expYear":null,"brand":null,"hasCvv":false,"hasPin":false},)"
      R"("identity":{"firstName":null,"lastName":null,"birthDate":null,"address":{"street":null,"city":null,"postalCode":null,"region":null,"country":null},"phone":null,"email":null,"hasTaxCode":false,"document":{"kind":null,"hasNumber":false,"issuer":null,"issuedOn":null,"expiresOn":null}}})"));
  rows.push_back(row(
      "ItemDetail full", item_detail(),
      "{\"id\":\"ffeeddccbbaa99887766554433221100\",\"kind\":\"identity\",\"title\":\"Conto \\\"principale\\\"\\n\u00e8\","
      R"("urls":["https://a.example/login","https://b.example"],"username":"ada","hasPassword":true,"totp":{"period":30,"digits":6},"hasNotes":true,"folderId":"00112233445566778899aabbccddeeff","tags":["lavoro"],"favorite":true,)"
      R"("fields":[{"label":"PIN","kind":"hidden","value":null},{"label":"Nota","kind":"text","value":""}],"passwordHistoryCount":2,"passwordHistory":[{"changedAt":1700000000},{"changedAt":-1}],)"
      R"("createdAt":1600000000,"modifiedAt":1714555230,"lastUsedAt":1714555231,"trashedAt":1714555232,)"
      R"("card":{"holder":"Ada Lovelace","numberLast4":"4242","hasNumber":true,"expMonth":12,"expYear":2030,"brand":"visa","hasCvv":true,"hasPin":true},)"
      R"("identity":{"firstName":"Ada","lastName":"Lovelace","birthDate":"1815-12-10","address":{"street":"Via Roma 1","city":"Torino","postalCode":"10121","region":"TO","country":"IT"},"phone":"+39 011 000000","email":"ada@example.org","hasTaxCode":true,"document":{"kind":"passport","hasNumber":true,"issuer":"Questura di Torino","issuedOn":"2020-01-02","expiresOn":"2030-01-01"}}})"));
  rows.push_back(row("RevealedValue empty", RevealedValue{}, R"({"value":"","expiresIn":null})", true));
  // The value is text, so the leading zeros of 004213 survive; as a number it would shrink to
  // 4213.
  rows.push_back(row("RevealedValue full", RevealedValue{SecretString("004213"), 17},
                     R"({"value":"004213","expiresIn":17})", true));
  rows.push_back(row("CopyResult empty", CopyResult{}, R"({"clearsInSeconds":0})"));
  rows.push_back(row("CopyResult full", CopyResult{30}, R"({"clearsInSeconds":30})"));
  rows.push_back(row("TrashEmptied empty", TrashEmptied{}, R"({"deleted":0})"));
  rows.push_back(row("TrashEmptied full", TrashEmptied{3}, R"({"deleted":3})"));
  // Nothing has been compared up to here. Without this call the test would pass whatever the rows
  // contain.
  check(rows);
}

// Zero doubles are written as 0.0 and not 0, whereas the integer score is a plain 0.
#define EMPTY_STRENGTH                                                                                             \
  R"({"score":0,"label":"","guessesLog10":0.0,"crackTimeOfflineSlow":{"seconds":0.0,"display":""},)" \
  R"("crackTimeOfflineFast":{"seconds":0.0,"display":""},"warningCode":null,"suggestionCodes":[],"acceptableAsPrimary":false})"

// Covers password generation, strength, health and breach reports, one-time codes, backup and
// restore, import and export. The larger samples are built first to keep the rows readable.
TEST(ReplyRecords, ToolBackupImportAndExportRecords) {
  // The two crack times are far enough from 1 to need exponent form, one in each direction.
  StrengthEstimate strength{4,          "Ottima", 16.25, CrackTime{3.2e25, "secoli"}, CrackTime{1.5e-7, "meno di un secondo"},
                            "dates",    {"min_length", "add_word"}, true};
  // The second group of reused ids is empty, to show that an inner list is written as [] and not
  // dropped.
  HealthReport health{5, 1714555230, HealthSummary{1, 2, 1, 1}, {"a1"}, {{"b1", "b2"}, {}}, {"c1"}, {"d1"}};

  // After the delimiter and the header flag come the column indexes 0 to 8, from title to
  // favorite. Title gets column 0, a valid index that must be written as 0 and not be taken for a
  // missing column.
  ColumnMapping mapping{U';', true, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The counts run logins, notes, cards, identities, folders, skipped, duplicates, then the
  // warnings and the number omitted. The file's delimiter is a tab while the suggested mapping has
  // a semicolon, so mixing up the two would show.
  ImportPreview preview{"/i/export.csv", ImportFormatDto::Generic,
                        ImportCounts{3, 1, 0, 2, 2, 1, 1, {ImportWarning{4, ImportWarningCode::Truncated}}, 7},
                        CsvInfo{U'\t', 5, std::vector<std::string>{"name", "url"}, mapping}};
  // Counts and csv are present with default content, while the format is absent. The expected text
  // thus has null for "format" and full objects for the other two.
  ImportPreview preview_sections{"", std::nullopt, ImportCounts{}, CsvInfo{}};

  // Monthly is used because weekly is the default: a writer that ignored the member would fail the
  // filled row.
  AutoBackupStatus backup_status{AutoBackupSettings{true, BackupFrequency::Monthly, "/b", 10},
                                 1714555230,
                                 "/b/Casa.quorel-backup",
                                 ErrorKind::Io,
                                 1717233630,
                                 true};

  std::vector<Row> rows;
  rows.push_back(row("GeneratedPassword empty", GeneratedPassword{},
                     R"({"password":"","entropyBits":0.0,"strength":)" EMPTY_STRENGTH "}", true));
  // Fixes the exponent style: 3.2e25 is written 3.2e+25 with a plus sign, and 1.5e-7 without a
  // padding zero in the exponent.
  rows.push_back(row(
      "GeneratedPassword full", GeneratedPassword{SecretString("correct-horse"), 77.5, strength},
      R"({"password":"correct-horse","entropyBits":77.5,"strength":{"score":4,"label":"Ottima","guessesLog10":16.25,)"
      R"("crackTimeOfflineSlow":{"seconds":3.2e+25,"display":"secoli"},"crackTimeOfflineFast":{"seconds":1.5e-7,"display":"meno di un secondo"},)"
      R"("warningCode":"dates","suggestionCodes":["min_length","add_word"],"acceptableAsPrimary":true}})",
      true));
  // JSON has no form for infinity or NaN, so both seconds values become null while their keys
  // stay. The display text is written regardless, so "secoli" still reaches the reader.
  rows.push_back(row("StrengthEstimate beyond representation",
                     StrengthEstimate{0, "Pessima", 0.0, CrackTime{std::numeric_limits<double>::infinity(), "secoli"},
                                      CrackTime{std::nan(""), ""}, std::nullopt, {}, false},
                     R"({"score":0,"label":"Pessima","guessesLog10":0.0,"crackTimeOfflineSlow":{"seconds":null,"display":"secoli"},)"
                     R"("crackTimeOfflineFast":{"seconds":null,"display":""},"warningCode":null,"suggestionCodes":[],"acceptableAsPrimary":false})"));
  rows.push_back(row(
      "HealthReport empty", HealthReport{},
      R"({"checked":0,"checkedAt":0,"summary":{"weak":0,"reused":0,"old":0,"missingTotp":0},"weak":[],"reused":[],"old":[],"missingTotp":[]})"));
  rows.push_back(row(
      "HealthReport full", health,
      R"({"checked":5,"checkedAt":1714555230,"summary":{"weak":1,"reused":2,"old":1,"missingTotp":1},"weak":["a1"],"reused":[["b1","b2"],[]],"old":["c1"],"missingTotp":["d1"]})"));
  rows.push_back(row("BreachReport empty", BreachReport{}, R"({"checked":0,"breached":[]})"));
  // Hits are written in the order given, each as an object of id and count, not as a map keyed by
  // id.
  rows.push_back(row("BreachReport full", BreachReport{4, {BreachHit{"a1", 3861493}, BreachHit{"b2", 1}}},
                     R"({"checked":4,"breached":[{"id":"a1","count":3861493},{"id":"b2","count":1}]})"));
  rows.push_back(row("TotpCodeReply empty", TotpCodeReply{}, R"({"code":"","remaining":0,"period":0})", true));
  // As with a revealed value, the code is text and keeps its leading zeros.
  rows.push_back(row("TotpCodeReply full", TotpCodeReply{SecretString("004213"), 12, 30},
                     R"({"code":"004213","remaining":12,"period":30})", true));
  rows.push_back(row("TotpScanResult empty", TotpScanResult{},
                     R"({"token":"","issuer":null,"account":null,"algorithm":"","digits":0,"period":0})"));
  rows.push_back(
      row("TotpScanResult full", TotpScanResult{"tok-1", "Example", "ada@example.org", "SHA256", 8, 60},
          R"({"token":"tok-1","issuer":"Example","account":"ada@example.org","algorithm":"SHA256","digits":8,"period":60})"));
  rows.push_back(row("BackupResult empty", BackupResult{}, R"({"path":"","itemCount":0,"createdAt":0,"verified":false})"));
  rows.push_back(row("BackupResult full", BackupResult{"/b/Casa.quorel-backup", 42, 1714555230, true},
                     R"({"path":"/b/Casa.quorel-backup","itemCount":42,"createdAt":1714555230,"verified":true})"));
  rows.push_back(row("BackupCheck empty", BackupCheck{},
                     R"({"path":"","vaultName":"","itemCount":0,"createdAt":0,"mode":"primary","verified":false})"));
  // The two-word enum value becomes snake case, "separate_password"; the empty row above shows
  // that the default is "primary".
  rows.push_back(row(
      "BackupCheck full",
      BackupCheck{"/b/Casa.quorel-backup", "Casa", 42, 1714555230, BackupModeDto::SeparatePassword, true},
      R"({"path":"/b/Casa.quorel-backup","vaultName":"Casa","itemCount":42,"createdAt":1714555230,"mode":"separate_password","verified":true})"));
  // Vault and key are optional here, so the empty row has null for the vault and not the empty
  // vault object that VaultCreated gives.
  rows.push_back(row("RestoreResult empty", RestoreResult{}, R"({"itemCount":0,"vault":null,"newSecretKey":null})",
                     true));
  rows.push_back(row("RestoreResult full", RestoreResult{42, vault(), SecretString("A3-K7QF2M")},
                     R"({"itemCount":42,"vault":)" FULL_VAULT R"(,"newSecretKey":"A3-K7QF2M"})", true));
  // The settings are a plain member, so they appear as an object even in an untouched status, with
  // "weekly" as the default frequency.
  rows.push_back(row(
      "AutoBackupStatus empty", AutoBackupStatus{},
      R"({"settings":{"enabled":false,"frequency":"weekly","folder":null,"keep":0},"lastBackupAt":null,"lastBackupPath":null,"lastError":null,"nextDueAt":null,"reminderDue":false})"));
  rows.push_back(row(
      "AutoBackupStatus full", backup_status,
      R"({"settings":{"enabled":true,"frequency":"monthly","folder":"/b","keep":10},"lastBackupAt":1714555230,"lastBackupPath":"/b/Casa.quorel-backup","lastError":"io","nextDueAt":1717233630,"reminderDue":true})"));
  rows.push_back(row("ImportPreview empty", ImportPreview{}, R"({"path":"","format":null,"counts":null,"csv":null})"));
  rows.push_back(row(
      "ImportPreview with empty sections", preview_sections,
      R"({"path":"","format":null,"counts":{"logins":0,"notes":0,"cards":0,"identities":0,"folders":0,"skipped":0,"duplicates":0,"warnings":[],"warningsOmitted":0},)"
      R"("csv":{"delimiter":",","columns":0,"headers":null,"suggested":{"delimiter":null,"hasHeader":false,"title":null,"url":null,"username":null,"password":null,"notes":null,"totp":null,"folder":null,"tags":null,"favorite":null}}})"));
  // In these raw literals "\t" is a backslash and a letter, that is, the JSON escape for the tab.
  // The delimiters are held as single characters but written as one-character strings.
  rows.push_back(row(
      "ImportPreview full", preview,
      R"({"path":"/i/export.csv","format":"generic","counts":{"logins":3,"notes":1,"cards":0,"identities":2,"folders":2,"skipped":1,"duplicates":1,"warnings":[{"record":4,"code":"truncated"}],"warningsOmitted":7},)"
      R"("csv":{"delimiter":"\t","columns":5,"headers":["name","url"],"suggested":{"delimiter":";","hasHeader":true,"title":0,"url":1,"username":2,"password":3,"notes":4,"totp":5,"folder":6,"tags":7,"favorite":8}}})"));
  rows.push_back(row("ImportResult empty", ImportResult{},
                     R"({"imported":0,"foldersCreated":0,"foldersReused":0,"skipped":0,"duplicates":0})"));
  rows.push_back(row("ImportResult full", ImportResult{40, 3, 2, 1, 5},
                     R"({"imported":40,"foldersCreated":3,"foldersReused":2,"skipped":1,"duplicates":5})"));
  // The warning is never passed in: both rows get "plaintext_file" from the record itself, even
  // when nothing was exported.
  rows.push_back(row("ExportResult empty", ExportResult{},
                     R"({"path":"","exported":0,"skipped":0,"warning":"plaintext_file"})"));
  rows.push_back(row("ExportResult full", ExportResult{"/e/export.json", 41, 1},
                     R"({"path":"/e/export.json","exported":41,"skipped":1,"warning":"plaintext_file"})"));
  check(rows);
}

// maxKeys is 4 even in a default record. The recoveryCode here is a flag, whereas the replies that
// nest this status have a member of the same name holding the code itself.
#define EMPTY_HK_STATUS R"({"supported":false,"reason":null,"active":false,"keys":[],"maxKeys":4,"recoveryCode":false})"
// The second key has neither name nor registration time, which covers the null form of both
// members within the filled status.
#define FULL_HK_STATUS                                                                                          \
  R"({"supported":false,"reason":"api_missing","active":true,"keys":[{"slotId":"s1","name":"YubiKey","registeredAt":1714555230},)" \
  R"({"slotId":"s2","name":null,"registeredAt":null}],"maxKeys":4,"recoveryCode":true})"
// The default state is "unlinked"; a status is thus complete without an account, a device or a
// contact time.
#define EMPTY_SYNC_STATUS R"({"state":"unlinked","accountEmail":null,"deviceId":null,"lastContactAt":null})"
#define FULL_SYNC_STATUS \
  R"({"state":"account_inactive","accountEmail":"ada@example.org","deviceId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","lastContactAt":1714555230})"
// Platform and state have defaults, "windows" and "active", so the filled device uses other values
// for both.
#define EMPTY_DEVICE \
  R"({"id":"","name":null,"platform":"windows","state":"active","linkedAt":0,"lastSeenOn":null,"isThis":false})"
#define FULL_DEVICE \
  R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","name":"Portatile","platform":"android","state":"paused","linkedAt":1714521600,"lastSeenOn":1714555230,"isThis":true})"
// The local vault name is optional while the vault id is not: the first gives null, the second an
// empty string.
#define EMPTY_CLOUD_ENTRY \
  R"({"id":"","vaultId":"","localVaultName":null,"createdAt":0,"uploadedAt":0,"sizeBytes":0,"appVersion":null,"deviceName":null,"weekly":false})"
#define FULL_CLOUD_ENTRY \
  R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","vaultId":"00112233445566778899aabbccddeeff","localVaultName":"Casa","createdAt":1714521600,"uploadedAt":1714521660,"sizeBytes":1048576,"appVersion":"1.4.2","deviceName":"Portatile","weekly":true})"

// Covers hardware keys, recovery, quick unlock, sync, cloud backup, updates, installation and kit
// replies. The four samples built first are used both alone and nested, and each has a FULL_ macro
// that must match it.
TEST(ReplyRecords, SecuritySyncAndApplicationRecords) {
  HardwareKeyStatus hk{false, HardwareKeyUnsupportedReason::ApiMissing, true,
                       {HardwareKeyInfo{"s1", "YubiKey", 1714555230}, HardwareKeyInfo{"s2", std::nullopt, std::nullopt}},
                       4,     true};
  SyncStatus sync{SyncState::AccountInactive, "ada@example.org", kDeviceId, 1714555230};
  SyncDevice device{kDeviceId, "Portatile", DevicePlatform::Android, DeviceState::Paused, 1714521600, 1714555230, true};
  CloudEntry entry{kDeviceId, kVaultId, "Casa", 1714521600, 1714521660, 1048576, "1.4.2", "Portatile", true};

  std::vector<Row> rows;
  rows.push_back(row("HardwareKeyStatus empty", HardwareKeyStatus{}, EMPTY_HK_STATUS));
  rows.push_back(row("HardwareKeyStatus full", hk, FULL_HK_STATUS));
  rows.push_back(row("HardwareKeyEnableResult empty", HardwareKeyEnableResult{},
                     R"({"status":)" EMPTY_HK_STATUS R"(,"recoveryCode":""})", true));
  // Here the two members of the same name meet: true inside the status, the code as text beside
  // it. The row is secret because of the latter.
  rows.push_back(row("HardwareKeyEnableResult full", HardwareKeyEnableResult{hk, SecretString("RC-7Q4M")},
                     R"({"status":)" FULL_HK_STATUS R"(,"recoveryCode":"RC-7Q4M"})", true));
  rows.push_back(row("RecoveryCodeResult empty", RecoveryCodeResult{}, R"({"recoveryCode":""})", true));
  rows.push_back(row("RecoveryCodeResult full", RecoveryCodeResult{SecretString("RC-7Q4M")},
                     R"({"recoveryCode":"RC-7Q4M"})", true));
  rows.push_back(row("RecoveryUnlockResult empty", RecoveryUnlockResult{},
                     R"({"vault":)" EMPTY_VAULT R"(,"hardwareKeyActive":false})"));
  rows.push_back(row("RecoveryUnlockResult full", RecoveryUnlockResult{vault(), true},
                     R"({"vault":)" FULL_VAULT R"(,"hardwareKeyActive":true})"));
  // The recovery code is required and gives an empty string, while the secret key is optional and
  // gives null.
  rows.push_back(row("RecoveryFinishResult empty", RecoveryFinishResult{},
                     R"({"itemCount":0,"recoveryCode":"","secretKey":null})", true));
  rows.push_back(row("RecoveryFinishResult full",
                     RecoveryFinishResult{7, SecretString("RC-7Q4M"), SecretString("A3-K7QF2M")},
                     R"({"itemCount":7,"recoveryCode":"RC-7Q4M","secretKey":"A3-K7QF2M"})", true));
  rows.push_back(row("QuickUnlockStatus empty", QuickUnlockStatus{},
                     R"({"available":false,"enabled":false,"method":null,"reason":null,"expiresAt":null})"));
  // Sets a reason although quick unlock is available and enabled. The row is there to fill every
  // member, not to show a state that makes sense.
  rows.push_back(row(
      "QuickUnlockStatus full",
      QuickUnlockStatus{true, true, QuickUnlockMethod::WindowsHello, QuickUnlockReason::RemoteSession, 1715764830},
      R"({"available":true,"enabled":true,"method":"windows_hello","reason":"remote_session","expiresAt":1715764830})"));
  rows.push_back(row("SyncStatus empty", SyncStatus{}, EMPTY_SYNC_STATUS));
  rows.push_back(row("SyncStatus full", sync, FULL_SYNC_STATUS));
  rows.push_back(row("LinkTicket empty", LinkTicket{}, R"({"code":"","expiresAt":0,"url":""})"));
  rows.push_back(row("LinkTicket full",
                     LinkTicket{"7K3M-Q9ZX", 1714558830, "https://account.example/collega/7K3M-Q9ZX"},
                     R"({"code":"7K3M-Q9ZX","expiresAt":1714558830,"url":"https://account.example/collega/7K3M-Q9ZX"})"));
  rows.push_back(row("LinkPollResult empty", LinkPollResult{}, R"({"state":"pending","accountEmail":null})"));
  rows.push_back(row("LinkPollResult full", LinkPollResult{LinkPollState::Approved, "ada@example.org"},
                     R"({"state":"approved","accountEmail":"ada@example.org"})"));
  rows.push_back(row("SyncDevice empty", SyncDevice{}, EMPTY_DEVICE));
  rows.push_back(row("SyncDevice full", device, FULL_DEVICE));
  rows.push_back(row("SyncOverview empty", SyncOverview{},
                     R"({"status":)" EMPTY_SYNC_STATUS R"(,"devices":[],"pausedBySupport":false})"));
  // The device list mixes a default and a filled device, so null and set members are checked side
  // by side within one array.
  rows.push_back(row("SyncOverview full", SyncOverview{sync, {SyncDevice{}, device}, true},
                     R"({"status":)" FULL_SYNC_STATUS R"(,"devices":[)" EMPTY_DEVICE "," FULL_DEVICE
                     R"(],"pausedBySupport":true})"));
  rows.push_back(row("CloudBackupStatus empty", CloudBackupStatus{},
                     R"({"enabled":false,"lastUploadAt":null,"lastAttemptAt":null,"lastError":null,"available":false})"));
  rows.push_back(row(
      "CloudBackupStatus full", CloudBackupStatus{true, 1714521660, 1714555230, ErrorKind::SyncQuotaExceeded, true},
      R"({"enabled":true,"lastUploadAt":1714521660,"lastAttemptAt":1714555230,"lastError":"sync_quota_exceeded","available":true})"));
  rows.push_back(row("CloudEntry empty", CloudEntry{}, EMPTY_CLOUD_ENTRY));
  rows.push_back(row("CloudEntry full", entry, FULL_CLOUD_ENTRY));
  // The filled entry comes first this time; the list must keep the order given, whatever the dates
  // in it.
  rows.push_back(row("cloud list", std::vector<CloudEntry>{entry, CloudEntry{}},
                     "[" FULL_CLOUD_ENTRY "," EMPTY_CLOUD_ENTRY "]"));
  // The entry is not optional, so an empty result nests a complete empty entry and not null.
  rows.push_back(row("CloudBackupRunResult empty", CloudBackupRunResult{},
                     R"({"entry":)" EMPTY_CLOUD_ENTRY R"(,"unchanged":false})"));
  rows.push_back(row("CloudBackupRunResult full", CloudBackupRunResult{entry, true},
                     R"({"entry":)" FULL_CLOUD_ENTRY R"(,"unchanged":true})"));
  rows.push_back(row("UpdateCheckResult empty", UpdateCheckResult{},
                     R"({"currentVersion":"","available":false,"version":null,"notes":null,"critical":false})"));
  // The record's notes hold a real line break, as that literal is an ordinary one; the raw
  // expected text holds the two characters \n.
  rows.push_back(row(
      "UpdateCheckResult full", UpdateCheckResult{"1.4.2", true, "1.5.0", "Correzioni\n- sync", true},
      R"({"currentVersion":"1.4.2","available":true,"version":"1.5.0","notes":"Correzioni\n- sync","critical":true})"));
  // The default state is "not_available", so an untouched result does not claim an installation.
  rows.push_back(row("UpdateInstallResult empty", UpdateInstallResult{}, R"({"state":"not_available"})"));
  rows.push_back(row("UpdateInstallResult full", UpdateInstallResult{UpdateInstallState::ReadyToRestart},
                     R"({"state":"ready_to_restart"})"));
  rows.push_back(row("InstallationInfo empty", InstallationInfo{},
                     R"({"enabled":false,"id":null,"pendingDelete":false})"));
  rows.push_back(row("InstallationInfo full", InstallationInfo{true, kDeviceId, true},
                     R"({"enabled":true,"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","pendingDelete":true})"));
  rows.push_back(row("KitSaveResult empty", KitSaveResult{}, R"({"path":""})"));
  rows.push_back(row("KitSaveResult full", KitSaveResult{"/k/Kit di emergenza.pdf"},
                     R"({"path":"/k/Kit di emergenza.pdf"})"));
  check(rows);
}

// Checks that entry_write takes a record wrapped in an optional and writes either its object or
// null. The writer works into the buffer it was given and supplies the commas between entries
// itself.
TEST(ReplyRecords, DataEntryOfTheEnvelope) {
  // A reply's record goes into the envelope's "data" entry; a failed command writes null there.
  SecretString out;
  JsonWriter w(out);
  w.begin_object();
  entry_write(w, "ok", true);
  // Only the count is set, so both stale flags are left out and the nested object has a single
  // key.
  entry_write(w, "data", std::optional<UnlockResult>(UnlockResult{12}));
  entry_write(w, "error", std::nullopt);
  w.end_object();
  EXPECT_EQ(out.view(), R"({"ok":true,"data":{"itemCount":12},"error":null})");

  // Uses a buffer and a writer of its own, so that the text of the first envelope does not precede
  // the second.
  SecretString failed;
  JsonWriter f(failed);
  f.begin_object();
  entry_write(f, "ok", false);
  // The optional is empty but typed, as for a command whose record was never made; it must give
  // null and not an empty ItemDetail.
  entry_write(f, "data", std::optional<ItemDetail>());
  f.end_object();
  EXPECT_EQ(failed.view(), R"({"ok":false,"data":null})");
}

}  // namespace
}  // namespace quorel::records
