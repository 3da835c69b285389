#pragma once
// The closed choices of the command interface and of the state files. Each enumeration is one
// byte whose value is the position of its name; names are fixed lower snake_case texts matched
// byte for byte. An enumeration joins the readers and writers by specialising EnumNames with
// its type name (for failure texts) and its names in declaration order.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quorel/import/format_table.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

template <class E>
struct EnumNames;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  { EnumNames<E>::kType } -> std::convertible_to<std::string_view>;
  EnumNames<E>::kNames.size();
};

template <Enumeration E>
constexpr std::string_view enum_name(E e) noexcept {
  const auto i = static_cast<std::size_t>(e);
  return i < EnumNames<E>::kNames.size() ? EnumNames<E>::kNames[i] : std::string_view{};
}

template <Enumeration E>
constexpr std::optional<E> enum_lookup(std::string_view name) noexcept {
  for (std::size_t i = 0; i < EnumNames<E>::kNames.size(); ++i) {
    if (EnumNames<E>::kNames[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The value named `name`, or the reason "unknown variant `x`, expected ..." listing every name.
template <Enumeration E>
std::expected<E, std::string> enum_from_name(std::string_view name) {
  if (auto e = enum_lookup<E>(name)) return *e;
  return std::unexpected(unknown_variant_text(name, EnumNames<E>::kNames));
}

// Writes the name as a JSON string.
template <Enumeration E>
void value_write(JsonWriter& w, E e) {
  w.string_value(enum_name(e));
}

#define QUOREL_ENUM_NAMES(E, ...)                                                    \
  template <>                                                                        \
  struct EnumNames<E> {                                                              \
    static constexpr std::string_view kType = #E;                                    \
    static constexpr auto kNames = std::to_array<std::string_view>({__VA_ARGS__});   \
  }

enum class ItemKind : std::uint8_t { Login, Note, Card, Identity, Folder };
QUOREL_ENUM_NAMES(ItemKind, "login", "note", "card", "identity", "folder");

enum class FieldKind : std::uint8_t { Text, Hidden };
QUOREL_ENUM_NAMES(FieldKind, "text", "hidden");

// The import engine's format numbers, named by its format table.
using ImportFormatDto = import::ImportFormat;
template <>
struct EnumNames<ImportFormatDto> {
  static constexpr std::string_view kType = "ImportFormatDto";
  static constexpr auto kNames = import::kImportFormatKeys;
};

enum class ExportFormatDto : std::uint8_t { ChromeCsv, BitwardenCsv, QuorelJson };
QUOREL_ENUM_NAMES(ExportFormatDto, "chrome_csv", "bitwarden_csv", "quorel_json");

enum class BackupFrequency : std::uint8_t { Daily, Weekly, Monthly };
QUOREL_ENUM_NAMES(BackupFrequency, "daily", "weekly", "monthly");

enum class BackupModeDto : std::uint8_t { Primary, SeparatePassword };
QUOREL_ENUM_NAMES(BackupModeDto, "primary", "separate_password");

enum class RestoreStrategy : std::uint8_t { Replace, Merge, NewVault };
QUOREL_ENUM_NAMES(RestoreStrategy, "replace", "merge", "new_vault");

enum class RecoveryFinishMode : std::uint8_t { NewHardwareKey, DisableHardwareKey };
QUOREL_ENUM_NAMES(RecoveryFinishMode, "new_hardware_key", "disable_hardware_key");

enum class SearchScope : std::uint8_t { All, Favorites, Trash };
QUOREL_ENUM_NAMES(SearchScope, "all", "favorites", "trash");

enum class SearchSort : std::uint8_t { Title, Modified, Created };
QUOREL_ENUM_NAMES(SearchSort, "title", "modified", "created");

enum class SyncRevokeReason : std::uint8_t { Replaced, Lost, Other };
QUOREL_ENUM_NAMES(SyncRevokeReason, "replaced", "lost", "other");

enum class QrSource : std::uint8_t { Clipboard, File, Screen };
QUOREL_ENUM_NAMES(QrSource, "clipboard", "file", "screen");

enum class LanguageSetting : std::uint8_t { It, En, System };
QUOREL_ENUM_NAMES(LanguageSetting, "it", "en", "system");

enum class ThemeSetting : std::uint8_t { Dark, Light, System };
QUOREL_ENUM_NAMES(ThemeSetting, "dark", "light", "system");

enum class UpdateChannel : std::uint8_t { Stable, Beta };
QUOREL_ENUM_NAMES(UpdateChannel, "stable", "beta");

enum class WordList : std::uint8_t { Italian, English };
QUOREL_ENUM_NAMES(WordList, "italian", "english");

enum class NotesLanguage : std::uint8_t { It, En };
QUOREL_ENUM_NAMES(NotesLanguage, "it", "en");

enum class AccountLang : std::uint8_t { It, En };
QUOREL_ENUM_NAMES(AccountLang, "it", "en");

enum class AccountPage : std::uint8_t { Manage, Devices };
QUOREL_ENUM_NAMES(AccountPage, "manage", "devices");

// Written only.
enum class DevicePlatform : std::uint8_t { Windows, Macos, Ios, Android };
QUOREL_ENUM_NAMES(DevicePlatform, "windows", "macos", "ios", "android");

enum class DeviceState : std::uint8_t { Active, Paused };
QUOREL_ENUM_NAMES(DeviceState, "active", "paused");

enum class LinkPollState : std::uint8_t { Pending, Approved, Denied, Expired };
QUOREL_ENUM_NAMES(LinkPollState, "pending", "approved", "denied", "expired");

// Named forms of the generic helpers where callers look for them by name.
inline std::expected<ItemKind, std::string> item_kind_from_name(std::string_view name) {
  return enum_from_name<ItemKind>(name);
}
inline void item_kind_write(JsonWriter& w, ItemKind kind) { value_write(w, kind); }

}  // namespace quorel::records
