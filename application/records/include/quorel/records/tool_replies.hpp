/*
 * Gives each command a plain aggregate that the service fills and a value_write overload turns
 * into JSON. Records nest by value: a GeneratedPassword carries a StrengthEstimate, which carries
 * two CrackTime. Numbers and flags all start from a set value, so a partly filled record is still
 * defined, and std::optional marks what may be absent.
 */
#pragma once
// Reply records of the password-tool, backup, import and export commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/column_mapping.hpp"
#include "quorel/records/error_codes.hpp"
#include "quorel/records/vault_replies.hpp"

namespace quorel::records {

// Nothing ties the two members together: code that changes seconds must set display as well.
struct CrackTime {
  double seconds = 0.0;
  std::string display;
};

struct StrengthEstimate {
  std::uint8_t score = 0;
  std::string label;
  double guesses_log10 = 0.0;
  CrackTime crack_time_offline_slow;
  CrackTime crack_time_offline_fast;
  std::optional<std::string> warning_code;
  std::vector<std::string> suggestion_codes;
  bool acceptable_as_primary = false;
};

struct GeneratedPassword {
  // A SecretString, so the text is wiped on release; a copy kept in a std::string would lose that.
  core::SecretString password;
  double entropy_bits = 0.0;
  StrengthEstimate strength;
};

struct HealthSummary {
  std::uint64_t weak = 0;
  std::uint64_t reused = 0;
  std::uint64_t old = 0;
  std::uint64_t missing_totp = 0;
};

struct HealthReport {
  std::uint64_t checked = 0;
  std::int64_t checked_at = 0;
  HealthSummary summary;
  std::vector<std::string> weak;
  // A list of groups: {{"a","b"},{"c","d","e"}} has size 2 but holds five entries, so the size is
  // not the number of entries.
  std::vector<std::vector<std::string>> reused;
  std::vector<std::string> old;
  std::vector<std::string> missing_totp;
};

struct BreachHit {
  std::string id;
  std::uint64_t count = 0;
};

struct BreachReport {
  std::uint64_t checked = 0;
  std::vector<BreachHit> breached;
};

struct TotpCodeReply {
  core::SecretString code;
  std::uint64_t remaining = 0;
  // Starts at 0, so dividing by it must wait until the record is filled.
  std::uint64_t period = 0;
};

struct TotpScanResult {
  std::string token;
  std::optional<std::string> issuer;
  std::optional<std::string> account;
  std::string algorithm;
  std::uint32_t digits = 0;
  std::uint64_t period = 0;
};

struct BackupResult {
  std::string path;
  std::uint64_t item_count = 0;
  std::int64_t created_at = 0;
  bool verified = false;
};

struct BackupCheck {
  std::string path;
  std::string vault_name;
  std::uint64_t item_count = 0;
  std::int64_t created_at = 0;
  BackupModeDto mode = BackupModeDto::Primary;
  bool verified = false;
};

// The two optional members are independent: the type itself does not promise that a key comes with
// a vault.
struct RestoreResult {
  std::uint64_t item_count = 0;
  std::optional<VaultInfo> vault;
  std::optional<core::SecretString> new_secret_key;
};

// Also the settings argument of the automatic-backup command.
struct AutoBackupSettings {
  bool enabled = false;
  BackupFrequency frequency = BackupFrequency::Weekly;
  std::optional<std::string> folder;
  std::uint32_t keep = 0;

  // Compares member by member, so no folder and an empty folder text are unequal.
  friend bool operator==(const AutoBackupSettings&, const AutoBackupSettings&) = default;
};

// Close to the stored VaultBackupState, with the settings grouped. That record has no next_due_at
// or reminder_due, so the producer must work them out, and its last_attempt_at is not carried
// here.
struct AutoBackupStatus {
  AutoBackupSettings settings;
  std::optional<std::int64_t> last_backup_at;
  std::optional<std::string> last_backup_path;
  std::optional<ErrorKind> last_error;
  std::optional<std::int64_t> next_due_at;
  bool reminder_due = false;
};

// The import engine's own warning and counts: the service hands them over unconverted. Their
// writers are called by name (the types live in the engine's namespace, so no lookup finds them).
using ImportWarning = import::ImportWarning;
using ImportCounts = import::ImportCounts;

struct CsvInfo {
  // One whole code point rather than a byte, so as UTF-8 text it may take up to four bytes.
  char32_t delimiter = U',';
  std::uint64_t columns = 0;
  // None and an empty list are different values here; keep them apart when filling the record.
  std::optional<std::vector<std::string>> headers;
  ColumnMapping suggested;
};

struct ImportPreview {
  std::string path;
  std::optional<ImportFormatDto> format;
  std::optional<ImportCounts> counts;
  std::optional<CsvInfo> csv;
};

struct ImportResult {
  std::uint64_t imported = 0;
  std::uint64_t folders_created = 0;
  std::uint64_t folders_reused = 0;
  std::uint64_t skipped = 0;
  std::uint64_t duplicates = 0;
};

// Its "warning" member is always "plaintext_file": the file holds the secrets unencrypted.
struct ExportResult {
  std::string path;
  std::uint64_t exported = 0;
  std::uint64_t skipped = 0;
};

// Record writers.
void value_write(JsonWriter& w, const CrackTime& r);
// The writers share one name so that generic code such as compact_write picks one by the record's
// type; a new record needs its own overload.
void value_write(JsonWriter& w, const StrengthEstimate& r);
void value_write(JsonWriter& w, const GeneratedPassword& r);
void value_write(JsonWriter& w, const HealthSummary& r);
void value_write(JsonWriter& w, const HealthReport& r);
void value_write(JsonWriter& w, const BreachHit& r);
void value_write(JsonWriter& w, const BreachReport& r);
void value_write(JsonWriter& w, const TotpCodeReply& r);
void value_write(JsonWriter& w, const TotpScanResult& r);
void value_write(JsonWriter& w, const BackupResult& r);
void value_write(JsonWriter& w, const BackupCheck& r);
void value_write(JsonWriter& w, const RestoreResult& r);
void value_write(JsonWriter& w, const AutoBackupSettings& r);
void value_write(JsonWriter& w, const AutoBackupStatus& r);
void value_write(JsonWriter& w, const ImportWarning& r);
void value_write(JsonWriter& w, const ImportCounts& r);
void value_write(JsonWriter& w, const CsvInfo& r);
void value_write(JsonWriter& w, const ImportPreview& r);
void value_write(JsonWriter& w, const ImportResult& r);
void value_write(JsonWriter& w, const ExportResult& r);

}  // namespace quorel::records
