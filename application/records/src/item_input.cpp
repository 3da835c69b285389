/*
 * Builds an item input, with its nested card, identity, address, document and custom fields, from
 * JSON that is already parsed. Constant tables tie each key to a member, a presence rule and a
 * reader, and shared helpers walk a table by key for an object or by position for an array. Nested
 * members go through nested_record_read back to the same map and seq readers that the header
 * offers, so a record reads alike alone or inside another. Records that can hold a secret use the
 * hiding helpers, which keep values out of error texts.
 */
#include "quorel/records/item_input.hpp"

#include "arg_records.hpp"

namespace quorel::records {

namespace {

using detail::nested_read;
using detail::read_map;
using detail::read_seq;
using detail::read_seq_hiding;
using detail::shown_member;

constexpr std::string_view kCardInput = "struct CardInput";
// Row order is also the element order when a card arrives as an array: holder comes first and
// brand last. Moving a row changes the meaning of that form without changing the object form.
constexpr std::array kCardMembers = {
    shown_member<&CardInput::holder>("holder", MemberSort::OptionalDefaulted),
    arg_member<&CardInput::number>("number", MemberSort::OptionalDefaulted),
    arg_member<&CardInput::exp_month>("expMonth", MemberSort::OptionalDefaulted),
    arg_member<&CardInput::exp_year>("expYear", MemberSort::OptionalDefaulted),
    arg_member<&CardInput::cvv>("cvv", MemberSort::OptionalDefaulted),
    arg_member<&CardInput::pin>("pin", MemberSort::OptionalDefaulted),
    shown_member<&CardInput::brand>("brand", MemberSort::OptionalDefaulted),
};

constexpr std::string_view kAddressDto = "struct AddressDto";
constexpr std::array kAddressMembers = {
    shown_member<&AddressDto::street>("street", MemberSort::OptionalDefaulted),
    shown_member<&AddressDto::city>("city", MemberSort::OptionalDefaulted),
    shown_member<&AddressDto::postal_code>("postalCode", MemberSort::OptionalDefaulted),
    shown_member<&AddressDto::region>("region", MemberSort::OptionalDefaulted),
    shown_member<&AddressDto::country>("country", MemberSort::OptionalDefaulted),
};

constexpr std::string_view kDocumentInput = "struct DocumentInput";
constexpr std::array kDocumentMembers = {
    shown_member<&DocumentInput::kind>("kind", MemberSort::OptionalDefaulted),
    arg_member<&DocumentInput::number>("number", MemberSort::OptionalDefaulted),
    shown_member<&DocumentInput::issuer>("issuer", MemberSort::OptionalDefaulted),
    shown_member<&DocumentInput::issued_on>("issuedOn", MemberSort::OptionalDefaulted),
    shown_member<&DocumentInput::expires_on>("expiresOn", MemberSort::OptionalDefaulted),
};

// The address and the document share one array layout: five optional texts.
template <class R>
ReadResult<R> text_quintet_read_seq(const JsonValue& array) {
  // The branch not taken is discarded at compile time, which is needed because the two calls
  // return different record types. Only the address takes the plain reader; a document carries a
  // number that must not be quoted in an error.
  if constexpr (std::is_same_v<R, AddressDto>) {
    return read_seq(array, kAddressMembers, kAddressDto);
  } else {
    return read_seq_hiding(array, kDocumentMembers, kDocumentInput);
  }
}

// A nested record: object or array by its readers, anything else "struct Name".
// A record holding a secret (every one here but the address) does not show a value of the wrong kind.
template <class R, class Map, class Seq>
ReadResult<R> nested_record_read(const JsonValue& v, Map&& map, Seq&& seq, std::string_view expected) {
  // The map and seq readers are called only for their own kind of value, so they can rely on
  // getting an object or an array.
  if (v.kind() == JsonKind::Object) return map(v);
  if (v.kind() == JsonKind::Array) return seq(v);
  // The record type decides this, not the value. A 42 given for an address may be quoted in the
  // error, while a 42 given for a document is described only by its kind.
  const bool shown = std::is_same_v<R, AddressDto>;
  return read_failure(invalid_type_text(shown ? found_describe(v) : found_kind_describe(v), expected));
}

ReadResult<void> address_member_read(IdentityInput& r, const JsonValue& v) {
  // The address member is optional, so nested_read stands between the member and the record
  // reader; the lambda only says how to read the record once there is one.
  return nested_read(v, r.address, [](const JsonValue& a) {
    return nested_record_read<AddressDto>(a, address_dto_read_map, address_dto_read_seq, kAddressDto);
  });
}

ReadResult<void> document_member_read(IdentityInput& r, const JsonValue& v) {
  return nested_read(v, r.document, [](const JsonValue& d) {
    return nested_record_read<DocumentInput>(d, document_input_read_map, document_input_read_seq, kDocumentInput);
  });
}

constexpr std::string_view kIdentityInput = "struct IdentityInput";
// The address and document rows name a reader function because their members are whole records.
// Those functions have to be declared above the table, which takes their addresses in a constant
// expression. As in the other tables, row order fixes the array form.
constexpr std::array kIdentityMembers = {
    shown_member<&IdentityInput::first_name>("firstName", MemberSort::OptionalDefaulted),
    shown_member<&IdentityInput::last_name>("lastName", MemberSort::OptionalDefaulted),
    shown_member<&IdentityInput::birth_date>("birthDate", MemberSort::OptionalDefaulted),
    ArgMember<IdentityInput>{"address", MemberSort::OptionalDefaulted, &address_member_read},
    arg_member<&IdentityInput::phone>("phone", MemberSort::OptionalDefaulted),
    arg_member<&IdentityInput::email>("email", MemberSort::OptionalDefaulted),
    arg_member<&IdentityInput::tax_code>("taxCode", MemberSort::OptionalDefaulted),
    ArgMember<IdentityInput>{"document", MemberSort::OptionalDefaulted, &document_member_read},
};

// Gives usize_read the signature a table row needs, so that the number is stored directly in the
// source member.
ReadResult<void> source_read(CustomFieldInput& r, const JsonValue& v) { return usize_read(v, r.source); }

constexpr std::string_view kCustomFieldInput = "struct CustomFieldInput";
// A custom field must carry label and kind; value and source may be left out.
constexpr std::array kCustomFieldMembers = {
    shown_member<&CustomFieldInput::label>("label", MemberSort::Required),
    arg_member<&CustomFieldInput::kind>("kind", MemberSort::Required),
    arg_member<&CustomFieldInput::value>("value", MemberSort::OptionalDefaulted),
    ArgMember<CustomFieldInput>{"source", MemberSort::OptionalDefaulted, &source_read},
};

ReadResult<void> card_member_read(ItemInput& r, const JsonValue& v) {
  return nested_read(v, r.card, [](const JsonValue& c) {
    return nested_record_read<CardInput>(c, card_input_read_map, card_input_read_seq, kCardInput);
  });
}

ReadResult<void> identity_member_read(ItemInput& r, const JsonValue& v) {
  return nested_read(v, r.identity, [](const JsonValue& i) {
    return nested_record_read<IdentityInput>(i, identity_input_read_map, identity_input_read_seq, kIdentityInput);
  });
}

ReadResult<void> fields_member_read(ItemInput& r, const JsonValue& v) {
  // The return type is written out because the two return statements yield different types, which
  // a lambda cannot deduce into one.
  return nested_read(v, r.fields, [](const JsonValue& f) -> ReadResult<CustomFieldInputList> {
    // The list has no object form, so an object is refused here along with numbers and texts. This
    // check also upholds the precondition of custom_field_input_list_read, which goes straight to
    // the elements.
    if (f.kind() != JsonKind::Array) return read_failure(invalid_type_text(found_describe(f), "a sequence"));
    return custom_field_input_list_read(f);
  });
}

constexpr std::string_view kItemInput = "struct ItemInput";
// In the array form id is the first element, kind the second and title the third. Inserting a row
// in the middle shifts every later element, so array input written for the old order would land in
// the wrong members. The id row alone uses Optional instead of OptionalDefaulted, so it follows a
// presence rule of its own; keep that difference when editing.
constexpr std::array kItemMembers = {
    shown_member<&ItemInput::id>("id", MemberSort::Optional),
    arg_member<&ItemInput::kind>("kind", MemberSort::Required),
    shown_member<&ItemInput::title>("title", MemberSort::Required),
    shown_member<&ItemInput::urls>("urls", MemberSort::Defaulted),
    arg_member<&ItemInput::username>("username", MemberSort::OptionalDefaulted),
    arg_member<&ItemInput::password>("password", MemberSort::OptionalDefaulted),
    arg_member<&ItemInput::totp>("totp", MemberSort::OptionalDefaulted),
    arg_member<&ItemInput::totp_token>("totpToken", MemberSort::OptionalDefaulted),
    arg_member<&ItemInput::notes>("notes", MemberSort::OptionalDefaulted),
    arg_member<&ItemInput::folder_id>("folderId", MemberSort::OptionalDefaulted),
    shown_member<&ItemInput::tags>("tags", MemberSort::Defaulted),
    arg_member<&ItemInput::favorite>("favorite", MemberSort::Defaulted),
    ArgMember<ItemInput>{"card", MemberSort::OptionalDefaulted, &card_member_read},
    ArgMember<ItemInput>{"identity", MemberSort::OptionalDefaulted, &identity_member_read},
    ArgMember<ItemInput>{"fields", MemberSort::OptionalDefaulted, &fields_member_read},
};

}  // namespace

ReadResult<CardInput> card_input_read_map(const JsonValue& o) { return read_map(o, kCardMembers); }
// Card numbers, cvv and pin may sit in any wrong position of a malformed array, so the whole array
// form uses the hiding reader.
ReadResult<CardInput> card_input_read_seq(const JsonValue& a) {
  return read_seq_hiding(a, kCardMembers, kCardInput);
}

ReadResult<AddressDto> address_dto_read_map(const JsonValue& o) { return read_map(o, kAddressMembers); }
ReadResult<DocumentInput> document_input_read_map(const JsonValue& o) { return read_map(o, kDocumentMembers); }
ReadResult<AddressDto> address_dto_read_seq(const JsonValue& a) { return text_quintet_read_seq<AddressDto>(a); }
ReadResult<DocumentInput> document_input_read_seq(const JsonValue& a) {
  return text_quintet_read_seq<DocumentInput>(a);
}

ReadResult<IdentityInput> identity_input_read_map(const JsonValue& o) { return read_map(o, kIdentityMembers); }
// Uses the hiding reader because an identity can carry a tax code and a document number.
ReadResult<IdentityInput> identity_input_read_seq(const JsonValue& a) {
  return read_seq_hiding(a, kIdentityMembers, kIdentityInput);
}

ReadResult<CustomFieldInput> custom_field_input_read_map(const JsonValue& o) {
  return read_map(o, kCustomFieldMembers);
}
ReadResult<CustomFieldInput> custom_field_input_read_seq(const JsonValue& a) {
  return read_seq_hiding(a, kCustomFieldMembers, kCustomFieldInput);
}

// Expects an array; the kind is not checked here. One bad element fails the whole list, and an
// empty array gives an empty list, not an error.
ReadResult<CustomFieldInputList> custom_field_input_list_read(const JsonValue& array) {
  // Fields read before a failing one are dropped with the list, each wiping its texts.
  CustomFieldInputList fields;
  // Room for all elements is taken at once, so no push_back in the loop has to grow the buffer and
  // move fields that are already filled.
  fields.reserve(array.elements().size());
  for (const auto& element : array.elements()) {
    // The form is chosen per element, so one list may mix fields written as objects with fields
    // written as arrays.
    auto field = nested_record_read<CustomFieldInput>(element, custom_field_input_read_map,
                                                      custom_field_input_read_seq, kCustomFieldInput);
    if (!field) return std::unexpected(std::move(field.error()));
    fields.push_back(std::move(*field));
  }
  return fields;
}

ReadResult<ItemInput> item_input_read_map(const JsonValue& o) { return read_map(o, kItemMembers); }
ReadResult<ItemInput> item_input_read_seq(const JsonValue& a) {
  return read_seq_hiding(a, kItemMembers, kItemInput);
}
// Reads an item in either form. Any other kind of value is refused with struct ItemInput as the
// expected part, and only the kind of what was found is named.
ReadResult<ItemInput> item_input_read(const JsonValue& v) {
  return nested_record_read<ItemInput>(v, item_input_read_map, item_input_read_seq, kItemInput);
}
// Looks for the item under the key item in the arguments of a command. The error is plain text
// here, unlike the ReadResult that the other readers return.
std::expected<ItemInput, std::string> item_input_arg_read(const JsonValue& args, std::string_view command) {
  return arg_read<ItemInput>(args, command, "item", item_input_read);
}

}  // namespace quorel::records
