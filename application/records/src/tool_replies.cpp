/*
 * Turns the result records of the password, health, breach, one-time-code, backup, import and
 * export tools into JSON, with one value_write overload per record type. An overload opens an
 * object, writes its members in source order and closes it before returning. Plain members go
 * through entry_write, which takes key and value together; where a value needs a choice, a loop or
 * a particular overload, the key is written first and the value by a separate call. The overloads
 * keep no state: the position in the output lives in the JsonWriter, so an object left open would
 * spoil whatever is written after it.
 */
#include "quorel/records/tool_replies.hpp"

namespace quorel::records {

void value_write(JsonWriter& w, const CrackTime& r) {
  w.begin_object();
  entry_write(w, "seconds", r.seconds);
  entry_write(w, "display", r.display);
  w.end_object();
}

void value_write(JsonWriter& w, const StrengthEstimate& r) {
  w.begin_object();
  entry_write(w, "score", r.score);
  entry_write(w, "label", r.label);
  entry_write(w, "guessesLog10", r.guesses_log10);
  entry_write(w, "crackTimeOfflineSlow", r.crack_time_offline_slow);
  entry_write(w, "crackTimeOfflineFast", r.crack_time_offline_fast);
  entry_write(w, "warningCode", r.warning_code);
  entry_write(w, "suggestionCodes", r.suggestion_codes);
  entry_write(w, "acceptableAsPrimary", r.acceptable_as_primary);
  w.end_object();
}

void value_write(JsonWriter& w, const GeneratedPassword& r) {
  w.begin_object();
  entry_write(w, "password", r.password);
  entry_write(w, "entropyBits", r.entropy_bits);
  entry_write(w, "strength", r.strength);
  w.end_object();
}

void value_write(JsonWriter& w, const HealthSummary& r) {
  w.begin_object();
  entry_write(w, "weak", r.weak);
  entry_write(w, "reused", r.reused);
  entry_write(w, "old", r.old);
  entry_write(w, "missingTotp", r.missing_totp);
  w.end_object();
}

// The keys weak, reused, old and missingTotp occur at two levels: once inside the summary object
// and again beside it. They do not collide because the summary is closed before the outer four are
// written; moving either set to the other level would repeat keys within one object.
void value_write(JsonWriter& w, const HealthReport& r) {
  w.begin_object();
  entry_write(w, "checked", r.checked);
  entry_write(w, "checkedAt", r.checked_at);
  entry_write(w, "summary", r.summary);
  entry_write(w, "weak", r.weak);
  entry_write(w, "reused", r.reused);
  entry_write(w, "old", r.old);
  entry_write(w, "missingTotp", r.missing_totp);
  w.end_object();
}

void value_write(JsonWriter& w, const BreachHit& r) {
  w.begin_object();
  entry_write(w, "id", r.id);
  entry_write(w, "count", r.count);
  w.end_object();
}

void value_write(JsonWriter& w, const BreachReport& r) {
  w.begin_object();
  entry_write(w, "checked", r.checked);
  entry_write(w, "breached", r.breached);
  w.end_object();
}

void value_write(JsonWriter& w, const TotpCodeReply& r) {
  w.begin_object();
  entry_write(w, "code", r.code);
  entry_write(w, "remaining", r.remaining);
  entry_write(w, "period", r.period);
  w.end_object();
}

void value_write(JsonWriter& w, const TotpScanResult& r) {
  w.begin_object();
  entry_write(w, "token", r.token);
  entry_write(w, "issuer", r.issuer);
  entry_write(w, "account", r.account);
  entry_write(w, "algorithm", r.algorithm);
  entry_write(w, "digits", r.digits);
  entry_write(w, "period", r.period);
  w.end_object();
}

void value_write(JsonWriter& w, const BackupResult& r) {
  w.begin_object();
  entry_write(w, "path", r.path);
  entry_write(w, "itemCount", r.item_count);
  entry_write(w, "createdAt", r.created_at);
  entry_write(w, "verified", r.verified);
  w.end_object();
}

void value_write(JsonWriter& w, const BackupCheck& r) {
  w.begin_object();
  entry_write(w, "path", r.path);
  entry_write(w, "vaultName", r.vault_name);
  entry_write(w, "itemCount", r.item_count);
  entry_write(w, "createdAt", r.created_at);
  entry_write(w, "mode", r.mode);
  entry_write(w, "verified", r.verified);
  w.end_object();
}

void value_write(JsonWriter& w, const RestoreResult& r) {
  w.begin_object();
  entry_write(w, "itemCount", r.item_count);
  entry_write(w, "vault", r.vault);
  entry_write(w, "newSecretKey", r.new_secret_key);
  w.end_object();
}

void value_write(JsonWriter& w, const AutoBackupSettings& r) {
  w.begin_object();
  entry_write(w, "enabled", r.enabled);
  entry_write(w, "frequency", r.frequency);
  entry_write(w, "folder", r.folder);
  entry_write(w, "keep", r.keep);
  w.end_object();
}

void value_write(JsonWriter& w, const AutoBackupStatus& r) {
  w.begin_object();
  entry_write(w, "settings", r.settings);
  entry_write(w, "lastBackupAt", r.last_backup_at);
  entry_write(w, "lastBackupPath", r.last_backup_path);
  entry_write(w, "lastError", r.last_error);
  entry_write(w, "nextDueAt", r.next_due_at);
  entry_write(w, "reminderDue", r.reminder_due);
  w.end_object();
}

void value_write(JsonWriter& w, const ImportWarning& r) {
  w.begin_object();
  entry_write(w, "record", r.record);
  // The key has to come straight before its value: these are two calls, and anything written
  // between them would land under "code".
  w.key("code");
  value_write(w, r.code);
  w.end_object();
}

void value_write(JsonWriter& w, const ImportCounts& r) {
  w.begin_object();
  entry_write(w, "logins", r.logins);
  entry_write(w, "notes", r.notes);
  entry_write(w, "cards", r.cards);
  entry_write(w, "identities", r.identities);
  entry_write(w, "folders", r.folders);
  entry_write(w, "skipped", r.skipped);
  entry_write(w, "duplicates", r.duplicates);
  // The array is written by hand, with element() called before each warning's own object. With no
  // warnings the loop body does not run, and begin_array and end_array leave an empty array, so
  // the key is present either way.
  w.key("warnings");
  w.begin_array();
  for (const auto& warning : r.warnings) {
    w.element();
    value_write(w, warning);
  }
  w.end_array();
  // Belongs to the outer object, so it has to follow end_array().
  entry_write(w, "warningsOmitted", r.warnings_omitted);
  w.end_object();
}

void value_write(JsonWriter& w, const CsvInfo& r) {
  w.begin_object();
  entry_write(w, "delimiter", r.delimiter);
  entry_write(w, "columns", r.columns);
  entry_write(w, "headers", r.headers);
  w.key("suggested");
  value_write(w, r.suggested);  // the engine's type: found here, not by its namespace
  w.end_object();
}

void value_write(JsonWriter& w, const ImportPreview& r) {
  w.begin_object();
  entry_write(w, "path", r.path);
  // A preview without a format still gets the key, followed by null. The key is written before the
  // test because both branches supply just a value; a branch that wrote nothing would leave the
  // key without one.
  w.key("format");
  if (r.format)
    value_write(w, *r.format);
  else
    w.null_value();
  // Tested separately from format, so a preview with a format but no counts yields the format's
  // value and null for counts.
  w.key("counts");
  if (r.counts)
    value_write(w, *r.counts);
  else
    w.null_value();
  entry_write(w, "csv", r.csv);
  w.end_object();
}

void value_write(JsonWriter& w, const ImportResult& r) {
  w.begin_object();
  entry_write(w, "imported", r.imported);
  entry_write(w, "foldersCreated", r.folders_created);
  entry_write(w, "foldersReused", r.folders_reused);
  entry_write(w, "skipped", r.skipped);
  entry_write(w, "duplicates", r.duplicates);
  w.end_object();
}

void value_write(JsonWriter& w, const ExportResult& r) {
  w.begin_object();
  entry_write(w, "path", r.path);
  entry_write(w, "exported", r.exported);
  entry_write(w, "skipped", r.skipped);
  // A fixed code rather than a member of r, so every export reply carries it, even when exported
  // is 0.
  entry_write(w, "warning", "plaintext_file");
  w.end_object();
}

}  // namespace quorel::records
