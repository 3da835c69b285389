/*
 * Tests the item model: calendar checks, card brand lookup, the text names of kinds, wiping and
 * copying. Most of the wipe and copy tests share one richly filled item, since a field left empty
 * there could not show that it was missed. Two tests listen to heap releases and look at what a
 * block still holds when it is given back. They install the listener before building items, let
 * the items die, and switch it off before asserting.
 */
#include "quorel/core/item.hpp"

#include <gtest/gtest.h>

#include "release_scan.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "quorel/core/slot.hpp"

namespace quorel::core {
namespace {

TEST(CalendarDate, Validity) {
  struct Case {
    std::uint16_t y;
    std::uint8_t m, d;
    bool valid;
  };
  // Years run from 1 to 9999, so 0 and 10000 fail even with a good month and day. 2000 is a leap
  // year because 400 divides it; 1900 is not, being divisible by 100 but not by 400.
  const Case cases[] = {
      {2000, 2, 29, true},  {2024, 2, 29, true},   {1900, 2, 29, false}, {2023, 2, 29, false},
      {2023, 4, 31, false}, {2023, 4, 30, true},   {9999, 12, 31, true}, {10000, 1, 1, false},
      {0, 1, 1, false},     {0, 2, 29, false},     {1, 1, 1, true},      {2023, 0, 1, false},
      {2023, 13, 1, false}, {2023, 1, 0, false},   {2023, 1, 31, true},  {2023, 1, 32, false},
      {2023, 12, 31, true}, {65535, 12, 31, false},
  };
  for (const Case& c : cases) {
    // The casts are needed because a uint8_t is streamed as a character, which would make the
    // trace unreadable.
    SCOPED_TRACE(testing::Message() << c.y << "-" << int(c.m) << "-" << int(c.d));
    EXPECT_EQ(calendar_date_is_valid({c.y, c.m, c.d}), c.valid);
    // The constructor function must agree with the check on each case: it gives a date exactly
    // when the check passes, with the three parts unchanged.
    auto made = calendar_date_new(c.y, c.m, c.d);
    EXPECT_EQ(made.has_value(), c.valid);
    if (made) {
      EXPECT_EQ(*made, (CalendarDate{c.y, c.m, c.d}));
    }
  }
}

TEST(CardBrand, Table) {
  struct Case {
    const char* number;
    const char* brand;  // nullptr: no brand
  };
  // Spaces and hyphens are skipped; a dot, tab, plus sign or non-ASCII character gives no brand,
  // as does a number without digits. Longer prefixes win: 6011 is discover, while 601 still counts
  // as maestro. Ranges need all their digits: 2221 is "other", since the mastercard range from
  // 222100 to 272099 is compared on six, and 35 stays "other" until 3528 to 3589 can be told
  // apart.
  const Case cases[] = {
      {"4111 1111-1111 1111", "visa"}, {"4111.1111", nullptr}, {"", nullptr}, {" - -", nullptr},
      {"4111\t1111", nullptr},         {"4111\xc2\xa0" "1111", nullptr},     {"+4111", nullptr},
      {"\xef\xbc\x94", nullptr},  // full-width 4
      {"4", "visa"},                   {"5", "other"},          {"35", "other"},  {"3528", "jcb"},
      {"3589", "jcb"},                 {"3590", "other"},       {"300", "diners"}, {"305", "diners"},
      {"306", "other"},                {"36", "diners"},        {"38", "diners"},  {"39", "diners"},
      {"34", "amex"},                  {"37", "amex"},          {"62", "unionpay"}, {"6011", "discover"},
      {"65", "discover"},              {"644", "discover"},     {"649", "discover"}, {"650", "discover"},
      {"601", "maestro"},              {"60", "maestro"},       {"640", "maestro"}, {"222100", "mastercard"},
      {"272099", "mastercard"},        {"272100", "other"},     {"2221", "other"},  {"51", "mastercard"},
      {"55", "mastercard"},            {"50", "maestro"},       {"56", "maestro"},  {"69", "maestro"},
      {"70", "other"},                 {"6200 0000", "unionpay"}, {"0", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    auto brand = card_brand_from_number(c.number);
    // No brand means that the text is not a card number; digits that match no prefix give the
    // brand "other" instead.
    if (c.brand == nullptr) {
      EXPECT_FALSE(brand.has_value());
    } else {
      ASSERT_TRUE(brand.has_value());
      EXPECT_EQ(*brand, c.brand);
    }
  }
  // The separators are dropped and the sixteen digits keep their order.
  auto digits = card_number_digits("4111 1111-1111 1111");
  ASSERT_TRUE(digits.has_value());
  EXPECT_EQ(digits->view(), "4111111111111111");
}

TEST(Kinds, NamesAreExactAndRoundTrip) {
  for (auto k : {ItemKind::Login, ItemKind::Note, ItemKind::Card, ItemKind::Identity, ItemKind::Folder})
    EXPECT_EQ(item_kind_from_text(item_kind_text(k)), k);
  EXPECT_EQ(item_kind_text(ItemKind::Identity), "identity");
  // Matching is by exact bytes: a capital letter is enough to make the lookup return nothing, and
  // so does an unknown word.
  EXPECT_FALSE(item_kind_from_text("Login").has_value());
  EXPECT_EQ(field_kind_from_text("hidden"), FieldKind::Hidden);
  EXPECT_FALSE(field_kind_from_text("secret").has_value());
  EXPECT_EQ(slot_kind_text(SlotKind::QuickUnlock), "quick_unlock");
  EXPECT_EQ(slot_kind_from_text("recovery"), SlotKind::Recovery);
  EXPECT_FALSE(slot_kind_from_text("Primary").has_value());
}

// An item with every section and list filled, distinctive values everywhere.
Item full_sample_item() {
  // The kind is Identity although a card and login fields are filled as well; the sections do not
  // depend on the kind. v is not set here and keeps its default.
  Item it;
  it.type = ItemKind::Identity;
  it.title.assign("Banca");
  it.urls.emplace_back("https://example.test");
  it.username.emplace("anna");
  it.password.emplace("s3cret-pass");
  it.totp.emplace("JBSWY3DPEHPK3PXP");
  it.notes.emplace("note");
  it.folder = Id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  it.tags.emplace_back("lavoro");
  it.favorite = true;
  CustomField f;
  f.label.assign("PIN");
  f.kind = FieldKind::Hidden;
  f.value.assign("1234");
  it.fields.push_back(f);
  CardData card;
  card.number.emplace("4111111111111111");
  card.exp_month = 12;
  card.exp_year = 2027;
  card.cvv.emplace("123");
  it.card = card;
  IdentityData id;
  id.first_name.emplace("Anna");
  id.birth_date = CalendarDate{1990, 5, 17};
  id.address.emplace();
  id.address->city.emplace("Roma");
  id.document.emplace();
  id.document->expires_on = CalendarDate{2030, 1, 1};
  it.identity = id;
  PasswordHistoryEntry h;
  h.value.assign("old-pass");
  h.changed_at = 1600000000;
  it.password_history.push_back(h);
  it.created_at = 1700000000;
  it.modified_at = 1700000500;
  it.last_used_at = 1700000600;
  it.trashed_at = 1700000700;
  return it;
}

TEST(ItemWipe, ClearsEverythingButKindAndFolder) {
  Item it = full_sample_item();
  // Copied out first, because the comparison after the wipe needs a value that the wipe cannot
  // touch.
  const Id folder = *it.folder;
  item_wipe(it);
  EXPECT_EQ(it.type, ItemKind::Identity);
  ASSERT_TRUE(it.folder.has_value());
  EXPECT_EQ(*it.folder, folder);
  // The wiped item is still a live object: plain numbers go to 0, lists become empty and optionals
  // become absent, not present with empty contents.
  EXPECT_EQ(it.v, 0u);
  EXPECT_TRUE(it.title.empty());
  EXPECT_TRUE(it.urls.empty() && it.tags.empty() && it.fields.empty() && it.password_history.empty());
  EXPECT_FALSE(it.username || it.password || it.totp || it.notes);
  EXPECT_FALSE(it.card || it.identity);
  EXPECT_FALSE(it.favorite);
  EXPECT_EQ(it.created_at, 0);
  EXPECT_EQ(it.modified_at, 0);
  EXPECT_FALSE(it.last_used_at || it.trashed_at);
}

TEST(ItemWipe, SectionWithEveryFieldAbsentStaysPresentUntilWiped) {
  IdentityData id;
  id.address.emplace();
  EXPECT_TRUE(id.address.has_value());
  // The address holds no field, so looking only for filled fields would miss it; the wipe has to
  // reset the optional itself.
  identity_wipe(id);
  EXPECT_FALSE(id.address.has_value());
}

// Every heap block released while an item dies is zero, and the object's own bytes keep
// no trace of the inline values (times, expiry, dates).
TEST(ItemWipe, ReleaseLeavesNothingBehind) {
  // Static because the observer captures nothing and could not reach ordinary locals. They are set
  // to zero again for the case that the test runs more than once in a process.
  static std::size_t blocks = 0, dirty = 0;
  blocks = dirty = 0;
  // Installed before the sample is built, so releases by the helper's own locals are counted as
  // well. One nonzero byte makes a whole block dirty.
  detail::set_release_observer([](const void* p, std::size_t n) {
    ++blocks;
    auto b = static_cast<const unsigned char*>(p);
    if (std::any_of(b, b + n, [](unsigned char c) { return c != 0; })) ++dirty;
  });
  // The item is built in a raw byte array, so its bytes can still be searched after the destructor
  // has run.
  alignas(Item) unsigned char storage[sizeof(Item)];
  auto* it = new (storage) Item(full_sample_item());
  it->created_at = 0x1122334455667788;
  it->card->exp_year = 0xBEEF;
  it->~Item();
  // Taken out before the checks, so that releases by the test framework are not counted.
  detail::set_release_observer(nullptr);
  // Without this lower bound the test would also pass if the observer were never called, as dirty
  // would then be 0 too.
  EXPECT_GT(blocks, 15u);
  EXPECT_EQ(dirty, 0u);
  // The bytes of 0x1122334455667788 as a little-endian machine stores them, lowest first;
  // std::search returns the end of the range when they do not occur.
  const unsigned char t[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::search(storage, storage + sizeof(storage), t, t + 8), storage + sizeof(storage));
  const unsigned char y[] = {0xEF, 0xBE};
  EXPECT_EQ(std::search(storage, storage + sizeof(storage), y, y + 2), storage + sizeof(storage));
}

// Copying, assigning, wiping and dropping items leaves the password in no released block, whatever
// released it.
TEST(ItemWipe, NoReleasedBlockHoldsTheSecret) {
  // Longer than a short-string buffer, so that a plain copy would be on the heap.
  constexpr std::string_view kSecret = "s3cret-pass-of-the-bank-9Qx";
  test::ReleaseScan scan(kSecret);
  {
    Item a = full_sample_item();
    // Replaces the sample's shorter "s3cret-pass", which does not contain the full secret and so
    // would not count as a find.
    a.password.emplace(kSecret);
    Item b = a;
    Item c;
    c = b;
    PasswordHistoryEntry old;
    old.value.assign(kSecret);
    c.password_history.push_back(old);
    // Two entries move here, the sample's and the one just added, and the old block is released;
    // it must not keep the secret.
    c.password_history.reserve(64);  // moves the entries into a larger block
    Item d = std::move(c);
    // b is wiped while alive, the others just go out of scope, so both ways of clearing are
    // covered. The block ends before the scan stops, so their releases still count.
    item_wipe(b);
  }
  scan.stop();
  EXPECT_GT(scan.released(), 15u);
  EXPECT_EQ(scan.holding(), 0u);
}

TEST(Item, CopiesAreIndependent) {
  Item a = full_sample_item();
  Item b = a;
  EXPECT_TRUE(a == b);
  b.fields[0].value.assign("9999");
  // Changes a value two optionals deep; a copy that shared the address with its source would alter
  // "Roma" in a as well.
  b.identity->address->city.emplace("Milano");
  EXPECT_EQ(a.fields[0].value.view(), "1234");
  EXPECT_EQ(a.identity->address->city->view(), "Roma");
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace quorel::core
