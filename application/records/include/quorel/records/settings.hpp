#pragma once
// The settings as stored in "settings.json" and answered by the settings commands, and the
// `settings` argument of settings_set.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/core/secret.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

// The twelve settings, with the program's defaults. Bounds are the service's concern.
struct Settings {
  std::uint32_t auto_lock_minutes = 5;
  bool lock_on_sleep = true;
  bool lock_on_screen_lock = true;
  bool lock_on_minimize = false;
  std::uint64_t clipboard_clear_seconds = 30;
  bool screen_capture_protection = true;
  LanguageSetting language = LanguageSetting::It;
  ThemeSetting theme = ThemeSetting::Dark;
  bool breach_check = false;
  std::uint32_t quick_unlock_days = 14;
  UpdateChannel update_channel = UpdateChannel::Stable;
  bool installation_stats = true;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings as settings_set receives them: the last four may be left out (none keeps the
// stored value).
struct SettingsInput {
  std::uint32_t auto_lock_minutes = 0;
  bool lock_on_sleep = false;
  bool lock_on_screen_lock = false;
  bool lock_on_minimize = false;
  std::uint64_t clipboard_clear_seconds = 0;
  bool screen_capture_protection = false;
  LanguageSetting language = LanguageSetting::It;
  ThemeSetting theme = ThemeSetting::Dark;
  std::optional<bool> breach_check;
  std::optional<std::uint32_t> quick_unlock_days;
  std::optional<UpdateChannel> update_channel;
  std::optional<bool> installation_stats;

  friend bool operator==(const SettingsInput&, const SettingsInput&) = default;
};

// The record's object with its twelve entries in order, in the writer's style (the compact
// settings reply, or the pretty file).
void value_write(JsonWriter& w, const Settings& settings);

// The text of "settings.json": pretty, two-space indent, no line break after the closing brace.
core::SecretString settings_record_write(const Settings& settings);

// Reads "settings.json": the first eight members required, the last four defaulted; a repeated
// member, a wrong type (null included), or anything after the value fails.
ReadResult<Settings> settings_record_read(std::string_view text);

// The `settings` argument: object form, array form, or either by the value's kind.
ReadResult<SettingsInput> settings_input_read_map(const JsonValue& object);
ReadResult<SettingsInput> settings_input_read_seq(const JsonValue& array);
ReadResult<SettingsInput> settings_input_read(const JsonValue& value);
// The argument `settings` of the call, or the call's rejection text.
std::expected<SettingsInput, std::string> settings_input_arg_read(const JsonValue& args, std::string_view command);

}  // namespace quorel::records
