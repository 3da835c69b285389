/*
 * Fixes the text names of ErrorKind and ImportWarningCode and the JSON forms an error code can
 * take. kCodes is the shared reference: its order gives the number cast to ErrorKind, and its
 * texts serve both as expected output and as the list in the unknown-name message. error_kind_read
 * works on a JsonReader, so its messages carry line and column, while error_kind_from_name takes a
 * bare name and gives no position.
 */
#include "quorel/records/error_codes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorel/records/file_read.hpp"
#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::outcome;

// The codes in their fixed order, as the front end knows them.
constexpr const char* kCodes[48] = {
    "locked",
    "unlock_failed",
    "rate_limited",
    "not_found",
    "invalid_input",
    "weak_password",
    "already_exists",
    "cancelled",
    "backup_invalid",
    "unsupported",
    "io",
    "internal",
    "rollback",
    "secret_key_missing",
    "secret_key_invalid",
    "hardware_key_required",
    "hardware_key_unsupported",
    "hardware_key_cancelled",
    "hardware_key_no_device",
    "hardware_key_multiple_devices",
    "hardware_key_not_registered",
    "hardware_key_already_registered",
    "hardware_key_missing",
    "hardware_key_downgrade",
    "hardware_key_pin_required",
    "hardware_key_pin_invalid",
    "hardware_key_pin_blocked",
    "hardware_key_pin_not_set",
    "hardware_key_error",
    "recovery_code_invalid",
    "quick_unlock_unavailable",
    "quick_unlock_password_required",
    "quick_unlock_failed",
    "qr_no_image",
    "qr_not_found",
    "qr_not_totp",
    "qr_multiple",
    "sync_offline",
    "sync_not_linked",
    "sync_link_expired",
    "sync_device_revoked",
    "sync_device_paused",
    "sync_account_inactive",
    "sync_quota_exceeded",
    "sync_backup_too_large",
    "sync_too_many_vaults",
    "sync_device_too_recent",
    "sync_server_error",
};

// The index is the enum value, so moving or inserting a code shifts the names after it and fails
// here. The count 48 stands in the array and in two loops, which have to change together.
TEST(ErrorCodes, EveryPositionWritesItsNameAndReadsBack) {
  for (std::size_t i = 0; i < 48; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    core::SecretString out;
    JsonWriter w(out);
    error_kind_write(w, kind);
    EXPECT_EQ(out.view(), "\"" + std::string(kCodes[i]) + "\"");

    auto by_name = error_kind_from_name(kCodes[i]);
    ASSERT_TRUE(by_name) << kCodes[i];
    EXPECT_EQ(*by_name, kind);

    // Both accepted spellings are read back: the bare string just written and a one-key map with
    // null, such as {"locked":null}.
    for (const std::string& text : {std::string(out.view()), "{\"" + std::string(kCodes[i]) + "\":null}"}) {
      JsonReader r(text);
      auto read = error_kind_read(r);
      ASSERT_TRUE(read) << text;
      EXPECT_EQ(*read, kind);
    }
  }
}

TEST(ErrorCodes, OnlyTheExactNameIsACode) {
  // Builds the list the message must end with, in kCodes order, with a comma before each name but
  // the first.
  std::string list = "one of ";
  for (std::size_t i = 0; i < 48; ++i) list += (i ? ", `" : "`") + std::string(kCodes[i]) + "`";
  // Names are neither trimmed nor case-folded, and the empty string is refused like an unknown
  // name.
  for (const char* text : {"Locked", "LOCKED", " locked", "locked ", ""}) {
    auto r = error_kind_from_name(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "unknown variant `" + std::string(text) + "`, expected " + list);
  }
}

// Columns count from 1. In {"io":1} the faulty 1 is the seventh character; in the map with two
// keys the comma after null is the eleventh, since a code map takes a single entry. An unknown
// name is reported at its closing quote, column 4 for "IO".
TEST(ErrorCodes, ReadingACodeFromText) {
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {"\"io\"", "ok"},
      {" \t\"io\"\n", "ok"},
      {"{\"io\":null}", "ok"},
      {"{ \"io\" :\r\n null }", "ok"},
      {"{\"io\":1}", "invalid type: integer `1`, expected unit at line 1 column 7"},
      {"{}", "expected value at line 1 column 2"},
      {"{\"io\":null,\"internal\":null}", "expected value at line 1 column 11"},
      {"{\"io\" null}", "expected `:` at line 1 column 7"},
      {"{5:null}", "key must be a string at line 1 column 2"},
      {"3", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"\"IO\"", "unknown variant `IO`, expected one of `locked`, `unlock_failed`, `rate_limited`, `not_found`, "
                 "`invalid_input`, `weak_password`, `already_exists`, `cancelled`, `backup_invalid`, `unsupported`, "
                 "`io`, `internal`, `rollback`, `secret_key_missing`, `secret_key_invalid`, `hardware_key_required`, "
                 "`hardware_key_unsupported`, `hardware_key_cancelled`, `hardware_key_no_device`, "
                 "`hardware_key_multiple_devices`, `hardware_key_not_registered`, `hardware_key_already_registered`, "
                 "`hardware_key_missing`, `hardware_key_downgrade`, `hardware_key_pin_required`, "
                 "`hardware_key_pin_invalid`, `hardware_key_pin_blocked`, `hardware_key_pin_not_set`, "
                 "`hardware_key_error`, `recovery_code_invalid`, `quick_unlock_unavailable`, "
                 "`quick_unlock_password_required`, `quick_unlock_failed`, `qr_no_image`, `qr_not_found`, "
                 "`qr_not_totp`, `qr_multiple`, `sync_offline`, `sync_not_linked`, `sync_link_expired`, "
                 "`sync_device_revoked`, `sync_device_paused`, `sync_account_inactive`, `sync_quota_exceeded`, "
                 "`sync_backup_too_large`, `sync_too_many_vaults`, `sync_device_too_recent`, `sync_server_error` "
                 "at line 1 column 4"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto kind = error_kind_read(r);
    if (kind) {
      // finish() must succeed after an accepted code, including the row with a newline behind it.
      // The accepted rows all hold io, which allows the single expected kind below.
      auto end = r.finish();
      ASSERT_TRUE(end) << c.text;
      EXPECT_EQ(*kind, ErrorKind::Io);
    }
    EXPECT_EQ(outcome(kind), c.result) << c.text;
  }
  // The optional form: null is no error.
  JsonReader r("null");
  // Starts out set, so the test shows that null clears the old value and does not merely leave it
  // alone.
  std::optional<ErrorKind> last = ErrorKind::Io;
  ASSERT_TRUE(value_read(r, last));
  EXPECT_FALSE(last);
}

// Warning codes are checked for writing alone, by position as above: value 2 must give
// "too_large".
TEST(ErrorCodes, ImportWarningNames) {
  const char* names[] = {"malformed", "empty", "too_large", "duplicate", "unsupported", "trashed", "protected", "truncated"};
  for (std::size_t i = 0; i < 8; ++i) {
    core::SecretString out;
    JsonWriter w(out);
    import_warning_code_write(w, static_cast<ImportWarningCode>(i));
    EXPECT_EQ(out.view(), "\"" + std::string(names[i]) + "\"");
  }
}

}  // namespace
}  // namespace quorel::records
