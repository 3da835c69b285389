#include <qrencode.h>

#include <thread>

#include "quorel/core/health/strength.hpp"
#include "items_internal.hpp"
#include "tools_internal.hpp"
#include "vault_fixture.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

// RFC 6238's SHA-1 seed "12345678901234567890" in Base32.
constexpr const char* kRfcUri = "otpauth://totp/Rfc?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8";
constexpr const char* kScanUri = "otpauth://totp/Acme:ann%40example.com?secret=GEZDGNBVGY3TQOJQ&issuer=Acme%20Corp&period=60";

// ---- TOTP ----

class TotpTest : public VaultTest {};

TEST_F(TotpTest, CodeOfASavedItem) {
  open_vault();
  LoginFields fields{"Rfc", "https://rfc.example", "ann", "x", kRfcUri};
  const auto id = put_one(login_item(fields));
  // The address gives no period, so 30 seconds applies: time 59 falls in step 1 (30 to 59), which
  // has 60 - 59 = 1 second left.
  clock->set_unix(59);
  auto code = totp_code_run(*service, core::id_to_hex(id));
  ASSERT_TRUE(code.has_value()) << code.error().message;
  EXPECT_EQ(code->code.view(), "94287082");
  EXPECT_EQ(code->remaining, 1u);
  EXPECT_EQ(code->period, 30u);
  clock->set_unix(1111111109);
  // The expected code starts with a zero, so this also proves that codes are padded text and not
  // plain numbers.
  EXPECT_EQ(totp_code_run(*service, core::id_to_hex(id))->code.view(), "07081804");
}

TEST_F(TotpTest, Refusals) {
  open_vault();
  const auto plain = put_one(login_item({"Senza", "", "ann", "x", ""}));
  const auto counter = put_one(login_item({"Hotp", "", "ann", "x", "otpauth://hotp/x?secret=GEZDGNBVGY3TQOJQ&counter=1"}));
  const auto blank = put_one(login_item({"Vuoto", "", "ann", "x", "   "}));
  struct Row {
    // Held as text rather than as an id, so that a malformed value such as "xyz" can be passed in.
    // Thirty-two letters 'a' are well-formed hex but match no item, which separates "not valid"
    // from "not found".
    std::string id;
    ErrorKind kind;
    std::string message;
  };
  const Row rows[] = {
      {"xyz", ErrorKind::InvalidInput, "id non valido"},
      {std::string(32, 'a'), ErrorKind::NotFound, "voce inesistente"},
      {core::id_to_hex(plain), ErrorKind::NotFound, "la voce non ha un codice 2FA"},
      // Only an empty text counts as no key; blanks reach the parser.
      {core::id_to_hex(blank), ErrorKind::InvalidInput, std::string(core::totp_error_text(core::TotpError::Empty))},
      {core::id_to_hex(counter), ErrorKind::InvalidInput,
       std::string(core::totp_error_text(core::TotpError::Hotp))},
  };
  for (const auto& row : rows) {
    auto r = totp_code_run(*service, row.id);
    // Must stay an ASSERT: reading error() from a result that holds a value is undefined, so the
    // row has to stop here.
    ASSERT_FALSE(r.has_value()) << row.message;
    EXPECT_EQ(r.error(), (AppError{row.message, row.kind}));
  }
  lock_vault(*service);
  // The same item gave NotFound while the vault was open; the locked error now has to win over
  // anything about the item.
  EXPECT_EQ(totp_code_run(*service, core::id_to_hex(plain)).error(), vault_locked_error());
}

// ---- QR scan ----

// A white RGBA canvas on which QR codes are drawn in black (or white on black).
struct Picture {
  std::uint32_t width, height;
  // Four bytes per pixel in the order red, green, blue, alpha, row after row from the top, so
  // pixel (x, y) starts at (y * width + x) * 4.
  std::vector<std::uint8_t> px;
  Picture(std::uint32_t w, std::uint32_t h, std::uint8_t background = 255) : width(w), height(h), px(w * h * 4) {
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = background, px[i + 3] = 255;
  }
  // Paints one code with its top left module at (x, y) and touches only the dark modules, so the
  // background serves as the light ones. Nothing is clipped: the caller must leave room for the
  // whole code plus a quiet margin. It returns void because ASSERT_NE needs that.
  void draw(std::string_view payload, std::uint32_t x, std::uint32_t y, std::uint8_t ink = 0) {
    // Version 0 lets the library choose the smallest symbol that fits. The 90 bytes of kScanUri at
    // level M need version 6, which is 41 modules or 164 pixels a side at scale 4.
    QRcode* code = QRcode_encodeData(static_cast<int>(payload.size()),
                                     reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M);
    ASSERT_NE(code, nullptr);
    const std::uint32_t scale = 4;
    const auto side = static_cast<std::uint32_t>(code->width);
    for (std::uint32_t r = 0; r < side; ++r)
      for (std::uint32_t c = 0; c < side; ++c)
        if (code->data[r * side + c] & 1)
          for (std::uint32_t dy = 0; dy < scale; ++dy)
            for (std::uint32_t dx = 0; dx < scale; ++dx) {
              // Only the low bit of a module byte tells dark from light; the other bits carry
              // layout flags. Each dark module becomes a 4 by 4 block, so module (r, c) = (1, 2)
              // drawn at (20, 20) starts at pixel x = 28, y = 24. Alpha keeps the 255 set by the
              // constructor.
              const std::size_t at = ((y + r * scale + dy) * width + x + c * scale + dx) * 4;
              px[at] = px[at + 1] = px[at + 2] = ink;
            }
    // The library allocated the symbol, so it has to be released with its own function.
    QRcode_free(code);
  }
  // Hands out a copy of the pixels, so later drawing does not alter an image already taken.
  RgbaImage image() const { return RgbaImage{width, height, px}; }
};

// Places the codes side by side in slots 200 pixels wide. A code of 164 pixels starting at 20 ends
// at 184, leaving 16 pixels, or 4 modules, of white on its right. A payload that needs a larger
// symbol would eat into that margin or the next slot. An empty list still gives one blank slot.
RgbaImage picture_with(std::initializer_list<std::string_view> payloads) {
  Picture p(200 * static_cast<std::uint32_t>(std::max<std::size_t>(payloads.size(), 1)), 200);
  std::uint32_t x = 20;
  for (auto payload : payloads) {
    p.draw(payload, x, 20);
    x += 200;
  }
  return p.image();
}

class QrScanTest : public VaultTest {
 protected:
  // Takes the image by value and swaps it in under the source's own lock; nullopt stands for a
  // clipboard without a picture.
  void clipboard_holds(std::optional<RgbaImage> image) {
    std::lock_guard lock(d.qr_images->lock);
    d.qr_images->clipboard = std::move(image);
  }
  // Copies the pending scan while holding the session lock, so tests can inspect it after the lock
  // is released. Both a locked vault and an open one with no scan waiting give nullopt.
  std::optional<PendingQrScan> pending() {
    std::lock_guard lock(service->session_lock);
    if (!service->session || !service->session->pending_qr) return std::nullopt;
    return PendingQrScan{service->session->pending_qr->token, service->session->pending_qr->otpauth,
                         service->session->pending_qr->item_id};
  }
};

TEST_F(QrScanTest, ClipboardCodeBecomesThePendingScan) {
  open_vault();
  const auto login = put_one(login_item({"Acme", "https://acme.example", "ann", "x", ""}));
  clipboard_holds(picture_with({kScanUri}));
  auto r = totp_qr_scan_run(*service, records::QrSource::Clipboard, core::id_to_hex(login));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->token.size(), 32u);
  EXPECT_EQ(r->issuer, "Acme Corp");
  EXPECT_EQ(r->account, "ann@example.com");
  EXPECT_EQ(r->algorithm, "SHA1");
  EXPECT_EQ(r->digits, 6u);
  EXPECT_EQ(r->period, 60u);
  auto held = pending();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->token, r->token);
  // The session keeps the address exactly as it was encoded, with its percent signs, while the
  // reply carries the decoded parts.
  EXPECT_EQ(held->otpauth.view(), kScanUri);
  EXPECT_EQ(held->item_id, login);

  // A second scan replaces the first; the old token no longer discards anything.
  auto second = totp_qr_scan_run(*service, records::QrSource::Clipboard, std::nullopt);
  // The clipboard was filled only once, so this success also shows that a scan does not use up the
  // picture.
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->token, r->token);
  // Discarding with an outdated token reports success yet leaves the newer scan in place, so a
  // late discard cannot remove it.
  ASSERT_TRUE(totp_qr_discard_run(*service, r->token));
  EXPECT_TRUE(pending().has_value());
  // The second scan named no item, and nothing of the first scan's item may linger.
  EXPECT_FALSE(pending()->item_id.has_value());

  // A lock drops the pending scan with the session.
  lock_vault(*service);
  open_vault("Altra");
  EXPECT_FALSE(pending().has_value());
}

TEST_F(QrScanTest, OutcomesOfThePicture) {
  open_vault();
  // White ink on black, with at least 30 pixels of black around the code as its quiet margin.
  Picture inverted(240, 240, 0);
  inverted.draw(kScanUri, 30, 30, 255);
  struct Row {
    const char* name;
    std::optional<RgbaImage> image;
    ErrorKind kind;
    std::string message;  // empty: success
  };
  std::vector<Row> rows;
  rows.push_back({"no image", std::nullopt, ErrorKind::QrNoImage, "negli appunti non c'è un'immagine"});
  rows.push_back({"no code", Picture(120, 120).image(), ErrorKind::QrNotFound, "nessun codice QR nell'immagine"});
  rows.push_back({"web address", picture_with({"https://example.com/"}), ErrorKind::QrNotTotp,
                  "il QR non contiene un codice 2FA (otpauth://totp)"});
  rows.push_back({"hotp", picture_with({"otpauth://hotp/x?secret=GEZDGNBVGY3TQOJQ&counter=1"}), ErrorKind::QrNotTotp,
                  std::string(core::totp_error_text(core::TotpError::Hotp))});
  rows.push_back({"two codes",
                  picture_with({kScanUri, "otpauth://totp/Other:bob?secret=MFRGGZDFMZTWQ2LK"}),
                  ErrorKind::QrMultiple, "2 codici 2FA diversi nell'immagine: lasciane visibile uno solo"});
  // Codes that are not 2FA addresses are ignored as long as one valid code remains. In the success
  // rows Internal is only a marker, not an expected error.
  rows.push_back({"web and otpauth", picture_with({"https://example.com/", kScanUri}), ErrorKind::Internal, ""});
  // Codes are counted by content, so two copies of one address are a single result and not
  // QrMultiple.
  rows.push_back({"same code twice", picture_with({kScanUri, kScanUri}), ErrorKind::Internal, ""});
  rows.push_back({"white on black", inverted.image(), ErrorKind::Internal, ""});
  // A 10 by 10 RGBA image needs 400 bytes, so 399 is one short and must be refused before the
  // pixels are read as a picture.
  rows.push_back({"bad buffer", RgbaImage{10, 10, std::vector<std::uint8_t>(399)}, ErrorKind::InvalidInput, ""});
  for (auto& row : rows) {
    clipboard_holds(row.image);
    auto r = totp_qr_scan_run(*service, records::QrSource::Clipboard, std::nullopt);
    // Success takes both an empty message and Internal. The bad buffer row also has an empty
    // message, but its InvalidInput sends it on to the error checks, where only the kind is
    // compared.
    if (row.message.empty() && row.kind == ErrorKind::Internal) {
      ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().message;
      EXPECT_EQ(r->issuer, "Acme Corp") << row.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().kind, row.kind) << row.name;
    if (!row.message.empty()) {
      EXPECT_EQ(r.error().message, row.message) << row.name;
    }
  }
}

TEST_F(QrScanTest, ItemAndSessionChecks) {
  open_vault();
  const auto note = put_one(kind_item(core::ItemKind::Note, "Nota"));
  const auto login = put_one(login_item({"Acme", "", "ann", "x", ""}));
  clipboard_holds(picture_with({kScanUri}));
  // The id is held by value in the parameter, so the string_view made from it stays valid for the
  // whole call.
  auto scan = [&](std::optional<std::string> id) {
    return totp_qr_scan_run(*service, records::QrSource::Clipboard,
                            id ? std::optional<std::string_view>(*id) : std::nullopt);
  };
  EXPECT_EQ(scan(core::id_to_hex(note)).error(), (AppError{"il codice 2FA è solo per gli accessi", ErrorKind::InvalidInput}));
  EXPECT_EQ(scan(std::string(32, 'b')).error(), (AppError{"voce inesistente", ErrorKind::NotFound}));
  EXPECT_EQ(scan("123").error(), (AppError{"id non valido", ErrorKind::InvalidInput}));

  // The screen capture fails: the platform's error.
  EXPECT_EQ(totp_qr_scan_run(*service, records::QrSource::Screen, std::nullopt).error().kind, ErrorKind::Internal);
  // The dialog closed: cancelled; a file that is no image: its format error.
  d.dialogs->answer(std::nullopt);
  EXPECT_EQ(totp_qr_scan_run(*service, records::QrSource::File, std::nullopt).error(), cancelled_error());
  // Plain text under a .png name: the content decides the format, not the extension.
  spit(tmp / "testo.png", "non un'immagine");
  d.dialogs->answer(tmp / "testo.png");
  EXPECT_EQ(totp_qr_scan_run(*service, records::QrSource::File, std::nullopt).error(),
            (AppError{"formato dell'immagine non supportato (PNG, JPEG o BMP)", ErrorKind::InvalidInput}));

  // Locked while the picture is searched: locked at the commit.
  d.qr_images->after_take = [&] { lock_vault(*service); };
  EXPECT_EQ(scan(std::nullopt).error(), vault_locked_error());
  // Another vault opened meanwhile, or the item deleted: cancelled.
  open_vault("Prima");
  // A session exists again when the scan ends, so checking only for an open vault would not be
  // enough; the scan has to notice that it is a different session.
  d.qr_images->after_take = [&] { lock_vault(*service), open_vault("Seconda"); };
  EXPECT_EQ(scan(std::nullopt).error(), cancelled_error());
  // Cleared before the last check, since the hook would otherwise be able to open a vault again
  // where a locked one is wanted.
  d.qr_images->after_take = nullptr;
  lock_vault(*service);
  EXPECT_EQ(scan(std::nullopt).error(), vault_locked_error());
  (void)login;
}

TEST_F(QrScanTest, ItemRemovedDuringTheScanCancels) {
  open_vault();
  const auto login = put_one(login_item({"Acme", "", "ann", "x", ""}));
  clipboard_holds(picture_with({kScanUri}));
  // Removes the item from the index while leaving the session itself in place, so the cancellation
  // can only come from looking the item up again after the picture was taken.
  d.qr_images->after_take = [&] {
    std::lock_guard lock(service->session_lock);
    service->session->index.erase(login);
  };
  EXPECT_EQ(totp_qr_scan_run(*service, records::QrSource::Clipboard, core::id_to_hex(login)).error(), cancelled_error());
}

TEST_F(QrScanTest, FileSourceReadsAPng) {
  open_vault();
  const auto png = tmp / "codice.png";
  // The single quotes keep the shell from acting on the & and ? in the address. Each module is 5
  // pixels wide with a margin of 4 modules.
  const std::string cmd = "qrencode -s 5 -m 4 -o '" + png.string() + "' '" + kScanUri + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "qrencode is missing (scripts/deps.sh installs it)";
  d.dialogs->answer(png);
  auto r = totp_qr_scan_run(*service, records::QrSource::File, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->account, "ann@example.com");
  EXPECT_EQ(pending()->otpauth.view(), kScanUri);
}

// Transparency is blended over white before the image is searched. Opaque grey stays 128, a fully
// transparent pixel becomes 255, pure red weighs in at 0.299 * 255 = 76, and black at alpha 128
// gives 127 * 255 / 255 = 127.
TEST(QrLuma, ColourAndTransparencyToGrey) {
  RgbaImage image{4, 1, {128, 128, 128, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 128}};
  auto luma = luma_from_rgba(image);
  ASSERT_TRUE(luma.has_value());
  const std::vector<std::uint8_t> expected = {128, 255, 76, (0 * 128 + 127 * 255) / 255};
  EXPECT_EQ(std::vector<std::uint8_t>(luma->pixels.begin(), luma->pixels.end()), expected);
  EXPECT_EQ(luma_from_rgba(RgbaImage{0, 0, {}}).error().kind, ErrorKind::InvalidInput);
}

// ---- Generator ----

TEST_F(VaultTest, GeneratorThroughTheService) {
  // Unlike the other service tests there is no open_vault() call first; generating needs only a
  // started service.
  start();
  records::PasswordOptions password{20, true, true, true, true, false};
  auto made = generator_generate_run(*service, password);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->password.size(), 20u);
  EXPECT_NEAR(made->entropy_bits, 129.689, 0.001);
  // The strength is the rating of the very text handed back.
  const auto rating = core::health::strength_rate(made->password.view());
  EXPECT_EQ(made->strength.score, rating.score);
  EXPECT_EQ(made->strength.guesses_log10, rating.guesses_log10);

  records::PassphraseOptions phrase{5, "-", true, false, records::WordList::English};
  auto words = generator_generate_run(*service, phrase);
  ASSERT_TRUE(words.has_value());
  // Five words at 11 bits each, which is what an even pick from 2048 words gives.
  EXPECT_DOUBLE_EQ(words->entropy_bits, 55.0);
  // Separators stand only between words, so five words have four.
  EXPECT_EQ(std::count(words->password.view().begin(), words->password.view().end(), '-'), 4);

  // Just the length changes and the other options stay valid, so the refusal can only be about the
  // length. The separator check below works the same way.
  password.length = 7;
  EXPECT_EQ(generator_generate_run(*service, password).error(),
            (AppError{"opzioni del generatore non valide: lunghezza fuori dai limiti", ErrorKind::InvalidInput}));
  phrase.separator = "a";
  EXPECT_EQ(generator_generate_run(*service, phrase).error(),
            (AppError{"opzioni del generatore non valide: caratteri del separatore", ErrorKind::InvalidInput}));
}

// ---- Health report ----

TEST_F(VaultTest, HealthReportGroups) {
  open_vault();
  const std::int64_t now = 1'750'000'000;
  // Ages are measured from this clock, and the report must return the same moment as checked_at.
  clock->set_unix(now);
  const std::string strong = "vT7#qL9!xR2@mK5$wZ";
  // Fixed ids let the expected lists below name items by number.
  std::vector<std::pair<core::Id, core::Item>> items;
  // 1: important, reused with 3, no TOTP.
  items.emplace_back(ordered_id(1), login_item({"GitHub", "https://www.github.com/login", "ann", strong, "", now - 100}));
  // 2: weak and old.
  items.emplace_back(ordered_id(2), login_item({"Forum", "https://forum.example.org", "ann", "password", "", now - 5 * 31'536'000}));
  // 3: reused with 1, important but with TOTP.
  items.emplace_back(ordered_id(3), login_item({"Mail", "https://mail.google.com", "ann", strong, kRfcUri, now - 100}));
  // 4: trashed, weak, reused: ignored.
  items.emplace_back(ordered_id(4), login_item({"Vecchio", "https://github.com", "ann", "password", "", now - 9 * 31'536'000, true}));
  // 5: exactly one year old: not old; important without TOTP but no password: not reported.
  items.emplace_back(ordered_id(5), login_item({"Limite", "https://example.net", "bob", "Zq8!rT4#nB6@", "", now - 31'536'000}));
  items.emplace_back(ordered_id(6), login_item({"SenzaPw", "https://gitlab.com", "bob", "", ""}));
  // 7: not a login, so it is not counted at all.
  items.emplace_back(ordered_id(7), kind_item(core::ItemKind::Note, "Nota"));
  put(std::move(items));

  auto report = password_health_run(*service);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  const auto hex = [](std::uint8_t n) { return core::id_to_hex(ordered_id(n)); };
  // Items 1, 2, 3 and 5: the trashed login, the one without a password and the note are left out.
  EXPECT_EQ(report->checked, 4u);
  EXPECT_EQ(report->checked_at, now);
  EXPECT_EQ(report->weak, std::vector<std::string>{hex(2)});
  // Items 2 and 4 share "password" too, but 4 is in the trash, so they form no group.
  EXPECT_EQ(report->reused, (std::vector<std::vector<std::string>>{{hex(1), hex(3)}}));
  EXPECT_EQ(report->old, std::vector<std::string>{hex(2)});
  EXPECT_EQ(report->missing_totp, std::vector<std::string>{hex(1)});
  EXPECT_EQ(report->summary.weak, 1u);
  // The summary counts the logins involved, not the groups: one group of two gives 2.
  EXPECT_EQ(report->summary.reused, 2u);
  EXPECT_EQ(report->summary.old, 1u);
  EXPECT_EQ(report->summary.missing_totp, 1u);

  lock_vault(*service);
  EXPECT_EQ(password_health_run(*service).error(), vault_locked_error());
}

TEST_F(VaultTest, HealthReportHoldsTheSessionLock) {
  open_vault();
  put_one(login_item({"A", "https://a.example", "ann", "password", ""}));
  // While another holder keeps the session lock, the report waits for it.
  std::unique_lock held(service->session_lock);
  // Atomic because this thread reads it while the runner may be writing it.
  std::atomic<bool> done{false};
  std::thread runner([&] {
    auto r = password_health_run(*service);
    EXPECT_TRUE(r.has_value());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  // Has to come before join(): the runner cannot finish while this lock is held, so joining first
  // would wait forever.
  held.unlock();
  runner.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace quorel::service::test
