/*
 * Maps item and field kinds to text, checks dates, reads card numbers and erases item data from
 * memory. Erasure is layered: small helpers zero one value, text or list, the record wipes apply
 * them field by field, and item_wipe calls on both. The destructors at the end run the same
 * functions, so a record erases its contents however it goes out of scope. Brand detection works
 * on the output of the digit filter.
 */
#include "quorel/core/item.hpp"

#include <array>
#include <utility>

namespace quorel::core {

namespace {

// A name's position is its enumerator's numeric value, converted by plain casts in both
// directions, so the order here must follow the enum.
constexpr std::array<std::string_view, 5> kItemKindNames = {"login", "note", "card", "identity", "folder"};
constexpr std::array<std::string_view, 2> kFieldKindNames = {"text", "hidden"};

// Zeroes a plain value through stores the compiler cannot drop, even in a destructor.
template <class T>
void zero(T& value) noexcept {
  // Overwriting raw bytes is sound only for types that own nothing; doing it to a string would
  // lose its buffer pointer.
  static_assert(std::is_trivially_copyable_v<T>);
  secure_wipe(&value, sizeof(T));
}

// Zeroes before the reset, because resetting a plain value only marks the optional empty and
// leaves the old bytes in place.
template <class T>
void zero_opt(std::optional<T>& value) noexcept {
  if (value) zero(*value);
  value.reset();
}

// Releasing the storage hands it to the wiping allocator, which zeroes its whole capacity.
void text_wipe(SecretString& text) noexcept {
  text.clear();
  text = SecretString();
}

void text_opt_wipe(OptText& text) noexcept {
  if (text) text->clear();
  text.reset();
}

// Elements are wiped while still alive. Swapping with an empty temporary then gives up the buffer,
// which clear alone would keep.
template <class T, class Wipe>
void list_wipe(WipedList<T>& list, Wipe wipe) noexcept {
  for (T& element : list) wipe(element);
  WipedList<T>().swap(list);
}

void text_list_wipe(TextList& list) noexcept { list_wipe(list, text_wipe); }

}  // namespace

std::string_view item_kind_text(ItemKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // A value outside the table gives an empty view instead of reading past the end.
  return i < kItemKindNames.size() ? kItemKindNames[i] : std::string_view();
}

// Matches the whole name byte for byte, so "Login" finds nothing.
std::optional<ItemKind> item_kind_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kItemKindNames.size(); ++i)
    if (kItemKindNames[i] == text) return static_cast<ItemKind>(i);
  return std::nullopt;
}

std::string_view field_kind_text(FieldKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  return i < kFieldKindNames.size() ? kFieldKindNames[i] : std::string_view();
}

std::optional<FieldKind> field_kind_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kFieldKindNames.size(); ++i)
    if (kFieldKindNames[i] == text) return static_cast<FieldKind>(i);
  return std::nullopt;
}

bool calendar_date_is_valid(const CalendarDate& date) noexcept {
  // The month is checked first because it indexes kDays below.
  if (date.month < 1 || date.month > 12) return false;
  if (date.year < 1 || date.year > 9999) return false;
  static constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 divides by 100 but not by 400, so its February has 28 days; 2000 divides by 400 and has
  // 29.
  const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
  std::uint8_t days = kDays[date.month - 1];
  if (date.month == 2 && leap) days = 29;
  return date.day >= 1 && date.day <= days;
}

std::optional<CalendarDate> calendar_date_new(std::uint16_t year, std::uint8_t month, std::uint8_t day) noexcept {
  CalendarDate date{year, month, day};
  if (!calendar_date_is_valid(date)) return std::nullopt;
  return date;
}

// Drops spaces and hyphens, so "4111-1111" becomes "41111111". Any other character refuses the
// whole input, as does input without a single digit. Length and check digit are not examined.
std::optional<SecretString> card_number_digits(std::string_view number) {
  SecretString digits;
  // The input length is an upper bound, so appending never reallocates and leaves no earlier
  // buffer behind.
  digits.reserve(number.size());
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c != ' ' && c != '-') {
      return std::nullopt;  // `digits` wipes itself on release
    }
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

// Gives nullopt when the text is not a card number at all and "other" when no prefix matches. The
// returned view points at a string literal, so it outlives the wiped digits.
std::optional<std::string_view> card_brand_from_number(std::string_view number) {
  std::optional<SecretString> digits = card_number_digits(number);
  if (!digits) return std::nullopt;
  const std::string_view d = digits->view();
  // The number formed by the first n digits; 0 when the string is shorter, which matches no test.
  auto prefix = [&](std::size_t n) -> std::uint32_t {
    if (d.size() < n) return 0;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + static_cast<std::uint32_t>(d[i] - '0');
    return value;
  };
  const std::uint32_t p1 = prefix(1), p2 = prefix(2), p3 = prefix(3), p4 = prefix(4), p6 = prefix(6);
  std::string_view brand = "other";
  // The first match wins, so narrow ranges must stay ahead of the wide maestro range 56 to 69. For
  // "6011 0000", p2 is 60, which maestro would take, but p4 is 6011 and discover is tested
  // earlier. "6759" has p2 67, passes the earlier tests and ends as maestro.
  if (p2 == 34) brand = "amex";
  else if (p2 == 62) brand = "unionpay";
  else if (p2 == 37) brand = "amex";
  else if (p3 >= 300 && p3 <= 305) brand = "diners";
  else if (p2 == 36 || p2 == 38 || p2 == 39) brand = "diners";
  else if (p4 >= 3528 && p4 <= 3589) brand = "jcb";
  else if (p4 == 6011 || p2 == 65 || (p3 >= 644 && p3 <= 649)) brand = "discover";
  else if ((p2 >= 51 && p2 <= 55) || (p6 >= 222100 && p6 <= 272099)) brand = "mastercard";
  else if (p2 == 50 || (p2 >= 56 && p2 <= 69)) brand = "maestro";
  else if (p1 == 4) brand = "visa";
  return brand;
}

void address_wipe(Address& address) noexcept {
  text_opt_wipe(address.street);
  text_opt_wipe(address.city);
  text_opt_wipe(address.postal_code);
  text_opt_wipe(address.region);
  text_opt_wipe(address.country);
}

void document_wipe(IdentityDocument& document) noexcept {
  text_opt_wipe(document.kind);
  text_opt_wipe(document.number);
  text_opt_wipe(document.issuer);
  zero_opt(document.issued_on);
  zero_opt(document.expires_on);
}

// The reset runs the destructor, which wipes again; by then the fields are empty, so the second
// pass does no harm.
void document_opt_drop(std::optional<IdentityDocument>& document) noexcept {
  if (document) document_wipe(*document);
  document.reset();
}

void identity_wipe(IdentityData& identity) noexcept {
  text_opt_wipe(identity.first_name);
  text_opt_wipe(identity.last_name);
  zero_opt(identity.birth_date);
  if (identity.address) address_wipe(*identity.address);
  identity.address.reset();
  text_opt_wipe(identity.phone);
  text_opt_wipe(identity.email);
  text_opt_wipe(identity.tax_code);
  document_opt_drop(identity.document);
}

void identity_opt_drop(std::optional<IdentityData>& identity) noexcept {
  if (identity) identity_wipe(*identity);
  identity.reset();
}

void card_wipe(CardData& card) noexcept {
  text_opt_wipe(card.holder);
  text_opt_wipe(card.number);
  zero_opt(card.exp_month);
  zero_opt(card.exp_year);
  text_opt_wipe(card.cvv);
  text_opt_wipe(card.pin);
  text_opt_wipe(card.brand);
}

void card_opt_drop(std::optional<CardData>& card) noexcept {
  if (card) card_wipe(*card);
  card.reset();
}

void custom_field_wipe(CustomField& field) noexcept {
  text_wipe(field.label);
  text_wipe(field.value);
}

void history_entry_wipe(PasswordHistoryEntry& entry) noexcept {
  text_wipe(entry.value);
  zero(entry.changed_at);
}

// Works on a live item as well as from the destructor: afterwards its texts, lists and nested
// records are empty and v is 0. Callers that still need v must copy it first. A new field holding
// private data needs its own line here.
void item_wipe(Item& item) noexcept {
  zero(item.v);
  text_wipe(item.title);
  text_list_wipe(item.urls);
  text_opt_wipe(item.username);
  text_opt_wipe(item.password);
  text_opt_wipe(item.totp);
  text_opt_wipe(item.notes);
  text_list_wipe(item.tags);
  zero(item.favorite);
  list_wipe(item.fields, custom_field_wipe);
  card_opt_drop(item.card);
  identity_opt_drop(item.identity);
  list_wipe(item.password_history, history_entry_wipe);
  zero(item.created_at);
  zero(item.modified_at);
  zero_opt(item.last_used_at);
  zero_opt(item.trashed_at);
}

// A destructor body runs before the members are destroyed, so these wipes still act on live
// fields.
PasswordHistoryEntry::~PasswordHistoryEntry() { history_entry_wipe(*this); }
CardData::~CardData() { card_wipe(*this); }
IdentityDocument::~IdentityDocument() { document_wipe(*this); }
IdentityData::~IdentityData() { identity_wipe(*this); }
Item::~Item() { item_wipe(*this); }

}  // namespace quorel::core
