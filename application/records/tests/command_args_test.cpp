/*
 * Checks how command arguments in JSON become option records, and the exact text of the refusals.
 * Most tests hand expect_reads a table of JSON, expected outcome and, for accepted rows, the
 * expected record, together with the reader under test. Records can come as objects, matched by
 * key, or as arrays, matched by position. The readers ending in arg_read cover the outer step:
 * they take a named argument out of the whole argument object and put the argument and command
 * names before the message.
 */
#include <gtest/gtest.h>

#include "quorel/records/command_args.hpp"
#include "read_table.hpp"

namespace quorel::records {
namespace {

using core::SecretString;
using testing::expect_reads;
using testing::outcome;
using testing::parse;

// Only quickUnlock is required: {} and [] are refused while [false] is enough, the other members
// falling back to false or no PIN. Messages about a PIN name the type alone, and in the array form
// this holds for the flags as well, whereas the object form still quotes the number given for
// acceptRollback.
TEST(UnlockOptionsRead, FormsAndRefusals) {
  const UnlockOptions plain{false, false, false, std::nullopt, false};
  const UnlockOptions full{true, true, true, SecretString("0000"), true};
  // An empty PIN string stays a present value, distinct from null or an absent key, which both
  // give nullopt.
  UnlockOptions empty_pin{true, false, false, SecretString(""), false};
  expect_reads<UnlockOptions>(
      {
          {R"({"quickUnlock":false})", "ok", plain},
          {"[false]", "ok", plain},
          {R"([true,true,true,"0000",true])", "ok", full},
          {R"({"acceptDowngrade":true,"hardwareKeyPin":"0000","useHardwareKey":true,"acceptRollback":true,"quickUnlock":true})",
           "ok", full},
          {R"({"quickUnlock":true,"hardwareKeyPin":""})", "ok", empty_pin},
          {R"({"quickUnlock":false,"hardwareKeyPin":null})", "ok", plain},
          {R"({"quickUnlock":true,"quickUnlock":false})", "ok", plain},  // the later value is read
          {"{}", "missing field `quickUnlock`"},
          {R"({"quickunlock":true})", "missing field `quickUnlock`"},
          {"[]", "invalid length 0, expected struct UnlockOptions with 5 elements"},
          {R"([false,false,false,null,false,true])", "invalid length 6, expected fewer elements in array"},
          {R"("yes")", "invalid type: string, expected struct UnlockOptions"},  // it may hold a PIN
          {R"({"quickUnlock":true,"acceptRollback":null})", "invalid type: null, expected a boolean"},
          {R"({"quickUnlock":true,"hardwareKeyPin":1234})", "invalid type: integer, expected a string"},
          // Of two faulty members, the one whose key sorts first is reported.
          {R"({"quickUnlock":"yes","acceptRollback":1})", "invalid type: integer `1`, expected a boolean"},
          // In the array form nothing tells which member a value was meant for: a PIN one place off
          // is refused without being repeated.
          {R"(["2468"])", "invalid type: string, expected a boolean"},
          {R"([false,false,"2468",null,false])", "invalid type: string, expected a boolean"},
          {R"([false,false,true,2468,false])", "invalid type: integer, expected a string"},
          {R"([false,false,true,null,["2468"]])", "invalid type: sequence, expected a boolean"},
      },
      unlock_options_read);
}

// Every member of the restore credentials is a secret: no refusal repeats what was sent, in any form.
TEST(RestoreCredentialsRead, RefusalsRepeatNoValue) {
  // Messages are compared whole, so a value slipped into one would fail its row. The accepted row
  // shows that trailing array members may be left out.
  const struct {
    const char* json;
    std::string_view outcome;
  } cases[] = {
      {R"("hunter2")", "invalid type: string, expected struct RestoreCredentials"},
      {"1234", "invalid type: integer, expected struct RestoreCredentials"},
      {R"({"password":1234})", "invalid type: integer, expected a string"},
      {R"({"password":true})", "invalid type: boolean, expected a string"},
      {R"(["hunter2",1234])", "invalid type: integer, expected a string"},
      {R"(["hunter2","ABCD",null,null,"x"])", "invalid length 5, expected fewer elements in array"},
      {R"(["hunter2","ABCD"])", "ok"},
  };
  for (const auto& c : cases) {
    auto r = restore_credentials_read(parse(c.json));
    EXPECT_EQ(r ? std::string("ok") : r.error().text, c.outcome) << c.json;
  }
  // The argument reader carries the inner message on unchanged, so the rule must hold here too:
  // the text names argument, command and type but not "hunter2".
  auto arg = restore_credentials_arg_read(parse(R"({"credentials":"hunter2"})"), "backup_restore");
  ASSERT_FALSE(arg.has_value());
  EXPECT_EQ(arg.error(), "invalid args `credentials` for command `backup_restore`: invalid type: string, expected struct "
                         "RestoreCredentials");
}

// In the object form folder may be absent or null, but the array form needs four elements: keep
// comes last and has no default, so null must hold the place of an unset folder. That is why
// [true,"daily","/b"] fails with length 3.
TEST(AutoBackupSettingsRead, FormsAndRefusals) {
  // One record for three spellings: the frequency as a plain name, the frequency as a one-key map
  // holding null, and the array form.
  const AutoBackupSettings daily{true, BackupFrequency::Daily, std::nullopt, 5};
  // keep is read as a u32: 4294967295 (2^32 - 1) passes, while 4294967296 and -1 are invalid
  // values. 5.0 is refused by type although it is a whole number, and 0 is accepted by the reader.
  expect_reads<AutoBackupSettings>(
      {
          {R"({"enabled":true,"frequency":"daily","keep":5})", "ok", daily},
          {R"({"enabled":true,"frequency":{"daily":null},"folder":null,"keep":5})", "ok", daily},
          {R"([true,"daily",null,5])", "ok", daily},
          {R"([false,"monthly","/b",0])", "ok", AutoBackupSettings{false, BackupFrequency::Monthly, "/b", 0}},
          {R"({"enabled":true,"frequency":"weekly","keep":4294967295})", "ok",
           AutoBackupSettings{true, BackupFrequency::Weekly, std::nullopt, 4294967295u}},
          {R"([true,"daily","/b"])", "invalid length 3, expected struct AutoBackupSettings with 4 elements"},
          {R"([true,"daily",null,5,1])", "invalid length 5, expected fewer elements in array"},
          {R"({"frequency":"daily","keep":5})", "missing field `enabled`"},
          {R"({"enabled":true,"folder":"/b"})", "missing field `frequency`"},
          {R"({"enabled":true,"frequency":"daily"})", "missing field `keep`"},
          {R"({"enabled":true,"frequency":"daily","keep":-1})", "invalid value: integer `-1`, expected u32"},
          {R"({"enabled":true,"frequency":"daily","keep":4294967296})",
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"enabled":true,"frequency":"daily","keep":5.0})", "invalid type: floating point `5.0`, expected u32"},
          {R"({"enabled":true,"frequency":"hourly","keep":5})",
           "unknown variant `hourly`, expected one of `daily`, `weekly`, `monthly`"},
          {R"({"enabled":true,"frequency":{"daily":null,"weekly":null},"keep":5})",
           "invalid value: map, expected map with a single key"},
          {R"({"enabled":true,"frequency":{"daily":1},"keep":5})", "invalid type: integer `1`, expected unit"},
          {R"({"enabled":true,"frequency":"daily","folder":7,"keep":5})", "invalid type: integer `7`, expected a string"},
      },
      auto_backup_settings_read);
}

// No credential is required, so {} and [] both give the default record. A bare null is refused,
// although null is accepted for a member such as secretKey.
TEST(RestoreCredentialsRead, FormsAndRefusals) {
  // Four different letters show up a swap between members: the array order is password, secretKey,
  // newMasterPassword, currentPassword, and the object row lists the same four in reverse.
  RestoreCredentials all{SecretString("p"), SecretString("s"), SecretString("n"), SecretString("c")};
  RestoreCredentials password_only;
  password_only.password = SecretString("p");
  expect_reads<RestoreCredentials>(
      {
          {"{}", "ok", RestoreCredentials{}},
          {"[]", "ok", RestoreCredentials{}},
          {R"({"password":"p","secretKey":null})", "ok", password_only},
          {R"(["p","s","n","c"])", "ok", all},
          {R"({"currentPassword":"c","newMasterPassword":"n","secretKey":"s","password":"p"})", "ok", all},
          {R"(["p","s","n","c","x"])", "invalid length 5, expected fewer elements in array"},
          {R"({"secretKey":5})", "invalid type: integer, expected a string"},
          {"null", "invalid type: null, expected struct RestoreCredentials"},
      },
      restore_credentials_read);
}

// Absent members leave format and mapping unset and both flags true; the row that sets deduplicate
// to false still expects skipExisting to be true. null means unset for format and mapping but is
// refused for deduplicate.
TEST(ImportOptionsRead, FormsAndRefusals) {
  const ImportOptionsDto defaults;
  // The nested mapping must come out the same from its object form and from the array [";",true,0]
  // inside an outer array.
  ColumnMapping semicolon;
  semicolon.delimiter = U';';
  semicolon.has_header = true;
  semicolon.title = 0;
  expect_reads<ImportOptionsDto>(
      {
          {"{}", "ok", defaults},
          {"[]", "ok", defaults},
          {R"({"format":"quorel_json"})", "ok", ImportOptionsDto{ImportFormatDto::QuorelJson, std::nullopt, true, true}},
          {R"({"format":null,"mapping":null,"deduplicate":false})", "ok",
           ImportOptionsDto{std::nullopt, std::nullopt, false, true}},
          {R"({"format":{"generic":null},"mapping":{"delimiter":";","hasHeader":true,"title":0},"skipExisting":false})",
           "ok", ImportOptionsDto{ImportFormatDto::Generic, semicolon, true, false}},
          {R"([null,[";",true,0]])", "ok", ImportOptionsDto{std::nullopt, semicolon, true, true}},
          {R"({"deduplicate":null})", "invalid type: null, expected a boolean"},
          {R"({"mapping":"x"})", "invalid type: string \"x\", expected struct ColumnMapping"},
          {R"({"format":"csv"})",
           "unknown variant `csv`, expected one of `chrome`, `firefox`, `safari`, `onepassword`, `bitwarden_csv`, "
           "`bitwarden_json`, `keepass_xml`, `quorel_json`, `generic`"},
          {R"([null,null,true,false,1])", "invalid length 5, expected fewer elements in array"},
          {"7", "invalid type: integer `7`, expected struct ImportOptionsDto"},
      },
      import_options_read);
}

// scope must be given, although a default-constructed SearchFilters equals the result of ["all"].
// Empty strings for folderId and tag are kept as values and not turned into nullopt. Names match
// by exact case, so "Login" is refused for kind.
TEST(SearchFiltersRead, FormsAndRefusals) {
  expect_reads<SearchFilters>(
      {
          {R"({"scope":"trash"})", "ok", SearchFilters{SearchScope::Trash, std::nullopt, std::nullopt, std::nullopt}},
          {R"(["all"])", "ok", SearchFilters{}},
          {R"({"scope":{"favorites":null},"kind":null,"tag":null})", "ok", SearchFilters{SearchScope::Favorites}},
          {R"(["all","folder","0011","casa"])", "ok", SearchFilters{SearchScope::All, ItemKind::Folder, "0011", "casa"}},
          {R"({"scope":"all","kind":{"note":null},"folderId":"","tag":""})", "ok",
           SearchFilters{SearchScope::All, ItemKind::Note, "", ""}},
          {"{}", "missing field `scope`"},
          {"[]", "invalid length 0, expected struct SearchFilters with 4 elements"},
          {R"(["all",null,null,null,null])", "invalid length 5, expected fewer elements in array"},
          {R"({"scope":"everything"})", "unknown variant `everything`, expected one of `all`, `favorites`, `trash`"},
          {R"({"scope":null})", "invalid type: null, expected string or map"},
          {R"({"scope":"all","kind":"Login"})",
           "unknown variant `Login`, expected one of `login`, `note`, `card`, `identity`, `folder`"},
          {R"({"scope":"all","kind":3})", "invalid type: integer `3`, expected string or map"},
          {R"({"scope":"all","tag":5})", "invalid type: integer `5`, expected a string"},
          {"null", "invalid type: null, expected struct SearchFilters"},
          {R"("all")", "invalid type: string \"all\", expected struct SearchFilters"},
      },
      search_filters_read);

  // With the key absent there is no value to read as filters, so the message after the prefix
  // names the command and the key again.
  EXPECT_EQ(outcome(search_filters_arg_read(parse(R"({"sort":"title"})"), "items_search")),
            "invalid args `filters` for command `items_search`: command items_search missing required key filters");
  // A present value of the wrong type gets the record reader's message after the same prefix; the
  // number is quoted here, unlike in the credentials messages.
  EXPECT_EQ(outcome(search_filters_arg_read(parse(R"({"filters":5})"), "items_search")),
            "invalid args `filters` for command `items_search`: invalid type: integer `5`, expected struct "
            "SearchFilters");
}

}  // namespace
}  // namespace quorel::records
