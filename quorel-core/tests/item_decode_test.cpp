/*
 * Builds CBOR item bodies by hand and checks what decode_item makes of them, both the values it
 * reads and the exact error it returns. Small builders produce the bytes, a table of fields gives
 * each key a valid value, a wrong one and the checks for both outcomes, and a table of records
 * says how to wrap a nested map into a whole item. The first tests run that table through common
 * variants and key orders; the next ones cover single values, nesting and length limits. The last
 * ones go through encode_item and watch released memory for remains of what was read. The release
 * observer is shared state, so the test that installs it has to remove it again.
 */
#include <gtest/gtest.h>

#include "release_scan.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "quorel/core/item_codec.hpp"
#include "test_support.hpp"

namespace quorel::core {
namespace {

// ---------------------------------------------------------------------------------------------
// A few CBOR builders, so the cases read as structure rather than hex.

using CborBytes = std::vector<std::uint8_t>;
using test_support::cat;
using test_support::unhex;

// Writes a CBOR item head: the major type in the top three bits, then the argument in its shortest
// form. Arguments below 24 fit in the first byte; larger ones follow it, highest byte first. For
// example head(3, 300) gives 79 01 2c, since 3 << 5 is 0x60 and 25 marks a two-byte argument.
CborBytes head(std::uint8_t major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) return {static_cast<std::uint8_t>(m | arg)};
  int width = arg <= 0xFF ? 1 : arg <= 0xFFFF ? 2 : arg <= 0xFFFFFFFFull ? 4 : 8;
  CborBytes out{static_cast<std::uint8_t>(m | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27))};
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
  return out;
}
CborBytes u(std::uint64_t v) { return head(0, v); }
CborBytes neg(std::uint64_t arg) { return head(1, arg); }  // the value -1 - arg
// The length is the number of bytes, not of characters, and the text is not checked, so a caller
// is responsible for passing valid UTF-8.
CborBytes t(std::string_view s) { return cat({head(3, s.size()), CborBytes(s.begin(), s.end())}); }
CborBytes b(const CborBytes& v) { return cat({head(2, v.size()), v}); }
// A tag is only a head placed before the item it applies to, so tags can be stacked by nesting
// calls.
CborBytes tag(std::uint64_t n, const CborBytes& v) { return cat({head(6, n), v}); }
const CborBytes kNull = {0xF6}, kUndefined = {0xF7}, kTrue = {0xF5}, kFalse = {0xF4};

using test_support::Entries;
using test_support::Entry;
using test_support::map_indefinite;

CborBytes key(std::string_view k) { return t(k); }
// Writes the same characters as a byte string. The decoder takes both forms as the same key, which
// the field tests rely on.
CborBytes bkey(std::string_view k) { return b(CborBytes(k.begin(), k.end())); }
// Writes the entries exactly as given, without sorting or removing repeats, so that tests can
// build maps with duplicate keys or unusual orders.
CborBytes map(const Entries& es) {
  CborBytes out = head(5, es.size());
  for (const Entry& e : es) out = cat({out, e.key, e.value});
  return out;
}
CborBytes array(std::initializer_list<CborBytes> items) {
  CborBytes out = head(4, items.size());
  for (const CborBytes& i : items) out = cat({out, i});
  return out;
}

// The five keys an item cannot do without; leaving out one of them makes the decode fail. Tests
// start from this list so that the body is valid apart from what they change.
Entries item_base() {
  return {{key("v"), u(1)},
          {key("type"), t("login")},
          {key("title"), t("T")},
          {key("created_at"), u(1)},
          {key("modified_at"), u(2)}};
}
// Takes the entries by value, so the caller's list is untouched. It does not replace an existing
// key: use without first, or the map will hold the key twice.
Entries with(Entries es, Entry e) {
  es.push_back(std::move(e));
  return es;
}

// Drops the last byte; the input must not be empty.
CborBytes truncated(CborBytes b) {
  b.pop_back();
  return b;
}

CoreResult<Item> decode(const CborBytes& body) { return decode_item(body); }
// The error expected for nearly all malformed bodies. Tests compare the whole error, so a body
// refused for its version or its length does not pass as malformed.
const CoreError kVoce = CoreError::format("voce");

// ---------------------------------------------------------------------------------------------
// Every field, by the same table of variants. A record kind says how its map sits in an item.

struct Record {
  const char* name;
  Entries base;                              // the record's required entries
  std::function<CborBytes(const CborBytes&)> place;  // a whole item body holding this record map
};

// Finds a record kind by name. The table is built on the first call and kept for the whole run, so
// the returned reference stays valid.
const Record& record_of(std::string_view name) {
  static const std::vector<Record> records = [] {
    auto in_item = [](const char* k) {
      // k is captured by value because the returned function is called long after in_item has
      // returned.
      return [k](const CborBytes& m) { return map(with(item_base(), {key(k), m})); };
    };
    auto in_identity = [](const char* k) {
      // Two levels of wrapping: the record map goes under k in an identity map, and that map goes
      // into the item.
      return [k](const CborBytes& m) { return map(with(item_base(), {key("identity"), map({{key(k), m}})})); };
    };
    // Records with an empty base have only optional keys. The date, field and history records list
    // required ones, which have to be present before a single key can be tested.
    return std::vector<Record>{
        {"item", item_base(), [](const CborBytes& m) { return m; }},
        {"card", {}, in_item("card")},
        {"identity", {}, in_item("identity")},
        {"address", {}, in_identity("address")},
        {"document", {}, in_identity("document")},
        {"date", {{key("year"), u(2000)}, {key("month"), u(1)}, {key("day"), u(2)}}, in_identity("birth_date")},
        {"field",
         {{key("label"), t("L")}, {key("kind"), t("text")}, {key("value"), t("V")}},
         [](const CborBytes& m) { return map(with(item_base(), {key("fields"), array({m})})); }},
        {"history",
         {{key("value"), t("old")}, {key("changed_at"), u(3)}},
         [](const CborBytes& m) { return map(with(item_base(), {key("password_history"), array({m})})); }},
    };
  }();
  for (const Record& r : records)
    if (r.name == name) return r;
  // A name missing from the table is a mistake in the test itself, so the run stops instead of
  // returning an invalid reference.
  std::abort();
}

using Check = std::function<bool(const Item&)>;

// One row per key. holds_default has two roles: it checks the value left by a missing key, and
// when it is empty it marks the key as required.
struct Field {
  const char* record;
  const char* key;
  CborBytes good;          // a valid value
  Check holds_good;    // the decoded item carries that value
  Check holds_default; // what a missing key leaves; empty: the key is required
  bool null_absent;    // null and undefined read as a missing key; otherwise they fail
  CborBytes wrong;         // a value of another type
};

// An absent text never matches, not even against the empty string, so a present but empty value is
// told apart from a missing one.
bool text_is(const OptText& o, std::string_view s) { return o && o->view() == s; }
// Reads the optional without testing it, so it may only be used where the body is known to contain
// a card; ident below has the same precondition.
const CardData& card(const Item& i) { return *i.card; }
const IdentityData& ident(const Item& i) { return *i.identity; }

// The rows of one record also set the key order of the full maps built in a later test. A good
// value has to be valid on its own, and the wrong value is well-formed CBOR, so a failure comes
// from the field's type or content and not from broken bytes.
std::vector<Field> fields() {
  // The half-precision number 1.0. It has a whole value, yet a time field must refuse it because
  // it is encoded as a float.
  const CborBytes half_float = unhex("f93c00");
  // Sixteen bytes is the length a folder id must have; the wrong value in the folder row is text
  // of the same length, so only its type is at fault.
  const CborBytes id16 = CborBytes(16, 0x42);
  // Several good values are not real calendar dates, such as day 31 of month 2, month 13 or day
  // 255. The decoder limits numbers only by the width of their field: 65535 is accepted as a year
  // and 65536 is not, 255 as a month or day, and an expiry month of 256 is refused.
  return {
      {"item", "v", u(0), [](const Item& i) { return i.v == 0; }, {}, false, t("1")},
      {"item", "type", t("folder"), [](const Item& i) { return i.type == ItemKind::Folder; }, {}, false, u(4)},
      {"item", "title", t("Posta"), [](const Item& i) { return i.title.view() == "Posta"; }, {}, false, b({0x50})},
      {"item", "urls", array({t("a"), t("")}),
       [](const Item& i) { return i.urls.size() == 2 && i.urls[0].view() == "a" && i.urls[1].empty(); },
       [](const Item& i) { return i.urls.empty(); }, false, map({})},
      {"item", "username", t("anna"), [](const Item& i) { return text_is(i.username, "anna"); },
       [](const Item& i) { return !i.username; }, true, b({1})},
      {"item", "password", t(""), [](const Item& i) { return text_is(i.password, ""); },
       [](const Item& i) { return !i.password; }, true, u(1)},
      {"item", "totp", t("JBSW"), [](const Item& i) { return text_is(i.totp, "JBSW"); },
       [](const Item& i) { return !i.totp; }, true, array({})},
      {"item", "notes", t("n"), [](const Item& i) { return text_is(i.notes, "n"); },
       [](const Item& i) { return !i.notes; }, true, kTrue},
      {"item", "folder", b(id16), [id16](const Item& i) { return i.folder && CborBytes(i.folder->begin(), i.folder->end()) == id16; },
       [](const Item& i) { return !i.folder; }, true, t("0123456789abcdef")},
      {"item", "tags", array({t("x")}), [](const Item& i) { return i.tags.size() == 1 && i.tags[0].view() == "x"; },
       [](const Item& i) { return i.tags.empty(); }, false, t("x")},
      {"item", "favorite", kTrue, [](const Item& i) { return i.favorite; }, [](const Item& i) { return !i.favorite; },
       false, u(1)},
      {"item", "fields", array({map({{key("label"), t("PIN")}, {key("kind"), t("hidden")}, {key("value"), t("")}})}),
       [](const Item& i) {
         // The size is tested before the first element is read, so a wrong decode fails the check
         // instead of reading past the end.
         return i.fields.size() == 1 && i.fields[0].kind == FieldKind::Hidden && i.fields[0].label.view() == "PIN";
       },
       [](const Item& i) { return i.fields.empty(); }, false, map({})},
      {"item", "card", map({}), [](const Item& i) { return i.card && card(i) == CardData(); },
       [](const Item& i) { return !i.card; }, true, array({})},
      {"item", "identity", map({}), [](const Item& i) { return i.identity && ident(i) == IdentityData(); },
       [](const Item& i) { return !i.identity; }, true, array({})},
      {"item", "password_history", array({}), [](const Item& i) { return i.password_history.empty(); },
       [](const Item& i) { return i.password_history.empty(); }, false, t("h")},
      {"item", "created_at", neg(0), [](const Item& i) { return i.created_at == -1; }, {}, false, half_float},
      {"item", "modified_at", u(4294967296), [](const Item& i) { return i.modified_at == 4294967296; }, {}, false,
       t("2")},
      {"item", "last_used_at", u(7), [](const Item& i) { return i.last_used_at == 7; },
       [](const Item& i) { return !i.last_used_at; }, true, kFalse},
      {"item", "trashed_at", neg(9), [](const Item& i) { return i.trashed_at == -10; },
       [](const Item& i) { return !i.trashed_at; }, true, b({})},

      {"card", "holder", t("A B"), [](const Item& i) { return text_is(card(i).holder, "A B"); },
       [](const Item& i) { return !card(i).holder; }, true, u(0)},
      {"card", "number", t("4111"), [](const Item& i) { return text_is(card(i).number, "4111"); },
       [](const Item& i) { return !card(i).number; }, true, u(4111)},
      {"card", "exp_month", u(13), [](const Item& i) { return card(i).exp_month == 13; },
       [](const Item& i) { return !card(i).exp_month; }, true, t("12")},
      {"card", "exp_year", u(65535), [](const Item& i) { return card(i).exp_year == 65535; },
       [](const Item& i) { return !card(i).exp_year; }, true, neg(0)},
      {"card", "cvv", t("123"), [](const Item& i) { return text_is(card(i).cvv, "123"); },
       [](const Item& i) { return !card(i).cvv; }, true, u(123)},
      {"card", "pin", t("0000"), [](const Item& i) { return text_is(card(i).pin, "0000"); },
       [](const Item& i) { return !card(i).pin; }, true, b({0})},
      {"card", "brand", t("nessuna"), [](const Item& i) { return text_is(card(i).brand, "nessuna"); },
       [](const Item& i) { return !card(i).brand; }, true, kTrue},

      {"identity", "first_name", t("Anna"), [](const Item& i) { return text_is(ident(i).first_name, "Anna"); },
       [](const Item& i) { return !ident(i).first_name; }, true, u(1)},
      {"identity", "last_name", t("Rossi"), [](const Item& i) { return text_is(ident(i).last_name, "Rossi"); },
       [](const Item& i) { return !ident(i).last_name; }, true, u(1)},
      {"identity", "birth_date", map({{key("year"), u(0)}, {key("month"), u(2)}, {key("day"), u(31)}}),
       [](const Item& i) { return ident(i).birth_date == CalendarDate{0, 2, 31}; },
       [](const Item& i) { return !ident(i).birth_date; }, true, t("2000-01-01")},
      {"identity", "address", map({}), [](const Item& i) { return ident(i).address == Address(); },
       [](const Item& i) { return !ident(i).address; }, true, t("via")},
      {"identity", "phone", t("+39"), [](const Item& i) { return text_is(ident(i).phone, "+39"); },
       [](const Item& i) { return !ident(i).phone; }, true, u(39)},
      {"identity", "email", t("a@b"), [](const Item& i) { return text_is(ident(i).email, "a@b"); },
       [](const Item& i) { return !ident(i).email; }, true, array({t("a@b")})},
      {"identity", "tax_code", t("RSSNNA"), [](const Item& i) { return text_is(ident(i).tax_code, "RSSNNA"); },
       [](const Item& i) { return !ident(i).tax_code; }, true, b({1})},
      {"identity", "document", map({}), [](const Item& i) { return ident(i).document == IdentityDocument(); },
       [](const Item& i) { return !ident(i).document; }, true, array({})},

      {"address", "street", t("Via Roma"), [](const Item& i) { return text_is(ident(i).address->street, "Via Roma"); },
       [](const Item& i) { return !ident(i).address->street; }, true, u(1)},
      {"address", "city", t("Roma"), [](const Item& i) { return text_is(ident(i).address->city, "Roma"); },
       [](const Item& i) { return !ident(i).address->city; }, true, u(1)},
      {"address", "postal_code", t("00100"), [](const Item& i) { return text_is(ident(i).address->postal_code, "00100"); },
       [](const Item& i) { return !ident(i).address->postal_code; }, true, u(100)},
      {"address", "region", t("Lazio"), [](const Item& i) { return text_is(ident(i).address->region, "Lazio"); },
       [](const Item& i) { return !ident(i).address->region; }, true, u(1)},
      {"address", "country", t("IT"), [](const Item& i) { return text_is(ident(i).address->country, "IT"); },
       [](const Item& i) { return !ident(i).address->country; }, true, u(1)},

      {"document", "kind", t("passaporto"), [](const Item& i) { return text_is(ident(i).document->kind, "passaporto"); },
       [](const Item& i) { return !ident(i).document->kind; }, true, u(1)},
      {"document", "number", t("X1"), [](const Item& i) { return text_is(ident(i).document->number, "X1"); },
       [](const Item& i) { return !ident(i).document->number; }, true, u(1)},
      {"document", "issuer", t("Q"), [](const Item& i) { return text_is(ident(i).document->issuer, "Q"); },
       [](const Item& i) { return !ident(i).document->issuer; }, true, u(1)},
      {"document", "issued_on", map({{key("year"), u(2023)}, {key("month"), u(13)}, {key("day"), u(30)}}),
       [](const Item& i) { return ident(i).document->issued_on == CalendarDate{2023, 13, 30}; },
       [](const Item& i) { return !ident(i).document->issued_on; }, true, array({u(2023), u(1), u(1)})},
      {"document", "expires_on", map({{key("year"), u(65535)}, {key("month"), u(255)}, {key("day"), u(255)}}),
       [](const Item& i) { return ident(i).document->expires_on == CalendarDate{65535, 255, 255}; },
       [](const Item& i) { return !ident(i).document->expires_on; }, true, u(20300101)},

      {"date", "year", u(9999), [](const Item& i) { return ident(i).birth_date->year == 9999; }, {}, false, t("9999")},
      {"date", "month", u(0), [](const Item& i) { return ident(i).birth_date->month == 0; }, {}, false, neg(0)},
      {"date", "day", u(255), [](const Item& i) { return ident(i).birth_date->day == 255; }, {}, false, kTrue},

      {"field", "label", t("Codice"), [](const Item& i) { return i.fields[0].label.view() == "Codice"; }, {}, false,
       b({1})},
      {"field", "kind", t("hidden"), [](const Item& i) { return i.fields[0].kind == FieldKind::Hidden; }, {}, false,
       t("Hidden")},
      {"field", "value", t("v2"), [](const Item& i) { return i.fields[0].value.view() == "v2"; }, {}, false, u(2)},

      {"history", "value", t("p0"), [](const Item& i) { return i.password_history[0].value.view() == "p0"; }, {},
       false, u(0)},
      {"history", "changed_at", neg(0x7FFFFFFFFFFFFFFF),
       [](const Item& i) { return i.password_history[0].changed_at == INT64_MIN; }, {}, false, t("0")},
  };
}

// The record's base entries with `k` removed, then `extra` appended.
Entries without(const Entries& base, std::string_view k) {
  // Keys are compared in encoded form, so only the text-string form of k is removed, and every
  // copy of it.
  Entries out;
  for (const Entry& e : base)
    if (e.key != key(k)) out.push_back(e);
  return out;
}

TEST(DecodeItem, EveryFieldByTheSameVariants) {
  for (const Field& f : fields()) {
    SCOPED_TRACE(std::string(f.record) + "." + f.key);
    const Record& rec = record_of(f.record);
    // The record's other required entries stay in place, so the result of each variant depends on
    // this field alone.
    const Entries rest = without(rec.base, f.key);
    // Builds an item from the remaining entries plus the extra ones: none makes the field absent,
    // two make it repeated. Each call works on its own copy of the list, so variants do not affect
    // one another.
    auto body = [&](std::vector<Entry> extra) {
      Entries es = rest;
      for (Entry& e : extra) es.push_back(std::move(e));
      return rec.place(map(es));
    };
    auto fails = [&](const CborBytes& b, const char* variant) {
      auto r = decode(b);
      EXPECT_FALSE(r.has_value()) << variant;
      if (!r) {
        EXPECT_EQ(r.error(), kVoce) << variant;
      }
    };
    auto reads = [&](const CborBytes& b, const Check& check, const char* variant) {
      auto r = decode(b);
      // ASSERT_TRUE leaves only this lambda, so the check is skipped for a failed decode while the
      // other variants still run.
      ASSERT_TRUE(r.has_value()) << variant;
      EXPECT_TRUE(check(*r)) << variant;
    };

    reads(body({{key(f.key), f.good}}), f.holds_good, "present");
    reads(body({{bkey(f.key), f.good}}), f.holds_good, "byte-string key");
    // The tag is read through: whatever it says about the value, the field must come out as if it
    // were not there.
    reads(body({{key(f.key), tag(1, f.good)}}), f.holds_good, "tagged value");
    // A std::function converts to false when it is empty, which is how the table marks a required
    // key.
    if (f.holds_default) {
      reads(body({}), f.holds_default, "absent");
    } else {
      fails(body({}), "absent");
    }
    for (const CborBytes& n : {kNull, kUndefined}) {
      // Having a default is not enough for null to be accepted. Lists such as urls and tags, and
      // the favorite flag, may be left out but must not be null.
      if (f.null_absent && f.holds_default) {
        reads(body({{key(f.key), n}}), f.holds_default, "null");
      } else {
        fails(body({{key(f.key), n}}), "null");
      }
    }
    // Null counts as a missing value only when it stands bare; behind a tag it fails even for
    // fields that accept null.
    fails(body({{key(f.key), tag(1, kNull)}}), "tagged null");
    fails(body({{key(f.key), f.wrong}}), "wrong type");
    // A repeated key fails even when both values are equal, and the next line shows that the two
    // key forms count as the same key.
    fails(body({{key(f.key), f.good}, {key(f.key), f.good}}), "repeated");
    fails(body({{key(f.key), f.good}, {bkey(f.key), f.good}}), "repeated as byte-string key");
    // A key that differs only in case is unknown: skipped, and the field counts as missing.
    std::string upper = f.key;
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    if (f.holds_default) {
      reads(body({{key(upper), f.good}}), f.holds_default, "other case");
    } else {
      fails(body({{key(upper), f.good}}), "other case");
    }
  }
}

// A record with every field given, read in writer order, in reverse, as an indefinite map,
// and among unknown keys: always the same item.
TEST(DecodeItem, KeyOrderLengthFormAndUnknownKeysDoNotMatter) {
  // Gathers the good values of the table into one full map per record, keeping the records and
  // their keys in table order.
  std::vector<std::pair<const char*, Entries>> full;
  for (const Field& f : fields()) {
    auto it = std::find_if(full.begin(), full.end(), [&](auto& p) { return std::string_view(p.first) == f.record; });
    if (it == full.end()) {
      full.push_back({f.record, {}});
      // push_back may move the elements and invalidate iterators, so the position is taken again
      // afterwards.
      it = full.end() - 1;
    }
    it->second.push_back({key(f.key), f.good});
  }
  // A nested value with an integer key and a float inside. An integer key is an error in the item
  // map itself, but within a skipped value it only has to be well formed.
  const CborBytes unknown = map({{key("x"), array({array({map({{u(1), unhex("fb3ff0000000000000")}})})})}});
  for (auto& [name, entries] : full) {
    SCOPED_TRACE(name);
    const Record& rec = record_of(name);
    // The full map in table order is the yardstick; this test checks that the variants agree with
    // it, while the values themselves are checked field by field in the test above.
    auto expected = decode(rec.place(map(entries)));
    ASSERT_TRUE(expected.has_value());
    Entries reversed(entries.rbegin(), entries.rend());
    Entries noisy = entries;
    noisy.insert(noisy.begin() + 1, {key("zz"), unknown});
    // An unknown key may appear twice, unlike a known one, and the tagged null below is accepted
    // because nothing tries to read it as a field.
    noisy.push_back({key("zz"), t("again")});
    noisy.push_back({bkey("other"), tag(99, kNull)});
    // 55799 is the tag CBOR reserves for marking data as CBOR. For the item record it wraps the
    // entire body, so a tag is also accepted in front of the top-level map.
    for (const CborBytes& variant : {rec.place(map(reversed)), rec.place(map_indefinite(entries)),
                                 rec.place(map(noisy)), rec.place(tag(55799, map(entries)))}) {
      auto r = decode(variant);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(*r == *expected);
    }
  }
}

TEST(DecodeItem, MinimalItemTakesDefaults) {
  auto r = decode(map(item_base()));
  ASSERT_TRUE(r.has_value());
  // The version and type are not assigned here, so the comparison also requires a new Item to
  // start with version 1 and the type that "login" decodes to.
  Item expected;
  expected.title.assign("T");
  expected.created_at = 1;
  expected.modified_at = 2;
  EXPECT_TRUE(*r == expected);
}

TEST(DecodeItem, Values) {
  // Replaces a key: it is removed from the base if present and then appended, so it never appears
  // twice. The new value ends up last in the map.
  auto item_with = [](const char* k, const CborBytes& v) { return map(with(without(item_base(), k), {key(k), v})); };
  struct Case {
    const char* name;
    CborBytes body;
    // With an error set, the decode must fail with exactly that error and check is not used;
    // without one, check must be given, because it is called.
    std::optional<CoreError> error;  // none: reads
    Check check;
  };
  // A bignum with no leading zeros whose value lies far beyond 64 bits. The next one is longer, at
  // 21 bytes, but is worth only 5 and must be read, so leading zeros do not count against a
  // bignum.
  const CborBytes big17 = CborBytes(17, 0x01);
  CborBytes lead_zeros = CborBytes(20, 0);
  lead_zeros.push_back(0x05);
  // Some rows settle which rule wins. Versions that fit in 32 bits but are too new give their own
  // error, while 4294967296 is simply malformed, and a malformed title outranks a version of 2.
  // Tag 3 over 01 00 means -1 - 256 = -257. Text may come in chunks, but each chunk must be valid
  // UTF-8 by itself, so a character split as c3 and a8 is refused. Type names, folder ids and keys
  // may not be chunked at all. Huge declared lengths must end in the ordinary error, and bytes
  // after the first complete item are ignored.
  const Case cases[] = {
      {"v 1", item_with("v", u(1)), {}, [](const Item& i) { return i.v == 1; }},
      {"v 2", item_with("v", u(2)), CoreError::unsupported_version(2), {}},
      {"v max", item_with("v", u(4294967295u)), CoreError::unsupported_version(4294967295u), {}},
      {"v 2^32", item_with("v", u(4294967296ull)), kVoce, {}},
      {"v -1", item_with("v", neg(0)), kVoce, {}},
      {"v 2 and a wrong type", map(with(with(without(without(item_base(), "v"), "title"), {key("v"), u(2)}),
                                         {key("title"), u(1)})),
       kVoce, {}},
      {"created_at min", item_with("created_at", neg(0x7FFFFFFFFFFFFFFF)), {},
       [](const Item& i) { return i.created_at == INT64_MIN; }},
      {"created_at 2^63", item_with("created_at", u(0x8000000000000000ull)), kVoce, {}},
      {"created_at below min", item_with("created_at", neg(0x8000000000000000ull)), kVoce, {}},
      {"bignum with leading zeros", item_with("created_at", tag(2, b(lead_zeros))), {},
       [](const Item& i) { return i.created_at == 5; }},
      {"negative bignum", item_with("created_at", tag(3, b({0x01, 0x00}))), {},
       [](const Item& i) { return i.created_at == -257; }},
      {"bignum behind another tag", item_with("created_at", tag(7, tag(2, b({0x10})))), {},
       [](const Item& i) { return i.created_at == 16; }},
      {"bignum of 17 bytes", item_with("created_at", tag(2, b(big17))), kVoce, {}},
      {"bignum over text", item_with("created_at", tag(2, t("5"))), kVoce, {}},
      {"bignum over 2^63", item_with("created_at", tag(2, b({0x80, 0, 0, 0, 0, 0, 0, 0}))), kVoce, {}},
      {"exp_month 256", item_with("card", map({{key("exp_month"), u(256)}})), kVoce, {}},
      {"year 65536", item_with("identity", map({{key("birth_date"),
                                                  map({{key("year"), u(65536)}, {key("month"), u(1)}, {key("day"), u(1)}})}})),
       kVoce, {}},
      {"date without day", item_with("identity", map({{key("birth_date"), map({{key("year"), u(1)}, {key("month"), u(1)}})}})),
       kVoce, {}},
      {"type with capital", item_with("type", t("Login")), kVoce, {}},
      {"type as bytes", item_with("type", b({'n', 'o', 't', 'e'})), kVoce, {}},
      {"type indefinite", item_with("type", unhex("7f646e6f7465ff")), kVoce, {}},
      {"folder 15 bytes", item_with("folder", b(CborBytes(15, 1))), kVoce, {}},
      {"folder 17 bytes", item_with("folder", b(CborBytes(17, 1))), kVoce, {}},
      {"folder indefinite", item_with("folder", cat({unhex("5f"), b(CborBytes(8, 1)), b(CborBytes(8, 1)), unhex("ff")})), kVoce, {}},
      {"title in two chunks", item_with("title", cat({unhex("7f"), t("Po"), t("sta"), unhex("ff")})), {},
       [](const Item& i) { return i.title.view() == "Posta"; }},
      {"title split inside a character", item_with("title", cat({unhex("7f61c3"), unhex("61a8ff")})), kVoce, {}},
      {"title not utf-8", item_with("title", unhex("62c328")), kVoce, {}},
      {"title with a byte chunk", item_with("title", cat({unhex("7f"), b({0x41}), unhex("ff")})), kVoce, {}},
      {"field without value", item_with("fields", array({map({{key("label"), t("a")}, {key("kind"), t("text")}})})),
       kVoce, {}},
      {"field kind other", item_with("fields", array({map({{key("label"), t("a")}, {key("kind"), t("secret")},
                                                            {key("value"), t("")}})})),
       kVoce, {}},
      {"urls null", item_with("urls", kNull), kVoce, {}},
      {"urls empty", item_with("urls", array({})), {}, [](const Item& i) { return i.urls.empty(); }},
      {"urls indefinite", item_with("urls", unhex("9f6161ff")), {},
       [](const Item& i) { return i.urls.size() == 1 && i.urls[0].view() == "a"; }},
      {"integer key", map(with(item_base(), {u(1), u(1)})), kVoce, {}},
      {"indefinite key", map(with(item_base(), {unhex("7f6178ff"), u(1)})), kVoce, {}},
      {"key of 4,096 bytes", map(with(item_base(), {key(std::string(4096, 'k')), u(1)})), {},
       [](const Item& i) { return i.title.view() == "T"; }},
      {"key of 4,097 bytes", map(with(item_base(), {key(std::string(4097, 'k')), u(1)})), kVoce, {}},
      {"title key in other case, no title", map(with(without(item_base(), "title"), {key("Title"), t("T")})), kVoce, {}},
      {"float skipped", map(with(item_base(), {key("f"), unhex("fa3f800000")})), {}, [](const Item&) { return true; }},
      {"simple value 0 in a skipped value", map(with(item_base(), {key("s"), unhex("e0")})), kVoce, {}},
      {"simple value 255 in a skipped value", map(with(item_base(), {key("s"), unhex("f8ff")})), kVoce, {}},
      {"stray break in a skipped value", map(with(item_base(), {key("s"), unhex("ff")})), kVoce, {}},
      {"reserved head", map(with(item_base(), {key("s"), unhex("1c")})), kVoce, {}},
      {"huge declared list", cat({head(5, 6), t("urls"), unhex("9b7fffffffffffffff"), t("a")}), kVoce, {}},
      {"huge declared text", item_with("title", unhex("7b7fffffffffffffff")), kVoce, {}},
      {"trailing bytes", cat({map(item_base()), map(item_base()), unhex("ff00")}), {},
       [](const Item& i) { return i.title.view() == "T"; }},
      {"empty body", {}, kVoce, {}},
      {"top-level array", array({u(1)}), kVoce, {}},
      {"top-level text", t("v"), kVoce, {}},
      {"truncated map", truncated(map(item_base())), kVoce, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.body);
    // The error is read only after the decode is known to have failed, and the item only after it
    // is known to have succeeded.
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(c.check(*r));
    }
  }
  // The version is judged after the whole record: an unknown key does not hide it.
  auto v2 = decode(map(with(with(without(item_base(), "v"), {key("v"), u(2)}), {key("extra"), map({})})));
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error(), CoreError::unsupported_version(2));
}

// Maps and arrays nest at most 256 deep, the item map included.
TEST(DecodeItem, NestingBudget) {
  // 0x81 opens an array of one element and 0x80 is an empty array, so the value is exactly depth
  // arrays deep. The depth must be at least 1, because the last byte is overwritten.
  auto nested = [](std::size_t depth) {
    CborBytes v(depth, 0x81);
    v.back() = 0x80;
    return v;
  };
  // 255 arrays plus the item map make 256 levels, the last depth allowed; the next body has one
  // more.
  EXPECT_TRUE(decode(map(with(item_base(), {key("deep"), nested(255)}))).has_value());
  auto r = decode(map(with(item_base(), {key("deep"), nested(256)})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kVoce);
}

// Inside a skipped value a tag takes a level until its item ends, except a bignum's tag.
TEST(DecodeItem, NestingBudgetCountsSkippedTags) {
  // Gives depth - 1 arrays, then the one-byte tag, then an empty array, so an ordinary tag brings
  // the value to depth + 1 levels.
  auto tagged = [](std::size_t depth, std::uint8_t tag) {
    CborBytes v(depth, 0x81);
    v.back() = tag;
    v.push_back(0x80);
    return v;
  };
  // 253 arrays, the tag and the empty array take 255 levels, and the item map makes 256. With 255
  // as the argument the same count gives 257 and fails.
  EXPECT_TRUE(decode(map(with(item_base(), {key("deep"), tagged(254, 0xc1)}))).has_value());
  auto r = decode(map(with(item_base(), {key("deep"), tagged(255, 0xc1)})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kVoce);
  // 0xc2 is a bignum tag and takes no level: 254 arrays, the empty array and the item map are 256.
  // It passes although the tag stands before an array, since the value is skipped and not read as
  // a number.
  EXPECT_TRUE(decode(map(with(item_base(), {key("deep"), tagged(255, 0xc2)}))).has_value());
  // A run of tags nests as deep as it is long.
  CborBytes run(255, 0xc1);
  // The integer at the end takes no level, so 255 tags and the item map reach 256 exactly, and one
  // more tag in front goes over.
  run.push_back(0x00);
  EXPECT_TRUE(decode(map(with(item_base(), {key("deep"), run}))).has_value());
  run.insert(run.begin(), 0xc1);
  EXPECT_FALSE(decode(map(with(item_base(), {key("deep"), run}))).has_value());
}

TEST(DecodeItem, LengthLimit) {
  Item it;
  it.title.assign("x");
  auto small = encode_item(it);
  ASSERT_TRUE(small.has_value());
  // Sizes the title so that the encoding lands exactly on the limit. The small encoding already
  // counts one title byte, hence the + 1, and a title of 65,536 bytes or more needs a head four
  // bytes longer than the one-byte head of "x", hence the - 4. The size assertion below confirms
  // the arithmetic.
  it.title.assign(std::string(kMaxEncodedItem - small->size() - 4 + 1, 'x'));
  auto enc = encode_item(it);
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->size(), kMaxEncodedItem);
  auto r = decode_item(*enc);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r == it);
  CborBytes longer(enc->begin(), enc->end());
  // Trailing bytes are otherwise ignored, so this single extra byte can fail only through the
  // total length, which has an error of its own.
  longer.push_back(0);
  auto over = decode(longer);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), CoreError::format("voce troppo grande"));
}

// An item that mixes set, empty and absent values, for the round trip and the memory tests. It
// carries a card, an identity and a password together, as the decoder does not tie fields to the
// item's type.
Item full_item() {
  Item it;
  it.type = ItemKind::Card;
  it.title.assign("Carta \xe2\x82\xac");
  it.urls.emplace_back("https://a.test");
  it.urls.emplace_back("");
  // Present but empty, which must survive the round trip as different from a missing username.
  it.username.emplace("");
  it.password.emplace("pw");
  it.totp.emplace("otpauth://totp/x");
  it.notes.emplace("multi\nline");
  it.folder = Id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  it.tags.emplace_back("a");
  it.favorite = true;
  CustomField f;
  f.label.assign("PIN");
  f.kind = FieldKind::Hidden;
  it.fields.push_back(f);
  it.card.emplace();
  // The last test searches released memory for this exact text, so the two have to be changed
  // together.
  it.card->number.emplace("4111 1111 1111 1111");
  it.card->exp_month = 12;
  it.card->exp_year = 2027;
  it.card->brand.emplace("visa");
  it.identity.emplace();
  it.identity->birth_date = CalendarDate{1990, 2, 31};
  // Present with no values inside; it must come back as an empty address and not as a missing one.
  it.identity->address.emplace();
  it.identity->document.emplace();
  it.identity->document->issuer.emplace("Comune");
  it.identity->document->expires_on = CalendarDate{2031, 1, 1};
  PasswordHistoryEntry h;
  h.value.assign("old");
  h.changed_at = -5;
  it.password_history.push_back(h);
  // The two times are the ends of the signed 64-bit range, so the round trip also covers the
  // extremes of both integer forms.
  it.created_at = INT64_MIN;
  it.modified_at = INT64_MAX;
  // Zero is a time like any other here and must not be read back as absent.
  it.last_used_at = 0;
  it.trashed_at = 1700000000;
  return it;
}

TEST(DecodeItem, RoundTrip) {
  // The default item adds the opposite case, in which the optional values are absent and the lists
  // are empty.
  for (const Item& it : {full_item(), Item()}) {
    auto enc = encode_item(it);
    ASSERT_TRUE(enc.has_value());
    auto dec = decode_item(*enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_TRUE(*dec == it);
  }
}

// What a failed read leaves behind: every released block is zero.
TEST(DecodeItem, FailureWipesWhatWasRead) {
  // Static, so that the observer below can reach the counters without capturing anything. They are
  // set to zero again on the next line because they keep their values if the test runs more than
  // once in a process.
  static std::size_t blocks = 0, dirty = 0;
  blocks = dirty = 0;
  auto enc = encode_item(full_item());
  ASSERT_TRUE(enc.has_value());
  // Cut the body just before its end: everything but the last times has been read.
  CborBytes cut(enc->begin(), enc->end() - 3);
  // Installed only after encoding, so the blocks released by encode_item are not counted. The
  // observer reads the block's bytes, so it has to be called while the memory is still valid.
  detail::set_release_observer([](const void* p, std::size_t n) {
    ++blocks;
    auto c = static_cast<const unsigned char*>(p);
    if (std::any_of(c, c + n, [](unsigned char x) { return x != 0; })) ++dirty;
  });
  auto r = decode(cut);
  // Removed before the assertions: a failing ASSERT returns from the test at once and would leave
  // the observer active for later tests.
  detail::set_release_observer(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kVoce);
  // Without this lower bound, a run in which the observer was never called would also show no
  // dirty blocks and pass.
  EXPECT_GT(blocks, 10u);
  EXPECT_EQ(dirty, 0u);
}

// Neither a read nor a failed read leaves the card number in a released block, whatever released it.
TEST(DecodeItem, NoReleasedBlockHoldsTheSecret) {
  auto enc = encode_item(full_item());
  ASSERT_TRUE(enc.has_value());
  // Both the encoding and the cut copy exist before the scan starts and are destroyed after it
  // stops, so their own release is not part of the result.
  const SecretBytes cut(enc->begin(), enc->end() - 3);
  test::ReleaseScan scan("4111 1111 1111 1111");
  {
    // The inner scope ends before the scan stops, so the memory of the successfully decoded item
    // is released and examined as well.
    auto whole = decode_item(*enc);
    ASSERT_TRUE(whole.has_value());
    auto failed = decode_item(cut);
    ASSERT_FALSE(failed.has_value());
  }
  scan.stop();
  // Shows that the scan really saw released blocks, without which a count of zero holding the
  // number would prove nothing.
  EXPECT_GT(scan.released(), 10u);
  EXPECT_EQ(scan.holding(), 0u);
}

}  // namespace
}  // namespace quorel::core
