/*
 * Pins down the settings record in its two roles: as a file read from and written to text, and as
 * the argument of a command. Both accept an object or an array in member order, but they treat the
 * last four members differently: absent ones take defaults in the file and stay empty in the
 * argument. File errors carry a line and column, while argument errors are found in an already
 * parsed value and name the argument and command instead. Expected messages are compared whole, so
 * any change of wording or position shows up here.
 */
#include "quorel/records/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::outcome;
using testing::parse;
using testing::str;

// Compared byte for byte: key order, two-space indentation and the missing final line break are
// all part of the expected file.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"autoLockMinutes\": 5,\n"
    "  \"lockOnSleep\": true,\n"
    "  \"lockOnScreenLock\": true,\n"
    "  \"lockOnMinimize\": false,\n"
    "  \"clipboardClearSeconds\": 30,\n"
    "  \"screenCaptureProtection\": true,\n"
    "  \"language\": \"it\",\n"
    "  \"theme\": \"dark\",\n"
    "  \"breachCheck\": false,\n"
    "  \"quickUnlockDays\": 14,\n"
    "  \"updateChannel\": \"stable\",\n"
    "  \"installationStats\": true\n"
    "}";

TEST(SettingsFile, WrittenPrettyWithoutFinalLineBreakAndReadBack) {
  EXPECT_EQ(str(settings_record_write(Settings{})), kDefaultFile);

  Settings changed;
  // Nine of the twelve members move away from their defaults, so one that is lost in writing, or
  // read into the wrong place, spoils the comparison. Zero minutes is among them and must come
  // back as 0, not as the default 5.
  changed.auto_lock_minutes = 0;
  changed.lock_on_minimize = true;
  changed.clipboard_clear_seconds = 90;
  changed.language = LanguageSetting::System;
  changed.theme = ThemeSetting::Light;
  changed.breach_check = true;
  changed.quick_unlock_days = 30;
  changed.update_channel = UpdateChannel::Beta;
  changed.installation_stats = false;
  const std::string text = str(settings_record_write(changed));
  auto back = settings_record_read(text);
  // Stops here on failure, since dereferencing `back` needs a value; the message shows the
  // reader's own text.
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, changed);

  // The compact reply has the same keys in the same order.
  core::SecretString reply;
  JsonWriter w(reply);
  value_write(w, changed);
  // The ordered variant keeps the keys as they were written. The ordinary `nlohmann::json` would
  // sort them and hide a wrong order.
  const auto json = nlohmann::ordered_json::parse(str(reply));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"autoLockMinutes", "lockOnSleep", "lockOnScreenLock", "lockOnMinimize",
                                            "clipboardClearSeconds", "screenCaptureProtection", "language", "theme",
                                            "breachCheck", "quickUnlockDays", "updateChannel", "installationStats"}));
  // No key or value in this reply contains a space or line break, so finding one would mean that
  // layout was written.
  EXPECT_EQ(str(reply).find_first_of(" \n"), std::string::npos);
}

// Unknown keys are skipped with whatever they hold, and keys are matched by exact case, so `Theme`
// is unknown while a second `theme` is an error.
TEST(SettingsFile, ReadingMissingUnknownRepeatedAndBadMembers) {
  const std::string first_eight =
      R"("autoLockMinutes": 10, "lockOnSleep": false, "lockOnScreenLock": true, "lockOnMinimize": true,
         "clipboardClearSeconds": 45, "screenCaptureProtection": false, "language": "en", "theme": "light")";
  // A repeated key is reported just past its closing quote: 106 characters plus the 9 of `,
  // "theme"` make 115, so column 116. A wrong `null` is reported at its last letter: 106 plus 21
  // is 127. Arrays need at least the first eight elements and take at most twelve. A variant may
  // also be written as an object with a null value, as in `{"dark": null}`.
  const struct {
    std::string text;
    const char* result;
  } cases[] = {
      {"{" + first_eight + "}", "ok"},
      {"{" + first_eight + R"(, "extra": {"deep": [1, {"x": null}]}, "Theme": 5})", "ok"},
      {"{" + first_eight + R"(, "theme": {"light": null}})", "duplicate field `theme` at line 2 column 116"},
      {"{" + first_eight + R"(, "breachCheck": null})", "invalid type: null, expected a boolean at line 2 column 127"},
      {R"({"autoLockMinutes": 10})", "missing field `lockOnSleep` at line 1 column 23"},
      {R"([10, false, true, true, 45, false, "en", "light"])", "ok"},
      {R"([10, false, true, true, 45, false, "en"])",
       "invalid length 7, expected struct Settings with 12 elements at line 1 column 40"},
      {R"([10, false, true, true, 45, false, "en", "light", false, 14, "stable", true, 0])",
       "invalid length 13, expected fewer elements in array at line 1 column 79"},
      {R"([10, false, true, true, 45.0, false, "en", "light"])",
       "invalid type: floating point `45.0`, expected u64 at line 1 column 28"},
      {R"([10, false, true, true, 45, false, "en", "Dark"])",
       "unknown variant `Dark`, expected one of `dark`, `light`, `system` at line 1 column 47"},
      {R"([10, false, true, true, 45, false, "en", {"dark": null}])", "ok"},
      {R"([10, false, true, true, 45, false, "en", null])", "expected value at line 1 column 42"},
      {"42", "invalid type: integer `42`, expected struct Settings at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {"\xEF\xBB\xBF{" + first_eight + "}", "expected value at line 1 column 1"},
      {"{" + first_eight + "}\n", "ok"},
      {"{" + first_eight + "} {}", "trailing characters at line 2 column 109"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(settings_record_read(c.text)), c.result) << c.text;
}

// Eight elements are the shortest accepted array. The values given differ from the usual defaults
// where possible, so the four filled in at the end stand apart from those read.
TEST(SettingsFile, AbsentLastFourTakeTheirDefaults) {
  auto s = settings_record_read(R"([0, true, false, false, 10, true, "system", "dark"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->auto_lock_minutes, 0u);
  EXPECT_EQ(s->language, LanguageSetting::System);
  EXPECT_FALSE(s->breach_check);
  EXPECT_EQ(s->quick_unlock_days, 14u);
  EXPECT_EQ(s->update_channel, UpdateChannel::Stable);
  EXPECT_TRUE(s->installation_stats);
}

// Unlike the file, the argument accepts `null` for the last four members, and absent and null give
// the same record.
TEST(SettingsArgument, TheFourOptionalMembersMayBeAbsentOrNull) {
  const std::string first_eight =
      R"("autoLockMinutes": 10, "lockOnSleep": false, "lockOnScreenLock": true, "lockOnMinimize": true,
         "clipboardClearSeconds": 45, "screenCaptureProtection": false, "language": {"en": null}, "theme": "light")";
  // `lock_on_sleep` and the capture protection are not set because the input sends false for them
  // and the comparison relies on false being what a fresh `SettingsInput` holds.
  SettingsInput expected;
  expected.auto_lock_minutes = 10;
  expected.lock_on_screen_lock = true;
  expected.lock_on_minimize = true;
  expected.clipboard_clear_seconds = 45;
  expected.language = LanguageSetting::En;
  expected.theme = ThemeSetting::Light;

  // The same record as an object and as an array, each with the last four absent and then null.
  // The raw strings are wrapped in `std::string` because the list needs one element type.
  for (const std::string& json :
       {"{" + first_eight + "}",
        "{" + first_eight + R"(, "breachCheck": null, "quickUnlockDays": null, "updateChannel": null, "installationStats": null})",
        std::string(R"([10, false, true, true, 45, false, "en", "light"])"),
        std::string(R"([10, false, true, true, 45, false, "en", "light", null, null, null, null])")}) {
    auto input = settings_input_read(parse(json));
    ASSERT_TRUE(input) << json << ": " << input.error().text;
    EXPECT_EQ(*input, expected) << json;
  }

  // An explicit false must arrive as a present false: `installation_stats` is compared with a
  // value, and an empty optional would not equal it.
  auto full = settings_input_read(parse("{" + first_eight +
                                        R"(, "breachCheck": true, "quickUnlockDays": 7, "updateChannel": "beta",
                                           "installationStats": false})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->breach_check, true);
  EXPECT_EQ(full->quick_unlock_days, 7u);
  EXPECT_EQ(full->update_channel, UpdateChannel::Beta);
  EXPECT_EQ(full->installation_stats, false);
}

TEST(SettingsArgument, Refusals) {
  // Leaves out `clipboardClearSeconds` so that a case can supply its own value without repeating
  // the key.
  const std::string first_seven =
      R"("autoLockMinutes": 10, "lockOnSleep": false, "lockOnScreenLock": true, "lockOnMinimize": true,
         "screenCaptureProtection": false, "language": "en", "theme": "light")";
  // Limits are tested one step outside: -1 for an unsigned number, and 4294967296, one above the
  // largest u32. `30.0` is refused although it is a whole number. The argument itself may not be
  // null, even though four of its members may, and a missing `settings` key has a message of its
  // own.
  const struct {
    std::string args;
    const char* result;
  } cases[] = {
      {R"({"settings": {"autoLockMinutes": 5}})",
       "invalid args `settings` for command `settings_set`: missing field `lockOnSleep`"},
      {R"({"settings": {)" + first_seven + R"(, "clipboardClearSeconds": 30.0}})",
       "invalid args `settings` for command `settings_set`: invalid type: floating point `30.0`, expected u64"},
      {R"({"settings": {)" + first_seven + R"(, "clipboardClearSeconds": -1}})",
       "invalid args `settings` for command `settings_set`: invalid value: integer `-1`, expected u64"},
      {R"({"settings": {)" + first_seven + R"(, "clipboardClearSeconds": 30, "updateChannel": "nightly"}})",
       "invalid args `settings` for command `settings_set`: unknown variant `nightly`, expected `stable` or `beta`"},
      {R"({"settings": {)" + first_seven + R"(, "clipboardClearSeconds": 30, "quickUnlockDays": 4294967296}})",
       "invalid args `settings` for command `settings_set`: invalid value: integer `4294967296`, expected u32"},
      {R"({"settings": [10, false, true, true, 45, false, "en"]})",
       "invalid args `settings` for command `settings_set`: invalid length 7, expected struct SettingsInput with 12 "
       "elements"},
      {R"({"settings": [10, false, true, true, 45, false, "en", "light", null, null, null, null, null]})",
       "invalid args `settings` for command `settings_set`: invalid length 13, expected fewer elements in array"},
      {R"({"settings": 5})",
       "invalid args `settings` for command `settings_set`: invalid type: integer `5`, expected struct SettingsInput"},
      {R"({"settings": null})",
       "invalid args `settings` for command `settings_set`: invalid type: null, expected struct SettingsInput"},
      {R"({})", "invalid args `settings` for command `settings_set`: command settings_set missing required key settings"},
  };
  for (const auto& c : cases) {
    // The command name passed here is the one that appears in the expected messages.
    EXPECT_EQ(outcome(settings_input_arg_read(parse(c.args), "settings_set")), c.result) << c.args;
  }
}

}  // namespace
}  // namespace quorel::records
