#pragma once
// The item as the save command receives it, with its card, identity and custom-field sections.
// Every text may be a secret or personal data, so all of them live in wiping buffers; the
// releases below wipe and free, and destruction does the same.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"
#include "quorel/records/vault_replies.hpp"

namespace quorel::records {

using SecretText = core::SecretString;
// A list of texts: each text wiped, then the list's own buffer.
using SecretTextList = std::vector<SecretText, core::WipingAllocator<SecretText>>;

struct CardInput {
  std::optional<SecretText> holder;
  std::optional<SecretText> number;
  std::optional<std::uint8_t> exp_month;
  std::optional<std::uint16_t> exp_year;
  std::optional<SecretText> cvv;
  std::optional<SecretText> pin;
  std::optional<SecretText> brand;
};

struct DocumentInput {
  std::optional<SecretText> kind;
  std::optional<SecretText> number;
  std::optional<SecretText> issuer;
  std::optional<SecretText> issued_on;
  std::optional<SecretText> expires_on;
};

struct IdentityInput {
  std::optional<SecretText> first_name;
  std::optional<SecretText> last_name;
  std::optional<SecretText> birth_date;
  std::optional<AddressDto> address;
  std::optional<SecretText> phone;
  std::optional<SecretText> email;
  std::optional<SecretText> tax_code;
  std::optional<DocumentInput> document;
};

struct CustomFieldInput {
  SecretText label;
  FieldKind kind = FieldKind::Text;
  std::optional<SecretText> value;
  // Index of the stored item's custom field whose hidden value this entry carries over.
  std::optional<std::uint64_t> source;
};

using CustomFieldInputList = std::vector<CustomFieldInput, core::WipingAllocator<CustomFieldInput>>;

// Absent secrets (password, notes, TOTP key, hidden field values, card number, CVV, PIN, tax code,
// document number) keep the stored value; an empty text clears it. So none and "" differ here.
struct ItemInput {
  std::optional<SecretText> id;
  ItemKind kind = ItemKind::Login;
  SecretText title;
  SecretTextList urls;
  std::optional<SecretText> username;
  std::optional<SecretText> password;
  std::optional<SecretText> totp;
  std::optional<SecretText> totp_token;
  std::optional<SecretText> notes;
  std::optional<SecretText> folder_id;
  SecretTextList tags;
  bool favorite = false;
  std::optional<CardInput> card;
  std::optional<IdentityInput> identity;
  std::optional<CustomFieldInputList> fields;  // an empty list is not the same as none
};

// Readers: `*_read_map` takes an object, `*_read_seq` an array; the item argument of any other
// kind (null included) fails with "struct ItemInput". A failed read drops what it read, wiped.
ReadResult<ItemInput> item_input_read_map(const JsonValue& object);
ReadResult<ItemInput> item_input_read_seq(const JsonValue& array);
ReadResult<ItemInput> item_input_read(const JsonValue& value);
std::expected<ItemInput, std::string> item_input_arg_read(const JsonValue& args, std::string_view command);

ReadResult<CardInput> card_input_read_map(const JsonValue& object);
ReadResult<CardInput> card_input_read_seq(const JsonValue& array);
ReadResult<CustomFieldInput> custom_field_input_read_map(const JsonValue& object);
ReadResult<CustomFieldInput> custom_field_input_read_seq(const JsonValue& array);
// The elements of a `fields` array; no limit on their number here.
ReadResult<CustomFieldInputList> custom_field_input_list_read(const JsonValue& array);
ReadResult<IdentityInput> identity_input_read_map(const JsonValue& object);
ReadResult<IdentityInput> identity_input_read_seq(const JsonValue& array);
ReadResult<AddressDto> address_dto_read_map(const JsonValue& object);
ReadResult<DocumentInput> document_input_read_map(const JsonValue& object);
// Address and document share the array layout of five texts.
ReadResult<AddressDto> address_dto_read_seq(const JsonValue& array);
ReadResult<DocumentInput> document_input_read_seq(const JsonValue& array);

// Wiping releases: every text overwritten over its whole buffer, then freed. Kinds stay as they are.
void item_input_wipe(ItemInput& item) noexcept;
void card_input_wipe(CardInput& card) noexcept;
void custom_field_input_wipe(CustomFieldInput& field) noexcept;
void identity_input_wipe(IdentityInput& identity) noexcept;
void text_quintet_wipe(AddressDto& address) noexcept;
void text_quintet_wipe(DocumentInput& document) noexcept;

}  // namespace quorel::records
