#pragma once
// Argument records of the unlock, backup, restore, import and search commands, and the tagged
// generator options.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/args.hpp"
#include "quorel/records/column_mapping.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"
#include "quorel/records/tool_replies.hpp"

namespace quorel::records {

struct UnlockOptions {
  bool quick_unlock = false;
  bool accept_rollback = false;
  bool use_hardware_key = false;
  std::optional<core::SecretString> hardware_key_pin;
  bool accept_downgrade = false;

  friend bool operator==(const UnlockOptions&, const UnlockOptions&) = default;
};

// Every member is a secret; all four are wiped on release.
struct RestoreCredentials {
  std::optional<core::SecretString> password;
  std::optional<core::SecretString> secret_key;
  std::optional<core::SecretString> new_master_password;
  std::optional<core::SecretString> current_password;

  friend bool operator==(const RestoreCredentials&, const RestoreCredentials&) = default;
};
void restore_credentials_wipe(RestoreCredentials& credentials) noexcept;

struct ImportOptionsDto {
  std::optional<ImportFormatDto> format;
  std::optional<ColumnMapping> mapping;
  bool deduplicate = true;
  bool skip_existing = true;

  friend bool operator==(const ImportOptionsDto&, const ImportOptionsDto&) = default;
};

struct SearchFilters {
  SearchScope scope = SearchScope::All;
  std::optional<ItemKind> kind;
  std::optional<std::string> folder_id;
  std::optional<std::string> tag;

  friend bool operator==(const SearchFilters&, const SearchFilters&) = default;
};

// What part of a search's rows a list asks for: the list as it is shown (favourites leading,
// only items with a one-time code, only the given ids), then `count` rows from `from` on; `find`
// asks where one id stands in that list.
struct ItemWindowOptions {
  std::uint32_t from = 0;
  std::uint32_t count = 0;
  bool favorites_first = false;
  bool totp_only = false;
  std::optional<std::vector<std::string>> only;
  std::optional<std::string> find;

  friend bool operator==(const ItemWindowOptions&, const ItemWindowOptions&) = default;
};

struct PasswordOptions {
  std::uint64_t length = 0;
  bool lowercase = false;
  bool uppercase = false;
  bool digits = false;
  bool symbols = false;
  bool exclude_ambiguous = false;

  friend bool operator==(const PasswordOptions&, const PasswordOptions&) = default;
};

struct PassphraseOptions {
  std::uint64_t words = 0;
  std::string separator;
  bool capitalize = false;
  bool include_digit = false;
  WordList word_list = WordList::Italian;

  friend bool operator==(const PassphraseOptions&, const PassphraseOptions&) = default;
};

// Tagged by "mode": "password" or "passphrase".
using GeneratorOptionsDto = std::variant<PasswordOptions, PassphraseOptions>;

// Readers. `*_read_map` takes an object, `*_read_seq` an array, `*_read` either (any other kind
// fails with "invalid type: ..., expected struct Name"); `*_arg_read` reads the command's argument
// and words a failure as the call's rejection text. A record that fails to read is dropped whole;
// its secret members wipe themselves.
ReadResult<UnlockOptions> unlock_options_read_map(const JsonValue& object);
ReadResult<UnlockOptions> unlock_options_read_seq(const JsonValue& array);
ReadResult<UnlockOptions> unlock_options_read(const JsonValue& value);
std::expected<UnlockOptions, std::string> unlock_options_arg_read(const JsonValue& args, std::string_view command);

// The settings argument; `keep` and `folder` are the automatic-backup operation's to check.
ReadResult<AutoBackupSettings> auto_backup_settings_read_map(const JsonValue& object);
ReadResult<AutoBackupSettings> auto_backup_settings_read_seq(const JsonValue& array);
ReadResult<AutoBackupSettings> auto_backup_settings_read(const JsonValue& value);
std::expected<AutoBackupSettings, std::string> auto_backup_settings_arg_read(const JsonValue& args,
                                                                            std::string_view command);

ReadResult<RestoreCredentials> restore_credentials_read_map(const JsonValue& object);
ReadResult<RestoreCredentials> restore_credentials_read_seq(const JsonValue& array);
ReadResult<RestoreCredentials> restore_credentials_read(const JsonValue& value);
std::expected<RestoreCredentials, std::string> restore_credentials_arg_read(const JsonValue& args,
                                                                            std::string_view command);

ReadResult<ImportOptionsDto> import_options_read_map(const JsonValue& object);
ReadResult<ImportOptionsDto> import_options_read_seq(const JsonValue& array);
ReadResult<ImportOptionsDto> import_options_read(const JsonValue& value);
std::expected<ImportOptionsDto, std::string> import_options_arg_read(const JsonValue& args, std::string_view command);

ReadResult<SearchFilters> search_filters_read_map(const JsonValue& object);
ReadResult<SearchFilters> search_filters_read_seq(const JsonValue& array);
ReadResult<SearchFilters> search_filters_read(const JsonValue& value);
std::expected<SearchFilters, std::string> search_filters_arg_read(const JsonValue& args, std::string_view command);

// The generator options: the tag first, then the chosen variant's record from what it left.
ReadResult<PasswordOptions> password_options_read(const JsonValue& held);
ReadResult<PassphraseOptions> passphrase_options_read(const JsonValue& held);
ReadResult<GeneratorOptionsDto> generator_options_read(const JsonValue& value);
std::expected<GeneratorOptionsDto, std::string> generator_options_arg_read(const JsonValue& args,
                                                                          std::string_view command);

}  // namespace quorel::records
