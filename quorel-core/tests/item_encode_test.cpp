/*
 * Checks the bytes that encode_item produces, compared as hex text, so that a change in the stored
 * CBOR layout shows up as a failed match. The tests start from one sample login, change it, encode
 * it, and look at the leading map byte, at fragments of the output or at the refusal. Expected
 * fragments are a key's encoding followed by the bytes of its value. Malformed text and an item at
 * and just over the size limit take the same route, and encoded_item_size is held against the real
 * length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "quorel/core/item_codec.hpp"
#include "test_support.hpp"

namespace quorel::core {
namespace {

using test_support::hex;

std::string hex_of(std::string_view ascii) {
  return hex(test_support::bytes_of(ascii));
}

// A short text key with its head byte.
std::string key_hex(std::string_view k) {
  // CBOR puts the length of a text of up to 23 bytes into the head byte itself, 0x60 plus the
  // size: "type" becomes 64 followed by 74797065. From 24 bytes on the length needs bytes of its
  // own, so a longer key must not be passed here.
  return hex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x60 + k.size())}) + hex_of(k);
}

// The login item of the documented example.
Item example_login() {
  // These settings give seven map entries, which is where the head 0xA7 in the tests below comes
  // from. Adding or dropping a field here shifts the expected heads and the 84-byte length.
  Item it;
  it.v = 1;
  it.type = ItemKind::Login;
  it.title.assign("Posta");
  it.username.emplace("anna");
  it.favorite = true;
  it.created_at = 1700000000;
  it.modified_at = 1700000500;
  return it;
}

TEST(EncodeItem, DocumentedLoginExample) {
  auto enc = encode_item(example_login());
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->size(), 84u);
  EXPECT_EQ(hex(*enc),
            "a76176016474797065656c6f67696e657469746c6565506f73746168757365726e616d6564616e6e61"
            "686661766f72697465f56a637265617465645f61741a6553f1006b6d6f6469666965645f61741a6553f2f4");
}

TEST(EncodeItem, HiddenPinField) {
  Item it = example_login();
  CustomField f;
  f.label.assign("PIN");
  f.kind = FieldKind::Hidden;
  it.fields.push_back(f);
  auto enc = encode_item(it);
  ASSERT_TRUE(enc.has_value());
  // Read in pieces: a3 opens a map of three, then come label "PIN", kind "hidden" and value with
  // 60, an empty text. The value was not set, yet its key is written.
  const std::string pin = "a3656c6162656c6350494e646b696e646668696464656e6576616c756560";
  // 81 is the head of an array with one element; the list as a whole adds one entry to the item,
  // so 0xA7 becomes 0xA8.
  EXPECT_NE(hex(*enc).find(key_hex("fields") + "81" + pin), std::string::npos);
  EXPECT_EQ((*enc)[0], 0xA8);
}

// Each case changes the example and names a fragment the encoding must hold (or must not),
// and the resulting entry count.
TEST(EncodeItem, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(Item&)> change;
    std::string fragment;
    bool present;
    // 0xA0 plus the number of entries in the outer map, so a key gained or lost elsewhere in the
    // item is noticed too.
    std::uint8_t head;
  };
  // Each byte equals its index, so a swapped order would show in the hex; the 50 before it in the
  // fragment is the head of a 16-byte string.
  const Id folder{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Integers take their shortest form: 12 is 0c, 2027 is 1907eb, and 4294967296 needs 1b with
  // eight bytes. A negative n is stored as -1 - n, so -1 becomes 20 and INT64_MIN becomes
  // 3b7fffffffffffffff. Empty and absent differ: an emplaced empty username writes 60, a reset one
  // loses its key and leaves 0xA6. An empty card still writes a0, while a false favorite is left
  // out.
  const Case cases[] = {
      {"empty title", [](Item& i) { i.title.clear(); }, "657469746c6560", true, 0xA7},
      {"empty username", [](Item& i) { i.username.emplace(); }, key_hex("username") + "60", true, 0xA7},
      {"absent username", [](Item& i) { i.username.reset(); }, key_hex("username"), false, 0xA6},
      {"favorite false", [](Item& i) { i.favorite = false; }, key_hex("favorite"), false, 0xA6},
      {"one empty url", [](Item& i) { i.urls.emplace_back(); }, "6475726c738160", true, 0xA8},
      {"empty card", [](Item& i) { i.card.emplace(); }, "6463617264a0", true, 0xA8},
      {"empty identity", [](Item& i) { i.identity.emplace(); }, "686964656e74697479a0", true, 0xA8},
      {"negative time", [](Item& i) { i.created_at = -1; }, key_hex("created_at") + "20", true, 0xA7},
      {"64-bit time", [](Item& i) { i.created_at = 4294967296; },
       key_hex("created_at") + "1b0000000100000000", true, 0xA7},
      {"min time", [](Item& i) { i.modified_at = INT64_MIN; },
       key_hex("modified_at") + "3b7fffffffffffffff", true, 0xA7},
      {"card expiry",
       [](Item& i) {
         i.card.emplace();
         i.card->exp_month = 12;
         i.card->exp_year = 2027;
       },
       "a2" + key_hex("exp_month") + "0c" + key_hex("exp_year") + "1907eb", true, 0xA8},
      {"folder kind", [](Item& i) { i.type = ItemKind::Folder; }, key_hex("type") + key_hex("folder"), true, 0xA7},
      {"folder id", [folder](Item& i) { i.folder = folder; },
       key_hex("folder") + "50000102030405060708090a0b0c0d0e0f", true, 0xA8},
      {"invalid date unchanged",
       [](Item& i) {
         i.identity.emplace();
         // The encoder does not ask whether a date exists: 31 February goes out as given, with 31
         // as 181f because values above 23 need a second byte.
         i.identity->birth_date = CalendarDate{2023, 2, 31};
       },
       "a1" + key_hex("birth_date") + "a3" + key_hex("year") + "1907e7" + key_hex("month") + "02" + key_hex("day") +
           "181f",
       true, 0xA8},
      {"history entry",
       [](Item& i) {
         PasswordHistoryEntry h;
         h.value.assign("x");
         h.changed_at = 5;
         i.password_history.push_back(h);
       },
       key_hex("password_history") + "81a2" + key_hex("value") + "6178" + key_hex("changed_at") + "05", true, 0xA8},
      {"last use and trash",
       [](Item& i) {
         // Presence decides, not the value: a last use of 0 is written as 00. The fragment joins
         // both keys, so it also fixes that trashed_at directly follows last_used_at.
         i.last_used_at = 0;
         i.trashed_at = 24;
       },
       key_hex("last_used_at") + "00" + key_hex("trashed_at") + "1818", true, 0xA9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item it = example_login();
    c.change(it);
    auto enc = encode_item(it);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(hex(*enc).find(c.fragment) != std::string::npos, c.present);
    EXPECT_EQ((*enc)[0], c.head);
    // A second run must give identical bytes, so the encoding may not alter the item or depend on
    // an earlier call.
    auto again = encode_item(it);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == *enc);
  }
}

TEST(EncodeItem, EveryFieldInWriterOrder) {
  // The sample's seven entries and the twelve set here make 19, and 0xA0 + 19 is 0xB3. Empty
  // elements are enough, since only the outer keys are looked up.
  Item it = example_login();
  it.urls.emplace_back("u");
  it.password.emplace("p");
  it.totp.emplace("t");
  it.notes.emplace("n");
  it.folder = Id{};
  it.tags.emplace_back("g");
  it.fields.emplace_back();
  it.card.emplace();
  it.identity.emplace();
  it.password_history.emplace_back();
  it.last_used_at = 1;
  it.trashed_at = 2;
  auto enc = encode_item(it);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(encoded_item_size(it), enc->size());
  EXPECT_EQ((*enc)[0], 0xB3);  // 19 entries
  const std::string h = hex(*enc);
  std::size_t at = 0;
  for (const char* k : {"v", "type", "title", "urls", "username", "password", "totp", "notes", "folder", "tags",
                        "favorite", "fields", "card", "identity", "password_history", "created_at", "modified_at",
                        "last_used_at", "trashed_at"}) {
    const std::string key = key_hex(k);
    // The search resumes behind the previous key, so a key written too early is not found. The
    // assertion has to stop the test there, because npos plus the key size would wrap round to a
    // bogus position.
    auto found = h.find(key, at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found + key.size();
  }
}

// A text the reader would refuse is refused here, wherever it sits: otherwise the record
// would be written and never open again.
TEST(EncodeItem, TextsMustBeUtf8) {
  struct Case {
    const char* name;
    std::function<void(Item&, std::string_view)> put;
  };
  const Case places[] = {
      {"title", [](Item& i, std::string_view t) { i.title.assign(t); }},
      {"url", [](Item& i, std::string_view t) { i.urls.emplace_back(t); }},
      {"password", [](Item& i, std::string_view t) { i.password.emplace(t); }},
      {"field label", [](Item& i, std::string_view t) { i.fields.emplace_back().label.assign(t); }},
      {"card brand", [](Item& i, std::string_view t) { i.card.emplace().brand.emplace(t); }},
      {"street", [](Item& i, std::string_view t) { i.identity.emplace().address.emplace().street.emplace(t); }},
      {"history", [](Item& i, std::string_view t) { i.password_history.emplace_back().value.assign(t); }},
  };
  // In turn: a lead byte with nothing after it, an encoded surrogate (U+D800), an overlong slash,
  // a three-byte sequence cut after two, and a value above U+10FFFF.
  const std::string_view bad[] = {"Pass\xe9", "\xed\xa0\x80", "\xc0\xaf", "a\xe2\x82", "\xf4\x90\x80\x80"};
  for (const Case& c : places) {
    SCOPED_TRACE(c.name);
    Item good = example_login();
    // Valid two-byte and four-byte characters go into the same place first, so a later refusal is
    // due to the text and not to the place.
    c.put(good, "caff\xc3\xa8 \xf0\x9f\x94\x91");
    EXPECT_TRUE(encode_item(good).has_value());
    for (std::size_t k = 0; k < std::size(bad); ++k) {
      Item it = example_login();
      c.put(it, bad[k]);
      auto enc = encode_item(it);
      ASSERT_FALSE(enc.has_value()) << k;
      EXPECT_EQ(enc.error(), CoreError::format("voce")) << k;
    }
  }
}

TEST(EncodeItem, SizeLimitIsExactlyOneMebibyte) {
  Item it = example_login();
  it.title.clear();
  auto base = encode_item(it);
  ASSERT_TRUE(base.has_value());
  // A title of 65,536 bytes or more takes a five-byte head instead of one.
  const std::size_t title = kMaxEncodedItem - base->size() - 4;
  it.title.assign(std::string(title, 'a'));
  auto at_limit = encode_item(it);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kMaxEncodedItem);
  EXPECT_EQ(encoded_item_size(it), kMaxEncodedItem);
  // Capacity equal to size means that the output buffer has no slack from growing while it was
  // written.
  EXPECT_EQ(at_limit->capacity(), kMaxEncodedItem);
  // The head keeps its five bytes, so one more letter makes the item exactly one byte longer.
  // encode_item then refuses, while encoded_item_size still reports the true size instead of
  // stopping at the limit.
  it.title.append("a");
  auto over = encode_item(it);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), CoreError::format("voce troppo grande"));
  EXPECT_EQ(encoded_item_size(it), kMaxEncodedItem + 1);
}

}  // namespace
}  // namespace quorel::core
