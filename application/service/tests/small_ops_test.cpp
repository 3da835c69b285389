/*
 * Calls the small service operations directly and checks their answers at the edges of their
 * limits, including the exact Italian error texts. The service cases share the fixture's started
 * service and its doubles, while the CBOR case needs no service and runs lookups on a map built by
 * hand. Lookups there end in one of three states: a usable value, nothing there, or a value that
 * cannot be used.
 */
#include "quorel/core/secret_key.hpp"
#include "small_ops_internal.hpp"
#include "service_fixture.hpp"

namespace quorel::service::test {
namespace {

class SmallOpsTest : public ServiceTest {};

// The count is in units, not bytes, so a two-byte character repeated 4,096 times stays 4,096
// characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

TEST_F(SmallOpsTest, ClipboardCopyLimitsCountCharacters) {
  auto& s = start();
  EXPECT_EQ(clipboard_copy_run(s, "").error(), (AppError{"niente da copiare", ErrorKind::InvalidInput}));
  // A limit counted in bytes would refuse this text, since 4,097 one-byte letters are already too
  // many below.
  auto ok = clipboard_copy_run(s, repeat("\xC3\xA8", 4096));  // 4,096 characters in 8,192 bytes
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->clears_in_seconds, 30u);
  // The refused empty text came earlier, so a count of 1 also shows that it never reached the
  // clipboard.
  EXPECT_EQ(d.clipboard->copies.load(), 1);
  EXPECT_EQ(clipboard_copy_run(s, repeat("a", 4097)).error(),
            (AppError{"testo da copiare troppo lungo", ErrorKind::InvalidInput}));
  d.clipboard->busy = true;
  EXPECT_EQ(clipboard_copy_run(s, "x").error(),
            (AppError{"gli appunti sono in uso da un altro programma: riprova", ErrorKind::Io}));
}

TEST_F(SmallOpsTest, InstallationInfoFollowsTheSetting) {
  auto& s = start();
  auto on = installation_info_run(s);
  EXPECT_TRUE(on.enabled);
  EXPECT_TRUE(on.id.has_value());
  EXPECT_FALSE(on.pending_delete);
  records::SettingsInput off;
  // The whole input is validated before it is saved, so these two must lie within bounds (at most
  // 240 minutes, 10 to 90 seconds) or the switch below would not be stored.
  off.auto_lock_minutes = 5;
  off.clipboard_clear_seconds = 30;
  off.installation_stats = false;
  ASSERT_TRUE(settings_set_run(s, off));
  auto after = installation_info_run(s);
  EXPECT_FALSE(after.enabled);
  EXPECT_FALSE(after.id.has_value());
  // Switching statistics off retires the current id to a list of pending deletions, so the id is
  // gone while its deletion is still owed.
  EXPECT_TRUE(after.pending_delete);
}

TEST_F(SmallOpsTest, StrengthEstimate) {
  auto& s = start();
  auto empty = strength_estimate_run(s, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->score, 0);
  auto strong = strength_estimate_run(s, kPassword);
  ASSERT_TRUE(strong);
  EXPECT_TRUE(strong->acceptable_as_primary);
  EXPECT_FALSE(strong->crack_time_offline_slow.display.empty());
  // Too long is an error, unlike the empty password above, which is a valid question with score 0.
  EXPECT_EQ(strength_estimate_run(s, repeat("a", 4097)).error(),
            (AppError{"password troppo lunga", ErrorKind::InvalidInput}));
}

TEST_F(SmallOpsTest, RecoveryHelpers) {
  auto& s = start();
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x3C);
  // This local hides the fixture's secret() helper for the rest of the test.
  core::SecretArray<32> secret(raw);
  const auto text = recovery_code_text(secret);
  EXPECT_EQ(text.size(), 66u);
  auto parsed = core::parse_recovery_code(text.view());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), parsed->span().begin()));
  // Making the text clears the caller's secret. The comparison above and the key built below
  // therefore use raw, which keeps its bytes.
  EXPECT_EQ(secret, core::SecretArray<32>());
  core::HardwareKeyParams params;
  params.credential_id = {1, 2, 3};
  params.salt.fill(9);
  auto key = recovery_result_build(s, std::string("Chiave blu"), params, core::SecretArray<32>(raw));
  EXPECT_EQ(key.params, params);
  EXPECT_EQ(key.name, std::optional<std::string>("Chiave blu"));
  EXPECT_EQ(key.at, clock->unix_now());
}

TEST(CborLookup, FindAndGet) {
  using CK = CborValue::Kind;
  auto text = [](std::string t) {
    CborValue v;
    v.kind = CK::Text;
    v.text = std::move(t);
    return v;
  };
  // CBOR stores a negative integer as -1 - m, so the magnitude is one less than the absolute
  // value: -1 has m = 0.
  auto integer = [](bool negative, std::uint64_t m) {
    CborValue v;
    v.kind = CK::Integer;
    v.negative = negative;
    v.magnitude = m;
    return v;
  };
  CborValue map;
  map.kind = CK::Map;
  CborValue bytes_key;
  bytes_key.kind = CK::Bytes;
  bytes_key.bytes = {'n'};
  map.entries.push_back({bytes_key, integer(false, 1)});  // not a text key: passed over
  map.entries.push_back({text("n"), integer(false, 42)});
  map.entries.push_back({text("n"), integer(false, 43)});  // a later duplicate is not seen
  // 2^63 is one more than the largest int64, so the lookup must refuse it instead of wrapping to a
  // negative number.
  map.entries.push_back({text("big"), integer(false, std::uint64_t{1} << 63)});
  // -1 - (2^63 - 1) is -2^63, the smallest int64, which still fits.
  map.entries.push_back({text("min"), integer(true, (std::uint64_t{1} << 63) - 1)});
  map.entries.push_back({text("nul"), CborValue{}});
  map.entries.push_back({text("s"), text("ciao")});
  map.entries.push_back({text("long"), text(std::string(321, 'x'))});
  // With the entry before it this brackets the text limit: 320 bytes are found, 321 are invalid.
  map.entries.push_back({text("edge"), text(std::string(320, 'x'))});

  struct FindCase {
    const char* key;
    LookupState state;
    std::int64_t value;
  };
  const FindCase finds[] = {
      {"n", LookupState::Found, 42},
      {"big", LookupState::Invalid, 0},
      {"min", LookupState::Found, std::numeric_limits<std::int64_t>::min()},
      {"nul", LookupState::None, 0},
      {"absent", LookupState::None, 0},
      {"s", LookupState::Invalid, 0},
  };
  for (const auto& c : finds) {
    const auto r = cbor_map_text_find(map, c.key);
    EXPECT_EQ(r.state, c.state) << c.key;
    // The value is compared only for a found entry; the 0 in the other rows is not checked.
    if (c.state == LookupState::Found) {
      EXPECT_EQ(r.value, c.value) << c.key;
    }
  }
  EXPECT_EQ(cbor_map_text_get(map, "s").value, "ciao");
  EXPECT_EQ(cbor_map_text_get(map, "long").state, LookupState::Invalid);
  EXPECT_EQ(cbor_map_text_get(map, "edge").state, LookupState::Found);
  // A present value of the wrong type is Invalid, while a null one counts as None, just like an
  // absent key.
  EXPECT_EQ(cbor_map_text_get(map, "n").state, LookupState::Invalid);
  EXPECT_EQ(cbor_map_text_get(map, "nul").state, LookupState::None);
}

}  // namespace
}  // namespace quorel::service::test
