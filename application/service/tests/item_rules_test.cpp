/*
 * Tests the rules that merge a user's edit into a stored item, and the card, identity, date and
 * one-time-code checks beside them. An input starts from what the editor shows: a shown value left
 * out is cleared, a secret left out is kept, and a secret sent empty is removed.
 * item_input_validate works on the item in place and must leave it as it was when it refuses,
 * while the card and identity functions take the stored data and return a new optional. Most tests
 * are tables of small edits run on a fresh copy of the same stored data.
 */
#include <functional>

#include "item_rules.hpp"
#include "print.hpp"

#include <gtest/gtest.h>

namespace quorel::service {
namespace {

using core::SecretString;
using records::CustomFieldInput;
using records::FieldKind;
using records::ItemInput;

// Test-only values; they protect nothing.
constexpr std::string_view kStoredTotp = "otpauth://totp/Prova?secret=JBFHX9CSUMMI2IFV";
// Far from the stored item's times of 10, so a check can tell a time set by the merge from one
// that was kept.
constexpr std::int64_t kNow = 1'800'000'000;

// Has a value in each member that the merge may clear or keep. The order of the fields matters:
// source 0 in the tests is the hidden "H" and source 1 the shown "T".
core::Item stored_login() {
  core::Item it;
  it.type = core::ItemKind::Login;
  it.title.assign("Vecchio");
  it.urls.emplace_back("https://vecchio.example");
  it.username.emplace("utente");
  it.password.emplace("vecchia");
  it.totp.emplace(kStoredTotp);
  it.notes.emplace("nota");
  it.tags.emplace_back("t");
  it.favorite = true;
  it.fields.push_back({SecretString("H"), core::FieldKind::Hidden, SecretString("segreto")});
  it.fields.push_back({SecretString("T"), core::FieldKind::Text, SecretString("visibile")});
  it.created_at = 10;
  it.modified_at = 10;
  return it;
}

// The smallest input that passes, since a blank title is refused. Everything else is absent, which
// the merge reads as clear for shown values and keep for secrets.
ItemInput titled(std::string_view title = "Nuovo") {
  ItemInput in;
  in.title.assign(title);
  return in;
}

// Leaving the value out is not the same as passing an empty one: only an absent value makes a
// hidden field look at its source.
CustomFieldInput field(std::string_view label, FieldKind kind, std::optional<std::string_view> value,
                       std::optional<std::uint64_t> source) {
  CustomFieldInput f;
  f.label.assign(label);
  f.kind = kind;
  if (value) f.value.emplace(*value);
  f.source = source;
  return f;
}

// Gives absent text its own mark, so a failed comparison shows whether a value was missing or
// empty.
std::string text(const core::OptText& t) { return t ? std::string(t->view()) : std::string("<none>"); }

TEST(ItemInputMerge, RulesTable) {
  struct Case {
    std::string_view name;
    // The edit changes a plain titled input; the check then sees the stored login after the merge.
    std::function<void(ItemInput&)> edit;
    std::function<void(const core::Item&)> check;
  };
  const Case cases[] = {
      {"shown members replaced or cleared, secrets kept on absent",
       [](ItemInput&) {},
       [](const core::Item& it) {
         EXPECT_EQ(it.title.view(), "Nuovo");
         EXPECT_TRUE(it.urls.empty());
         EXPECT_FALSE(it.username);
         EXPECT_TRUE(it.tags.empty());
         EXPECT_FALSE(it.favorite);
         EXPECT_EQ(text(it.password), "vecchia");
         EXPECT_EQ(text(it.notes), "nota");
         EXPECT_EQ(text(it.totp), kStoredTotp);
         // No field list was sent, so both fields stay; an empty list, tested further down,
         // removes them.
         EXPECT_EQ(it.fields.size(), 2u);
         EXPECT_TRUE(it.password_history.empty());
         EXPECT_EQ(it.modified_at, kNow);
         EXPECT_EQ(it.created_at, 10);
       }},
      {"empty password clears and keeps the old one in the history",
       [](ItemInput& in) { in.password.emplace(""); },
       [](const core::Item& it) {
         EXPECT_FALSE(it.password);
         // An ASSERT inside a lambda leaves only the lambda, so the table loop goes on with the
         // next case.
         ASSERT_EQ(it.password_history.size(), 1u);
         EXPECT_EQ(it.password_history[0].value.view(), "vecchia");
         // The history records when the password was replaced, not when it was first set.
         EXPECT_EQ(it.password_history[0].changed_at, kNow);
       }},
      {"new password replaces, untrimmed",
       [](ItemInput& in) { in.password.emplace("  nuova "); },
       [](const core::Item& it) {
         // Spaces are part of a password, so it isn't trimmed as titles and labels are.
         EXPECT_EQ(text(it.password), "  nuova ");
         EXPECT_EQ(it.password_history.size(), 1u);
       }},
      {"same password adds no history",
       [](ItemInput& in) { in.password.emplace("vecchia"); },
       [](const core::Item& it) { EXPECT_TRUE(it.password_history.empty()); }},
      {"empty notes and totp clear",
       [](ItemInput& in) {
         in.notes.emplace("");
         in.totp.emplace("");
       },
       [](const core::Item& it) {
         EXPECT_FALSE(it.notes);
         EXPECT_FALSE(it.totp);
       }},
      {"new notes replace",
       [](ItemInput& in) { in.notes.emplace(" altre "); },
       [](const core::Item& it) { EXPECT_EQ(text(it.notes), " altre "); }},
      {"an empty field list clears the fields",
       [](ItemInput& in) { in.fields.emplace(); },
       [](const core::Item& it) { EXPECT_TRUE(it.fields.empty()); }},
      {"a hidden field's source keeps its value under a new label",
       [](ItemInput& in) {
         in.fields.emplace();
         // Source 0 points at "H" in the stored item, whose value "segreto" is carried over
         // without the editor having to send it.
         in.fields->push_back(field(" H2 ", FieldKind::Hidden, std::nullopt, 0));
       },
       [](const core::Item& it) {
         ASSERT_EQ(it.fields.size(), 1u);
         EXPECT_EQ(it.fields[0].label.view(), "H2");
         EXPECT_EQ(it.fields[0].value.view(), "segreto");
       }},
      {"a text field without value is empty even with a source",
       [](ItemInput& in) {
         in.fields.emplace();
         // Source 0 is the hidden field, but this one is of the shown kind. Its value must come
         // out empty, or changing the kind would reveal the secret.
         in.fields->push_back(field("T", FieldKind::Text, std::nullopt, 0));
       },
       [](const core::Item& it) {
         ASSERT_EQ(it.fields.size(), 1u);
         EXPECT_TRUE(it.fields[0].value.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the merge changes the item in place.
    auto item = stored_login();
    auto in = titled();
    c.edit(in);
    ASSERT_TRUE(item_input_validate(item, in, kNow));
    c.check(item);
  }
}

TEST(ItemInputMerge, HistoryKeepsTheNewestHundred) {
  auto item = stored_login();
  // Each round moves the previous password into the history: "vecchia", then p0 to p99, while p100
  // ends as the current one. That is 101 entries for 100 places, with the newest at the front.
  for (int i = 0; i < 101; ++i) {
    auto in = titled();
    in.password.emplace("p" + std::to_string(i));
    ASSERT_TRUE(item_input_validate(item, in, kNow + i));
  }
  ASSERT_EQ(item.password_history.size(), 100u);
  EXPECT_EQ(item.password_history.front().value.view(), "p99");
  EXPECT_EQ(item.password_history.back().value.view(), "p0");  // "vecchia" went first
}

TEST(ItemInputRules, RefusalsLeaveTheItemUntouched) {
  struct Case {
    std::string_view name;
    std::function<void(ItemInput&)> edit;
    std::string_view message;
  };
  // Repeats a unit that may be longer than one byte: 257 times the two-byte "è" gives 257
  // characters in 514 bytes.
  const auto many = [](std::size_t n, std::string_view unit) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // The numbers sit one past their limits, such as 33 addresses or 65 tags. The 33 addresses are
  // all blank, so they are counted before blank ones are dropped. The literal with U+0085 is split
  // in two because a hex escape would otherwise take the following "b" as another digit.
  const Case cases[] = {
      {"title of 257", [&](ItemInput& in) { in.title.assign(many(257, "\xC3\xA8")); }, "titolo vuoto o troppo lungo"},
      {"blank title", [](ItemInput& in) { in.title.assign(" \t\xE3\x80\x80"); }, "titolo vuoto o troppo lungo"},
      {"33 urls", [](ItemInput& in) { for (int i = 0; i < 33; ++i) in.urls.emplace_back(""); }, "troppi indirizzi"},
      {"tab inside a url", [](ItemInput& in) { in.urls.emplace_back("a\tb"); }, "indirizzo non valido"},
      {"U+0085 inside a tag", [](ItemInput& in) { in.tags.emplace_back("a\xC2\x85" "b"); }, "etichetta non valida"},
      {"65 tags", [](ItemInput& in) { for (int i = 0; i < 65; ++i) in.tags.emplace_back(std::to_string(i)); },
       "troppe etichette"},
      {"password of 4097", [&](ItemInput& in) { in.password.emplace(many(4097, "x")); }, "password troppo lunga"},
      {"bad totp", [](ItemInput& in) { in.totp.emplace("otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV"); }, ""},
      {"card on a login", [](ItemInput& in) { in.card.emplace(); }, "dati di carta solo per le voci carta"},
      {"identity on a login", [](ItemInput& in) { in.identity.emplace(); }, "dati di identità solo per le voci identità"},
      {"101 fields",
       [](ItemInput& in) {
         in.fields.emplace();
         for (int i = 0; i < 101; ++i) in.fields->push_back(field("f", FieldKind::Text, "v", std::nullopt));
       },
       "troppi campi personalizzati"},
      {"source equal to the field count",
       [](ItemInput& in) {
         // The stored login has fields 0 and 1, so 2 is the first source that doesn't exist.
         in.fields.emplace();
         in.fields->push_back(field("f", FieldKind::Hidden, std::nullopt, 2));
       },
       "campo di origine inesistente"},
      {"hidden field without value or source",
       [](ItemInput& in) {
         in.fields.emplace();
         in.fields->push_back(field("f", FieldKind::Hidden, std::nullopt, std::nullopt));
       },
       "valore del campo nascosto mancante"},
      {"hidden field whose source is a shown field",
       [](ItemInput& in) {
         // Source 1 exists but is the shown field "T"; a hidden field takes its value only from a
         // hidden one.
         in.fields.emplace();
         in.fields->push_back(field("f", FieldKind::Hidden, std::nullopt, 1));
       },
       "valore del campo nascosto mancante"},
      {"label of 129",
       [&](ItemInput& in) {
         in.fields.emplace();
         in.fields->push_back(field(many(129, "l"), FieldKind::Text, "v", std::nullopt));
       },
       "etichetta del campo vuota o troppo lunga"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = stored_login();
    // A full copy, compared after the refusal, shows that no member was changed before a later
    // check failed, the modification time included.
    const auto before = item;
    auto in = titled();
    c.edit(in);
    auto r = item_input_validate(item, in, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    // The bad one-time-code case leaves its message empty, so only the kind of error is tested
    // there.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_TRUE(item == before);
  }
}

TEST(ItemInputRules, TextsAreTrimmedAndTagsDeduplicated) {
  auto item = stored_login();
  // 256 characters is the longest title accepted; the refusal table has the case of 257.
  auto in = titled(std::string(256, 't'));
  // The tab, the space and U+0085 are trimmed at the ends, while the refusal table shows the same
  // characters rejected inside a text.
  in.urls.emplace_back("\thttps://a.example \xC2\x85");
  in.urls.emplace_back("   ");
  // Tags are trimmed before they are compared, so " a " repeats "a". Case counts, so "A" stays,
  // and the blank one is dropped.
  for (const auto* t : {"a", " a ", "A", ""}) in.tags.emplace_back(t);
  in.username.emplace("  ");
  ASSERT_TRUE(item_input_validate(item, in, kNow));
  ASSERT_EQ(item.urls.size(), 1u);
  EXPECT_EQ(item.urls[0].view(), "https://a.example");
  ASSERT_EQ(item.tags.size(), 2u);
  EXPECT_EQ(item.tags[0].view(), "a");
  EXPECT_EQ(item.tags[1].view(), "A");
  // A username of spaces only is stored as absent, not as empty text.
  EXPECT_FALSE(item.username);
}

TEST(ItemInputRules, TotpTexts) {
  auto typed = totp_input_check("  OTPAUTH://totp/Prova?secret=JBFHX9CSUMMI2IFV ");
  ASSERT_TRUE(typed);
  // A full address is only trimmed; the scheme keeps the case it was typed in.
  EXPECT_EQ(typed->view(), "OTPAUTH://totp/Prova?secret=JBFHX9CSUMMI2IFV");
  auto bare = totp_input_check("jbsw y3dp ehpk 3pxp");
  ASSERT_TRUE(bare);
  // A bare secret loses its spaces, is put in upper case and is wrapped in an address labelled
  // "Quorel".
  EXPECT_EQ(bare->view(), "otpauth://totp/Quorel?secret=JBFHX9CSUMMI2IFV");
}

TEST(CardInput, ChecksAndMerge) {
  core::CardData stored;
  stored.holder.emplace("Anna");
  stored.number.emplace("4111111111111111");
  stored.cvv.emplace("123");
  stored.pin.emplace("9876");
  stored.exp_year = 2030;
  stored.brand.emplace("visa");
  // The stored card is handed over as an optional, since an item may have none; the number checks
  // below pass nullopt for that case.
  const std::optional<core::CardData> some(stored);

  auto number = [](std::string_view n) {
    records::CardInput in;
    in.number.emplace(n);
    return card_input_apply(std::nullopt, in);
  };
  // Spaces and hyphens are dropped before the digits are counted, leaving 16, and the brand
  // follows from the number alone.
  EXPECT_EQ(text((*number("5500 0000-0000 0004"))->number), "5500000000000004");
  EXPECT_EQ(text((*number("5500 0000-0000 0004"))->brand), "mastercard");
  EXPECT_EQ(text((*number("123456789012"))->number), "123456789012");  // no checksum test
  // A dot is no accepted separator, and 11 and 20 digits lie just outside the range of 12 to 19.
  for (const auto* bad : {"5500.0000.0000.0004", "12345678901", "12345678901234567890"})
    EXPECT_EQ(number(bad).error().message, "numero della carta: da 12 a 19 cifre") << bad;

  // Only the expiry month: shown values cleared, secrets kept, brand derived again.
  records::CardInput month;
  month.exp_month = 5;
  auto merged = card_input_apply(some, month);
  // The outer value says that the input was accepted, the inner one that a card is left.
  ASSERT_TRUE(merged && *merged);
  EXPECT_FALSE((*merged)->holder);
  EXPECT_FALSE((*merged)->exp_year);
  EXPECT_EQ(text((*merged)->number), "4111111111111111");
  EXPECT_EQ(text((*merged)->cvv), "123");
  EXPECT_EQ(text((*merged)->pin), "9876");
  EXPECT_EQ(text((*merged)->brand), "visa");

  // Every secret sent empty and nothing else: no card at all.
  records::CardInput empty;
  empty.number.emplace("");
  // A blank counts as empty once trimmed, so it clears the CVV instead of failing the rule on its
  // digits.
  empty.cvv.emplace(" ");
  empty.pin.emplace("");
  auto none = card_input_apply(some, empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Case {
    std::function<void(records::CardInput&)> edit;
    std::string_view message;
  };
  // Months are refused on both sides of 1 to 12, and the year 2200 is one past the last accepted,
  // 2199, tested below. The holder's literal is split so that the hex escape ends before "b".
  const Case refusals[] = {
      {[](records::CardInput& c) { c.cvv.emplace("12"); }, "CVV: 3 o 4 cifre"},
      {[](records::CardInput& c) { c.pin.emplace("12a4"); }, "PIN: da 4 a 12 cifre"},
      {[](records::CardInput& c) { c.exp_month = 0; }, "mese di scadenza non valido"},
      {[](records::CardInput& c) { c.exp_month = 13; }, "mese di scadenza non valido"},
      {[](records::CardInput& c) { c.exp_year = 2200; }, "anno di scadenza non valido"},
      {[](records::CardInput& c) { c.brand.emplace("bancomat"); }, "circuito non valido"},
      {[](records::CardInput& c) { c.holder.emplace("a\x01" "b"); }, "titolare non valido"},
  };
  for (const auto& c : refusals) {
    records::CardInput in;
    c.edit(in);
    auto r = card_input_apply(some, in);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), (AppError{std::string(c.message), ErrorKind::InvalidInput}));
  }
  records::CardInput ok;
  ok.exp_year = 2199;
  ok.brand.emplace(" AMEX ");
  auto accepted = card_input_apply(std::nullopt, ok);
  ASSERT_TRUE(accepted && *accepted);
  // The brand is trimmed and lower-cased before it is looked up, so " AMEX " is stored as "amex".
  EXPECT_EQ(text((*accepted)->brand), "amex");
}

TEST(DateInput, Table) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<core::CalendarDate> date;
    bool ok;
  };
  // An absent or blank text is a valid "no date". The 29th of February passes in 2024 and fails in
  // 2023, a year without it. "2024-+1-+5" and "2024--1-05" have the right length of ten, so each
  // position must be tested for a digit, or a number parser could take the signs.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {" ", std::nullopt, true},
      {" 2024-02-29 ", core::CalendarDate{2024, 2, 29}, true},
      {"0999-01-02", core::CalendarDate{999, 1, 2}, true},
      {"2023-02-29", std::nullopt, false},
      {"2024-2-05", std::nullopt, false},
      {"2024-+1-+5", std::nullopt, false},
      {"2024--1-05", std::nullopt, false},
      {"2024/01/05", std::nullopt, false},
      {"0000-01-01", std::nullopt, false},
      {"2024-13-01", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<SecretString> in;
    if (c.text) in.emplace(*c.text);
    auto r = date_input_parse(in);
    ASSERT_EQ(r.has_value(), c.ok) << (c.text ? *c.text : "none");
    if (c.ok) {
      // For the blank inputs this compares two empty optionals: accepted, with no date.
      EXPECT_EQ(*r, c.date);
    } else {
      EXPECT_EQ(r.error(), (AppError{"data non valida (AAAA-MM-GG)", ErrorKind::InvalidInput}));
    }
  }
}

TEST(IdentityInput, ChecksAndMerge) {
  // Mixes shown values, such as the first name, with the secret tax code and document number, and
  // with two nested groups that the merge may keep whole.
  core::IdentityData stored;
  stored.first_name.emplace("Anna");
  stored.tax_code.emplace("RSSMRA80A01H501U");
  stored.address.emplace();
  stored.address->city.emplace("Roma");
  stored.document.emplace();
  stored.document->number.emplace("AB123");
  stored.document->kind.emplace("passport");
  const std::optional<core::IdentityData> some(stored);

  // Left out: address and document kept whole, tax code kept, names cleared.
  records::IdentityInput keep;
  auto kept = identity_input_apply(some, keep);
  ASSERT_TRUE(kept && *kept);
  // The first name is a shown value, so leaving it out clears it even though the rest of the
  // identity stays.
  EXPECT_FALSE((*kept)->first_name);
  EXPECT_EQ(text((*kept)->address->city), "Roma");
  EXPECT_EQ(text((*kept)->tax_code), "RSSMRA80A01H501U");
  EXPECT_EQ(text((*kept)->document->number), "AB123");

  // A document with only its kind keeps the stored number; the kind is lower-cased.
  records::IdentityInput doc;
  // Sending the group at all means its shown values are taken from the input, while the number, a
  // secret, is still kept when left out.
  doc.document.emplace();
  doc.document->kind.emplace("ID_CARD");
  auto with_doc = identity_input_apply(some, doc);
  ASSERT_TRUE(with_doc && *with_doc);
  EXPECT_EQ(text((*with_doc)->document->kind), "id_card");
  EXPECT_EQ(text((*with_doc)->document->number), "AB123");

  // Everything sent empty: no identity.
  records::IdentityInput empty;
  empty.tax_code.emplace("");
  empty.address.emplace();
  empty.address->city.emplace(" ");
  empty.document.emplace();
  empty.document->number.emplace("");
  auto none = identity_input_apply(some, empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Case {
    std::function<void(records::IdentityInput&)> edit;
    std::string_view message;
  };
  // A bad value in a nested group refuses the whole input. The birth date gives the same message
  // as date_input_parse, and the lengths 65 and 1025 are refused for the tax code and the street.
  const Case refusals[] = {
      {[](records::IdentityInput& i) { i.tax_code.emplace(std::string(65, 'X')); }, "codice fiscale non valido"},
      {[](records::IdentityInput& i) { i.birth_date.emplace("2024-+1-+5"); }, "data non valida (AAAA-MM-GG)"},
      {[](records::IdentityInput& i) { i.email.emplace("a\nb"); }, "e-mail non valida"},
      {[](records::IdentityInput& i) {
         i.document.emplace();
         i.document->kind.emplace("patente");
       },
       "tipo di documento non valido"},
      {[](records::IdentityInput& i) {
         i.address.emplace();
         i.address->street.emplace(std::string(1025, 's'));
       },
       "indirizzo non valido"},
  };
  for (const auto& c : refusals) {
    records::IdentityInput in;
    c.edit(in);
    auto r = identity_input_apply(some, in);
    ASSERT_FALSE(r) << c.message;
    // Compares message and kind together, so a refusal for another reason doesn't pass.
    EXPECT_EQ(r.error(), (AppError{std::string(c.message), ErrorKind::InvalidInput}));
  }
}

}  // namespace
}  // namespace quorel::service
