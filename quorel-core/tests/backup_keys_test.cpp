/*
 * Tests the backup header and slot-copy codecs against CBOR assembled by hand. Small helpers
 * encode single items, header_entries lists a valid header as encoded key and value pairs, and
 * replace, remove and add derive variants of it. map joins the pairs into a body and read decodes
 * that. As the pairs are plain bytes, a case can plant a malformed or repeated item that the
 * writer would not produce by itself.
 */
#include "quorel/core/backup_keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorel::core {
namespace {

using KeyBytes = std::vector<std::uint8_t>;

using test_support::cat;
using test_support::Entries;
using test_support::Entry;
using test_support::map_indefinite;
using test_support::unhex;

// Runs `f` on a writer over a fresh buffer and returns the bytes. The result may be a mere
// fragment, such as a map head without its entries.
template <class F>
KeyBytes written(F f) {
  KeyBytes out;
  CborWriter w(out);
  f(w);
  return out;
}
KeyBytes text(std::string_view s) { return written([&](CborWriter& w) { w.write_text(s); }); }
KeyBytes bytes(const KeyBytes& b) { return written([&](CborWriter& w) { w.write_bytes(b); }); }
KeyBytes uint(std::uint64_t v) { return written([&](CborWriter& w) { w.write_uint(v); }); }
KeyBytes sint(std::int64_t v) { return written([&](CborWriter& w) { w.write_int(v); }); }

// Gives id, nonce and wrapped key different fill bytes (1, 2 and 3 for fill 1), so mixed-up fields
// show in a comparison. The params bytes open a one-entry CBOR map but lack its value, so they
// must be carried as opaque bytes.
KeySlot primary_slot(std::uint8_t fill) {
  KeySlot s;
  s.id.fill(fill);
  s.kind = SlotKind::Primary;
  s.params = {0xA1, 0x00};
  s.nonce.fill(static_cast<std::uint8_t>(fill + 1));
  s.wrapped_vmk.assign(48, static_cast<std::uint8_t>(fill + 2));
  return s;
}

KdfParams kdf() {
  KdfParams p;
  p.memory_kib = 262144;
  p.iterations = 3;
  p.parallelism = 4;
  p.salt.fill(9);
  return p;
}

// Writes a definite-length head for the number of entries and appends them in the given order.
// Nothing here rejects duplicates, which lets cases repeat a key.
KeyBytes map(const Entries& es) {
  KeyBytes out = written([&](CborWriter& w) { w.write_map(es.size()); });
  for (const Entry& e : es) out = cat({out, e.key, e.value});
  return out;
}

// A header in writer form: a mode-1 backup with one slot copy.
Entries header_entries() {
  const SlotCopy copy = *slot_copy_from_slot(primary_slot(1));
  // password_wrap is the one known field left out, so a case can add it without creating a
  // duplicate.
  return {
      {text("backup_id"), bytes(KeyBytes(16, 0xB1))},
      {text("vault_id"), bytes(KeyBytes(16, 0xB2))},
      {text("format_version"), uint(1)},
      {text("vault_name"), text("Personale")},
      {text("created_at"), sint(1700000000)},
      {text("app_version"), text("1.0.0")},
      {text("mode"), uint(1)},
      {text("primary_slots"), written([&](CborWriter& w) { slot_copies_encode(std::span(&copy, 1), w); })},
      {text("stream_nonce"), bytes(KeyBytes(19, 0xB3))},
      {text("chunk_len"), uint(65536)},
  };
}
// Expects the key to occur once, because the value is moved into the first match. A key that is
// not found leaves the header valid and unchanged, so a misspelt name would quietly test the
// baseline.
Entries replace(Entries es, std::string_view key, KeyBytes value) {
  for (Entry& e : es)
    if (e.key == text(key)) e.value = std::move(value);
  return es;
}
Entries remove(Entries es, std::string_view key) {
  // Compares encoded text keys, so a byte-string key with the same letters stays.
  std::erase_if(es, [&](const Entry& e) { return e.key == text(key); });
  return es;
}
Entries add(Entries es, KeyBytes key, KeyBytes value) {
  es.push_back({std::move(key), std::move(value)});
  return es;
}

// Does not ask whether the input was used up, so trailing bytes pass unnoticed here; the end of
// HeaderValues checks them.
CborResult<BackupHeader> read(const KeyBytes& b) {
  CborReader r(b);
  return backup_header_decode(r);
}

// The position in `names` is the expected field number, so the order of this list matters. 11, one
// past the last, is the answer for an unknown name.
TEST(BackupKeys, HeaderFieldNumbers) {
  const char* names[] = {"backup_id", "vault_id",      "format_version", "vault_name",   "created_at", "app_version",
                         "mode",      "primary_slots", "password_wrap",  "stream_nonce", "chunk_len"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(backup_header_field_str(names[i]), i);
    const std::string_view n = names[i];
    EXPECT_EQ(backup_header_field_bytes({reinterpret_cast<const std::uint8_t*>(n.data()), n.size()}), i);
  }
  for (const char* other : {"Mode", "mode ", "", "chunk"}) EXPECT_EQ(backup_header_field_str(other), 11u);
  // The trailing NUL must count as part of the key; a comparison that stopped at NUL would wrongly
  // find "mode".
  const std::uint8_t with_nul[] = {'m', 'o', 'd', 'e', 0};
  EXPECT_EQ(backup_header_field_bytes(with_nul), 11u);
}

TEST(BackupKeys, CopiesAreExactAndOnlyOfPrimarySlots) {
  const KeySlot slots[] = {primary_slot(1), primary_slot(2), primary_slot(3), primary_slot(4)};
  auto copies = slot_copies_collect(slots);
  ASSERT_TRUE(copies.has_value());
  ASSERT_EQ(copies->size(), 4u);
  KeyBytes encoded = written([&](CborWriter& w) { slot_copies_encode(*copies, w); });
  // 0x84 is the head of a CBOR array of four items.
  EXPECT_EQ(encoded[0], 0x84);
  KeyBytes one = written([&](CborWriter& w) { slot_copy_encode((*copies)[0], w); });
  // a4 opens a map of four, 62 6964 is the text "id", and 50 starts a byte string of 16. This pins
  // the first key as well as the sizes.
  EXPECT_EQ(KeyBytes(one.begin(), one.begin() + 5), unhex("a462696450"));
  // 6b starts the 11-letter text "wrapped_vmk" and 58 30 a byte string of 48. The bytes are 3
  // because slot 1 fills its wrapped key with fill + 2.
  const KeyBytes tail = cat({unhex("6b777261707065645f766d6b5830"), KeyBytes(48, 3)});
  EXPECT_EQ(KeyBytes(one.end() - std::ssize(tail), one.end()), tail);
  CborReader r(encoded);
  auto back = slot_copies_decode(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *copies);
  EXPECT_TRUE(r.at_end());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*back)[i].id, slots[i].id);
    EXPECT_EQ((*back)[i].params, slots[i].params);
    EXPECT_EQ((*back)[i].nonce, slots[i].nonce);
    EXPECT_EQ((*back)[i].wrapped_vmk, slots[i].wrapped_vmk);
  }

  // One recovery slot must fail the whole collection instead of being skipped, while an empty list
  // succeeds with no copies.
  KeySlot recovery = primary_slot(5);
  recovery.kind = SlotKind::Recovery;
  const KeySlot mixed[] = {primary_slot(1), recovery};
  EXPECT_EQ(slot_copies_collect(mixed).error(), CoreError::format("tipo di slot"));
  EXPECT_EQ(slot_copy_from_slot(recovery).error(), CoreError::format("tipo di slot"));
  auto none = slot_copies_collect({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Decodes a plain header once as the baseline, then requires differently encoded bodies with the
// same meaning to compare equal to it.
TEST(BackupKeys, HeaderReadsEveryForm) {
  auto expected = read(map(header_entries()));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(expected->vault_name, "Personale");
  EXPECT_EQ(expected->mode, BackupMode::SlotCopies);
  ASSERT_EQ(expected->primary_slots.size(), 1u);
  EXPECT_EQ(expected->primary_slots[0], *slot_copy_from_slot(primary_slot(1)));
  EXPECT_FALSE(expected->password_wrap.has_value());
  EXPECT_EQ(expected->chunk_len, 65536u);

  Entries reversed = header_entries();
  std::reverse(reversed.begin(), reversed.end());
  // Encodes {"a": [[], [[null, undefined]], true]}, so skipping an unknown key has to walk nested
  // containers and simple values.
  const KeyBytes nested_unknown = unhex("a1616183808182f6f7f5");
  // The same copy as primary_slot(1) in indefinite form: 9f opens the array, bf the map and 5f a
  // chunked byte string, and ff closes whichever is open. The wrapped key comes in chunks of 40
  // and 8 bytes, 48 in total, and the last three ff bytes end string, map and array.
  const KeyBytes indefinite_copy =
      cat({unhex("9fbf"), text("id"), bytes(KeyBytes(16, 1)), text("params"), unhex("5f42a100ff"),
           text("nonce"), bytes(KeyBytes(24, 2)), text("wrapped_vmk"), unhex("5f"), bytes(KeyBytes(40, 3)), bytes(KeyBytes(8, 3)),
           unhex("ffffff")});
  struct Case {
    const char* name;
    KeyBytes body;
  };
  // Tag 24 (d818) around the header is ignored, and a byte-string key counts like the text key.
  // The chunks "Per" and "sonale" must join into "Personale". An unknown key may repeat, whereas
  // HeaderValues refuses a second "mode".
  const Case same[] = {
      {"reversed keys", map(reversed)},
      {"indefinite map", map_indefinite(header_entries())},
      {"tagged header", cat({unhex("d818"), map(header_entries())})},
      {"mode as byte-string key", map(add(remove(header_entries(), "mode"), bytes(KeyBytes{'m', 'o', 'd', 'e'}), uint(1)))},
      {"unknown key twice", map(add(add(header_entries(), text("extra"), nested_unknown), text("extra"), nested_unknown))},
      {"indefinite strings", map(replace(replace(header_entries(), "vault_name", unhex("7f6350657266736f6e616c65ff")),
                                         "primary_slots", indefinite_copy))},
      {"password_wrap null", map(add(header_entries(), text("password_wrap"), unhex("f6")))},
      {"password_wrap undefined", map(add(header_entries(), text("password_wrap"), unhex("f7")))},
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.name);
    auto h = read(c.body);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, *expected);
  }
}

TEST(BackupKeys, HeaderValues) {
  // A complete password_wrap value; the count of 3 must match the pairs written below it.
  const KeyBytes wrap = written([](CborWriter& w) {
    w.write_map(3);
    w.write_text("kdf");
    kdf_params_encode(kdf(), w);
    w.write_text("nonce").write_bytes(KeyBytes(24, 7));
    w.write_text("wrapped_vmk").write_bytes(KeyBytes(48, 8));
  });
  // 81a3 is an array holding one map of three entries, so the map is well formed and just lacks
  // params. The next constant uses a4 because it has all four.
  const KeyBytes copy_without_params = cat({unhex("81a3"), text("id"), bytes(KeyBytes(16, 1)), text("nonce"),
                                         bytes(KeyBytes(24, 1)), text("wrapped_vmk"), bytes(KeyBytes(48, 1))});
  const KeyBytes copy_empty_wrapped = cat({unhex("81a4"), text("id"), bytes(KeyBytes(16, 1)), text("params"), bytes({}),
                                        text("nonce"), bytes(KeyBytes(24, 1)), text("wrapped_vmk"), bytes({})});
  // Builds `depth` arrays inside one another, the innermost empty: nested(3) is 81 81 80. `depth`
  // must be at least 1, since back() needs an element.
  auto nested = [](std::size_t depth) {
    KeyBytes v(depth, 0x81);
    v.back() = 0x80;
    return v;
  };
  // 0x93 heads an array of 19 small integers. It has as many elements as the nonce has bytes, yet
  // must be refused because it is not a byte string.
  KeyBytes array19;
  array19.push_back(0x93);
  for (int i = 0; i < 19; ++i) array19.push_back(1);
  using Check = std::function<bool(const BackupHeader&)>;
  struct Case {
    const char* name;
    Entries entries;
    Check check;  // empty: a failure
  };
  const Entries base = header_entries();
  // Many cases sit in pairs around a limit: a key of 4,096 bytes passes and 4,097 fails, and an
  // unknown value may nest 255 deep but not 256. c24102 is a bignum holding 2, so it must read as
  // mode 2. A bare null for password_wrap means absent, yet it still uses up the key, so a map
  // after it is a duplicate; a tagged null (c1f6) is refused. In 62c328 the byte c3 needs a
  // continuation byte, which 28 is not.
  const Case cases[] = {
      {"mode 2 as a bignum", replace(base, "mode", unhex("c24102")),
       [](const BackupHeader& h) { return h.mode == BackupMode::Password; }},
      {"mode 0", replace(base, "mode", uint(0)), {}},
      {"mode 3", replace(base, "mode", uint(3)), {}},
      {"mode -1", replace(base, "mode", sint(-1)), {}},
      {"mode twice", add(base, text("mode"), uint(1)), {}},
      {"created_at -1", replace(base, "created_at", sint(-1)), [](const BackupHeader& h) { return h.created_at == -1; }},
      {"created_at 2^63", replace(base, "created_at", uint(1ull << 63)), {}},
      {"format_version 2^32", replace(base, "format_version", uint(1ull << 32)), {}},
      {"password wrap and copies both", add(base, text("password_wrap"), wrap),
       [&](const BackupHeader& h) {
         return h.password_wrap && h.password_wrap->kdf == kdf() && h.password_wrap->wrapped_vmk == KeyBytes(48, 8) &&
                h.primary_slots.size() == 1;
       }},
      {"password_wrap null then a map", add(add(base, text("password_wrap"), unhex("f6")), text("password_wrap"), wrap),
       {}},
      {"password_wrap tagged null", add(base, text("password_wrap"), unhex("c1f6")), {}},
      {"primary_slots missing", remove(base, "primary_slots"), [](const BackupHeader& h) { return h.primary_slots.empty(); }},
      {"primary_slots empty", replace(base, "primary_slots", unhex("80")),
       [](const BackupHeader& h) { return h.primary_slots.empty(); }},
      {"primary_slots null", replace(base, "primary_slots", unhex("f6")), {}},
      {"copy without params", replace(base, "primary_slots", copy_without_params), {}},
      {"copy with empty wrapped key", replace(base, "primary_slots", copy_empty_wrapped),
       [](const BackupHeader& h) { return h.primary_slots.at(0).wrapped_vmk.empty(); }},
      {"copy params as array", replace(base, "primary_slots",
                                       cat({unhex("81a4"), text("id"), bytes(KeyBytes(16, 1)), text("params"), unhex("8101"),
                                            text("nonce"), bytes(KeyBytes(24, 1)), text("wrapped_vmk"), bytes({})})),
       {}},
      {"stream_nonce of 18", replace(base, "stream_nonce", bytes(KeyBytes(18, 0))), {}},
      {"stream_nonce of 20", replace(base, "stream_nonce", bytes(KeyBytes(20, 0))), {}},
      {"stream_nonce as array", replace(base, "stream_nonce", array19), {}},
      {"backup_id indefinite", replace(base, "backup_id", cat({unhex("5f"), bytes(KeyBytes(16, 1)), unhex("ff")})), {}},
      {"chunk_len 1", replace(base, "chunk_len", uint(1)), [](const BackupHeader& h) { return h.chunk_len == 1; }},
      {"chunk_len missing", remove(base, "chunk_len"), {}},
      {"vault_name as bytes", replace(base, "vault_name", bytes({'a'})), {}},
      {"key of 4,096 bytes", add(base, text(std::string(4096, 'k')), uint(0)), [](const BackupHeader&) { return true; }},
      {"key of 4,097 bytes", add(base, text(std::string(4097, 'k')), uint(0)), {}},
      {"integer key", add(base, uint(1), uint(0)), {}},
      {"unknown value 255 deep", add(base, text("deep"), nested(255)), [](const BackupHeader&) { return true; }},
      {"unknown value 256 deep", add(base, text("deep"), nested(256)), {}},
      {"simple value in an unknown value", add(base, text("s"), unhex("e0")), {}},
      {"float in an unknown value", add(base, text("f"), unhex("fb4000000000000000")),
       [](const BackupHeader&) { return true; }},
      {"bad UTF-8 in an unknown value", add(base, text("s"), unhex("62c328")), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = read(map(c.entries));
    // An empty std::function converts to false, so cases written with {} take the failure branch.
    if (c.check) {
      ASSERT_TRUE(h.has_value());
      EXPECT_TRUE(c.check(*h));
    } else {
      EXPECT_FALSE(h.has_value());
    }
  }
  // Truncated anywhere: a failure, never a partial header.
  const KeyBytes full = map(header_entries());
  // Starts with no input at all and stops one byte short of the full header, which would decode.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto h = read(KeyBytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_FALSE(h.has_value()) << n;
  }
  // The reader stops after the map; what follows is left for the caller.
  KeyBytes followed = cat({full, unhex("00")});
  CborReader r(followed);
  EXPECT_TRUE(backup_header_decode(r).has_value());
  EXPECT_EQ(r.remaining(), 1u);
}

}  // namespace
}  // namespace quorel::core
