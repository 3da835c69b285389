// Every member key of every argument record, and the argument key of every argument reader, pinned
// in one place: each key is given a value unlike its default, and the value must arrive in its
// member. A renamed key would otherwise drop what the front end sent without any refusal.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "quorel/records/args.hpp"
#include "quorel/records/column_mapping.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/item_input.hpp"
#include "quorel/records/settings.hpp"
#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::parse;

// A member's value as text: "none", the text, the number, the variant name.
std::string shown(const core::SecretString& s) { return std::string(s.view()); }
// Text comes back without quotes, so an empty string shows as nothing at all, while an absent
// optional shows as "none". A row must therefore not use the word none as its expected text, or a
// key that was dropped would look as if it had been read.
std::string shown(const std::string& s) { return s; }
// The exact match on bool matters: without it a bool would convert equally well to each of the
// integer overloads below and the call would be ambiguous.
std::string shown(bool b) { return b ? "true" : "false"; }
// The unsigned widths each have an overload of their own for the same reason: a call with one of
// these types matches exactly and no conversion has to be ranked.
std::string shown(std::uint64_t n) { return std::to_string(n); }
std::string shown(std::uint32_t n) { return std::to_string(n); }
std::string shown(std::uint16_t n) { return std::to_string(n); }
// std::to_string promotes the 8-bit value to int, so a month of 12 shows as "12" and not as the
// character with code 12.
std::string shown(std::uint8_t n) { return std::to_string(n); }
// The code point is written in decimal in spite of the U+ prefix. A semicolon is 59, so the
// delimiter row expects "U+59" and not the usual hexadecimal U+3B.
std::string shown(char32_t c) { return "U+" + std::to_string(static_cast<std::uint32_t>(c)); }
// An enumeration shows under the name enum_name gives it, which in the rows below is the same
// spelling the JSON carries: "monthly" goes in and "monthly" is expected back.
template <Enumeration E>
std::string shown(E e) {
  return std::string(enum_name(e));
}
// The overloads for the held types have to stand above this template. Lookup through an argument
// of a standard type such as std::string searches only std, so an overload of this namespace
// declared further down would not be found for it.
template <class T>
std::string shown(const std::optional<T>& o) {
  // An optional member whose key was not recognised stays empty and shows as "none". The row then
  // fails with a readable mismatch and the empty optional is not dereferenced.
  return o ? shown(*o) : "none";
}
// The allocator is a template parameter too, so a vector with an allocator of its own matches as
// well as a plain one.
template <class T, class A>
std::string shown(const std::vector<T, A>& list) {
  std::string out = "[";
  // The last element gets its semicolon as well: ["u1"] shows as "[u1;]", an empty list as "[]"
  // and a list holding one empty string as "[;]", so these three cannot be confused.
  for (const auto& e : list) out += shown(e) + ";";
  return out + "]";
}

// One row of the first test. The record and key serve only to name the row in a failure message;
// what is checked is the text that read returns against expected.
struct KeyCase {
  const char* record;
  const char* key;
  std::function<std::string()> read;  // the member's value after reading, or "!" and the failure
  std::string expected;
};

// Ties a reader, its JSON and a getter into a function that does the work when it is called.
// Building a row therefore parses nothing, and the getter sees the record only after the reader
// has accepted the JSON.
template <class Read, class Get>
std::function<std::string()> member(Read read, std::string json, Get get) {
  // All three are captured by value, because the function is stored in the table and runs after
  // the helper that made it has returned and its json parameter is gone.
  return [read, json, get]() -> std::string {
    auto r = read(parse(json));
    // The exclamation mark sets a refusal apart from a value. No expected text starts with it, so
    // a refused read cannot pass by chance, and the reason for the refusal appears in the
    // mismatch.
    if (!r) return "!" + testing::outcome(r);
    return get(*r);
  };
}

// The item with the two required members, and one more member.
std::string item_with(const std::string& member) { return R"({"kind":"login","title":"t",)" + member + "}"; }

// The helpers below wrap one member in the smallest JSON their reader accepts, so each row tests a
// single key. Where the wrapper already holds the key under test, the object carries it twice and
// the row relies on the later one winning: the wrapper's "keep":0 followed by "keep":9 must show
// 9.
TEST(ArgumentKeys, EveryMemberKeyOfEveryRecordReachesItsMember) {
  // The wrapper supplies quickUnlock and ends in a comma, so m has to hold at least one complete
  // member. The row for quickUnlock itself goes round this helper and sends that key alone.
  const auto unlock = [](const char* m, auto get) {
    return member(unlock_options_read, std::string(R"({"quickUnlock":false,)") + m + "}", get);
  };
  // The fixed members are set to values the rows do not use: false against true, weekly against
  // monthly, 0 against 9. A row that still shows the wrapper's value tells that its own key was
  // not taken.
  const auto backup = [](const char* m, auto get) {
    return member(auto_backup_settings_read, std::string(R"({"enabled":false,"frequency":"weekly","keep":0,)") + m + "}",
                  get);
  };
  // No fixed members are needed: the rows expect the credentials to be read with any one of the
  // four keys alone, so none of them may become required without a change here.
  const auto restore = [](const char* m, auto get) {
    return member(restore_credentials_read, std::string("{") + m + "}", get);
  };
  // As with the credentials, each key has to be accepted alone. The rows for deduplicate and
  // skipExisting send false, since only a value unlike the default can show that the key reached
  // its member.
  const auto import = [](const char* m, auto get) {
    return member(import_options_read, std::string("{") + m + "}", get);
  };
  // The scope is given so that the other filters can be tested one at a time. The scope row sends
  // its own object with "trash" instead of using this wrapper.
  const auto search = [](const char* m, auto get) {
    return member(search_filters_read, std::string(R"({"scope":"all",)") + m + "}", get);
  };
  // Each row reads back the very member its key belongs to. If "url" were wired to the title by
  // mistake, the url would keep its default and the row would fail, although the JSON was
  // accepted.
  const auto mapping = [](const char* m, auto get) {
    return member(column_mapping_read, std::string("{") + m + "}", get);
  };
  // The wrapper names the mode and gives every other member as zero or false. The row for
  // lowercase still carries a length of 0 and is expected to read, so the reader must not refuse
  // that length; a range check added to it would break these rows.
  const auto password_mode = [](const char* m, auto get) {
    // The mode decides which alternative the variant holds. std::get throws
    // std::bad_variant_access if the other one is there, which ends the test at that row, whereas
    // an ordinary mismatch lets the remaining rows run.
    return member(generator_options_read,
                  std::string(R"({"mode":"password","length":0,"lowercase":false,"uppercase":false,"digits":false,)"
                              R"("symbols":false,"excludeAmbiguous":false,)") +
                      m + "}",
                  [get](const GeneratorOptionsDto& g) { return get(std::get<PasswordOptions>(g)); });
  };
  // Works like the password wrapper for the other alternative. The word list is fixed to italian,
  // so the row that tests it sends english, and the empty separator is replaced by a dash.
  const auto passphrase_mode = [](const char* m, auto get) {
    return member(generator_options_read,
                  std::string(R"({"mode":"passphrase","words":0,"separator":"","capitalize":false,)"
                              R"("includeDigit":false,"wordList":"italian",)") +
                      m + "}",
                  [get](const GeneratorOptionsDto& g) { return get(std::get<PassphraseOptions>(g)); });
  };
  // This helper does not use member: the settings are read through their argument reader, from
  // inside a "settings" object and with a command name. Capturing m as a bare pointer is enough
  // because the rows pass string literals, which live as long as the program.
  const auto settings = [](const char* m, auto get) {
    return [m, get]() -> std::string {
      // The text leaves two objects open, the arguments and the settings in them, and the closing
      // "}}" after m ends both. Eight members are fixed; breachCheck, quickUnlockDays,
      // updateChannel and installationStats are not, so the settings must be readable without
      // them.
      const std::string args =
          std::string(R"({"settings":{"autoLockMinutes":0,"lockOnSleep":false,"lockOnScreenLock":false,)"
                      R"("lockOnMinimize":false,"clipboardClearSeconds":0,"screenCaptureProtection":false,)"
                      R"("language":"it","theme":"dark",)") +
          m + "}}";
      auto r = settings_input_arg_read(parse(args), "settings_set");
      // The error of an argument reader is already a string, so it is joined directly, where
      // member has to turn its result into text with outcome.
      if (!r) return "!" + r.error();
      return get(*r);
    };
  };
  // Takes a std::string and not a literal, because the helpers below build their nested JSON first
  // and hand it on to this one.
  const auto item = [](const std::string& m, auto get) { return member(item_input_read, item_with(m), get); };
  // The reference capture is only used to call item while this test runs. The function that comes
  // back holds its own copies of the JSON and the getter, so it does not refer to these helpers.
  const auto card = [&](const char* m, auto get) {
    return item(std::string(R"("card":{)") + m + "}", [get](const ItemInput& i) { return get(*i.card); });
  };
  // Same nesting as for the card. The getter given by a row sees the identity, not the item, so
  // the rows can name the members of IdentityInput directly.
  const auto identity = [&](const char* m, auto get) {
    return item(std::string(R"("identity":{)") + m + "}", [get](const ItemInput& i) { return get(*i.identity); });
  };
  // Two levels deep: the street row becomes
  // {"kind":"login","title":"t","identity":{"address":{"street":"Via Roma 1"}}}. The helper closes
  // the address and the identity, and item_with adds the last brace.
  const auto address = [&](const char* m, auto get) {
    return item(std::string(R"("identity":{"address":{)") + m + "}}",
                [get](const ItemInput& i) { return get(*i.identity->address); });
  };
  // The document's own "kind" sits beside the item's "kind" at another level. The row expects
  // "passaporto" from the document while the item stays a login, so the two must not be mixed up.
  const auto document = [&](const char* m, auto get) {
    return item(std::string(R"("identity":{"document":{)") + m + "}}",
                [get](const ItemInput& i) { return get(*i.identity->document); });
  };
  // Gives the one field a label and a kind, so value and source can be tested alone. The rows for
  // label and kind write out the whole field themselves. The getter uses at(0), which throws if
  // the list came back empty.
  const auto field = [&](const char* m, auto get) {
    return item(std::string(R"("fields":[{"label":"L","kind":"text",)") + m + "}]",
                [get](const ItemInput& i) { return get(i.fields->at(0)); });
  };
// A macro is needed because expr speaks of r, which exists only inside the lambda that the macro
// writes. T must be the record the helper hands to its getter, for example CardInput for card and
// not ItemInput. A comma outside parentheses in expr would split the argument.
#define GET(T, expr) [](const T& r) { return shown(expr); }

  // Filling the table only creates functions; the reading happens in the loop below. The rows that
  // send an empty object or list, such as "card":{} or "fields":[], check presence alone, since an
  // empty card has no value to show and its members have rows of their own. A new member needs a
  // row here by hand.
  const KeyCase cases[] = {
      {"UnlockOptions", "quickUnlock", member(unlock_options_read, R"({"quickUnlock":true})", GET(UnlockOptions, r.quick_unlock)), "true"},
      {"UnlockOptions", "acceptRollback", unlock(R"("acceptRollback":true)", GET(UnlockOptions, r.accept_rollback)), "true"},
      {"UnlockOptions", "useHardwareKey", unlock(R"("useHardwareKey":true)", GET(UnlockOptions, r.use_hardware_key)), "true"},
      {"UnlockOptions", "hardwareKeyPin", unlock(R"("hardwareKeyPin":"2468")", GET(UnlockOptions, r.hardware_key_pin)), "2468"},
      {"UnlockOptions", "acceptDowngrade", unlock(R"("acceptDowngrade":true)", GET(UnlockOptions, r.accept_downgrade)), "true"},

      {"AutoBackupSettings", "enabled", backup(R"("enabled":true)", GET(AutoBackupSettings, r.enabled)), "true"},
      {"AutoBackupSettings", "frequency", backup(R"("frequency":"monthly")", GET(AutoBackupSettings, r.frequency)), "monthly"},
      {"AutoBackupSettings", "folder", backup(R"("folder":"/copie")", GET(AutoBackupSettings, r.folder)), "/copie"},
      {"AutoBackupSettings", "keep", backup(R"("keep":9)", GET(AutoBackupSettings, r.keep)), "9"},

      {"RestoreCredentials", "password", restore(R"("password":"a1")", GET(RestoreCredentials, r.password)), "a1"},
      {"RestoreCredentials", "secretKey", restore(R"("secretKey":"b2")", GET(RestoreCredentials, r.secret_key)), "b2"},
      {"RestoreCredentials", "newMasterPassword", restore(R"("newMasterPassword":"c3")", GET(RestoreCredentials, r.new_master_password)), "c3"},
      {"RestoreCredentials", "currentPassword", restore(R"("currentPassword":"d4")", GET(RestoreCredentials, r.current_password)), "d4"},

      {"ImportOptionsDto", "format", import(R"("format":"keepass_xml")", GET(ImportOptionsDto, r.format)), "keepass_xml"},
      {"ImportOptionsDto", "mapping", import(R"("mapping":{"hasHeader":true})", GET(ImportOptionsDto, r.mapping->has_header)), "true"},
      {"ImportOptionsDto", "deduplicate", import(R"("deduplicate":false)", GET(ImportOptionsDto, r.deduplicate)), "false"},
      {"ImportOptionsDto", "skipExisting", import(R"("skipExisting":false)", GET(ImportOptionsDto, r.skip_existing)), "false"},

      {"ColumnMapping", "delimiter", mapping(R"("delimiter":";")", GET(ColumnMapping, r.delimiter)), "U+59"},
      {"ColumnMapping", "hasHeader", mapping(R"("hasHeader":true)", GET(ColumnMapping, r.has_header)), "true"},
      {"ColumnMapping", "title", mapping(R"("title":1)", GET(ColumnMapping, r.title)), "1"},
      {"ColumnMapping", "url", mapping(R"("url":2)", GET(ColumnMapping, r.url)), "2"},
      {"ColumnMapping", "username", mapping(R"("username":3)", GET(ColumnMapping, r.username)), "3"},
      {"ColumnMapping", "password", mapping(R"("password":4)", GET(ColumnMapping, r.password)), "4"},
      {"ColumnMapping", "notes", mapping(R"("notes":5)", GET(ColumnMapping, r.notes)), "5"},
      {"ColumnMapping", "totp", mapping(R"("totp":6)", GET(ColumnMapping, r.totp)), "6"},
      {"ColumnMapping", "folder", mapping(R"("folder":7)", GET(ColumnMapping, r.folder)), "7"},
      {"ColumnMapping", "tags", mapping(R"("tags":8)", GET(ColumnMapping, r.tags)), "8"},
      {"ColumnMapping", "favorite", mapping(R"("favorite":9)", GET(ColumnMapping, r.favorite)), "9"},

      {"SearchFilters", "scope", member(search_filters_read, R"({"scope":"trash"})", GET(SearchFilters, r.scope)), "trash"},
      {"SearchFilters", "kind", search(R"("kind":"card")", GET(SearchFilters, r.kind)), "card"},
      {"SearchFilters", "folderId", search(R"("folderId":"f1")", GET(SearchFilters, r.folder_id)), "f1"},
      {"SearchFilters", "tag", search(R"("tag":"casa")", GET(SearchFilters, r.tag)), "casa"},

      {"GeneratorOptionsDto::Password", "length", password_mode(R"("length":21)", GET(PasswordOptions, r.length)), "21"},
      {"GeneratorOptionsDto::Password", "lowercase", password_mode(R"("lowercase":true)", GET(PasswordOptions, r.lowercase)), "true"},
      {"GeneratorOptionsDto::Password", "uppercase", password_mode(R"("uppercase":true)", GET(PasswordOptions, r.uppercase)), "true"},
      {"GeneratorOptionsDto::Password", "digits", password_mode(R"("digits":true)", GET(PasswordOptions, r.digits)), "true"},
      {"GeneratorOptionsDto::Password", "symbols", password_mode(R"("symbols":true)", GET(PasswordOptions, r.symbols)), "true"},
      {"GeneratorOptionsDto::Password", "excludeAmbiguous", password_mode(R"("excludeAmbiguous":true)", GET(PasswordOptions, r.exclude_ambiguous)), "true"},
      {"GeneratorOptionsDto::Passphrase", "words", passphrase_mode(R"("words":6)", GET(PassphraseOptions, r.words)), "6"},
      {"GeneratorOptionsDto::Passphrase", "separator", passphrase_mode(R"("separator":"-")", GET(PassphraseOptions, r.separator)), "-"},
      {"GeneratorOptionsDto::Passphrase", "capitalize", passphrase_mode(R"("capitalize":true)", GET(PassphraseOptions, r.capitalize)), "true"},
      {"GeneratorOptionsDto::Passphrase", "includeDigit", passphrase_mode(R"("includeDigit":true)", GET(PassphraseOptions, r.include_digit)), "true"},
      {"GeneratorOptionsDto::Passphrase", "wordList", passphrase_mode(R"("wordList":"english")", GET(PassphraseOptions, r.word_list)), "english"},

      {"SettingsInput", "autoLockMinutes", settings(R"("autoLockMinutes":7)", GET(SettingsInput, r.auto_lock_minutes)), "7"},
      {"SettingsInput", "lockOnSleep", settings(R"("lockOnSleep":true)", GET(SettingsInput, r.lock_on_sleep)), "true"},
      {"SettingsInput", "lockOnScreenLock", settings(R"("lockOnScreenLock":true)", GET(SettingsInput, r.lock_on_screen_lock)), "true"},
      {"SettingsInput", "lockOnMinimize", settings(R"("lockOnMinimize":true)", GET(SettingsInput, r.lock_on_minimize)), "true"},
      {"SettingsInput", "clipboardClearSeconds", settings(R"("clipboardClearSeconds":45)", GET(SettingsInput, r.clipboard_clear_seconds)), "45"},
      {"SettingsInput", "screenCaptureProtection", settings(R"("screenCaptureProtection":true)", GET(SettingsInput, r.screen_capture_protection)), "true"},
      {"SettingsInput", "language", settings(R"("language":"system")", GET(SettingsInput, r.language)), "system"},
      {"SettingsInput", "theme", settings(R"("theme":"light")", GET(SettingsInput, r.theme)), "light"},
      {"SettingsInput", "breachCheck", settings(R"("breachCheck":true)", GET(SettingsInput, r.breach_check)), "true"},
      {"SettingsInput", "quickUnlockDays", settings(R"("quickUnlockDays":3)", GET(SettingsInput, r.quick_unlock_days)), "3"},
      {"SettingsInput", "updateChannel", settings(R"("updateChannel":"beta")", GET(SettingsInput, r.update_channel)), "beta"},
      {"SettingsInput", "installationStats", settings(R"("installationStats":false)", GET(SettingsInput, r.installation_stats)), "false"},

      {"ItemInput", "id", item(R"("id":"i1")", GET(ItemInput, r.id)), "i1"},
      {"ItemInput", "kind", member(item_input_read, R"({"kind":"note","title":"t"})", GET(ItemInput, r.kind)), "note"},
      {"ItemInput", "title", member(item_input_read, R"({"kind":"login","title":"Banca"})", GET(ItemInput, r.title)), "Banca"},
      {"ItemInput", "urls", item(R"("urls":["u1"])", GET(ItemInput, r.urls)), "[u1;]"},
      {"ItemInput", "username", item(R"("username":"anna")", GET(ItemInput, r.username)), "anna"},
      {"ItemInput", "password", item(R"("password":"pw")", GET(ItemInput, r.password)), "pw"},
      {"ItemInput", "totp", item(R"("totp":"JBSW")", GET(ItemInput, r.totp)), "JBSW"},
      {"ItemInput", "totpToken", item(R"("totpToken":"tok")", GET(ItemInput, r.totp_token)), "tok"},
      {"ItemInput", "notes", item(R"("notes":"n")", GET(ItemInput, r.notes)), "n"},
      {"ItemInput", "folderId", item(R"("folderId":"f1")", GET(ItemInput, r.folder_id)), "f1"},
      {"ItemInput", "tags", item(R"("tags":["t1"])", GET(ItemInput, r.tags)), "[t1;]"},
      {"ItemInput", "favorite", item(R"("favorite":true)", GET(ItemInput, r.favorite)), "true"},
      {"ItemInput", "card", item(R"("card":{})", GET(ItemInput, r.card.has_value())), "true"},
      {"ItemInput", "identity", item(R"("identity":{})", GET(ItemInput, r.identity.has_value())), "true"},
      {"ItemInput", "fields", item(R"("fields":[])", GET(ItemInput, r.fields.has_value())), "true"},

      {"CardInput", "holder", card(R"("holder":"Anna")", GET(CardInput, r.holder)), "Anna"},
      {"CardInput", "number", card(R"("number":"4111")", GET(CardInput, r.number)), "4111"},
      {"CardInput", "expMonth", card(R"("expMonth":12)", GET(CardInput, r.exp_month)), "12"},
      {"CardInput", "expYear", card(R"("expYear":2031)", GET(CardInput, r.exp_year)), "2031"},
      {"CardInput", "cvv", card(R"("cvv":"123")", GET(CardInput, r.cvv)), "123"},
      {"CardInput", "pin", card(R"("pin":"9876")", GET(CardInput, r.pin)), "9876"},
      {"CardInput", "brand", card(R"("brand":"visa")", GET(CardInput, r.brand)), "visa"},

      {"IdentityInput", "firstName", identity(R"("firstName":"Anna")", GET(IdentityInput, r.first_name)), "Anna"},
      {"IdentityInput", "lastName", identity(R"("lastName":"Rossi")", GET(IdentityInput, r.last_name)), "Rossi"},
      {"IdentityInput", "birthDate", identity(R"("birthDate":"1990-05-17")", GET(IdentityInput, r.birth_date)), "1990-05-17"},
      {"IdentityInput", "address", identity(R"("address":{})", GET(IdentityInput, r.address.has_value())), "true"},
      {"IdentityInput", "phone", identity(R"("phone":"+39 06")", GET(IdentityInput, r.phone)), "+39 06"},
      {"IdentityInput", "email", identity(R"("email":"a@b.it")", GET(IdentityInput, r.email)), "a@b.it"},
      {"IdentityInput", "taxCode", identity(R"("taxCode":"RSSNNA")", GET(IdentityInput, r.tax_code)), "RSSNNA"},
      {"IdentityInput", "document", identity(R"("document":{})", GET(IdentityInput, r.document.has_value())), "true"},

      {"AddressDto", "street", address(R"("street":"Via Roma 1")", GET(AddressDto, r.street)), "Via Roma 1"},
      {"AddressDto", "city", address(R"("city":"Roma")", GET(AddressDto, r.city)), "Roma"},
      {"AddressDto", "postalCode", address(R"("postalCode":"00100")", GET(AddressDto, r.postal_code)), "00100"},
      {"AddressDto", "region", address(R"("region":"Lazio")", GET(AddressDto, r.region)), "Lazio"},
      {"AddressDto", "country", address(R"("country":"IT")", GET(AddressDto, r.country)), "IT"},

      {"DocumentInput", "kind", document(R"("kind":"passaporto")", GET(DocumentInput, r.kind)), "passaporto"},
      {"DocumentInput", "number", document(R"("number":"YA123")", GET(DocumentInput, r.number)), "YA123"},
      {"DocumentInput", "issuer", document(R"("issuer":"Questura")", GET(DocumentInput, r.issuer)), "Questura"},
      {"DocumentInput", "issuedOn", document(R"("issuedOn":"2020-01-02")", GET(DocumentInput, r.issued_on)), "2020-01-02"},
      {"DocumentInput", "expiresOn", document(R"("expiresOn":"2030-01-02")", GET(DocumentInput, r.expires_on)), "2030-01-02"},

      {"CustomFieldInput", "label", item(R"("fields":[{"label":"PIN","kind":"text"}])", GET(ItemInput, r.fields->at(0).label)), "PIN"},
      {"CustomFieldInput", "kind", item(R"("fields":[{"label":"L","kind":"hidden"}])", GET(ItemInput, r.fields->at(0).kind)), "hidden"},
      {"CustomFieldInput", "value", field(R"("value":"v1")", GET(CustomFieldInput, r.value)), "v1"},
      {"CustomFieldInput", "source", field(R"("source":4)", GET(CustomFieldInput, r.source)), "4"},
  };
#undef GET
  // EXPECT_EQ does not stop the loop at a mismatch, so one run lists every wrong key, each named
  // in the form CardInput.expMonth.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.record << "." << c.key;
}

// Each command argument reader finds its argument under its own key in the call's arguments.
TEST(ArgumentKeys, EveryArgumentReaderReadsItsKey) {
  // Runs the reader at once and returns the text, unlike member above, which puts the work off.
  // The reader is passed as a parameter, so readers with different result types share this code.
  const auto read = [](auto reader, const char* args, auto get) -> std::string {
    auto r = reader(parse(args), "cmd");
    // Same mark as in the first test: a missing argument gives a text such as "!invalid args ...",
    // which cannot equal an expected value.
    if (!r) return "!" + r.error();
    return get(*r);
  };
  // The getter for the readers that return a bare enumeration. The name that comes back has to be
  // the one that was sent.
  const auto name = [](auto e) { return std::string(enum_name(e)); };
  // Each row sends the arguments of a whole call, so it is the outer key that is pinned here.
  // Several readers share a key: "options" serves the unlock, import and generator options,
  // "settings" two readers and "mode" two more. For that reason a row is named by its reader and
  // not by its key.
  const struct {
    const char* reader;
    // Already computed when the loop starts, because read is called while the table is being
    // filled.
    std::string got;
    const char* expected;
  } cases[] = {
      {"unlock_options_arg_read",
       read(unlock_options_arg_read, R"({"options":{"quickUnlock":true}})",
            [](const UnlockOptions& o) { return shown(o.quick_unlock); }),
       "true"},
      {"auto_backup_settings_arg_read",
       read(auto_backup_settings_arg_read, R"({"settings":{"enabled":true,"frequency":"daily","keep":3}})",
            [](const AutoBackupSettings& s) { return shown(s.keep); }),
       "3"},
      {"restore_credentials_arg_read",
       read(restore_credentials_arg_read, R"({"credentials":{"password":"p"}})",
            [](const RestoreCredentials& c) { return shown(c.password); }),
       "p"},
      {"import_options_arg_read",
       read(import_options_arg_read, R"({"options":{"format":"generic"}})",
            [](const ImportOptionsDto& o) { return shown(o.format); }),
       "generic"},
      {"search_filters_arg_read",
       read(search_filters_arg_read, R"({"filters":{"scope":"favorites"}})",
            [](const SearchFilters& f) { return shown(f.scope); }),
       "favorites"},
      {"generator_options_arg_read",
       read(generator_options_arg_read,
            R"({"options":{"mode":"passphrase","words":5,"separator":".","capitalize":true,"includeDigit":false,"wordList":"italian"}})",
            [](const GeneratorOptionsDto& g) { return shown(std::get<PassphraseOptions>(g).words); }),
       "5"},
      {"item_input_arg_read",
       read(item_input_arg_read, R"({"item":{"kind":"note","title":"x"}})",
            [](const ItemInput& i) { return shown(i.title); }),
       "x"},
      {"settings_input_arg_read",
       read(settings_input_arg_read,
            R"({"settings":{"autoLockMinutes":2,"lockOnSleep":true,"lockOnScreenLock":true,"lockOnMinimize":true,)"
            R"("clipboardClearSeconds":1,"screenCaptureProtection":true,"language":"en","theme":"light"}})",
            [](const SettingsInput& s) { return shown(s.auto_lock_minutes); }),
       "2"},
      {"search_sort_arg_read", read(search_sort_arg_read, R"({"sort":"created"})", name), "created"},
      {"backup_mode_arg_read", read(backup_mode_arg_read, R"({"mode":"separate_password"})", name), "separate_password"},
      {"restore_strategy_arg_read", read(restore_strategy_arg_read, R"({"strategy":"new_vault"})", name), "new_vault"},
      {"export_format_arg_read", read(export_format_arg_read, R"({"format":"bitwarden_csv"})", name), "bitwarden_csv"},
      {"qr_source_arg_read", read(qr_source_arg_read, R"({"source":"screen"})", name), "screen"},
      {"recovery_finish_mode_arg_read",
       read(recovery_finish_mode_arg_read, R"({"mode":"disable_hardware_key"})", name), "disable_hardware_key"},
      {"revoke_reason_arg_read", read(revoke_reason_arg_read, R"({"reason":"lost"})", name), "lost"},
      {"account_page_arg_read", read(account_page_arg_read, R"({"page":"devices"})", name), "devices"},
      {"account_lang_arg_read", read(account_lang_arg_read, R"({"lang":"en"})", name), "en"},
  };
  // Both sides are text, so a mismatch shows what arrived, or the refusal after its exclamation
  // mark.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.reader;
}

}  // namespace
}  // namespace quorel::records
