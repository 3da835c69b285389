/*
 * Checks how an item is read from JSON into an ItemInput and how it is wiped afterwards. Small
 * helpers turn optional texts and lists into short strings, so that tables can state the expected
 * result beside the JSON. The tests go from single members to required members and array lengths,
 * then to the nested card, identity and custom field sections, and end with item_input_wipe. Many
 * rows also fix whether a failure text may quote the refused value: a wrong id in an object is
 * quoted, a wrong password is named by its type alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorel/records/item_input.hpp"
#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::outcome;
using testing::parse;

// The added quotes keep an empty text, shown as "", apart from an absent one, shown as none.
std::string text_state(const std::optional<SecretText>& t) {
  return t ? "\"" + std::string(t->view()) + "\"" : "none";
}

// The comma depends on whether anything follows the opening bracket yet: for a and b the string
// grows from "[" to "[a" and then to "[a,b". An empty list gives "[]".
std::string list_state(const SecretTextList& list) {
  std::string out = "[";
  for (const auto& t : list) out += (out.size() > 1 ? "," : "") + std::string(t.view());
  return out + "]";
}

// The state of one member after reading, in a form the table can spell.
std::string member_state(const ItemInput& item, std::string_view key) {
  // Keys are the JSON spellings, so totpToken leads to totp_token and folderId to folder_id. A key
  // without a branch ends at "?", which no row expects, so a new row that reads successfully fails
  // until its branch is added here.
  if (key == "id") return text_state(item.id);
  if (key == "urls") return list_state(item.urls);
  if (key == "username") return text_state(item.username);
  if (key == "password") return text_state(item.password);
  if (key == "totp") return text_state(item.totp);
  if (key == "totpToken") return text_state(item.totp_token);
  if (key == "notes") return text_state(item.notes);
  if (key == "folderId") return text_state(item.folder_id);
  if (key == "tags") return list_state(item.tags);
  if (key == "favorite") return item.favorite ? "true" : "false";
  // Only presence is shown for the card and the identity, because {} and [] both give a section
  // that exists with nothing set.
  if (key == "card") return item.card ? "card" : "none";
  if (key == "identity") return item.identity ? "identity" : "none";
  // The count keeps an empty list, fields:0, apart from null or an absent key, which both give
  // none.
  if (key == "fields") return item.fields ? "fields:" + std::to_string(item.fields->size()) : "none";
  return "?";
}

// Absent, null, empty and present for every member beside the two required ones. An absent secret
// keeps the stored one and an empty text clears it, so none and "" must never be confused.
TEST(ItemInputRead, AbsentNullAndEmptyPerMember) {
  // Null counts as absent only for the optional members. The lists urls and tags and the flag
  // favorite have a default when the key is absent but refuse null. The member fields is an
  // optional list, so it takes null as well as [].
  struct Case {
    const char* key;
    const char* value;  // nullptr: the key is absent
    std::string_view state;  // or "!" and the failure text
  } cases[] = {
      {"id", nullptr, "none"},
      {"id", "null", "none"},
      {"id", R"("")", R"("")"},
      {"id", R"("ab12")", R"("ab12")"},
      {"id", "5", "!invalid type: integer `5`, expected a string"},  // ids are no secret
      {"urls", nullptr, "[]"},
      {"urls", "null", "!invalid type: null, expected a sequence"},
      {"urls", "[]", "[]"},
      {"urls", R"(["a","b"])", "[a,b]"},
      {"urls", R"(["a",null])", "!invalid type: null, expected a string"},
      {"urls", R"("a")", "!invalid type: string \"a\", expected a sequence"},
      {"username", nullptr, "none"},
      {"username", "null", "none"},
      {"username", R"("")", R"("")"},
      {"password", nullptr, "none"},
      {"password", "null", "none"},
      {"password", R"("")", R"("")"},
      {"password", R"("pw")", R"("pw")"},
      {"password", "false", "!invalid type: boolean, expected a string"},
      {"totp", nullptr, "none"},
      {"totp", "null", "none"},
      {"totp", R"("")", R"("")"},
      {"totpToken", nullptr, "none"},
      {"totpToken", R"("tok")", R"("tok")"},
      {"notes", nullptr, "none"},
      {"notes", "null", "none"},
      {"notes", R"("")", R"("")"},
      {"folderId", nullptr, "none"},
      {"folderId", "null", "none"},
      {"folderId", R"("")", R"("")"},
      {"tags", nullptr, "[]"},
      {"tags", "null", "!invalid type: null, expected a sequence"},
      {"tags", R"(["x"])", "[x]"},
      {"favorite", nullptr, "false"},
      {"favorite", "null", "!invalid type: null, expected a boolean"},
      {"favorite", "true", "true"},
      {"card", nullptr, "none"},
      {"card", "null", "none"},
      {"card", "{}", "card"},
      {"card", "[]", "card"},
      {"card", R"("x")", "!invalid type: string, expected struct CardInput"},  // a record with secrets
      {"identity", nullptr, "none"},
      {"identity", "null", "none"},
      {"identity", "{}", "identity"},
      {"identity", "[]", "identity"},
      {"identity", "5", "!invalid type: integer, expected struct IdentityInput"},
      {"fields", nullptr, "none"},
      {"fields", "null", "none"},
      {"fields", "[]", "fields:0"},
      {"fields", R"([{"label":"a","kind":"text"},["b","hidden"]])", "fields:2"},
      {"fields", "{}", "!invalid type: map, expected a sequence"},
      {"fields", "[5]", "!invalid type: integer, expected struct CustomFieldInput"},
  };
  for (const auto& c : cases) {
    // Both required members are always there, so the member under test alone decides the outcome.
    // The object stays open until that member has been added.
    std::string json = R"({"kind":"login","title":"t")";
    // A nullptr leaves the key out, while the text "null" writes a JSON null: for id the second
    // gives {"kind":"login","title":"t","id":null}.
    if (c.value != nullptr) json.append(",\"").append(c.key).append("\":").append(c.value);
    json.append("}");
    auto r = item_input_read(parse(json));
    // The exclamation mark belongs to the table, not to the failure text, so it is cut off before
    // comparing.
    if (c.state.starts_with('!')) {
      EXPECT_EQ(outcome(r), c.state.substr(1)) << json;
    } else {
      // This does not stop the test on failure, so the remaining rows still run; the check of r
      // below is what keeps a failed result from being dereferenced.
      EXPECT_TRUE(r.has_value()) << json << ": " << outcome(r);
      if (r) {
        EXPECT_EQ(member_state(*r, c.key), c.state) << json;
      }
    }
  }
}

// The array form starts with id, kind and title, so [null,"login","t"] is enough and the twelve
// optional elements after it may be left off the end. Two elements are refused because the title
// is missing, and sixteen because there is no place for the last. In the full row, the fourth and
// eleventh places hold lists and the twelfth holds the flag, since those members do not take null.
TEST(ItemInputRead, RequiredMembersKindAndArrayLengths) {
  const struct {
    const char* json;
    // This member shares its name with the helper function. In the loop below, outcome(...) calls
    // the helper and c.outcome is the text of the row.
    std::string_view outcome;
  } cases[] = {
      {R"({"kind":"note","title":""})", "ok"},
      {R"({"kind":{"folder":null},"title":"t","unknown":{"deep":[1,{"x":null}]}})", "ok"},
      {"{}", "missing field `kind`"},
      {R"({"title":"t"})", "missing field `kind`"},
      {R"({"kind":"login"})", "missing field `title`"},
      {R"({"kind":null,"title":"t"})", "invalid type: null, expected string or map"},
      {R"({"kind":"Login","title":"t"})",
       "unknown variant `Login`, expected one of `login`, `note`, `card`, `identity`, `folder`"},
      {R"({"kind":"login","title":null})", "invalid type: null, expected a string"},
      {R"([null,"login","t"])", "ok"},
      {"[]", "invalid length 0, expected struct ItemInput with 15 elements"},
      {R"([null,"login"])", "invalid length 2, expected struct ItemInput with 15 elements"},
      // Elements present are read before the length is judged.
      {R"([5,"login"])", "invalid type: integer, expected a string"},
      // The array form of a record with secrets shows none of its values.
      {R"([null,"Note"])", "unknown variant, expected one of `login`, `note`, `card`, `identity`, `folder`"},
      {R"([null,"login","t",[],null,null,null,null,null,null,[],false,null,null,null])", "ok"},
      {R"([null,"login","t",[],null,null,null,null,null,null,[],false,null,null,null,1])",
       "invalid length 16, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ItemInput"},
      {R"("item")", "invalid type: string, expected struct ItemInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(item_input_read(parse(c.json))), c.outcome) << c.json;

  // A key that is present with null is not a missing key: the null reaches the item reader, and
  // its refusal comes back behind the argument prefix.
  EXPECT_EQ(outcome(item_input_arg_read(parse(R"({"item":null})"), "item_save")),
            "invalid args `item` for command `item_save`: invalid type: null, expected struct ItemInput");
}

// Numbers are held to the range of their type and not to the calendar: month 13 is read, while 256
// and -1 do not fit u8. A whole number out of range is an invalid value, but 2030.0 is an invalid
// type because it is written as a floating point number. A card may be an empty array, yet a
// custom field needs at least label and kind, so [] and ["L"] are refused. A wrong address is
// quoted in the failure, a wrong document is not.
TEST(ItemInputRead, CardCustomFieldAndIdentitySections) {
  const struct {
    const char* section;  // a member of the item
    std::string_view outcome;
  } cases[] = {
      {R"("card":{"expMonth":13})", "ok"},
      {R"("card":{"expMonth":256})", "invalid value: integer `256`, expected u8"},
      {R"("card":{"expMonth":-1})", "invalid value: integer `-1`, expected u8"},
      {R"("card":{"expYear":2030.0})", "invalid type: floating point `2030.0`, expected u16"},
      {R"("card":{"expYear":65536})", "invalid value: integer `65536`, expected u16"},
      {R"("card":["h","n",12,2030,"c","p","b"])", "ok"},
      {R"("card":["h","n",12,2030,"c","p","b",1])", "invalid length 8, expected fewer elements in array"},
      {R"("fields":[{"value":"v"}])", "missing field `label`"},
      {R"("fields":[{"label":"L"}])", "missing field `kind`"},
      {R"("fields":[[]])", "invalid length 0, expected struct CustomFieldInput with 4 elements"},
      {R"("fields":[["L"]])", "invalid length 1, expected struct CustomFieldInput with 4 elements"},
      {R"("fields":[["L","hidden","v",0,1]])", "invalid length 5, expected fewer elements in array"},
      {R"("fields":[{"label":"L","kind":"secret"}])", "unknown variant `secret`, expected `text` or `hidden`"},
      {R"("fields":[{"label":"L","kind":1}])", "invalid type: integer `1`, expected string or map"},
      {R"("fields":[{"label":"L","kind":"text","source":-1}])", "invalid value: integer `-1`, expected usize"},
      {R"("fields":[{"label":"L","kind":"text","source":1.5}])", "invalid type: floating point `1.5`, expected usize"},
      {R"("identity":{"address":"x"})", "invalid type: string \"x\", expected struct AddressDto"},
      {R"("identity":{"document":5})", "invalid type: integer, expected struct DocumentInput"},
      {R"("identity":{"document":[1,2,3,4,5,6]})", "invalid type: integer, expected a string"},
      {R"("identity":{"document":["a","b","c","d","e","f"]})", "invalid length 6, expected fewer elements in array"},
      {R"("identity":{"address":["a","b","c","d","e","f"]})", "invalid length 6, expected fewer elements in array"},
      {R"("identity":[1])", "invalid type: integer, expected a string"},
      {R"("identity":[null,null,null,null,null,null,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      {R"("identity":{"birthDate":"10/12/1815","taxCode":""})", "ok"},
  };
  for (const auto& c : cases) {
    // The kind stays "card" for the identity and custom field rows too, so these rows also show
    // that a section is read whatever the kind says.
    const std::string json = std::string(R"({"kind":"card","title":"t",)") + c.section + "}";
    EXPECT_EQ(outcome(item_input_read(parse(json))), c.outcome) << json;
  }

  // One list mixes both forms. The first field is an array that stops after its kind; the second
  // is an object with the kind written as a map, an empty value and a source.
  auto fields = item_input_read(parse(R"({"kind":"login","title":"t","fields":[["L","hidden"],{"label":"M","kind":{"text":null},"value":"","source":3}]})"));
  ASSERT_TRUE(fields.has_value()) << outcome(fields);
  // The size has to be certain before the elements are indexed, so a mismatch ends the test here.
  ASSERT_EQ(fields->fields->size(), 2u);
  const auto& hidden = (*fields->fields)[0];
  EXPECT_EQ(hidden.label.view(), "L");
  EXPECT_EQ(hidden.kind, FieldKind::Hidden);
  // Elements left off the end of the array come out as absent, not as empty text or zero.
  EXPECT_FALSE(hidden.value.has_value());
  EXPECT_FALSE(hidden.source.has_value());
  const auto& text = (*fields->fields)[1];
  EXPECT_EQ(text.kind, FieldKind::Text);
  // An empty value stays present, unlike the value left out of the first field.
  EXPECT_EQ(text_state(text.value), R"("")");
  EXPECT_EQ(text.source, 3u);

  // The identity is given by position: first name, last name, a null birth date, then the address
  // as a nested array that itself stops after street and city.
  auto identity = item_input_read(
      parse(R"({"kind":"identity","title":"t","identity":["Ada","Lovelace",null,["Via Roma","Torino"]]})"));
  ASSERT_TRUE(identity.has_value()) << outcome(identity);
  // The reference points into the result above, which has to stay alive and unchanged while it is
  // used.
  const IdentityInput& id = *identity->identity;
  EXPECT_EQ(text_state(id.first_name), R"("Ada")");
  EXPECT_EQ(text_state(id.last_name), R"("Lovelace")");
  EXPECT_EQ(text_state(id.birth_date), "none");
  ASSERT_TRUE(id.address.has_value());
  EXPECT_EQ(text_state(id.address->street), R"("Via Roma")");
  EXPECT_EQ(text_state(id.address->city), R"("Torino")");
  EXPECT_EQ(text_state(id.address->postal_code), "none");
  // The array ended before the place of the document, so there is none.
  EXPECT_FALSE(id.document.has_value());

  // A document with a single member is enough, since its other members are optional.
  auto document = item_input_read(
      parse(R"({"kind":"identity","title":"t","identity":{"document":{"kind":"passport"}}})"));
  ASSERT_TRUE(document.has_value()) << outcome(document);
  EXPECT_EQ(text_state(document->identity->document->kind), R"("passport")");
  EXPECT_EQ(text_state(document->identity->document->number), "none");
}

TEST(ItemInputRead, WipeReleasesEverythingButTheKind) {
  // The members are all filled first, so that each check after the wipe has something that could
  // have been left behind.
  auto r = item_input_read(parse(
      R"({"id":"i","kind":"card","title":"t","urls":["u"],"username":"n","password":"p","totp":"o","totpToken":"k",
          "notes":"x","folderId":"f","tags":["g"],"favorite":true,"card":{"number":"4242","expMonth":1},
          "identity":{"taxCode":"T","address":{"city":"C"}},"fields":[["L","hidden","v",2]]})"));
  ASSERT_TRUE(r.has_value()) << outcome(r);
  // A reference, not a copy, so the wipe acts on the object that was read and the checks look at
  // that same object.
  ItemInput& item = *r;
  item_input_wipe(item);
  EXPECT_EQ(item.kind, ItemKind::Card);
  // The conditions are joined, so a single member that still holds a value makes the check fail,
  // without telling which one.
  EXPECT_FALSE(item.id || item.username || item.password || item.totp || item.totp_token || item.notes ||
               item.folder_id || item.card || item.identity || item.fields);
  EXPECT_TRUE(item.title.empty() && item.urls.empty() && item.tags.empty());
  // Being empty would also be true of a title whose buffer was kept after its length was set to
  // zero; a capacity of 0 shows that the storage is gone as well.
  EXPECT_EQ(item.title.capacity(), 0u);
  EXPECT_FALSE(item.favorite);
}

}  // namespace
}  // namespace quorel::records
