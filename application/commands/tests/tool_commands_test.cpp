// The quick-unlock, TOTP, password-tool, clipboard and session commands of the program's table, on
// a real service with the in-memory adapters and a clock moved by hand: argument rejections word
// for word, and whole envelopes with no vault open and with one open (installed by its key,
// without key derivation).

#include <qrencode.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel/service/locking.hpp"
#include "tool_fixture.hpp"

namespace quorel::commands {
namespace {

using testing::failure;
using testing::kRfcTotp;
using testing::ok;
using testing::ToolCommandsTest;

// Looks the commands up by name, so one dropped from the table is reported here under its own name
// and not as a puzzling failure in the tests below.
TEST(ToolCommandTable, HoldsTheToolQuickUnlockAndSessionCommands) {
  const auto table = command_table();
  for (std::string_view name : {"quick_unlock_status", "quick_unlock_set", "totp_qr_scan", "totp_qr_discard",
                                "generator_generate", "strength_estimate", "password_health", "breach_check",
                                "clipboard_copy", "session_touch"}) {
    EXPECT_NE(table.find(name), nullptr) << name;
  }
  EXPECT_NE(table.find("emergency_kit_save"), nullptr);
}

// No vault is open here, yet the commands that need one reject the call for its arguments and do
// not answer locked: arguments are read before the command looks at the vault.
TEST_F(ToolCommandsTest, ArgumentsThatCannotBeReadRejectTheCallNamingKeyAndCommand) {
  struct Case {
    std::string_view command;
    std::string_view payload;
    std::string_view text;
  };
  // The rows cover missing keys, wrong types, unknown variants and a field missing inside an
  // object. The wording is compared whole, small differences included: a wrong masterPassword says
  // "integer" without its value, while a wrong itemId says "integer `5`".
  const Case cases[] = {
      {"quick_unlock_set", R"({"masterPassword":"x"})",
       "invalid args `enabled` for command `quick_unlock_set`: command quick_unlock_set missing required key enabled"},
      {"quick_unlock_set", R"({"enabled":"true"})",
       "invalid args `enabled` for command `quick_unlock_set`: invalid type: string \"true\", expected a boolean"},
      {"quick_unlock_set", R"({"enabled":true,"masterPassword":5})",
       "invalid args `masterPassword` for command `quick_unlock_set`: invalid type: integer, expected a string"},
      {"totp_qr_scan", R"({"itemId":null})",
       "invalid args `source` for command `totp_qr_scan`: command totp_qr_scan missing required key source"},
      {"totp_qr_scan", R"({"source":"camera"})",
       "invalid args `source` for command `totp_qr_scan`: unknown variant `camera`, expected one of `clipboard`, `file`, `screen`"},
      {"totp_qr_scan", R"({"source":"file","itemId":5})",
       "invalid args `itemId` for command `totp_qr_scan`: invalid type: integer `5`, expected a string"},
      {"totp_qr_discard", R"({})",
       "invalid args `token` for command `totp_qr_discard`: command totp_qr_discard missing required key token"},
      {"totp_qr_discard", R"({"token":null})",
       "invalid args `token` for command `totp_qr_discard`: invalid type: null, expected a string"},
      {"generator_generate", R"({})",
       "invalid args `options` for command `generator_generate`: command generator_generate missing required key options"},
      {"generator_generate",
       R"({"options":{"mode":"password","length":20,"lowercase":true,"uppercase":true,"digits":true,"symbols":true}})",
       "invalid args `options` for command `generator_generate`: missing field `excludeAmbiguous`"},
      {"generator_generate", R"({"options":{"mode":"pin","length":4}})",
       "invalid args `options` for command `generator_generate`: unknown variant `pin`, expected `password` or `passphrase`"},
      {"strength_estimate", R"({})",
       "invalid args `password` for command `strength_estimate`: command strength_estimate missing required key password"},
      {"strength_estimate", R"({"password":null})",
       "invalid args `password` for command `strength_estimate`: invalid type: null, expected a string"},
      {"clipboard_copy", R"({"text":"x"})",
       "invalid args `value` for command `clipboard_copy`: command clipboard_copy missing required key value"},
      {"clipboard_copy", R"({"value":["x"]})",
       "invalid args `value` for command `clipboard_copy`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(c.command, c.payload), c.text) << c.command << " " << c.payload;
  }
  // Nothing refused reached the clipboard.
  EXPECT_EQ(doubles_.clipboard->copies.load(), 0);
}

// Commands that work on a vault must all answer locked, whatever they are asked to do, while the
// generator, the strength rating, the clipboard and the session touch work without one and show
// their own limits.
TEST_F(ToolCommandsTest, WithNoVaultOpen) {
  const std::string locked = failure("locked", "la cassaforte è bloccata");
  const std::string options_fault = "opzioni del generatore non valide: ";
  // Characters are counted, not bytes: 4,096 accented letters are 8,192 bytes.
  std::string accented;
  // Each of these letters takes two bytes in UTF-8. A limit counted in bytes would refuse the
  // text, so the row that copies it tells the two ways of counting apart.
  for (int i = 0; i < 4096; ++i) accented += "\u00e8";
  // Ends with the brace that closes the options object, so the rows using it add only the outer
  // one.
  const std::string password_options =
      R"("lowercase":true,"uppercase":true,"digits":true,"symbols":false,"excludeAmbiguous":false})";
  // Holds strings and not views, because several payloads and envelopes are put together at run
  // time and would otherwise be gone once the table is built.
  struct Case {
    std::string command;
    std::string payload;
    std::string envelope;
  };
  // Limits are tried just outside where possible: a password length of 7 when 8 is accepted in a
  // later test, and 4,097 characters for a rating or a copy when 4,096 pass. The separator is
  // refused once for its length and once for being a letter.
  const Case cases[] = {
      {"quick_unlock_status", "{}", locked},
      {"quick_unlock_set", R"({"enabled":false})", locked},
      {"quick_unlock_set", R"({"enabled":true,"masterPassword":null})", locked},
      {"totp_qr_scan", R"({"source":"clipboard","itemId":null})", locked},
      {"totp_qr_scan", R"({"source":{"screen":null}})", locked},
      {"totp_qr_discard", R"({"token":"00000000000000000000000000000000"})", locked},
      {"totp_code", R"({"id":"00000000000000000000000000000000"})", locked},
      {"password_health", "{}", locked},
      // The setting is looked at before the vault.
      {"breach_check", "{}",
       failure("unsupported", "controllo delle password trapelate disattivato nelle impostazioni")},
      {"generator_generate", R"({"options":{"mode":"password","length":7,)" + password_options + "}",
       failure("invalid_input", options_fault + "lunghezza fuori dai limiti")},
      {"generator_generate", R"({"options":{"mode":"password","length":129,)" + password_options + "}",
       failure("invalid_input", options_fault + "lunghezza fuori dai limiti")},
      {"generator_generate",
       R"({"options":{"mode":"password","length":20,"lowercase":false,"uppercase":false,"digits":false,"symbols":false,"excludeAmbiguous":true}})",
       failure("invalid_input", options_fault + "nessun set di caratteri scelto")},
      {"generator_generate",
       R"({"options":{"mode":"passphrase","words":2,"separator":"-","capitalize":false,"includeDigit":false,"wordList":"italian"}})",
       failure("invalid_input", options_fault + "numero di parole fuori dai limiti")},
      {"generator_generate",
       R"({"options":{"mode":"passphrase","words":5,"separator":"-----","capitalize":false,"includeDigit":false,"wordList":"english"}})",
       failure("invalid_input", options_fault + "lunghezza del separatore")},
      {"generator_generate",
       R"({"options":{"mode":"passphrase","words":5,"separator":"x","capitalize":false,"includeDigit":false,"wordList":"english"}})",
       failure("invalid_input", options_fault + "caratteri del separatore")},
      {"strength_estimate", R"({"password":")" + std::string(4097, 'a') + "\"}",
       failure("invalid_input", "password troppo lunga")},
      {"clipboard_copy", R"({"value":""})", failure("invalid_input", "niente da copiare")},
      {"clipboard_copy", R"({"value":")" + std::string(4097, 'a') + "\"}",
       failure("invalid_input", "testo da copiare troppo lungo")},
      {"clipboard_copy", R"({"value":")" + accented + "\"}", ok(R"({"clearsInSeconds":30})")},
      {"session_touch", "{}", ok("null")},
  };
  for (const auto& c : cases) {
    // The payload is cut to 120 characters in the message, so a failing row with thousands of
    // letters stays readable.
    EXPECT_EQ(reply(c.command, c.payload), c.envelope) << c.command << " " << c.payload.substr(0, 120);
  }
  // Of the three clipboard_copy rows only the accented text goes through; the empty and the
  // overlong one are refused before the adapter is called.
  EXPECT_EQ(doubles_.clipboard->copies.load(), 1);
  // The breach check was refused because of its setting, so no lookup may have been made.
  EXPECT_TRUE(doubles_.breach->asked.empty());
}

TEST_F(ToolCommandsTest, GeneratorAndStrengthAnswerTheirRecords) {
  // The generated text changes; its shape does not.
  const std::string got = reply(
      "generator_generate",
      R"({"options":{"mode":"password","length":8,"lowercase":false,"uppercase":false,"digits":true,"symbols":false,"excludeAmbiguous":false}})");
  // Eight random digits carry 8 × log2(10) = 26.575 bits, hence the fixed start 26.5 of the
  // entropy. Score, label and times may vary with the digits drawn, but a password this short must
  // suggest min_length first and must not be acceptable as a primary one.
  EXPECT_TRUE(std::regex_match(
      got, std::regex(R"re(\{"ok":true,"data":\{"password":"[0-9]{8}","entropyBits":26\.5[0-9]*,"strength":\{"score":[0-4],"label":"[A-Za-z]+","guessesLog10":[0-9.e+-]+,"crackTimeOfflineSlow":\{"seconds":[0-9.e+-]+,"display":"[^"]+"\},"crackTimeOfflineFast":\{"seconds":[0-9.e+-]+,"display":"[^"]+"\},"warningCode":(null|"[a-z0-9_]+"),"suggestionCodes":\["min_length"[^\]]*\],"acceptableAsPrimary":false\}\},"error":null\})re")))
      << "generator reply not of the expected shape";
  const std::string words = reply(
      "generator_generate",
      R"({"options":{"mode":"passphrase","words":10,"separator":"-","capitalize":true,"includeDigit":true,"wordList":"italian"}})");
  // Only the start is checked, as the words are drawn at random. The message leaves the reply out.
  EXPECT_TRUE(words.starts_with(R"({"ok":true,"data":{"password":")")) << "passphrase not generated";

  // A well-known password has a fixed rating.
  EXPECT_EQ(
      reply("strength_estimate", R"({"password":"password"})"),
      ok(R"({"score":0,"label":"Pessima","guessesLog10":0.47712125471966244,"crackTimeOfflineSlow":{"seconds":0.0003,"display":"meno di un secondo"},"crackTimeOfflineFast":{"seconds":3e-10,"display":"meno di un secondo"},"warningCode":"top10_password","suggestionCodes":["min_length","add_another_word"],"acceptableAsPrimary":false})"));
  // 4,096 characters are rated, nothing is refused.
  EXPECT_TRUE(reply("strength_estimate", R"({"password":")" + std::string(4096, 'q') + "\"}").starts_with(R"({"ok":true,)"));
}

TEST_F(ToolCommandsTest, ClipboardCopyAnswersTheSettingAndHandsTheTextOver) {
  // Changes the stored setting directly, so the 75 in the reply shows that the command reads the
  // current setting and not a fixed delay.
  service::testing::settings_edit(*service_, [](service::Settings& s) { s.clipboard_clear_seconds = 75; });
  const auto before = last_activity();
  // The clock has to move between the two readings; otherwise a copy that did count as activity
  // would store the same time and go unnoticed.
  clock_->advance(std::chrono::seconds(9));
  EXPECT_EQ(reply("clipboard_copy", R"({"value":"Faggio-Sentiero-42"})"), ok(R"({"clearsInSeconds":75})"));
  // Compared inside EXPECT_TRUE, so a mismatch does not print the copied text.
  EXPECT_TRUE(doubles_.clipboard->last_copy() == "Faggio-Sentiero-42");
  // The copy is not user activity on the vault.
  EXPECT_EQ(last_activity(), before);

  // With the clipboard busy the command must answer with a failure envelope and not report a delay
  // for a copy that was never made. Which error it gives is left open.
  doubles_.clipboard->busy = true;
  const std::string busy = reply("clipboard_copy", R"({"value":"altro"})");
  EXPECT_TRUE(busy.starts_with(R"({"ok":false,"data":null,"error":{)")) << busy;
}

// The first half shows that a touch is recorded with no vault open. The second shows what it is
// for: putting off the idle lock, which the test checks by hand because its clock moves only when
// told to.
TEST_F(ToolCommandsTest, SessionTouchStoresTheActivityClockWithOrWithoutAVault) {
  // Moves the clock away from its starting point, so the stored time can match only if the touch
  // wrote it.
  clock_->advance(std::chrono::minutes(3));
  EXPECT_EQ(reply("session_touch"), ok("null"));
  EXPECT_EQ(last_activity(), clock_->activity_now());

  open_vault();
  service::testing::settings_edit(*service_, [](service::Settings& s) { s.auto_lock_minutes = 1; });
  // Touched every 40 seconds, the vault outlives several idle periods.
  for (int i = 0; i < 4; ++i) {
    // Four rounds of 40 seconds make 160, well over the one-minute limit, but no single gap
    // reaches 60 because each touch starts the count again.
    clock_->advance(std::chrono::seconds(40));
    EXPECT_EQ(reply("session_touch"), ok("null"));
    EXPECT_FALSE(service::idle_lock_check(*service_));
  }
  // One second over the limit with no touch in between, so this time the check locks the vault.
  clock_->advance(std::chrono::seconds(61));
  EXPECT_TRUE(service::idle_lock_check(*service_));
}

TEST_F(ToolCommandsTest, TotpCodeFollowsTheRfcVectors) {
  open_vault();
  // The secret comes from the shared fixture and must be the one the RFC's table was computed
  // with, or none of the codes below would match.
  const std::string id = save_login(R"("title":"Prova","totp":")" + std::string(kRfcTotp) + "\"");
  // Stops the test here if the save gave no proper id, since each call below is built from it.
  ASSERT_EQ(id.size(), 32u);
  struct Vector {
    // Needs 64 bits, because the last of the RFC's times, 20000000000, does not fit in 32.
    std::int64_t time;
    std::string_view code;
    int remaining;
  };
  // RFC 6238, appendix B, SHA-1.
  const Vector vectors[] = {{59, "94287082", 1},
                            {1111111109, "07081804", 1},
                            {1111111111, "14050471", 29},
                            {1234567890, "89005924", 30 - 1234567890 % 30},
                            {2000000000, "69279037", 30 - 2000000000 % 30},
                            {20000000000, "65353130", 30 - 20000000000 % 30},
                            {1111111110, "14050471", 30}};
  for (const auto& v : vectors) {
    // The clock may be set backwards as well. The last row leaves it at 1111111110, and the check
    // with the id in capitals below relies on that for its code 14050471.
    clock_->set_unix(v.time);
    EXPECT_EQ(reply("totp_code", R"({"id":")" + id + "\"}"),
              ok(R"({"code":")" + std::string(v.code) + R"(","remaining":)" + std::to_string(v.remaining) +
                 R"(,"period":30})"))
        << v.time;
  }
  // The id in capitals is the same item; a short one is refused by the service.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(reply("totp_code", R"({"id":")" + upper + "\"}").starts_with(R"({"ok":true,"data":{"code":"14050471")"));
  // Dropping the first character leaves 31 digits, which is refused as a malformed id and not as
  // an unknown item.
  EXPECT_EQ(reply("totp_code", R"({"id":")" + id.substr(1) + "\"}"), failure("invalid_input", "id non valido"));
  // An empty totp saves a login without one. Its id is valid and the item exists, so the answer is
  // not_found with a message about the missing code.
  const std::string plain = save_login(R"("title":"Senza","totp":"")");
  EXPECT_EQ(reply("totp_code", R"({"id":")" + plain + "\"}"), failure("not_found", "la voce non ha un codice 2FA"));
}

// A white picture with one black QR code of `payload`.
service::RgbaImage qr_picture(std::string_view payload) {
  // Each module of the code is drawn as a square of 4 by 4 pixels, starting 20 pixels in, which
  // leaves a white margin of five modules at the top and left; readers need that border to find
  // the code. The payload must stay short enough for a code of at most 55 modules a side, since 20
  // + 55 × 4 = 240 is the whole picture.
  constexpr std::uint32_t kSide = 240;
  constexpr std::uint32_t kScale = 4;
  // Four bytes a pixel, all at 255, make an opaque white picture, so only the black modules have
  // to be drawn.
  std::vector<std::uint8_t> px(kSide * kSide * 4, 255);
  // Version 0 lets the library choose the smallest code that holds the payload, so the width is
  // known only from the result.
  QRcode* code = QRcode_encodeData(static_cast<int>(payload.size()),
                                   reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M);
  // When the payload cannot be encoded the picture is empty, and the scan in the calling test then
  // fails to match.
  if (code == nullptr) return {};
  const auto side = static_cast<std::uint32_t>(code->width);
  // The library stores one byte a module, row by row, and only its lowest bit tells black from
  // white; the other bits describe the module's role and have to be masked off.
  for (std::uint32_t r = 0; r < side; ++r)
    for (std::uint32_t c = 0; c < side; ++c)
      if (code->data[r * side + c] & 1)
        for (std::uint32_t dy = 0; dy < kScale; ++dy)
          for (std::uint32_t dx = 0; dx < kScale; ++dx) {
            // Row times picture width plus column, times four bytes. The module at row 0, column 1
            // starts at pixel row 20 and column 24, so its first byte is (20 × 240 + 24) × 4 =
            // 19296.
            const std::size_t at = ((20 + r * kScale + dy) * kSide + 20 + c * kScale + dx) * 4;
            // Only red, green and blue are cleared; the fourth byte stays 255, so the black is
            // opaque.
            px[at] = px[at + 1] = px[at + 2] = 0;
          }
  // The code belongs to the library and is released by its own function, after the last read of
  // its data.
  QRcode_free(code);
  return service::RgbaImage{kSide, kSide, std::move(px)};
}

// A read is handed out as a token and its secret stays in the service. The test follows the token
// through the ways it can end: replaced by a newer read, discarded, or used up by saving a login.
TEST_F(ToolCommandsTest, QrScanKeepsOneReadPendingUntilDiscarded) {
  open_vault();
  {
    // The lock is held only while the picture is put in place, and the block ends before the first
    // scan.
    std::lock_guard lock(doubles_.qr_images->lock);
    doubles_.qr_images->clipboard =
        qr_picture("otpauth://totp/Banca:mario%40example.it?secret=JBFHX9CSUMMI2IFV&issuer=Banca&digits=7&period=45");
  }
  // The label "Banca:mario%40example.it" must come back without its issuer prefix and with the %40
  // decoded, and SHA1 is filled in because the URI names no algorithm. The whole reply has to
  // match, so an added field, such as the secret, would fail the test.
  const std::regex scanned(
      R"re(\{"ok":true,"data":\{"token":"([0-9a-f]{32})","issuer":"Banca","account":"mario@example.it","algorithm":"SHA1","digits":7,"period":45\},"error":null\})re");
  std::smatch m;
  const std::string first = reply("totp_qr_scan", R"({"source":"clipboard","itemId":null})");
  ASSERT_TRUE(std::regex_match(first, m, scanned)) << "unexpected scan reply";
  // Copied out at once, because the next regex_match overwrites the match results.
  const std::string stale = m[1];
  // Leaves itemId out where the first scan gave null; both must be accepted and mean the same.
  const std::string second = reply("totp_qr_scan", R"({"source":"clipboard"})");
  ASSERT_TRUE(std::regex_match(second, m, scanned)) << "unexpected scan reply";
  const std::string token = m[1];
  // The picture is the same in both scans, so the token stands for one read and is not derived
  // from what was read.
  EXPECT_NE(token, stale);

  const std::string stale_save = failure("invalid_input", "la lettura del QR non è più valida: leggi di nuovo il QR");
  // The earlier read was replaced; a wrong token discards nothing.
  EXPECT_EQ(reply("item_save", R"({"item":{"kind":"login","title":"Banca","totpToken":")" + stale + "\"}}"), stale_save);
  EXPECT_EQ(reply("totp_qr_discard", R"({"token":")" + stale + "\"}"), ok("null"));
  // The reply to a discard is the same for a stale token and the current one, so it takes the save
  // that follows to show that this one is really gone.
  EXPECT_EQ(reply("totp_qr_discard", R"({"token":")" + token + "\"}"), ok("null"));
  EXPECT_EQ(reply("item_save", R"({"item":{"kind":"login","title":"Banca","totpToken":")" + token + "\"}}"), stale_save);

  // A read saved into a new login becomes its TOTP.
  const std::string third = reply("totp_qr_scan", R"({"source":"clipboard"})");
  ASSERT_TRUE(std::regex_match(third, m, scanned));
  const std::string saved = reply("item_save", R"({"item":{"kind":"login","title":"Banca","totpToken":")" + std::string(m[1]) + "\"}}");
  // The item's answer gives the period and digits that were in the picture, 45 and 7, which differ
  // from the usual 30 and 6 and so cannot be defaults.
  EXPECT_NE(saved.find(R"("totp":{"period":45,"digits":7})"), std::string::npos) << saved;
}

TEST_F(ToolCommandsTest, QrScanAndDiscardOnTheOpenVault) {
  open_vault();
  const auto before = last_activity();
  // Time has to pass before the scans, so that activity recorded by one of them differs from the
  // earlier reading.
  clock_->advance(std::chrono::seconds(30));
  // No image on the clipboard, with or without a null item id.
  for (std::string_view payload : {R"({"source":"clipboard"})", R"({"source":"clipboard","itemId":null})"}) {
    EXPECT_EQ(reply("totp_qr_scan", payload), failure("qr_no_image", "negli appunti non c'è un'immagine")) << payload;
  }
  // Unlike a clipboard copy, a scan on the open vault counts as activity, even when it finds no
  // image.
  EXPECT_NE(last_activity(), before);
  EXPECT_EQ(reply("totp_qr_scan", R"({"source":"clipboard","itemId":"zz"})"), failure("invalid_input", "id non valido"));
  // The id is well formed but no entry has it. The answer is not_found and not cancelled, as it is
  // for the picker below, so the item is looked up before a file is asked for.
  EXPECT_EQ(reply("totp_qr_scan", R"({"source":"file","itemId":"0123456789abcdef0123456789abcdef"})"),
            failure("not_found", "voce inesistente"));
  // The file picker closed.
  EXPECT_EQ(reply("totp_qr_scan", R"({"source":"file"})"), failure("cancelled", "operazione annullata dall'utente"));
  // Nothing pending: a discard of any token is no fault.
  EXPECT_EQ(reply("totp_qr_discard", R"({"token":"0123456789abcdef0123456789abcdef"})"), ok("null"));
}

// Goes from the plain status through switching off and on without a usable password to a computer
// where the feature is not available. Quick unlock is never actually switched on here.
TEST_F(ToolCommandsTest, QuickUnlockOnTheOpenVault) {
  open_vault();
  // The same record is the answer to the status and to switching off, so one expected text serves
  // three checks.
  const std::string off = ok(R"({"available":true,"enabled":false,"method":"windows_hello","reason":null,"expiresAt":null})");
  EXPECT_EQ(reply("quick_unlock_status"), off);
  // Switching off a vault that never had it succeeds; a password given with false is ignored.
  EXPECT_EQ(reply("quick_unlock_set", R"({"enabled":false})"), off);
  // The password given is not the vault's. Switching off still succeeds, so it is not verified.
  EXPECT_EQ(reply("quick_unlock_set", R"({"enabled":false,"masterPassword":"qualunque"})"), off);
  // An empty password counts as none.
  EXPECT_EQ(reply("quick_unlock_set", R"({"enabled":true,"masterPassword":""})"),
            failure("invalid_input", "password principale mancante"));
  // Leaving the password out must give the same error as the empty one above.
  EXPECT_EQ(reply("quick_unlock_set", R"({"enabled":true})"), failure("invalid_input", "password principale mancante"));

  // Not usable in a remote session: availability comes before the password.
  doubles_.quick_unlock->available = false;
  // The adapter reports its reason as a number, and the service turns 3 into the remote_session
  // seen in the status and in the error message.
  doubles_.quick_unlock->reason = 3;
  // Besides the reason, the method becomes null: no method is offered while none can be used.
  EXPECT_EQ(reply("quick_unlock_status"),
            ok(R"({"available":false,"enabled":false,"method":null,"reason":"remote_session","expiresAt":null})"));
  EXPECT_EQ(reply("quick_unlock_set", R"({"enabled":true})"),
            failure("quick_unlock_unavailable", "sblocco rapido non disponibile su questo computer (remote_session)"));
}

TEST_F(ToolCommandsTest, HealthAndBreachCheckOnTheOpenVault) {
  open_vault();
  // A fixed time makes checkedAt predictable, and with all logins saved at that moment none can
  // count as old.
  clock_->set_unix(1'800'000'000);
  // The four logins differ in one respect each: this one has the address of an important site, the
  // second shares its password without an address, the third goes to the trash and the fourth has
  // no password.
  const std::string weak = save_login(R"("title":"A","password":"password","urls":["https://accounts.google.com/"])");
  const std::string twin = save_login(R"("title":"B","password":"password")");
  const std::string trashed = save_login(R"("title":"C","password":"hunter2")");
  const std::string empty = save_login(R"("title":"D")");
  // The trash call below is built from this id, so an empty one stops the test here.
  ASSERT_FALSE(trashed.empty());
  ASSERT_TRUE(reply("item_trash", R"({"id":")" + trashed + "\"}").starts_with(R"({"ok":true)"));

  // The trashed login and the one without a password are not analysed. Both others are weak and
  // share one password; only the one for an important site lacks a TOTP. Lists follow the vault's
  // order of entries (by id).
  const auto [low, high] = std::minmax(weak, twin);
  // minmax gives references to the two ids, which both live to the end of the test. The ids are
  // lower-case hex of equal length, so their order as text is also the order of their bytes.
  const std::string pair = "\"" + low + "\",\"" + high + "\"";
  // The reused list holds groups, hence the double brackets: one group with both ids. The count of
  // 2 under reused is the number of logins in groups, not the number of groups.
  EXPECT_EQ(reply("password_health"),
            ok(R"({"checked":2,"checkedAt":1800000000,"summary":{"weak":2,"reused":2,"old":0,"missingTotp":1},"weak":[)" +
               pair + R"(],"reused":[[)" + pair + R"(]],"old":[],"missingTotp":[")" + weak + R"("]})"));

  // SHA-1 of "password": 5BAA6 1E4C9B93F3F0682250B6CF8331B7EE68FD8; a padding line of count 0.
  {
    std::lock_guard lock(doubles_.breach->lock);
    // A range is stored under the first five digits of the hash, and each line holds the other 35
    // and a count. The command must therefore find the match among the lines itself.
    doubles_.breach->ranges["5BAA6"] =
        "1E4C9B93F3F0682250B6CF8331B7EE68FD8:3861493\r\n0000000000000000000000000000000000A:0\r\n";
  }
  // The check is off by default and would be refused, as the test without a vault shows.
  breach_check_enable();
  const std::string hits = reply("breach_check");
  // Both logins with that password hit with the same count; the trashed one and the empty one are
  // not looked up. The hits keep the order of the vault's entries.
  const std::string a = R"({"id":")" + weak + R"(","count":3861493})";
  const std::string b = R"({"id":")" + twin + R"(","count":3861493})";
  // The ids are generated, so either login may come first; both orders are accepted.
  EXPECT_TRUE(hits == ok(R"({"checked":2,"breached":[)" + a + "," + b + "]}") ||
              hits == ok(R"({"checked":2,"breached":[)" + b + "," + a + "]}"))
      << hits;
  {
    std::lock_guard lock(doubles_.breach->lock);
    // Two logins share the password, yet its range is asked for once. The list also shows what
    // leaves the program: five digits of the hash, not the password or the full hash.
    EXPECT_EQ(doubles_.breach->asked, std::vector<std::string>{"5BAA6"});
  }
  (void)empty;
}

}  // namespace
}  // namespace quorel::commands
