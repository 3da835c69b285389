/*
 * Follows an item's fields from their text selector to the value that is revealed, copied or
 * turned into a code. Parsing the selector and building the card and identity views are tested on
 * plain values, without a vault. The rest saves a login through the fixture and reads it back,
 * checking which values the detail hides, which errors mark an absent or broken field, and in
 * which order arguments and the lock are checked.
 */
#include "items_fixture.hpp"
#include "error_internal.hpp"
#include "items_internal.hpp"

namespace quorel::service::test {
namespace {

using K = RevealField::Kind;
using records::ItemKind;

// A well-known test vector key (RFC 4648 example text), protecting nothing.
constexpr std::string_view kTotpUri = "otpauth://totp/Prova?secret=JBFHX9CSUMMI2IFV&period=60&digits=8";

TEST(RevealFieldParse, SelectorTable) {
  struct Case {
    std::string_view text;
    std::optional<RevealField> field;
  };
  // The index takes one to three digits, so "007" is 7 and 999 is accepted, while "0007" is
  // refused for its length although its value would fit. Signs, spaces, trailing letters and other
  // letter case are refused too, with nothing trimmed.
  const Case cases[] = {
      {"password", RevealField{K::Password, 0}},
      {"username", RevealField{K::Username, 0}},
      {"totp", RevealField{K::Totp, 0}},
      {"notes", RevealField{K::Notes, 0}},
      {"card_number", RevealField{K::CardNumber, 0}},
      {"card_cvv", RevealField{K::CardCvv, 0}},
      {"card_pin", RevealField{K::CardPin, 0}},
      {"tax_code", RevealField{K::TaxCode, 0}},
      {"document_number", RevealField{K::DocumentNumber, 0}},
      {"field:0", RevealField{K::Field, 0}},
      {"field:007", RevealField{K::Field, 7}},
      {"field:999", RevealField{K::Field, 999}},
      {"history:12", RevealField{K::History, 12}},
      {"field:", std::nullopt},
      {"field:0007", std::nullopt},
      {"history:1000", std::nullopt},
      {"field:+1", std::nullopt},
      {"field: 1", std::nullopt},
      {"field:1a", std::nullopt},
      {"Password", std::nullopt},
      {"password ", std::nullopt},
      {"FIELD:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = reveal_field_parse(c.text);
    if (c.field) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.field) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), (AppError{"campo non valido", ErrorKind::InvalidInput})) << c.text;
    }
  }
}

TEST_F(ItemsTest, LockedVaultAndBadArgumentsInTheirOrder) {
  // The service runs with no vault open, so the well-formed calls below stop at the lock.
  auto& s = start();
  const std::string id(32, 'a');
  EXPECT_EQ(item_reveal_run(s, id, "Password").error().message, "campo non valido");  // before the lock check
  EXPECT_EQ(item_get_run(s, id).error(), vault_locked_error());
  EXPECT_EQ(item_copy_run(s, id, "password").error(), vault_locked_error());
  EXPECT_EQ(totp_code_run(s, id).error(), vault_locked_error());
  lock_vault(s);
  open();
  // With the vault open, 31 characters fail on form, while 32 pass that check and fail only
  // because no such item exists.
  EXPECT_EQ(item_get_run(*service, std::string(31, 'a')).error(), (AppError{"id non valido", ErrorKind::InvalidInput}));
  EXPECT_EQ(item_get_run(*service, id).error(), (AppError{"voce inesistente", ErrorKind::NotFound}));
}

TEST_F(ItemsTest, RevealCopyAndCodeOfOneLogin) {
  auto& s = open();
  auto in = input(ItemKind::Login, "Posta");
  in.username.emplace("anna");
  in.password.emplace("pw-di-prova");
  // A period of 60 and 8 digits differ from the usual 30 and 6, so the checks below fail if the
  // parameters in the text are ignored.
  in.totp.emplace(kTotpUri);
  records::CustomFieldInputList fields;
  // Order matters: the hidden field is index 0 and the text field index 1, which the selectors and
  // the detail checks rely on.
  fields.push_back({core::SecretString("PIN"), records::FieldKind::Hidden, core::SecretString("4321"), std::nullopt});
  fields.push_back({core::SecretString("Nota"), records::FieldKind::Text, core::SecretString("visibile"), std::nullopt});
  in.fields = std::move(fields);
  const auto id = save(std::move(in));

  auto detail = item_get_run(s, id);
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->has_password);
  ASSERT_TRUE(detail->totp);
  EXPECT_EQ(detail->totp->period, 60u);
  EXPECT_EQ(detail->totp->digits, 8u);
  ASSERT_EQ(detail->fields.size(), 2u);
  EXPECT_EQ(detail->fields[0].value, std::nullopt);  // hidden
  EXPECT_EQ(detail->fields[1].value, "visibile");

  auto pw = item_reveal_run(s, id, "password");
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->value.view(), "pw-di-prova");
  // A password does not expire; only the code below carries a remaining time.
  EXPECT_EQ(pw->expires_in, std::nullopt);
  // The detail left this hidden value out, and an explicit reveal brings it back. With two fields,
  // index 2 in the next check is the first one past the end.
  EXPECT_EQ(item_reveal_run(s, id, "field:000")->value.view(), "4321");
  EXPECT_EQ(item_reveal_run(s, id, "field:2").error(), (AppError{"campo assente", ErrorKind::NotFound}));
  EXPECT_EQ(item_reveal_run(s, id, "card_number").error(), (AppError{"campo assente", ErrorKind::NotFound}));

  auto code = item_reveal_run(s, id, "totp");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value.size(), 8u);
  ASSERT_TRUE(code->expires_in);
  // The time left runs from 60 at the start of a step down to 1 in its last second; 0 would mean a
  // code that has already ended.
  EXPECT_GE(*code->expires_in, 1u);
  EXPECT_LE(*code->expires_in, 60u);
  auto reply = totp_code_run(s, id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->period, 60u);
  // Both ways of asking for the code must give the same digits for the same 60-second step.
  EXPECT_EQ(reply->code.view(), code->value.view());

  auto copied = item_copy_run(s, id, "username");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->clears_in_seconds, 30u);
  EXPECT_EQ(d.clipboard->last_copy(), "anna");
  // A clipboard that cannot be used must surface as an Io error, not as a copy that seems to have
  // worked.
  d.clipboard->busy = true;
  EXPECT_EQ(item_copy_run(s, id, "password").error().kind, ErrorKind::Io);
}

TEST_F(ItemsTest, EmptyValuesAndBrokenTotp) {
  auto& s = open();
  auto in = input(ItemKind::Login, "Vuota");
  // An empty password counts as no password: the detail reports none and revealing it says the
  // field is absent.
  in.password.emplace("");
  const auto id = save(std::move(in));
  EXPECT_FALSE(item_get_run(s, id)->has_password);
  EXPECT_EQ(item_reveal_run(s, id, "password").error(), (AppError{"campo assente", ErrorKind::NotFound}));
  EXPECT_EQ(totp_code_run(s, id).error(), (AppError{"la voce non ha un codice 2FA", ErrorKind::NotFound}));

  // A stored text that no longer parses: no code, and the detail shows no TOTP.
  {
    std::lock_guard lock(s.session_lock);
    // Written straight to the database, past the service's save, to get an unreadable code text
    // into a stored item.
    auto item = storage::record_read(s.session->db, id_of(id))->item;
    item.totp.emplace("otpauth://totp/x?secret=!!");
    ASSERT_TRUE(storage::record_update(s.session->db, id_of(id), item));
  }
  auto code = totp_code_run(s, id);
  ASSERT_FALSE(code);
  // A code that is present but unreadable is InvalidInput, unlike the NotFound given above for an
  // item without one.
  EXPECT_EQ(code.error().kind, ErrorKind::InvalidInput);
  auto detail = item_get_run(s, id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->totp.has_value(), false);
}

TEST(ItemDetail, CardAndIdentityViews) {
  core::Item item;
  item.type = core::ItemKind::Card;
  item.card.emplace();
  // Twelve digits split by a space and a hyphen still show their last four. With the eleven digits
  // further down none are shown, though has_number stays true.
  item.card->number.emplace("1234 5678-9012");
  auto detail = item_detail_build(core::Id{}, item);
  ASSERT_TRUE(detail.card);
  EXPECT_EQ(detail.card->number_last4, "9012");
  EXPECT_TRUE(detail.card->has_number);
  item.card->number.emplace("12345678901");  // 11 digits
  detail = item_detail_build(core::Id{}, item);
  EXPECT_EQ(detail.card->number_last4, std::nullopt);
  EXPECT_TRUE(detail.card->has_number);

  core::IdentityData identity;
  // A year of three digits must be padded to four, so 999 becomes "0999".
  identity.birth_date = core::CalendarDate{999, 1, 2};
  identity.tax_code.emplace("");
  const auto view = identity_view_build(identity);
  EXPECT_EQ(view.birth_date, "0999-01-02");
  EXPECT_FALSE(view.has_tax_code);
  EXPECT_EQ(view.document.has_value(), false);

  item.identity = identity;
  // A missing document and an index into an empty history both answer as an absent field, so
  // nothing is read past the end.
  EXPECT_EQ(item_field_value(item, {K::DocumentNumber, 0}, 0).error().message, "campo assente");
  EXPECT_EQ(item_field_value(item, {K::History, 0}, 0).error().message, "campo assente");
}

}  // namespace
}  // namespace quorel::service::test
