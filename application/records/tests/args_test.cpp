/*
 * Checks how JSON arguments become C++ values and pins the wording of the refusals. The tests
 * climb from single scalars and enumeration names to the argument of a call, then to whole records
 * in object and array form, and last to options whose variant is chosen by a "mode" member. The
 * usual path is to parse a JSON text, run one reader on it and turn the result into text, where
 * "ok" stands for success. Options and Passphrase are records local to the tests, each read
 * through a table of members that gives keys, order and sorts.
 */
#include "quorel/records/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "quorel/records/error_codes.hpp"
#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::outcome;
using testing::parse;

TEST(ArgumentReading, DescribesWhatWasFound) {
  const struct {
    const char* json;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"2e20", "floating point `2e+20`"},
      {R"("a\"b\\c\n\u0001")", R"(string "a\"b\\c\n\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_describe(parse(c.json)), c.found) << c.json;
}

TEST(ArgumentReading, ScalarsTakeOnlyTheirKindAndRange) {
  // The target is a fresh local each time, and only the outcome is kept.
  auto u8 = [](const char* json) {
    std::uint8_t v = 0;
    return outcome(value_read(parse(json), v));
  };
  // The largest value that fits. One more, 256, is refused as an invalid value because its kind is
  // right and its range is not, whereas 1.0 below is an invalid type even though it equals a whole
  // number.
  EXPECT_EQ(u8("255"), "ok");
  EXPECT_EQ(u8("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(u8("-1"), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(u8("1.0"), "invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(u8("\"1\""), "invalid type: string \"1\", expected u8");
  // An optional takes null as absence. Anything else is judged by the type it holds, so 65536 is
  // refused with u16 as the expectation and the optional is not mentioned.
  std::optional<std::uint16_t> year;
  EXPECT_EQ(outcome(value_read(parse("null"), year)), "ok");
  EXPECT_FALSE(year);
  EXPECT_EQ(outcome(value_read(parse("65536"), year)), "invalid value: integer `65536`, expected u16");
  // Without an optional around it, null is a refusal and is not taken as false.
  bool b = true;
  EXPECT_EQ(outcome(value_read(parse("null"), b)), "invalid type: null, expected a boolean");
  std::string s;
  EXPECT_EQ(outcome(value_read(parse("\"\""), s)), "ok");
  EXPECT_EQ(outcome(value_read(parse("0"), s)), "invalid type: integer `0`, expected a string");
  // A secret text's refusal names the kind found, not the value.
  core::SecretString pin;
  EXPECT_EQ(outcome(value_read(parse("1234"), pin)), "invalid type: integer, expected a string");
  EXPECT_EQ(outcome(value_read(parse("12.5"), pin)), "invalid type: floating point, expected a string");
  EXPECT_EQ(outcome(value_read(parse("true"), pin)), "invalid type: boolean, expected a string");
  EXPECT_EQ(outcome(value_read(parse("null"), pin)), "invalid type: null, expected a string");
  char32_t c = 0;
  // The three bytes E2 82 AC are the UTF-8 form of one character, U+20AC. Length is thus counted
  // in characters and not in bytes; two characters or none at all are refused below.
  EXPECT_EQ(outcome(value_read(parse("\"\xE2\x82\xAC\""), c)), "ok");
  EXPECT_EQ(c, U'\u20AC');
  EXPECT_EQ(outcome(value_read(parse("\"ab\""), c)), "invalid value: string \"ab\", expected a character");
  EXPECT_EQ(outcome(value_read(parse("\"\""), c)), "invalid value: string \"\", expected a character");
}

// Checks one enumeration against its table of names. The cast from index to enumerator needs
// enumerators numbered from zero without gaps and in the order of kNames; moving one without the
// other fails here.
template <class E>
void expect_names_read_back() {
  for (std::size_t i = 0; i < EnumNames<E>::kNames.size(); ++i) {
    const std::string name(EnumNames<E>::kNames[i]);
    const E expected = static_cast<E>(i);
    // Written, then read as a string and as a single-key object.
    core::SecretString written;
    JsonWriter w(written);
    value_write(w, expected);
    EXPECT_EQ(written.view(), "\"" + name + "\"");
    auto as_string = enum_read<E>(parse(written.view()));
    auto as_object = enum_read<E>(parse("{\"" + name + "\": null}"));
    // ASSERT_TRUE leaves only this helper when it fails, so the remaining enumerations are still
    // checked. It also guards the two dereferences that follow.
    ASSERT_TRUE(as_string && as_object) << EnumNames<E>::kType << " " << name;
    EXPECT_EQ(*as_string, expected);
    EXPECT_EQ(*as_object, expected);
    // Another case or surrounding blanks name nothing.
    std::string upper = name;
    // Shifts the first letter by the distance between the cases: 'l' is 108, and 108 - 97 + 65 is
    // 76, which is 'L'. This holds only while each name starts with a lowercase ASCII letter.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const std::string& wrong : {upper, " " + name, name + " "}) {
      auto r = enum_read<E>(JsonValue::string(wrong));
      ASSERT_FALSE(r);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The list of names that follows differs between enumerations and is left to the next test.
      EXPECT_EQ(r.error().text.rfind("unknown variant `" + wrong + "`, expected ", 0), 0u) << r.error().text;
    }
  }
}

TEST(Enumerations, EveryNameReadsBackAsItsPositionAndNoOtherSpellingDoes) {
  // The tuple serves only to carry the types: its values are ignored and decltype picks the
  // enumeration for each call. A new enumeration is not covered until it is added to this list.
  std::apply([](auto... e) { (expect_names_read_back<decltype(e)>(), ...); },
             std::tuple<ItemKind, FieldKind, ImportFormatDto, ExportFormatDto, BackupFrequency, BackupModeDto,
                        RestoreStrategy, RecoveryFinishMode, SearchScope, SearchSort, SyncRevokeReason, QrSource,
                        LanguageSetting, ThemeSetting, UpdateChannel, WordList, NotesLanguage, AccountLang,
                        AccountPage, DevicePlatform, DeviceState, LinkPollState, ErrorKind, ImportWarningCode>{});
}

// The wording depends on the number of names: two are joined with "or", more follow "one of". An
// object must have exactly one key, whose value has to be null. The widened reader accepts an
// empty object there as well, but not one with members.
TEST(Enumerations, RefusedFormsAndTheirTexts) {
  const struct {
    const char* json;
    // A plain function pointer is enough, since the lambdas capture nothing; each of them fixes
    // the enumeration to read.
    std::string (*read)(const JsonValue&);
    const char* text;
  } cases[] = {
      {R"("Login")", [](const JsonValue& v) { return outcome(enum_read<ItemKind>(v)); },
       "unknown variant `Login`, expected one of `login`, `note`, `card`, `identity`, `folder`"},
      {R"("system")", [](const JsonValue& v) { return outcome(enum_read<NotesLanguage>(v)); },
       "unknown variant `system`, expected `it` or `en`"},
      {R"({"x": null})", [](const JsonValue& v) { return outcome(enum_read<BackupModeDto>(v)); },
       "unknown variant `x`, expected `primary` or `separate_password`"},
      {R"({"modified": 1})", [](const JsonValue& v) { return outcome(enum_read<SearchSort>(v)); },
       "invalid type: integer `1`, expected unit"},
      {R"({"merge": {}})", [](const JsonValue& v) { return outcome(enum_read<RestoreStrategy>(v)); },
       "invalid type: map, expected unit"},
      {R"({})", [](const JsonValue& v) { return outcome(enum_read<SearchSort>(v)); },
       "invalid value: map, expected map with a single key"},
      {R"({"daily": null, "weekly": null})", [](const JsonValue& v) { return outcome(enum_read<BackupFrequency>(v)); },
       "invalid value: map, expected map with a single key"},
      {"null", [](const JsonValue& v) { return outcome(enum_read<ItemKind>(v)); },
       "invalid type: null, expected string or map"},
      {"[\"login\"]", [](const JsonValue& v) { return outcome(enum_read<ItemKind>(v)); },
       "invalid type: sequence, expected string or map"},
      {"2", [](const JsonValue& v) { return outcome(enum_read<ItemKind>(v)); },
       "invalid type: integer `2`, expected string or map"},
      {R"({"english": {}})", [](const JsonValue& v) { return outcome(enum_read_widened<WordList>(v)); }, "ok"},
      {R"({"english": {"a": 1}})", [](const JsonValue& v) { return outcome(enum_read_widened<WordList>(v)); },
       "invalid type: map, expected unit"},
      {R"({"english": null})", [](const JsonValue& v) { return outcome(enum_read_widened<WordList>(v)); }, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(parse(c.json)), c.text) << c.json;

  // Starts with a value on purpose: null has to clear what the optional held before, not just
  // leave it alone.
  std::optional<ItemKind> kind = ItemKind::Card;
  EXPECT_EQ(outcome(value_read(parse("null"), kind)), "ok");
  EXPECT_FALSE(kind);
}

// An absent key and a null are told apart: the first is a missing key, the second a value of the
// wrong type. Keys match by exact case, so "Sort" counts as missing, as does a call whose
// arguments are an array. Other arguments are ignored.
TEST(ArgumentReading, RejectionTextsOfACall) {
  const struct {
    const char* args;
    const char* result;
  } cases[] = {
      {R"({"sort": "Title"})",
       "invalid args `sort` for command `items_search`: unknown variant `Title`, expected one of `title`, `modified`, "
       "`created`"},
      {R"({"sort": {"modified": null}})", "ok"},
      {R"({"sort": null})", "invalid args `sort` for command `items_search`: invalid type: null, expected string or map"},
      {R"({"Sort": "title"})", "invalid args `sort` for command `items_search`: command items_search missing required key sort"},
      {R"({})", "invalid args `sort` for command `items_search`: command items_search missing required key sort"},
      {R"(["title"])", "invalid args `sort` for command `items_search`: command items_search missing required key sort"},
      {R"({"sort": "title", "filters": 5, "extra": [1]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(search_sort_arg_read(parse(c.args), "items_search")), c.result) << c.args;

  auto later_wins = search_sort_arg_read(parse(R"({"sort": "title", "sort": "created"})"), "items_search");
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(*later_wins, SearchSort::Created);

  // Two levels are checked: the read itself succeeds, and the optional inside the result is empty
  // because the argument was null.
  auto lang = arg_read_optional<NotesLanguage>(parse(R"({"lang": null})"), "update_check", "lang",
                                               [](const JsonValue& v) { return enum_read<NotesLanguage>(v); });
  ASSERT_TRUE(lang);
  EXPECT_FALSE(*lang);
}

// A record with a member of every sort, shaped like the unlock options.
struct Options {
  bool quick_unlock = false;
  bool accept_rollback = false;
  bool use_hardware_key = false;
  bool accept_downgrade = false;
  std::optional<core::SecretString> hardware_key_pin;
};

// The order of this table sets the positions of the array form and the order in which members are
// read. A Required member must be present, a Defaulted one may be missing but not null, and an
// Optional one may be either.
constexpr std::array kOptionsMembers = {
    arg_member<&Options::quick_unlock>("quickUnlock", MemberSort::Required),
    arg_member<&Options::accept_rollback>("acceptRollback", MemberSort::Defaulted),
    arg_member<&Options::use_hardware_key>("useHardwareKey", MemberSort::Defaulted),
    arg_member<&Options::accept_downgrade>("acceptDowngrade", MemberSort::Defaulted),
    arg_member<&Options::hardware_key_pin>("hardwareKeyPin", MemberSort::Optional),
};

// Each call starts from a fresh record. The text "struct UnlockOptions" only appears in the
// refusals.
std::string options_read(std::string_view json) {
  Options o;
  return outcome(record_read(parse(json), o, kOptionsMembers, "struct UnlockOptions"));
}

// The array form needs all five elements, even for members the object form may omit. In the object
// with two wrong members the refusal is about "no", although useHardwareKey comes first in the
// JSON, because acceptRollback stands earlier in the table.
TEST(RecordReading, ObjectAndArrayFormsFollowTheMemberSorts) {
  const struct {
    const char* json;
    const char* result;
  } cases[] = {
      {"{}", "missing field `quickUnlock`"},
      {"[]", "invalid length 0, expected struct UnlockOptions with 5 elements"},
      {"[true, false, false, false]", "invalid length 4, expected struct UnlockOptions with 5 elements"},
      {"[true, false, false, false, null]", "ok"},
      {"[true, false, false, false, null, 1]", "invalid length 6, expected fewer elements in array"},
      {"\"x\"", "invalid type: string \"x\", expected struct UnlockOptions"},
      {"7", "invalid type: integer `7`, expected struct UnlockOptions"},
      {R"({"quickunlock": true})", "missing field `quickUnlock`"},
      {R"({"quickUnlock": true})", "ok"},
      {R"({"quickUnlock": true, "acceptRollback": null})", "invalid type: null, expected a boolean"},
      {R"({"quickUnlock": true, "hardwareKeyPin": null})", "ok"},
      {R"({"useHardwareKey": 1, "acceptRollback": "no", "quickUnlock": true})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"quickUnlock": false, "quickUnlock": true, "other": {"deep": [1, {}]}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(options_read(c.json), c.result) << c.json;

  // The table above compares outcomes only; here the stored values are checked, including that the
  // later of two equal keys wins and that a missing Defaulted member stays false.
  Options o;
  ASSERT_TRUE(record_read(parse(R"({"quickUnlock": false, "quickUnlock": true, "hardwareKeyPin": "1234"})"), o,
                          kOptionsMembers, "struct UnlockOptions"));
  EXPECT_TRUE(o.quick_unlock);
  EXPECT_FALSE(o.accept_rollback);
  ASSERT_TRUE(o.hardware_key_pin);
  EXPECT_TRUE(*o.hardware_key_pin == core::SecretString("1234"));
}

struct Passphrase {
  std::uint32_t words = 0;
  std::string separator;
  bool capitalize = false;
  bool include_digit = false;
  WordList word_list = WordList::Italian;
};

constexpr std::array<ArgMember<Passphrase>, 5> kPassphraseMembers = {
    arg_member<&Passphrase::words>("words", MemberSort::Required),
    arg_member<&Passphrase::separator>("separator", MemberSort::Required),
    arg_member<&Passphrase::capitalize>("capitalize", MemberSort::Required),
    arg_member<&Passphrase::include_digit>("includeDigit", MemberSort::Required),
    ArgMember<Passphrase>{"wordList", MemberSort::Required,
                          [](Passphrase& p, const JsonValue& v) -> ReadResult<void> {
                            // The word list has its own reading function so that {"english": {}}
                            // is accepted along with "english"; enum_read refuses an object in
                            // that place.
                            auto e = enum_read_widened<WordList>(v);
                            if (!e) return std::unexpected(e.error());
                            p.word_list = *e;
                            return {};
                          }},
};

TEST(RecordReading, InternallyTaggedOptions) {
  const struct {
    const char* json;
    const char* result;
  } tags[] = {
      {R"({"length": 20})", "missing field `mode`"},
      {"[]", "missing field `mode`"},
      {R"({"mode": 5})", "invalid type: integer `5`, expected variant identifier"},
      {R"(["pin"])", "unknown variant `pin`, expected `password` or `passphrase`"},
      {R"("password")", "invalid type: string \"password\", expected internally tagged enum GeneratorOptionsDto"},
      {R"({"mode": "password", "length": 20})", "ok"},
  };
  for (const auto& c : tags) EXPECT_EQ(outcome(generator_options_tag_read(parse(c.json))), c.result) << c.json;

  // Reading takes two steps: the tag is split off first, then the rest in held is read as an array
  // or an object, whichever form it arrived in.
  auto read = [](const char* json) -> std::string {
    auto tagged = generator_options_tag_read(parse(json));
    if (!tagged) return tagged.error().text;
    // "passphrase" is the second variant, hence 1. An ASSERT would not compile here, because it
    // returns nothing from a lambda that must return a string.
    EXPECT_EQ(tagged->tag, 1u);
    Passphrase p;
    constexpr std::string_view kExpected = "struct variant GeneratorOptionsDto::Passphrase";
    auto r = tagged->held.kind() == JsonKind::Array
                 ? record_read_seq(tagged->held, p, kPassphraseMembers, kExpected, SeqForm::Held)
                 : record_read_map(tagged->held, p, kPassphraseMembers);
    if (!r) return r.error().text;
    // Packs the members into one text: words, separator, C or c for capitalize, D or d for the
    // digit, then the list. So 5, "-", true, false and english give "5-Cdenglish".
    return std::to_string(p.words) + p.separator + (p.capitalize ? "C" : "c") + (p.include_digit ? "D" : "d") +
           std::string(enum_name(p.word_list));
  };
  EXPECT_EQ(read(R"(["passphrase", 5, "-", true, false, "english"])"), "5-Cdenglish");
  // The mode stands in the middle of the object, so its place does not matter.
  EXPECT_EQ(read(R"({"wordList": {"english": {}}, "mode": "passphrase", "words": 4, "separator": " ",
                     "capitalize": false, "includeDigit": true})"),
            "4 cDenglish");
  // Three elements were sent but the length reported is 2, because the tag is no longer part of
  // what is held.
  EXPECT_EQ(read(R"(["passphrase", 5, "-"])"),
            "invalid length 2, expected struct variant GeneratorOptionsDto::Passphrase with 5 elements");
  EXPECT_EQ(read(R"(["passphrase", 5, "-", true, false, "english", 0])"),
            "invalid length 6, expected 5 elements in sequence");
}

}  // namespace
}  // namespace quorel::records
