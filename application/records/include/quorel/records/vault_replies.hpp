#pragma once
// Reply records of the vault, unlock, master-password, item and trash commands.
// Members are in the order their keys are written; members holding a secret wipe it on release.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/json.hpp"

namespace quorel::records {

struct VaultInfo {
  std::string id;
  std::string name;
  std::string path;
  bool quick_unlock_enabled = false;
  bool requires_hardware_key = false;
  bool external = false;
  // Set only on a listed file that cannot be read (id empty, the two unlock flags false; external
  // as for any file): why, as the error replies word it. Written only when set, so a readable
  // vault's object keeps its keys.
  std::optional<std::string> error;
};

struct VaultCreated {
  VaultInfo vault;
  core::SecretString secret_key;
};

struct UnlockResult {
  std::uint64_t item_count = 0;
  // A change of the vault's keys went in but its reply never reached the user: the Secret Key on
  // the Emergency Kit / the recovery code the user holds no longer opens the vault.
  bool kit_stale = false;
  bool recovery_code_stale = false;
};

struct PasswordChangeResult {
  std::uint32_t keys_kept = 0;
  std::uint32_t keys_removed = 0;
  std::optional<core::SecretString> recovery_code;
};

struct ItemSummary {
  std::string id;
  ItemKind kind = ItemKind::Login;
  std::string title;
  std::optional<std::string> site;
  std::optional<std::string> username;
  std::optional<std::string> folder_id;
  std::vector<std::string> tags;
  bool favorite = false;
  bool trashed = false;
  bool has_password = false;
  bool has_totp = false;
  std::int64_t modified_at = 0;
};

// A stretch of a list as shown: how many items the search matched before the list's own filters,
// the list's length, how many favourites lead it (when they were asked to), where the rows start,
// the rows, and where the sought id stands (none when absent or not sought).
struct ItemWindow {
  std::uint64_t matched = 0;
  std::uint64_t total = 0;
  std::uint64_t favorites = 0;
  std::uint64_t from = 0;
  std::vector<ItemSummary> rows;
  std::optional<std::uint64_t> found;
};

// What the side bar counts, from the same rules as the lists: the items outside the trash (folders
// never counted), the favourites among them, by kind (its name), by folder (its id) and by tag
// (each tag an item carries), and the items in the trash.
struct ItemCounts {
  std::uint64_t all = 0;
  std::uint64_t favorites = 0;
  std::uint64_t trash = 0;
  std::map<std::string, std::uint64_t> kinds;
  std::map<std::string, std::uint64_t> folders;
  std::map<std::string, std::uint64_t> tags;
};

struct TotpInfo {
  std::uint64_t period = 0;
  std::uint32_t digits = 0;
};

struct FieldView {
  std::string label;
  FieldKind kind = FieldKind::Text;
  std::optional<std::string> value;  // always none for a hidden field
};

struct PasswordHistoryView {
  std::int64_t changed_at = 0;
};

struct CardView {
  std::optional<std::string> holder;
  std::optional<std::string> number_last4;
  bool has_number = false;
  std::optional<std::uint8_t> exp_month;
  std::optional<std::uint16_t> exp_year;
  std::optional<std::string> brand;
  bool has_cvv = false;
  bool has_pin = false;
};

// A postal address, both in item replies and in the identity section of an item input; its texts
// are wiped on release because the input side holds what the user typed.
struct AddressDto {
  std::optional<core::SecretString> street;
  std::optional<core::SecretString> city;
  std::optional<core::SecretString> postal_code;
  std::optional<core::SecretString> region;
  std::optional<core::SecretString> country;
};

struct DocumentView {
  std::optional<std::string> kind;
  bool has_number = false;
  std::optional<std::string> issuer;
  std::optional<std::string> issued_on;
  std::optional<std::string> expires_on;
};

struct IdentityView {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> birth_date;
  std::optional<AddressDto> address;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  bool has_tax_code = false;
  std::optional<DocumentView> document;
};

struct ItemDetail {
  std::string id;
  ItemKind kind = ItemKind::Login;
  std::string title;
  std::vector<std::string> urls;
  std::optional<std::string> username;
  bool has_password = false;
  std::optional<TotpInfo> totp;
  bool has_notes = false;
  std::optional<std::string> folder_id;
  std::vector<std::string> tags;
  bool favorite = false;
  std::vector<FieldView> fields;
  std::uint64_t password_history_count = 0;
  std::vector<PasswordHistoryView> password_history;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> trashed_at;
  std::optional<CardView> card;
  std::optional<IdentityView> identity;
};

struct RevealedValue {
  core::SecretString value;
  std::optional<std::uint64_t> expires_in;  // seconds left of a TOTP code's period
};

struct CopyResult {
  std::uint64_t clears_in_seconds = 0;
};

struct TrashEmptied {
  std::uint64_t deleted = 0;
};

// Record writers: each appends the record's object, every key in order, absent values as null.
void value_write(JsonWriter& w, const VaultInfo& r);
void value_write(JsonWriter& w, const VaultCreated& r);
void value_write(JsonWriter& w, const UnlockResult& r);
void value_write(JsonWriter& w, const PasswordChangeResult& r);
void value_write(JsonWriter& w, const ItemSummary& r);
void value_write(JsonWriter& w, const ItemWindow& r);
void value_write(JsonWriter& w, const ItemCounts& r);
void value_write(JsonWriter& w, const TotpInfo& r);
void value_write(JsonWriter& w, const FieldView& r);
void value_write(JsonWriter& w, const PasswordHistoryView& r);
void value_write(JsonWriter& w, const CardView& r);
void value_write(JsonWriter& w, const AddressDto& r);
void value_write(JsonWriter& w, const DocumentView& r);
void value_write(JsonWriter& w, const IdentityView& r);
void value_write(JsonWriter& w, const ItemDetail& r);
void value_write(JsonWriter& w, const RevealedValue& r);
void value_write(JsonWriter& w, const CopyResult& r);
void value_write(JsonWriter& w, const TrashEmptied& r);

// One record (or list of records) as a whole compact text: an event payload, or a reply's data
// in a test. Replies themselves are written inside the envelope with entry_write(w, "data", ...).
template <class T>
core::SecretString compact_write(const T& record) {
  core::SecretString out;
  out.reserve(128);
  JsonWriter w(out);
  value_write(w, record);
  return out;
}

}  // namespace quorel::records
