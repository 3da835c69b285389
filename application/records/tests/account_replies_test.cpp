/*
 * Checks the account server's replies in two stages: the *_read functions, which turn a JSON body
 * into a record or a precise refusal, and the later functions that judge or convert that record.
 * The read tests run tables of bodies through expect_bodies, which compares only the reason and
 * ignores the position. The tests of forms mostly start from a good record, change one thing and
 * see whether the record survives. The split matters throughout: a body may read well and still be
 * refused afterwards, as with a lifetime of 0 or a null link date.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "quorel/records/account_replies.hpp"
#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::outcome;

// The time-of-day results below are written as kMay1 plus seconds; 09:20:30 UTC is 9*3600 + 20*60
// + 30 = 33630 after it.
constexpr std::int64_t kMay1 = 1714521600;  // 2024-05-01 00:00:00 UTC
// Lower-case on purpose: the same id in upper case serves as a refused case for devices, backups
// and links.
constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The reader's reason comes first; the position follows it.
template <class R>
std::string reason(const R& r) {
  // Cuts at the first " at line ", so the tables need not track line and column. Text without that
  // mark, such as "ok", is returned whole.
  const std::string text = outcome(r);
  const auto at = text.find(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// body owns its text because some bodies are jotogether at run time from kDevice or kBackup;
// reason is a view, so it has to point at something that outlives the table, such as a literal.
struct BodyCase {
  std::string body;
  std::string_view reason;  // "ok" or the failure reason
};

// Reads each body once and adds the body to the message, which tells the failing row apart. EXPECT
// rather than ASSERT lets the remaining rows run after a failure.
template <class F>
void expect_bodies(std::initializer_list<BodyCase> cases, F&& read) {
  for (const auto& c : cases) EXPECT_EQ(reason(read(c.body)), c.reason) << c.body;
}

TEST(AccountReplies, ChallengeAndSession) {
  // A record may come as an object or as an array of its members in order, so {"sfida":"abc"} and
  // ["abc"] are both accepted. Unknown keys are skipped whatever they hold, and may repeat, while
  // a known key may not. White space may follow the document but nothing else may, and a leading
  // byte order mark is refused.
  expect_bodies(
      {
          {R"({"sfida":"abc","extra":[1,{"a":null}]})", "ok"},
          {R"(["abc"])", "ok"},
          {R"({"sfida":"a","x":1,"x":2})", "ok"},  // a repeated unknown key is no fault
          {" {\"sfida\":\"a\"} \r\n\t", "ok"},
          {R"({"sfida":null})", "invalid type: null, expected a string"},
          {"{}", "missing field `sfida`"},
          {"[]", "invalid length 0, expected struct ChallengeReply with 1 elements"},
          {R"(["abc",1])", "invalid length 2, expected fewer elements in array"},
          {R"({"sfida":"a","sfida":"b"})", "duplicate field `sfida`"},
          {R"({"sfida":"a"} {})", "trailing characters"},
          {R"({"sfida":"a"}x)", "trailing characters"},
          {"", "EOF while parsing a value"},
          {"\xEF\xBB\xBF{\"sfida\":\"a\"}", "expected value"},
          {R"("abc")", "invalid type: string \"abc\", expected struct ChallengeReply"},
      },
      challenge_reply_read);

  // scade_tra takes the full signed 64-bit range: 9223372036854775807 is read and one more is
  // refused as an invalid value. A number written with a fraction or an exponent is refused by
  // type even when it is whole, so 900.0 fails and 1e3 is reported as 1000.0. stato_dispositivo
  // may be absent or null.
  expect_bodies(
      {
          {R"({"gettone":"t","scade_tra":900})", "ok"},
          {R"({"gettone":"t","scade_tra":-5,"stato_dispositivo":null})", "ok"},
          {R"({"gettone":"t","scade_tra":9223372036854775807,"stato_dispositivo":"in_pausa"})", "ok"},
          {R"({"gettone":"t","scade_tra":-9223372036854775808})", "ok"},
          {R"(["t",900])", "ok"},
          {R"({"scade_tra":900})", "missing field `gettone`"},
          {R"({"gettone":"t"})", "missing field `scade_tra`"},
          {R"({"gettone":"t","scade_tra":900.0})", "invalid type: floating point `900.0`, expected i64"},
          {R"({"gettone":"t","scade_tra":1e3})", "invalid type: floating point `1000.0`, expected i64"},
          {R"({"gettone":"t","scade_tra":9223372036854775808})",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {R"({"gettone":"t","scade_tra":-9223372036854775809})",
           "invalid value: integer `-9223372036854775809`, expected i64"},
          {R"({"gettone":"t","scade_tra":"900"})", "invalid type: string \"900\", expected i64"},
          {R"({"gettone":null,"scade_tra":900})", "invalid type: null, expected a string"},
          // A secret member never has its value repeated in the refusal.
          {R"({"gettone":1234,"scade_tra":900})", "invalid type: integer, expected a string"},
          {R"({"gettone":12.5,"scade_tra":900})", "invalid type: floating point, expected a string"},
          {R"({"gettone":"t","scade_tra":900,"gettone":"u"})", "duplicate field `gettone`"},
      },
      session_reply_read);

  // The read keeps scade_tra as sent; session_lifetime then turns 86400 into 3600. A caller using
  // the raw member would take the session to last a day instead of an hour.
  auto session = session_reply_read(R"({"gettone":"dG9rZW4","scade_tra":86400,"stato_dispositivo":"attivo"})");
  ASSERT_TRUE(session.has_value());
  // EXPECT_TRUE on a comparison, because EXPECT_EQ would print the token's text when it fails.
  EXPECT_TRUE(session->gettone.view() == "dG9rZW4");
  EXPECT_EQ(session_lifetime(session->scade_tra), 3600);
  EXPECT_EQ(session->stato_dispositivo, "attivo");
}

TEST(AccountReplies, Status) {
  // The array form has five places, with account first and questo_dispositivo fourth. Places two,
  // three and five take any value, and the fifth may be left out, so four elements pass while
  // three stop short of the device and give "invalid length 3". An empty account object is enough,
  // but the device object must have stato.
  expect_bodies(
      {
          {R"({"account":{},"questo_dispositivo":{"stato":"attivo"},"piano":{"x":[1]},"uso":7})", "ok"},
          {R"([{"email":"a@b"},1,"x",{"stato":"attivo"},null])", "ok"},
          {R"([{"email":"a@b"},[[]],{},{"stato":"attivo"}])", "ok"},
          {R"({"questo_dispositivo":{"stato":"attivo"}})", "missing field `account`"},
          {R"({"account":{}})", "missing field `questo_dispositivo`"},
          {R"({"account":null,"questo_dispositivo":{"stato":"attivo"}})",
           "invalid type: null, expected struct StatoAccount"},
          {R"({"account":{"email":5},"questo_dispositivo":{"stato":"attivo"}})",
           "invalid type: integer `5`, expected a string"},
          {R"({"account":{},"questo_dispositivo":{"pausa":"assistenza"}})", "missing field `stato`"},
          {R"([{},1,2])", "invalid length 3, expected struct StatoReply with 5 elements"},
          {R"([{},1,2,{"stato":"attivo"},4,5])", "invalid length 6, expected fewer elements in array"},
      },
      stato_reply_read);

  // Puts the keys in another order than the array form, to show that an object's order does not
  // matter. The spaces around the email survive the read and are removed by optional_text_clean.
  auto stato = stato_reply_read(
      R"({"questo_dispositivo":{"pausa":"assistenza","stato":"in_pausa"},"account":{"email":" ada@example.org "}})");
  ASSERT_TRUE(stato.has_value()) << outcome(stato);
  EXPECT_EQ(stato->questo_dispositivo.stato, "in_pausa");
  EXPECT_EQ(stato->questo_dispositivo.pausa, "assistenza");
  EXPECT_EQ(optional_text_clean(stato->account.email, 320), "ada@example.org");
}

// Holds one date as text and the other as a number, so one body covers both forms a date may take.
constexpr const char* kDevice =
    R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","nome":"Portatile","sistema":"android","stato":"in_pausa",)"
    R"("collegato_il":"2024-05-01","ultimo_contatto":1714555230,"questo":true})";

TEST(AccountReplies, Devices) {
  // The places are id, nome, sistema, stato, collegato_il, ultimo_contatto and questo. The first
  // five must be there in array form, though the message names all seven. nome may be null, but
  // questo may only be a boolean or absent. collegato_il has to be present yet may hold any JSON
  // value, as its meaning is left to the conversion.
  expect_bodies(
      {
          {kDevice, "ok"},
          {R"({"id":"x","sistema":"s","stato":"t","collegato_il":null})", "ok"},  // null is judged later
          {R"({"id":"x","sistema":"s","stato":"t","collegato_il":1,"ignoto":1,"ignoto":[2]})", "ok"},
          {R"(["x",null,"s","t",{"a":[1]}])", "ok"},
          {R"(["x",null,"s","t"])", "invalid length 4, expected struct DeviceReply with 7 elements"},
          {R"(["x",null,"s","t",1,null,false,0])", "invalid length 8, expected fewer elements in array"},
          {R"({"id":"x","sistema":"s","stato":"t"})", "missing field `collegato_il`"},
          {R"({"id":"x","sistema":"s","stato":"t","collegato_il":1,"questo":null})",
           "invalid type: null, expected a boolean"},
          {R"({"id":"x","id":"y","sistema":"s","stato":"t","collegato_il":1})", "duplicate field `id`"},
          {R"({"id":"x","sistema":"s","stato":"t","collegato_il":1,"nome":7})",
           "invalid type: integer `7`, expected a string"},
      },
      device_reply_read);

  // Two good devices followed by one without collegato_il: a single entry that cannot be read
  // refuses the whole list rather than being left out.
  const std::string third_damaged = std::string(R"({"dispositivi":[)") + kDevice + "," + kDevice +
                                    R"(,{"id":"x","sistema":"s","stato":"t"}]})";
  expect_bodies(
      {
          {R"({"dispositivi":[]})", "ok"},
          {std::string(R"({"dispositivi":[)") + kDevice + "," + kDevice + "]}", "ok"},
          {R"({"dispositivi":null})", "invalid type: null, expected a sequence"},
          {"{}", "missing field `dispositivi`"},
          {third_damaged, "missing field `collegato_il`"},
      },
      device_list_read);

  // Text and whole numbers keep their own kind and are not turned into a time yet. In the minimal
  // reply, 1.5 becomes kind Other for the required date, while null leaves the optional
  // ultimo_contatto empty, and an absent questo reads as false.
  auto device = device_reply_read(kDevice);
  ASSERT_TRUE(device.has_value()) << outcome(device);
  EXPECT_EQ(device->collegato_il, DateValue::of_text("2024-05-01"));
  EXPECT_EQ(device->ultimo_contatto, DateValue::integer(1714555230));
  auto minimal = device_reply_read(R"({"id":"x","sistema":"s","stato":"t","collegato_il":1.5,"ultimo_contatto":null})");
  ASSERT_TRUE(minimal.has_value()) << outcome(minimal);
  EXPECT_EQ(minimal->collegato_il.kind, DateValue::Kind::Other);
  EXPECT_FALSE(minimal->ultimo_contatto.has_value());
  EXPECT_FALSE(minimal->questo);

  // A date written as a number beyond a double's range is unreadable, as 1.5 or [1] are: the
  // device has no such date, and the rest of the list stays readable.
  for (const char* huge : {"1e400", "-1e400", "[1e400]", R"({"a":1e999})"}) {
    // Names the current number in any failure below, since all four rounds run the same checks.
    SCOPED_TRACE(huge);
    const std::string one = std::string(R"({"id":"x","sistema":"s","stato":"t","collegato_il":)") + huge +
                            R"(,"ultimo_contatto":)" + huge + "}";
    // The number stands under both date keys, so the required and the optional member each have to
    // cope with it.
    auto read = device_reply_read(one);
    ASSERT_TRUE(read.has_value()) << outcome(read);
    EXPECT_EQ(read->collegato_il.kind, DateValue::Kind::Other);
    // The read succeeds but the value yields no date; the refusal is put off to this step.
    EXPECT_FALSE(server_date_value(read->collegato_il).has_value());
    // The good device beside it shows that one useless date does not cost the whole list, unlike a
    // missing key.
    auto list = device_list_read(std::string(R"({"dispositivi":[)") + kDevice + "," + one + "]}");
    ASSERT_TRUE(list.has_value()) << outcome(list);
  }
  // A malformed number stays a malformed document.
  EXPECT_NE(reason(device_reply_read(R"({"id":"x","sistema":"s","stato":"t","collegato_il":1e})")), "ok");
}

// Date values are read whole, and count against the nesting limit, unlike values under unknown keys.
TEST(AccountReplies, NestingInADateValue) {
  // Builds balanced arrays: nested(3) is "[[[]]]".
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string head = R"({"id":"x","sistema":"s","stato":"t",)";
  // The enclosing object counts as a level too. With 126 arrays the depth is 127 and passes; with
  // 127 arrays it reaches 128 and is refused. The same shape under the unknown key altro passes at
  // 5000 levels, because a skipped value is not held to the limit.
  EXPECT_EQ(reason(device_reply_read(head + R"("collegato_il":)" + nested(126) + "}")), "ok");
  EXPECT_EQ(reason(device_reply_read(head + R"("collegato_il":)" + nested(127) + "}")), "recursion limit exceeded");
  EXPECT_EQ(reason(device_reply_read(head + R"("collegato_il":1,"altro":)" + nested(5000) + "}")), "ok");
}

// The vault id carries upper-case hex letters so that the conversion test can show it being
// lowered. The upload time, 1714555290, is 60 seconds after the creation time, which is written as
// text.
constexpr const char* kBackup =
    R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","cassaforte":"00112233445566778899AABBCCDDEEFF",)"
    R"("creato_il":"2024-05-01T09:20:30Z","caricato_il":1714555290,"dimensione":1048576,"versione_app":"1.4.2",)"
    R"("dispositivo":{"nome":"Portatile"},"settimanale":true})";

TEST(AccountReplies, Backups) {
  // The first five of the eight places are required; versione_app, dispositivo and settimanale may
  // be absent. dimensione is unsigned: 18446744073709551615, the largest 64-bit value, is read, -1
  // is an invalid value and 1.0 an invalid type. The nested device also has an array form, so
  // ["PC"] works where the bare string "PC" does not. settimanale may be left out but not null.
  expect_bodies(
      {
          {kBackup, "ok"},
          {R"({"id":"x","cassaforte":"c","creato_il":1,"caricato_il":2,"dimensione":0})", "ok"},
          {R"({"id":"x","cassaforte":"c","creato_il":1,"caricato_il":2,"dimensione":18446744073709551615,"dispositivo":null})",
           "ok"},
          {R"({"id":"x","cassaforte":"c","creato_il":1,"caricato_il":2,"dimensione":0,"dispositivo":{},"extra":[1,2]})",
           "ok"},
          {R"(["x","c",1,2,0])", "ok"},
          {R"(["x","c",1,2,0,null,["PC"],false])", "ok"},
          {R"(["x","c",1,2])", "invalid length 4, expected struct BackupReply with 8 elements"},
          {R"(["x","c",1,2,0,null,null,false,1])", "invalid length 9, expected fewer elements in array"},
          {R"({"id":"x","cassaforte":"c","caricato_il":2,"dimensione":0})", "missing field `creato_il`"},
          {R"({"id":"x","cassaforte":"c","creato_il":1,"caricato_il":2,"dimensione":-1})",
           "invalid value: integer `-1`, expected u64"},
          {R"({"id":"x","cassaforte":"c","creato_il":1,"caricato_il":2,"dimensione":1.0})",
           "invalid type: floating point `1.0`, expected u64"},
          {R"({"id":"x","cassaforte":"c","creato_il":1,"caricato_il":2,"dimensione":0,"settimanale":null})",
           "invalid type: null, expected a boolean"},
          {R"({"id":"x","cassaforte":"c","creato_il":1,"caricato_il":2,"dimensione":0,"dispositivo":"PC"})",
           "invalid type: string \"PC\", expected struct BackupDevice"},
      },
      backup_reply_read);

  // An empty list is a good reply, but null is not accepted in its place, nor as one of its
  // entries.
  expect_bodies(
      {
          {R"({"backup":[]})", "ok"},
          {std::string(R"({"backup":[)") + kBackup + "," + kBackup + "]}", "ok"},
          {R"({"backup":null})", "invalid type: null, expected a sequence"},
          {R"({"backup":[null]})", "invalid type: null, expected struct BackupReply"},
          {"{}", "missing field `backup`"},
      },
      backup_list_read);

  // Separates two kinds of nothing: the device object is present, so dispositivo has a value,
  // while the null inside leaves its name empty. Code that wants the name has to test both.
  auto minimal = backup_reply_read(
      R"({"id":"x","cassaforte":"c","creato_il":1,"caricato_il":2,"dimensione":0,"dispositivo":{"nome":null}})");
  ASSERT_TRUE(minimal.has_value()) << outcome(minimal);
  EXPECT_FALSE(minimal->settimanale);
  EXPECT_FALSE(minimal->versione_app.has_value());
  ASSERT_TRUE(minimal->dispositivo.has_value());
  EXPECT_FALSE(minimal->dispositivo->name.has_value());
}

TEST(AccountReplies, LinkRequestsAndRejections) {
  // All three members are required in either form. Reading checks type and presence only, so a
  // lifetime of 0 passes here and is turned down by link_created_valid.
  expect_bodies(
      {
          {R"({"id":"i","codice":"7K3M-Q9ZX","scade_tra":600})", "ok"},
          {R"(["i","7K3M-Q9ZX",0])", "ok"},  // read; the lifetime is judged afterwards
          {R"(["i","7K3M-Q9ZX"])", "invalid length 2, expected struct LinkCreated with 3 elements"},
          {R"(["i","7K3M-Q9ZX",600,1])", "invalid length 4, expected fewer elements in array"},
          {R"({"id":"i","codice":"7K3M-Q9ZX","scade_tra":600.5})",
           "invalid type: floating point `600.5`, expected i64"},
          {R"({"id":"i","codice":"7K3M-Q9ZX","scade_tra":null})", "invalid type: null, expected i64"},
          {R"({"id":"i","scade_tra":600})", "missing field `codice`"},
      },
      link_created_read);

  // Only stato is required; the device id and account may be absent or null even for "approvata".
  // link_state_poll is what insists on an id for an approval.
  expect_bodies(
      {
          {R"({"stato":"in_attesa"})", "ok"},
          {R"(["approvata","0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","ada@example.org"])", "ok"},
          {R"({"stato":"approvata","dispositivo":null,"account":null})", "ok"},
          {R"(["in_attesa",null,null,null])", "invalid length 4, expected fewer elements in array"},
          {R"({"account":"a"})", "missing field `stato`"},
      },
      link_state_read);

  // An HTML page in place of JSON gives "expected value" at its first character, so it comes back
  // as an ordinary refusal.
  expect_bodies(
      {
          {R"({"errore":"non_trovato"})", "ok"},
          {R"({"errore":5})", "invalid type: integer `5`, expected a string"},
          {R"({"errore":null})", "invalid type: null, expected a string"},
          {"<html>", "expected value"},
      },
      rejected_read);
}

TEST(AccountReplies, FormsOfDevicesAndBackups) {
  // Returns a fresh record on each call, so a change made for one case cannot leak into the next.
  // The spaces in nome and the +01:00 offset are there for the conversion to remove.
  const auto base = [] {
    DeviceReply d;
    d.id = kUuid;
    d.nome = " Portatile ";
    d.sistema = "windows";
    d.stato = "attivo";
    d.collegato_il = DateValue::of_text("2024-05-01");
    d.ultimo_contatto = DateValue::of_text("2024-05-01 10:20:30+01:00");
    return d;
  };
  const auto good = device_reply_convert(base());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->name, "Portatile");
  EXPECT_EQ(good->platform, DevicePlatform::Windows);
  EXPECT_EQ(good->state, DeviceState::Active);
  EXPECT_EQ(good->linked_at, kMay1);
  // 10:20:30 at +01:00 is 09:20:30 UTC: 37230 seconds minus 3600 gives 33630.
  EXPECT_EQ(good->last_seen_on, kMay1 + 33630);

  // Shows which members decide the record's fate. A bad id, system, state or link date loses the
  // device, while a bad last contact or name costs only that member. A link date with a time needs
  // a zone, and the day must exist, so 30 February is refused. The lambdas capture nothing, which
  // lets them convert to plain function pointers.
  const struct {
    const char* what;
    void (*change)(DeviceReply&);
    bool kept;
  } device_cases[] = {
      {"upper-case id", [](DeviceReply& d) { d.id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"; }, false},
      {"unknown system", [](DeviceReply& d) { d.sistema = "linux"; }, false},
      {"unknown state", [](DeviceReply& d) { d.stato = "scollegato"; }, false},
      {"link date null", [](DeviceReply& d) { d.collegato_il = DateValue{}; }, false},
      {"link time without zone", [](DeviceReply& d) { d.collegato_il = DateValue::of_text("2024-05-01T09:20:30"); },
       false},
      {"link day that does not exist", [](DeviceReply& d) { d.collegato_il = DateValue::of_text("2024-02-30"); },
       false},
      {"paused", [](DeviceReply& d) { d.stato = "in_pausa"; }, true},
      {"unreadable last contact", [](DeviceReply& d) { d.ultimo_contatto = DateValue::of_text("ieri"); }, true},
      {"name too long", [](DeviceReply& d) { d.nome = std::string(61, 'n'); }, true},
  };
  for (const auto& c : device_cases) {
    DeviceReply d = base();
    c.change(d);
    EXPECT_EQ(device_reply_convert(d).has_value(), c.kept) << c.what;
  }
  // Damages both optional members at once, to show that they come out empty rather than shortened
  // or guessed: 61 characters are too many for a name, and a time without a zone is no date.
  DeviceReply unreadable = base();
  unreadable.ultimo_contatto = DateValue::of_text("2024-05-01T10:00");
  unreadable.nome = std::string(61, 'n');
  const auto kept = device_reply_convert(unreadable);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->last_seen_on.has_value());
  EXPECT_FALSE(kept->name.has_value());

  auto backup = backup_reply_read(kBackup);
  ASSERT_TRUE(backup.has_value()) << outcome(backup);
  // The key is lower case while kBackup's id is not, so "Casa" is found only if the id is lowered
  // before the lookup.
  const std::map<std::string, std::string> names = {{"00112233445566778899aabbccddeeff", "Casa"}};
  const auto entry = backup_reply_convert(*backup, names);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->vault_id, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(entry->local_vault_name, "Casa");
  EXPECT_EQ(entry->created_at, kMay1 + 33630);
  EXPECT_EQ(entry->uploaded_at, 1714555290);
  EXPECT_EQ(entry->size_bytes, 1048576u);
  EXPECT_EQ(entry->app_version, "1.4.2");
  EXPECT_EQ(entry->device_name, "Portatile");
  EXPECT_TRUE(entry->weekly);

  // A vault id needs 32 hex digits, so "0011" is too short and a final g is refused. Unlike the
  // backup's own id, it may be in upper case. Both times are required, and a time of day needs a
  // zone, but a date alone will do. A missing device does not cost the entry.
  const struct {
    const char* what;
    void (*change)(BackupReply&);
    bool kept;
  } backup_cases[] = {
      {"upper-case id", [](BackupReply& b) { b.id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"; }, false},
      {"short vault id", [](BackupReply& b) { b.cassaforte = "0011"; }, false},
      {"vault id not hex", [](BackupReply& b) { b.cassaforte = "00112233445566778899aabbccddeefg"; }, false},
      {"creation null", [](BackupReply& b) { b.creato_il = DateValue{}; }, false},
      {"upload without zone", [](BackupReply& b) { b.caricato_il = DateValue::of_text("2024-05-01 09:20"); }, false},
      {"creation a date alone", [](BackupReply& b) { b.creato_il = DateValue::of_text("2024-05-01"); }, true},
      {"no device", [](BackupReply& b) { b.dispositivo.reset(); }, true},
  };
  for (const auto& c : backup_cases) {
    // Each case works on a copy, leaving the good backup intact for the rows after it.
    BackupReply b = *backup;
    c.change(b);
    EXPECT_EQ(backup_reply_convert(b, names).has_value(), c.kept) << c.what;
  }
  // Takes away the three optional results in three ways: no device, a 65-character version, and a
  // vault id that is well formed but missing from names.
  BackupReply bare = *backup;
  bare.dispositivo.reset();
  bare.versione_app = std::string(65, 'v');
  bare.cassaforte = "ffeeddccbbaa99887766554433221100";
  const auto bare_entry = backup_reply_convert(bare, names);
  ASSERT_TRUE(bare_entry.has_value());
  // Passes only when all three are empty; a failure does not say which one was set.
  EXPECT_FALSE(bare_entry->device_name || bare_entry->app_version || bare_entry->local_vault_name);
}

TEST(AccountReplies, FormsOfLinksAndRefusalCodes) {
  // Both ends of the lifetime range count as valid, so 1 and 3600 pass while 0 and 3601 fail. The
  // code must be two groups of four in upper case: a hyphen after the fifth character is refused,
  // and so is a letter I. The id is held to lower case as well.
  const struct {
    LinkCreated reply;
    bool valid;
  } created[] = {
      {{kUuid, "7K3M-Q9ZX", 1}, true},
      {{kUuid, "7K3M-Q9ZX", 3600}, true},
      {{kUuid, "7K3M-Q9ZX", 0}, false},
      {{kUuid, "7K3M-Q9ZX", 3601}, false},
      {{kUuid, "7k3m-q9zx", 600}, false},
      {{kUuid, "7K3MQ-9ZX", 600}, false},
      {{kUuid, "7K3M-Q9ZI", 600}, false},
      {{"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "7K3M-Q9ZX", 600}, false},
  };
  for (const auto& c : created) EXPECT_EQ(link_created_valid(c.reply), c.valid) << c.reply.codice;

  // An approval counts only with a well-formed device id, so a missing one or "not-a-uuid" gives
  // no state. States are matched exactly, case included, and an unknown word such as "annullata"
  // also gives none, which callers must keep apart from Pending.
  const struct {
    LinkState reply;
    std::optional<LinkPollState> state;
  } states[] = {
      {{"in_attesa", std::nullopt, std::nullopt}, LinkPollState::Pending},
      {{"approvata", kUuid, "ada@example.org"}, LinkPollState::Approved},
      {{"approvata", std::nullopt, "ada@example.org"}, std::nullopt},
      {{"approvata", "not-a-uuid", std::nullopt}, std::nullopt},
      {{"rifiutata", std::nullopt, std::nullopt}, LinkPollState::Denied},
      {{"scaduta", std::nullopt, std::nullopt}, LinkPollState::Expired},
      {{"IN_ATTESA", std::nullopt, std::nullopt}, std::nullopt},
      {{"annullata", std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : states) EXPECT_EQ(link_state_poll(c.reply), c.state) << c.reply.stato;

  EXPECT_EQ(rejected_code(Rejected{"non_trovato"}), "non_trovato");
  // 64 characters is the longest code passed on. At 65 the result is empty, not cut to fit.
  EXPECT_EQ(rejected_code(Rejected{std::string(64, 'x')}), std::string(64, 'x'));
  EXPECT_EQ(rejected_code(Rejected{std::string(65, 'x')}), std::nullopt);
}

}  // namespace
}  // namespace quorel::records
