/*
 * Decodes the CBOR form of one vault item into an Item. decode_item_into checks the size, then
 * item walks the top-level map through read_map, which passes each known key's table position to a
 * callback that picks the reader for that field. Nested records and lists repeat this pattern. All
 * readers share one CborReader and advance it, so a callback must consume exactly the value of its
 * key. Values are read straight into the Item, so after an error it is partly filled until
 * decode_item_into wipes it.
 */
#include <algorithm>
#include <limits>

#include "quorel/core/cbor.hpp"
#include "quorel/core/item_codec.hpp"

namespace quorel::core {

namespace {

template <class T>
using Res = CborResult<T>;
using Reader = CborReader;

// Room reserved ahead of reading a list is capped at 1 MiB worth of elements; the reader has
// already refused counts the remaining input cannot hold.
template <class T>
void reserve_for(WipedList<T>& list, const CborContainer& c) {
  // Without a declared size nothing is reserved and the list grows as elements arrive.
  if (auto n = c.declared_size()) {
    list.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxEncodedItem / sizeof(T))));
  }
}

// Reads every element of an array with `element(list.back())` after appending a fresh one.
template <class T, class ReadElement>
Res<void> read_list(Reader& r, WipedList<T>& list, ReadElement element) {
  auto array = r.enter_array();
  if (!array) return std::unexpected(array.error());
  reserve_for(list, *array);
  for (;;) {
    auto more = r.next(*array);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // The element joins the list before it is read, so a half-read one already belongs to the item
    // and is wiped with it on failure.
    list.emplace_back();
    if (auto e = element(list.back()); !e) return e;
  }
}

// A record map whose listed keys are all required when `required` has their bits.
template <std::size_t N, class OnField>
Res<void> read_map(Reader& r, const std::string_view (&names)[N], std::uint64_t required, OnField on_field) {
  // on_field gets the key's index in names, and the result has one bit set per key seen. The mask
  // is 64 bits wide, which bounds how many keys a record may list.
  auto seen = r.read_record(std::span<const std::string_view>(names, N), on_field);
  if (!seen) return std::unexpected(seen.error());
  return cbor_require(*seen, required);
}

Res<void> text(Reader& r, SecretString& out) { return r.read_text(out); }

// An absent marker counts as a successful read of an empty field. Otherwise the text is read into
// the optional's own string, so no temporary copy is left behind.
Res<void> opt_text(Reader& r, OptText& out) {
  auto absent = r.take_absent();
  if (!absent) return std::unexpected(absent.error());
  if (*absent) {
    out.reset();
    return {};
  }
  out.emplace();
  return r.read_text(*out);
}

// Absent leaves out as it was, so it must start empty.
template <class T>
Res<void> opt_uint(Reader& r, std::optional<T>& out) {
  auto absent = r.take_absent();
  if (!absent) return std::unexpected(absent.error());
  if (*absent) return {};
  // T's largest value is the reader's limit, so the cast below cannot cut off bits: for an 8-bit
  // T, 255 fits and 256 is an error.
  auto v = r.read_uint(std::numeric_limits<T>::max());
  if (!v) return std::unexpected(v.error());
  out = static_cast<T>(*v);
  return {};
}

Res<void> int64(Reader& r, std::int64_t& out) {
  auto v = r.read_int64();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Res<void> opt_int64(Reader& r, std::optional<std::int64_t>& out) {
  auto absent = r.take_absent();
  if (!absent) return std::unexpected(absent.error());
  if (*absent) return {};
  auto v = r.read_int64();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// A kind is a definite text of at most 4,096 bytes naming one variant exactly.
template <class Kind, class FromText>
Res<void> kind(Reader& r, Kind& out, FromText from_text) {
  auto name = r.read_text_view(4096);
  if (!name) return std::unexpected(name.error());
  auto k = from_text(*name);
  // An unknown name is an error rather than a default, so an item of an unfamiliar kind is refused
  // as a whole.
  if (!k) return std::unexpected(CborError::WrongType);
  out = *k;
  return {};
}

// All three parts are required. Only their widths are bounded here, 16 bits for the year and 8 for
// month and day; whether the date exists in the calendar is the question calendar_date_is_valid
// answers.
Res<void> date(Reader& r, CalendarDate& out) {
  static constexpr std::string_view kKeys[] = {"year", "month", "day"};
  return read_map(r, kKeys, 0b111, [&](std::size_t i) -> Res<void> {
    auto v = r.read_uint(i == 0 ? 0xFFFF : 0xFF);
    if (!v) return std::unexpected(v.error());
    if (i == 0) out.year = static_cast<std::uint16_t>(*v);
    else if (i == 1) out.month = static_cast<std::uint8_t>(*v);
    else out.day = static_cast<std::uint8_t>(*v);
    return {};
  });
}

Res<void> opt_date(Reader& r, std::optional<CalendarDate>& out) {
  auto absent = r.take_absent();
  if (!absent) return std::unexpected(absent.error());
  if (*absent) return {};
  // The date is filled in place, so an error can leave it present but incomplete; the wipe in
  // decode_item_into clears it.
  out.emplace();
  return date(r, *out);
}

// An optional nested record: null or undefined (untagged) is absent.
template <class T, class ReadRecord>
Res<void> opt_record(Reader& r, std::optional<T>& out, ReadRecord read) {
  // A present but empty map still creates the record, which differs from an absent one if its
  // reader requires no keys.
  auto absent = r.take_absent();
  if (!absent) return std::unexpected(absent.error());
  if (*absent) return {};
  out.emplace();
  return read(r, *out);
}

Res<void> address(Reader& r, Address& a) {
  static constexpr std::string_view kKeys[] = {"street", "city", "postal_code", "region", "country"};
  // Runs parallel to kKeys: index 2 is "postal_code" and must point at a.postal_code. Reordering
  // one list without the other would put texts in the wrong fields.
  OptText* fields[] = {&a.street, &a.city, &a.postal_code, &a.region, &a.country};
  return read_map(r, kKeys, 0, [&](std::size_t i) { return opt_text(r, *fields[i]); });
}

Res<void> document(Reader& r, IdentityDocument& d) {
  static constexpr std::string_view kKeys[] = {"kind", "number", "issuer", "issued_on", "expires_on"};
  // No key is required, hence the 0. The cases follow the order of kKeys and default takes the
  // last one, so a key appended to the table needs a case of its own or it would be read as
  // expires_on.
  return read_map(r, kKeys, 0, [&](std::size_t i) -> Res<void> {
    switch (i) {
      case 0: return opt_text(r, d.kind);
      case 1: return opt_text(r, d.number);
      case 2: return opt_text(r, d.issuer);
      case 3: return opt_date(r, d.issued_on);
      default: return opt_date(r, d.expires_on);
    }
  });
}

Res<void> identity(Reader& r, IdentityData& d) {
  static constexpr std::string_view kKeys[] = {"first_name", "last_name", "birth_date", "address",
                                               "phone",      "email",     "tax_code",   "document"};
  return read_map(r, kKeys, 0, [&](std::size_t i) -> Res<void> {
    switch (i) {
      case 0: return opt_text(r, d.first_name);
      case 1: return opt_text(r, d.last_name);
      case 2: return opt_date(r, d.birth_date);
      // The reader function is passed on and runs only when the value is present.
      case 3: return opt_record(r, d.address, address);
      case 4: return opt_text(r, d.phone);
      case 5: return opt_text(r, d.email);
      case 6: return opt_text(r, d.tax_code);
      default: return opt_record(r, d.document, document);
    }
  });
}

Res<void> card(Reader& r, CardData& c) {
  static constexpr std::string_view kKeys[] = {"holder", "number", "exp_month", "exp_year", "cvv", "pin", "brand"};
  return read_map(r, kKeys, 0, [&](std::size_t i) -> Res<void> {
    switch (i) {
      case 0: return opt_text(r, c.holder);
      case 1: return opt_text(r, c.number);
      // The expiry numbers are limited only by the width of their field types, not to months 1 to
      // 12.
      case 2: return opt_uint(r, c.exp_month);
      case 3: return opt_uint(r, c.exp_year);
      case 4: return opt_text(r, c.cvv);
      case 5: return opt_text(r, c.pin);
      default: return opt_text(r, c.brand);
    }
  });
}

Res<void> custom_field(Reader& r, CustomField& f) {
  static constexpr std::string_view kKeys[] = {"label", "kind", "value"};
  // 0b111 makes label, kind and value all mandatory, so a field with an empty value must still
  // carry the key.
  return read_map(r, kKeys, 0b111, [&](std::size_t i) -> Res<void> {
    switch (i) {
      case 0: return text(r, f.label);
      case 1: return kind(r, f.kind, field_kind_from_text);
      default: return text(r, f.value);
    }
  });
}

Res<void> history_entry(Reader& r, PasswordHistoryEntry& h) {
  static constexpr std::string_view kKeys[] = {"value", "changed_at"};
  return read_map(r, kKeys, 0b11, [&](std::size_t i) -> Res<void> {
    if (i == 0) return text(r, h.value);
    return int64(r, h.changed_at);
  });
}

// Each enumerator is the index of its key in kItemKeys, so both lists must change together.
// kHistory, for instance, is 14, the position of "password_history".
enum ItemMapKey : std::size_t {
  kV, kType, kTitle, kUrls, kUsername, kPassword, kTotp, kNotes, kFolder, kTags, kFavorite,
  kFields, kCard, kIdentity, kHistory, kCreatedAt, kModifiedAt, kLastUsedAt, kTrashedAt,
};
constexpr std::string_view kItemKeys[] = {
    "v",        "type", "title",    "urls",     "username",         "password",   "totp",
    "notes",    "folder", "tags",   "favorite", "fields",           "card",       "identity",
    "password_history", "created_at", "modified_at", "last_used_at", "trashed_at",
};
// Sets bits 0, 1, 2, 15 and 16, which is 0x18007. The shifted 1u is 32 bits wide, so requiring a
// key at position 32 or beyond would need a wider constant.
constexpr std::uint64_t kItemRequired =
    (1u << kV) | (1u << kType) | (1u << kTitle) | (1u << kCreatedAt) | (1u << kModifiedAt);

Res<void> item(Reader& r, Item& it) {
  return read_map(r, kItemKeys, kItemRequired, [&](std::size_t i) -> Res<void> {
    switch (static_cast<ItemMapKey>(i)) {
      case kV: {
        // Accepts any 32-bit version here; decode_item_into compares it with kItemVersion once the
        // whole map has been read.
        auto v = r.read_uint(0xFFFFFFFFu);
        if (!v) return std::unexpected(v.error());
        it.v = static_cast<std::uint32_t>(*v);
        return {};
      }
      case kType: return kind(r, it.type, item_kind_from_text);
      case kTitle: return text(r, it.title);
      case kUrls: return read_list(r, it.urls, [&](SecretString& s) { return text(r, s); });
      case kUsername: return opt_text(r, it.username);
      case kPassword: return opt_text(r, it.password);
      case kTotp: return opt_text(r, it.totp);
      case kNotes: return opt_text(r, it.notes);
      case kFolder: {
        auto absent = r.take_absent();
        if (!absent) return std::unexpected(absent.error());
        if (*absent) return {};
        // Read into a local first, so it.folder is set only after the complete id has arrived.
        Id id{};
        if (auto b = r.read_fixed_bytes(id); !b) return b;
        it.folder = id;
        return {};
      }
      case kTags: return read_list(r, it.tags, [&](SecretString& s) { return text(r, s); });
      case kFavorite: {
        auto b = r.read_bool();
        if (!b) return std::unexpected(b.error());
        it.favorite = *b;
        return {};
      }
      case kFields: return read_list(r, it.fields, [&](CustomField& f) { return custom_field(r, f); });
      case kCard: return opt_record(r, it.card, card);
      case kIdentity: return opt_record(r, it.identity, identity);
      case kHistory:
        return read_list(r, it.password_history, [&](PasswordHistoryEntry& h) { return history_entry(r, h); });
      case kCreatedAt: return int64(r, it.created_at);
      case kModifiedAt: return int64(r, it.modified_at);
      case kLastUsedAt: return opt_int64(r, it.last_used_at);
      case kTrashedAt: return opt_int64(r, it.trashed_at);
    }
    // Every index of kItemKeys has a case that returns, so this only gives the lambda a result for
    // values outside the enum.
    return std::unexpected(CborError::WrongType);
  });
}

}  // namespace

// Expects a fresh Item: lists are appended to, and several readers leave a field alone when its
// value is absent, so older contents would mix with the new. The size check returns before out is
// touched; later failures leave it wiped.
CoreResult<void> decode_item_into(std::span<const std::uint8_t> body, Item& out) {
  if (body.size() > kMaxEncodedItem) return std::unexpected(CoreError::format("voce troppo grande"));
  CborReader reader(body, CborLimits{.key_limit = 4096, .nesting_budget = 256, .skipped_tags_nest = true});
  // Whatever the CBOR error was, the caller sees one format error.
  if (auto r = item(reader, out); !r) {
    item_wipe(out);
    return std::unexpected(CoreError::format("voce"));
  }
  // Equal and lower versions pass. A newer item is reported as such only if it still parses with
  // the keys and types above; otherwise the format error comes first.
  if (out.v > kItemVersion) {
    // Copied before the wipe, which sets out.v to 0.
    const std::uint32_t version = out.v;
    item_wipe(out);
    return std::unexpected(CoreError::unsupported_version(version));
  }
  return {};
}

CoreResult<Item> decode_item(std::span<const std::uint8_t> body) {
  // On any failure `decoded` is dropped here, and its release wipes whatever was read.
  Item decoded;
  if (auto r = decode_item_into(body, decoded); !r) return std::unexpected(r.error());
  return decoded;
}

}  // namespace quorel::core
