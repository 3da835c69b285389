/*
 * Moves application settings between records and JSON. Stored settings are written as indented
 * text and read back from text, while settings input comes from a command's arguments as parsed
 * JSON. Each direction of reading has its own table, with the same keys but different presence
 * rules. A new setting therefore needs a row in both tables and a line in value_write, all with
 * the same key.
 */
#include "quorel/records/settings.hpp"

#include "quorel/records/args.hpp"
#include "quorel/records/file_read.hpp"

#include "arg_records.hpp"

namespace quorel::records {

namespace {

using enum MemberSort;

// The last four rows are Defaulted, so stored text that lacks those keys can still be read. The
// rows above them are Required, and text without one of them is refused. Marking a new row
// Required would shut out settings stored before the key existed.
constexpr std::array kSettingsMembers = {
    file_member<&Settings::auto_lock_minutes>("autoLockMinutes", Required),
    file_member<&Settings::lock_on_sleep>("lockOnSleep", Required),
    file_member<&Settings::lock_on_screen_lock>("lockOnScreenLock", Required),
    file_member<&Settings::lock_on_minimize>("lockOnMinimize", Required),
    file_member<&Settings::clipboard_clear_seconds>("clipboardClearSeconds", Required),
    file_member<&Settings::screen_capture_protection>("screenCaptureProtection", Required),
    file_member<&Settings::language>("language", Required),
    file_member<&Settings::theme>("theme", Required),
    file_member<&Settings::breach_check>("breachCheck", Defaulted),
    file_member<&Settings::quick_unlock_days>("quickUnlockDays", Defaulted),
    file_member<&Settings::update_channel>("updateChannel", Defaulted),
    file_member<&Settings::installation_stats>("installationStats", Defaulted),
};

// The four keys that are Defaulted in the stored form are OptionalDefaulted here, so input may
// leave them out. Row order is the element order of the array form, with autoLockMinutes first, so
// new rows belong at the end.
constexpr std::array kSettingsInputMembers = {
    arg_member<&SettingsInput::auto_lock_minutes>("autoLockMinutes", Required),
    arg_member<&SettingsInput::lock_on_sleep>("lockOnSleep", Required),
    arg_member<&SettingsInput::lock_on_screen_lock>("lockOnScreenLock", Required),
    arg_member<&SettingsInput::lock_on_minimize>("lockOnMinimize", Required),
    arg_member<&SettingsInput::clipboard_clear_seconds>("clipboardClearSeconds", Required),
    arg_member<&SettingsInput::screen_capture_protection>("screenCaptureProtection", Required),
    arg_member<&SettingsInput::language>("language", Required),
    arg_member<&SettingsInput::theme>("theme", Required),
    arg_member<&SettingsInput::breach_check>("breachCheck", OptionalDefaulted),
    arg_member<&SettingsInput::quick_unlock_days>("quickUnlockDays", OptionalDefaulted),
    arg_member<&SettingsInput::update_channel>("updateChannel", OptionalDefaulted),
    arg_member<&SettingsInput::installation_stats>("installationStats", OptionalDefaulted),
};

constexpr std::string_view kSettingsInputExpected = "struct SettingsInput";

}  // namespace

// Every key has to match its row in kSettingsMembers to the letter, because the written text is
// read back through that table. All members are written, also those with a default, so a stored
// value does not change when a default does.
void value_write(JsonWriter& w, const Settings& s) {
  w.begin_object();
  entry_write(w, "autoLockMinutes", s.auto_lock_minutes);
  entry_write(w, "lockOnSleep", s.lock_on_sleep);
  entry_write(w, "lockOnScreenLock", s.lock_on_screen_lock);
  entry_write(w, "lockOnMinimize", s.lock_on_minimize);
  entry_write(w, "clipboardClearSeconds", s.clipboard_clear_seconds);
  entry_write(w, "screenCaptureProtection", s.screen_capture_protection);
  entry_write(w, "language", s.language);
  entry_write(w, "theme", s.theme);
  entry_write(w, "breachCheck", s.breach_check);
  entry_write(w, "quickUnlockDays", s.quick_unlock_days);
  entry_write(w, "updateChannel", s.update_channel);
  entry_write(w, "installationStats", s.installation_stats);
  w.end_object();
}

core::SecretString settings_record_write(const Settings& settings) {
  core::SecretString out;
  // The writer builds the text directly in the SecretString that is returned, so no ordinary
  // string holds a copy here.
  JsonWriter w(out, JsonStyle::Pretty);
  value_write(w, settings);
  return out;
}

ReadResult<Settings> settings_record_read(std::string_view text) {
  return file_document_read(text, kSettingsMembers, "Settings");
}

// For a value already known to be an object; settings_input_read is the entry for a value of
// unknown kind.
ReadResult<SettingsInput> settings_input_read_map(const JsonValue& object) {
  return detail::read_map(object, kSettingsInputMembers);
}

ReadResult<SettingsInput> settings_input_read_seq(const JsonValue& array) {
  // Uses the plain sequence reader, not the hiding one that cards and items need.
  return detail::read_seq(array, kSettingsInputMembers, kSettingsInputExpected);
}

// Takes either form with the same table as the two readers above, so all three agree on keys and
// presence rules.
ReadResult<SettingsInput> settings_input_read(const JsonValue& value) {
  return detail::read_record(value, kSettingsInputMembers, kSettingsInputExpected);
}

// Looks for the input under the key settings in the command's arguments, and returns plain error
// text instead of a ReadResult.
std::expected<SettingsInput, std::string> settings_input_arg_read(const JsonValue& args, std::string_view command) {
  return arg_read<SettingsInput>(args, command, "settings", settings_input_read);
}

}  // namespace quorel::records
