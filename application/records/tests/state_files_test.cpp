/*
 * Fixes the exact text of five small state files and the errors given when they are read. Records
 * go through their writer and are compared with literal text, and several are read back and
 * compared with the original. The reading tests run tables through `outcome`, which yields "ok" or
 * the error text, or through `auto_backup`, which also spells out the record. The readers differ
 * in what may be absent, null or repeated, and that is what most of the tables spell out. The last
 * test covers helpers for key matching, devices and string lists.
 */
#include "quorel/records/state_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorel/records/record_helpers.hpp"
#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::outcome;
using testing::str;

// Sorts before `kIdB`, as 0 comes before f; the check on the written order of the vaults depends
// on it.
constexpr const char* kIdA = "0123456789abcdef0123456789abcdef";
constexpr const char* kIdB = "fedcba9876543210fedcba9876543210";

// An absent member of a vault is written as `null`, not left out, and an empty map stays on one
// line as `{}`.
TEST(StateFileWriting, AutoBackupFileLayout) {
  EXPECT_EQ(str(backup_state_file_write({})), "{\n  \"vaults\": {}\n}");

  BackupStateFile one;
  one.vaults[kIdA] = VaultBackupState{};
  EXPECT_EQ(str(backup_state_file_write(one)),
            "{\n"
            "  \"vaults\": {\n"
            "    \"0123456789abcdef0123456789abcdef\": {\n"
            "      \"enabled\": false,\n"
            "      \"frequency\": \"weekly\",\n"
            "      \"folder\": null,\n"
            "      \"keep\": 0,\n"
            "      \"lastBackupAt\": null,\n"
            "      \"lastBackupPath\": null,\n"
            "      \"lastAttemptAt\": null,\n"
            "      \"lastError\": null\n"
            "    }\n"
            "  }\n"
            "}");

  BackupStateFile two;
  // Sets each member away from its default and uses edge values: a time before 1970, the largest
  // u32 for `keep`, and backslashes that have to be escaped in the file and restored on reading.
  VaultBackupState ran;
  ran.enabled = true;
  ran.frequency = BackupFrequency::Monthly;
  ran.folder = "D:\\Copie";
  ran.keep = 4294967295u;
  ran.last_backup_at = -1;
  ran.last_backup_path = "D:\\Copie\\x.quorel-backup";
  ran.last_attempt_at = 1700000000;
  ran.last_error = ErrorKind::Io;
  two.vaults[kIdB] = ran;  // added first, written second
  two.vaults[kIdA] = VaultBackupState{};
  const std::string text = str(backup_state_file_write(two));
  // The first occurrence of each id is its key, so comparing positions shows that the vaults are
  // written in key order, not in the order they were added.
  EXPECT_LT(text.find(kIdA), text.find(kIdB));
  auto back = backup_state_file_read(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, two);
}

// The files differ in how they treat what is absent: the cloud file writes `null`, the
// installation file omits the key, and the registry writes empty lists.
TEST(StateFileWriting, CloudInstallationRegistryAndAttemptFiles) {
  CloudStateFile cloud;
  // A new cloud entry is enabled, whereas a new automatic backup entry is not; the literal texts
  // of the two tests hold that difference.
  cloud.vaults[kIdA] = CloudVaultState{};
  EXPECT_EQ(str(cloud_state_file_write(cloud)),
            "{\n"
            "  \"vaults\": {\n"
            "    \"0123456789abcdef0123456789abcdef\": {\n"
            "      \"enabled\": true,\n"
            "      \"lastUploadAt\": null,\n"
            "      \"lastUploadedCounter\": null,\n"
            "      \"lastAttemptAt\": null,\n"
            "      \"lastError\": null\n"
            "    }\n"
            "  }\n"
            "}");
  // The largest u64. A detour through a signed 64-bit integer or a double would change it, so the
  // round trip shows that the full range survives.
  cloud.vaults[kIdA].last_uploaded_counter = 18446744073709551615u;
  cloud.vaults[kIdA].last_error = ErrorKind::SyncQuotaExceeded;
  auto cloud_back = cloud_state_file_read(str(cloud_state_file_write(cloud)));
  ASSERT_TRUE(cloud_back);
  EXPECT_EQ(*cloud_back, cloud);

  EXPECT_EQ(str(installation_saved_write({})), "{}");
  Saved saved;
  saved.id = "8c0a2a34-7f43-4d3f-9b1b-0a6c2d1e9f00";
  // Still read from existing files but not written back: the expected text has no `pendingDelete`,
  // even with a value set here.
  saved.pending_delete = "never written";
  saved.pending_deletes = {"a", "b"};
  EXPECT_EQ(str(installation_saved_write(saved)),
            "{\n  \"id\": \"8c0a2a34-7f43-4d3f-9b1b-0a6c2d1e9f00\",\n  \"pendingDeletes\": [\n    \"a\",\n    \"b\"\n  ]\n}");

  RegistryData registry;
  registry.external = {"/media/usb/Lavoro.quorel"};
  // Given in reverse order on purpose; the file lists `/a.quorel` first because names are written
  // sorted by path.
  registry.names = {{"/z.quorel", "Zeta"}, {"/a.quorel", "Alfa"}};
  // This writer can fail, unlike the others in this test, so its result has to be checked before
  // the text is used.
  auto written = registry_data_write(registry);
  ASSERT_TRUE(written);
  EXPECT_EQ(str(*written),
            "{\n"
            "  \"external\": [\n"
            "    \"/media/usb/Lavoro.quorel\"\n"
            "  ],\n"
            "  \"hidden\": [],\n"
            "  \"names\": {\n"
            "    \"/a.quorel\": \"Alfa\",\n"
            "    \"/z.quorel\": \"Zeta\"\n"
            "  }\n"
            "}");
  // The view points into the text held by `written`, which therefore has to stay alive during the
  // read.
  auto registry_back = registry_data_read(written->view());
  ASSERT_TRUE(registry_back);
  EXPECT_EQ(*registry_back, registry);
  // One path that is not valid UTF-8 makes the whole write fail with a message; the file is not
  // written without that path.
  registry.hidden = {"/vaults/\xFF.quorel"};
  auto refused = registry_data_write(registry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");

  // The one file here written compactly, without spaces or line breaks.
  EXPECT_EQ(str(unlock_attempts_record_write({3, -42})), R"({"failures":3,"lastFailure":-42})");
}

// Reads `text` with the reader of `file` and describes the record read, or the failure.
std::string auto_backup(const std::string& text) {
  auto r = backup_state_file_read(text);
  if (!r) return r.error().text;
  // Builds one entry per vault: id, on or off, frequency, folder, keep, last backup time and path,
  // last attempt, last error, with `-` for what is absent. A disabled vault with a rollback error
  // gives `v:off,weekly,-,0,-,-,-,rollback;`.
  std::string out;
  for (const auto& [id, s] : r->vaults) {
    out += id + ":" + (s.enabled ? "on," : "off,") + std::string(enum_name(s.frequency)) + "," +
           s.folder.value_or("-") + "," + std::to_string(s.keep) + "," +
           (s.last_backup_at ? std::to_string(*s.last_backup_at) : "-") + "," + s.last_backup_path.value_or("-") + "," +
           (s.last_attempt_at ? std::to_string(*s.last_attempt_at) : "-") + "," +
           (s.last_error ? std::string(enum_name(*s.last_error)) : "-") + ";";
  }
  // Tells a record without vaults apart from a failure, whose error text is returned above.
  return out.empty() ? "none" : out;
}

// An entry may leave out any of its members, but `null` suits only the optional ones: `folder` may
// be null, while `enabled`, `frequency` and `vaults` may not.
TEST(StateFileReading, AutoBackupFile) {
  // Repetition is judged by level. A vault id given twice keeps only the later entry whole, so
  // `enabled` from the first is lost and the result is `off` with `keep` 2; a member repeated
  // within an entry is an error. Arrays may be shorter than the record but not longer than eight
  // elements. Numbers are refused just past their type, such as 4294967296 for u32 and
  // 9223372036854775808 for i64.
  const struct {
    std::string text;
    const char* result;
  } cases[] = {
      {"{}", "none"},
      {"[]", "none"},
      {R"({"vaults": {}})", "none"},
      {R"([{}])", "none"},
      {R"({"vaults": null})", "invalid type: null, expected a map at line 1 column 15"},
      {R"({"vaults": []})", "invalid type: sequence, expected a map at line 1 column 12"},
      {R"({"vaults": {"v": {}}})", "v:off,weekly,-,0,-,-,-,-;"},
      {R"({"vaults": {"v": []}})", "v:off,weekly,-,0,-,-,-,-;"},
      {R"({"vaults": {"v": [true, "daily"]}})", "v:on,daily,-,0,-,-,-,-;"},
      {R"({"vaults": {"v": [true, "daily", null, 2, 5, "p", 6, "io", 0]}})",
       "invalid length 9, expected fewer elements in array at line 1 column 61"},
      {R"({"vaults": {"v": {"lastError": "io", "frequency": "monthly", "keep": 4294967295, "lastBackupAt": -7}}})",
       "v:off,monthly,-,4294967295,-7,-,-,io;"},
      {R"({"vaults": {"v": {"lastError": null, "folder": null, "lastBackupPath": null}}})", "v:off,weekly,-,0,-,-,-,-;"},
      {R"({"vaults": {"v": {"lastError": {"rollback": null}}}})", "v:off,weekly,-,0,-,-,-,rollback;"},
      {R"({"vaults": {"v": {"lastError": "nope"}}})",
       "unknown variant `nope`, expected one of `locked`, `unlock_failed`, `rate_limited`, `not_found`, "
       "`invalid_input`, `weak_password`, `already_exists`, `cancelled`, `backup_invalid`, `unsupported`, `io`, "
       "`internal`, `rollback`, `secret_key_missing`, `secret_key_invalid`, `hardware_key_required`, "
       "`hardware_key_unsupported`, `hardware_key_cancelled`, `hardware_key_no_device`, "
       "`hardware_key_multiple_devices`, `hardware_key_not_registered`, `hardware_key_already_registered`, "
       "`hardware_key_missing`, `hardware_key_downgrade`, `hardware_key_pin_required`, `hardware_key_pin_invalid`, "
       "`hardware_key_pin_blocked`, `hardware_key_pin_not_set`, `hardware_key_error`, `recovery_code_invalid`, "
       "`quick_unlock_unavailable`, `quick_unlock_password_required`, `quick_unlock_failed`, `qr_no_image`, "
       "`qr_not_found`, `qr_not_totp`, `qr_multiple`, `sync_offline`, `sync_not_linked`, `sync_link_expired`, "
       "`sync_device_revoked`, `sync_device_paused`, `sync_account_inactive`, `sync_quota_exceeded`, "
       "`sync_backup_too_large`, `sync_too_many_vaults`, `sync_device_too_recent`, `sync_server_error` at line 1 "
       "column 37"},
      {R"({"vaults": {"v": {"frequency": "Monthly"}}})",
       "unknown variant `Monthly`, expected one of `daily`, `weekly`, `monthly` at line 1 column 40"},
      {R"({"vaults": {"v": {"frequency": null}}})", "expected value at line 1 column 32"},
      {R"({"vaults": {"v": {"keep": 0}}})", "v:off,weekly,-,0,-,-,-,-;"},
      {R"({"vaults": {"v": {"keep": -1}}})", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {R"({"vaults": {"v": {"keep": 4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {R"({"vaults": {"v": {"keep": 1.0}}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 29"},
      {R"({"vaults": {"v": {"lastBackupAt": 1.5}}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 37"},
      {R"({"vaults": {"v": {"lastBackupAt": 9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 53"},
      {R"({"vaults": {"v": {"enabled": true}, "v": {"keep": 2}}})", "v:off,weekly,-,2,-,-,-,-;"},
      {R"({"vaults": {"v": {"enabled": true, "enabled": true}}})", "duplicate field `enabled` at line 1 column 45"},
      {R"({"vaults": {"v": {"Enabled": true, "x": {"a": [1, {"b": null}]}}}, "other": {"c": []}})",
       "v:off,weekly,-,0,-,-,-,-;"},
      {R"({"vaults": {"v": {"enabled": null}}})", "invalid type: null, expected a boolean at line 1 column 33"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\r\n  \t", "none"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct StateFile at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_backup(c.text), c.result) << c.text;
}

// Rules common to the five readers: one value, white space allowed after it, and no byte order
// mark before it.
TEST(StateFileReading, EveryReaderTakesOneValueAndNothingElse) {
  using Reader = std::string (*)(std::string_view);
  // `outcome` turns the different result types into strings, so readers of unrelated records fit
  // into one array of function pointers.
  const Reader readers[] = {
      [](std::string_view t) { return outcome(backup_state_file_read(t)); },
      [](std::string_view t) { return outcome(cloud_state_file_read(t)); },
      [](std::string_view t) { return outcome(installation_saved_read(t)); },
      [](std::string_view t) { return outcome(registry_data_read(t)); },
      [](std::string_view t) { return outcome(unlock_attempts_record_read(t)); },
  };
  // Has to satisfy the strictest reader, that of the unlock attempts, which requires both numbers.
  // To the other four these are unknown keys, and skipped.
  const std::string value = R"({"failures": 1, "lastFailure": 2, "x": {"y": [{}]}})";
  // The surplus character comes directly after the value: the value is 51 characters long, so the
  // error is at column 52.
  const std::string at_end = " at line 1 column " + std::to_string(value.size() + 1);
  for (const Reader read : readers) {
    EXPECT_EQ(read(value + "\n"), "ok");
    EXPECT_EQ(read(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(read("\xEF\xBB\xBF" + value), "expected value at line 1 column 1");
    EXPECT_EQ(read(value + "}"), "trailing characters" + at_end);
    EXPECT_EQ(read(value + value), "trailing characters" + at_end);
  }
}

// A missing `enabled` means on for cloud backup, but a `null` there is an error and does not stand
// for the default.
TEST(StateFileReading, CloudBackupFile) {
  auto empty_entry = cloud_state_file_read(R"({"vaults": {"v": {}}})");
  ASSERT_TRUE(empty_entry);
  EXPECT_EQ(empty_entry->vaults.at("v"), CloudVaultState{});
  EXPECT_TRUE(empty_entry->vaults.at("v").enabled);
  EXPECT_EQ(outcome(cloud_state_file_read(R"({"vaults": {"v": {"enabled": null}}})")),
            "invalid type: null, expected a boolean at line 1 column 33");
  EXPECT_EQ(outcome(cloud_state_file_read(R"({"vaults": {"v": {"lastUploadedCounter": -1}}})")),
            "invalid value: integer `-1`, expected u64 at line 1 column 43");
}

// The older single `pendingDelete` is read into its own member; it is not merged into the
// `pendingDeletes` list.
TEST(StateFileReading, InstallationFile) {
  auto legacy = installation_saved_read(R"({"pendingDelete": "old"})");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, (Saved{std::nullopt, "old", {}}));
  // `id` may be null but the list may not, and repeated entries in the list are accepted as they
  // are. A repeated key is an error.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"id": null, "pendingDeletes": ["a", "a"]})", "ok"},
      {R"({"pendingDeletes": null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"pendingDeletes": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"id": "a", "id": "b"})", "duplicate field `id` at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(installation_saved_read(c.text)), c.result) << c.text;
}

// Every member may be absent: an empty object reads as a default record.
TEST(StateFileReading, RegistryFile) {
  auto empty = registry_data_read("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RegistryData{});
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"external": [null]})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"names": {"p": 5}})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"names": {"p": "A", "p": "B"}, "hidden": ["/x"]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(registry_data_read(c.text)), c.result) << c.text;
  // Names form a map, so a path given twice is no error and the later name replaces the earlier
  // one.
  EXPECT_EQ(registry_data_read(R"({"names": {"p": "A", "p": "B"}})")->names.at("p"), "B");
}

// Both numbers are required, unlike the members of the other state files. When both are missing,
// `failures` is reported, being first in the record, and an array must have exactly two elements.
TEST(StateFileReading, UnlockAttemptsFile) {
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"failures": 3})", "missing field `lastFailure` at line 1 column 15"},
      {R"({"lastFailure": 3})", "missing field `failures` at line 1 column 18"},
      {R"({})", "missing field `failures` at line 1 column 2"},
      {R"({"failures": 3, "lastFailure": -9, "extra": 1})", "ok"},
      {R"({"failures": -1, "lastFailure": 0})", "invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {R"([2, 100])", "ok"},
      {R"([2])", "invalid length 1, expected struct Record with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Record with 2 elements at line 1 column 2"},
      {R"([2, 100, 1])", "invalid length 3, expected fewer elements in array at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(unlock_attempts_record_read(c.text)), c.result) << c.text;
  EXPECT_EQ(*unlock_attempts_record_read(R"([2, 100])"), (UnlockAttemptsRecord{2, 100}));
}

// A match gives the position of the key in its record, counted from 0: `lastError` is the eighth
// key of a vault entry, hence 7. Matching is by exact case and full length, so `Enabled` and
// `dispositiv` match nothing.
TEST(RecordHelpers, KeyMatchingDeviceAndLists) {
  EXPECT_EQ(vault_backup_state_key_match("lastError"), 7u);
  EXPECT_EQ(vault_backup_state_key_match("Enabled"), std::nullopt);
  EXPECT_EQ(device_reply_key_match("questo"), 6u);
  EXPECT_EQ(backup_reply_key_match("dispositivo"), 6u);
  EXPECT_EQ(backup_reply_key_match("dispositiv"), std::nullopt);

  // `null` means that there is no device, while an empty object or array is a device without a
  // name. An array holds at most one element, so a second one is refused.
  const struct {
    const char* text;
    const char* result;
  } devices[] = {
      {"null", "none"},
      {" {\"nome\": \"PC di Anna\", \"altro\": [1]}", "PC di Anna"},
      {"{\"nome\": null}", "-"},
      {"{}", "-"},
      {"[]", "-"},
      {"[\"PC\", 1]", "invalid length 2, expected fewer elements in array at line 1 column 9"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulo", "expected ident at line 1 column 4"},
      {"\"PC\"", "invalid type: string \"PC\", expected struct BackupDevice at line 1 column 4"},
  };
  for (const auto& c : devices) {
    JsonReader r(c.text);
    auto d = backup_device_read(r);
    // Three layers are unfolded in order: a failed read gives its error, an empty optional gives
    // `none`, and a device gives its name or `-`. Testing them in another order would dereference
    // something absent.
    const std::string got = !d ? d.error().text : !*d ? "none" : (*d)->name.value_or("-");
    EXPECT_EQ(got, c.result) << c.text;
  }

  // The third element is faulty, at column 12, after two good ones have been read.
  JsonReader list("[\"a\", \"b\", 3, \"d\"]");
  std::vector<std::string> texts;
  EXPECT_EQ(outcome(string_list_read(list, texts)), "invalid type: integer `3`, expected a string at line 1 column 12");
  // On failure the output list stays empty: "a" and "b" must not be left behind as a partial
  // result.
  EXPECT_TRUE(texts.empty());
}

}  // namespace
}  // namespace quorel::records
