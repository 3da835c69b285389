#pragma once
// The in-memory form of one vault entry and of the records nested in it.
//
// Every text is a SecretString and every list uses the wiping allocator, so storage is
// zeroed whenever it is released. Records that also hold plain numbers of their own
// (card expiry, dates, times) wipe those in their destructors as well, so dropping an
// item or any part of it on any path leaves nothing behind.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core {

// Items made by this system carry this record version; versions 0 and 1 are readable.
inline constexpr std::uint32_t kItemVersion = 1;

// A list whose own storage is zeroed when released (elements wipe themselves).
template <class T>
using WipedList = std::vector<T, WipingAllocator<T>>;
using TextList = WipedList<SecretString>;
using OptText = std::optional<SecretString>;

// True when the text is there and not empty.
inline bool has_text(const OptText& text) noexcept { return text && !text->empty(); }

enum class ItemKind : std::uint8_t { Login = 0, Note = 1, Card = 2, Identity = 3, Folder = 4 };
enum class FieldKind : std::uint8_t { Text = 0, Hidden = 1 };

// "login", "note", "card", "identity", "folder".
std::string_view item_kind_text(ItemKind kind) noexcept;
// Exact, case-sensitive match of one of the names above.
std::optional<ItemKind> item_kind_from_text(std::string_view text) noexcept;
// "text", "hidden".
std::string_view field_kind_text(FieldKind kind) noexcept;
std::optional<FieldKind> field_kind_from_text(std::string_view text) noexcept;

// A date without time. Holds any values; see calendar_date_is_valid.
struct CalendarDate {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

struct CustomField {
  SecretString label;
  FieldKind kind = FieldKind::Text;
  SecretString value;
  friend bool operator==(const CustomField&, const CustomField&) = default;
};

struct PasswordHistoryEntry {
  SecretString value;
  std::int64_t changed_at = 0;

  PasswordHistoryEntry() = default;
  PasswordHistoryEntry(const PasswordHistoryEntry&) = default;
  PasswordHistoryEntry(PasswordHistoryEntry&&) noexcept = default;
  PasswordHistoryEntry& operator=(const PasswordHistoryEntry&) = default;
  PasswordHistoryEntry& operator=(PasswordHistoryEntry&&) noexcept = default;
  ~PasswordHistoryEntry();
  friend bool operator==(const PasswordHistoryEntry&, const PasswordHistoryEntry&) = default;
};

struct CardData {
  OptText holder;
  OptText number;
  std::optional<std::uint8_t> exp_month;
  std::optional<std::uint16_t> exp_year;
  OptText cvv;
  OptText pin;
  OptText brand;

  CardData() = default;
  CardData(const CardData&) = default;
  CardData(CardData&&) noexcept = default;
  CardData& operator=(const CardData&) = default;
  CardData& operator=(CardData&&) noexcept = default;
  ~CardData();
  friend bool operator==(const CardData&, const CardData&) = default;
};

struct Address {
  OptText street;
  OptText city;
  OptText postal_code;
  OptText region;
  OptText country;
  friend bool operator==(const Address&, const Address&) = default;
};

struct IdentityDocument {
  OptText kind;
  OptText number;
  OptText issuer;
  std::optional<CalendarDate> issued_on;
  std::optional<CalendarDate> expires_on;

  IdentityDocument() = default;
  IdentityDocument(const IdentityDocument&) = default;
  IdentityDocument(IdentityDocument&&) noexcept = default;
  IdentityDocument& operator=(const IdentityDocument&) = default;
  IdentityDocument& operator=(IdentityDocument&&) noexcept = default;
  ~IdentityDocument();
  friend bool operator==(const IdentityDocument&, const IdentityDocument&) = default;
};

struct IdentityData {
  OptText first_name;
  OptText last_name;
  std::optional<CalendarDate> birth_date;
  std::optional<Address> address;
  OptText phone;
  OptText email;
  OptText tax_code;
  std::optional<IdentityDocument> document;

  IdentityData() = default;
  IdentityData(const IdentityData&) = default;
  IdentityData(IdentityData&&) noexcept = default;
  IdentityData& operator=(const IdentityData&) = default;
  IdentityData& operator=(IdentityData&&) noexcept = default;
  ~IdentityData();
  friend bool operator==(const IdentityData&, const IdentityData&) = default;
};

// One vault entry. Field order is the key order of its encoded form.
struct Item {
  std::uint32_t v = kItemVersion;
  ItemKind type = ItemKind::Login;
  SecretString title;
  TextList urls;
  OptText username;
  OptText password;
  OptText totp;
  OptText notes;
  std::optional<Id> folder;
  TextList tags;
  bool favorite = false;
  WipedList<CustomField> fields;
  std::optional<CardData> card;
  std::optional<IdentityData> identity;
  WipedList<PasswordHistoryEntry> password_history;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> trashed_at;

  Item() = default;
  Item(const Item&) = default;
  Item(Item&&) noexcept = default;
  Item& operator=(const Item&) = default;
  Item& operator=(Item&&) noexcept = default;
  ~Item();
  friend bool operator==(const Item&, const Item&) = default;
};

// Gregorian validity: year 1..9999, month 1..12, day 1..days of that month.
bool calendar_date_is_valid(const CalendarDate& date) noexcept;
// The date when valid, absent otherwise (never a date with adjusted parts).
std::optional<CalendarDate> calendar_date_new(std::uint16_t year, std::uint8_t month, std::uint8_t day) noexcept;

// The ASCII digits of a card number; spaces and hyphens are skipped, any other character
// makes the result absent, and so does a number without digits.
std::optional<SecretString> card_number_digits(std::string_view number);
// One of "amex", "visa", "mastercard", "maestro", "discover", "jcb", "diners", "unionpay",
// "other"; absent when card_number_digits is absent. The texts are static.
std::optional<std::string_view> card_brand_from_number(std::string_view number);

// In-place wipes. Kinds and the folder id are kept; everything else is zeroed and emptied.
void item_wipe(Item& item) noexcept;
void identity_wipe(IdentityData& identity) noexcept;
void address_wipe(Address& address) noexcept;
void document_wipe(IdentityDocument& document) noexcept;
void custom_field_wipe(CustomField& field) noexcept;
void history_entry_wipe(PasswordHistoryEntry& entry) noexcept;
void card_wipe(CardData& card) noexcept;

// Wipe an optional section and make it absent.
void card_opt_drop(std::optional<CardData>& card) noexcept;
void identity_opt_drop(std::optional<IdentityData>& identity) noexcept;
void document_opt_drop(std::optional<IdentityDocument>& document) noexcept;

}  // namespace quorel::core
