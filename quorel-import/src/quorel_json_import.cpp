// The program's own JSON export read back into import entries.

#include <string>
#include <unordered_map>

#include "json_common.hpp"
#include "quorel/import/json_formats.hpp"
#include "quorel/import/text.hpp"

namespace quorel::import {

namespace {

using namespace detail;

ImportError invalid_document() { return ImportError::invalid("JSON di Quorel"); }

// ---- card and identity records ----

constexpr std::string_view kDateNames[] = {"year", "month", "day"};
constexpr std::string_view kCardNames[] = {"holder", "number", "exp_month", "exp_year", "cvv", "pin", "brand"};
constexpr std::string_view kIdentityNames[] = {"first_name", "last_name", "birth_date", "address",
                                               "phone",      "email",     "tax_code",   "document"};
constexpr std::string_view kAddressNames[] = {"street", "city", "postal_code", "region", "country"};
constexpr std::string_view kDocumentNames[] = {"kind", "number", "issuer", "issued_on", "expires_on"};

bool date_read(const JsonValue& v, core::CalendarDate& out) {
  bool seen[3] = {};
  std::uint64_t parts[3] = {};
  const std::uint64_t max[3] = {UINT16_MAX, UINT8_MAX, UINT8_MAX};
  auto index_of = [](std::string_view n) { return name_index(kDateNames, n); };
  const bool ok = record_read(
      v, 3, index_of,
      [&](std::size_t i, const JsonValue& m) {
        seen[i] = true;
        return unsigned_read(m, max[i], parts[i]);
      },
      3);
  if (!ok || !seen[0] || !seen[1] || !seen[2]) return false;
  out = core::CalendarDate{static_cast<std::uint16_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                           static_cast<std::uint8_t>(parts[2])};
  return true;
}

bool opt_date_read(const JsonValue& v, std::optional<core::CalendarDate>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  core::CalendarDate d;
  if (!date_read(v, d)) return false;
  out = d;
  return true;
}

template <class T>
bool opt_small_read(const JsonValue& v, std::uint64_t max, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::uint64_t n = 0;
  if (!unsigned_read(v, max, n)) return false;
  out = static_cast<T>(n);
  return true;
}

bool address_read(const JsonValue& v, core::Address& out) {
  core::OptText* texts[] = {&out.street, &out.city, &out.postal_code, &out.region, &out.country};
  return record_read(
      v, 5, [](std::string_view n) { return name_index(kAddressNames, n); },
      [&](std::size_t i, const JsonValue& m) { return opt_text_read(m, *texts[i]); });
}

bool document_read(const JsonValue& v, core::IdentityDocument& out) {
  return record_read(
      v, 5, [](std::string_view n) { return name_index(kDocumentNames, n); },
      [&](std::size_t i, const JsonValue& m) {
        switch (i) {
          case 0: return opt_text_read(m, out.kind);
          case 1: return opt_text_read(m, out.number);
          case 2: return opt_text_read(m, out.issuer);
          case 3: return opt_date_read(m, out.issued_on);
          default: return opt_date_read(m, out.expires_on);
        }
      });
}

template <class T, class Read>
bool opt_record_read(const JsonValue& v, std::optional<T>& out, Read read) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T record;
  if (!read(v, record)) return false;
  out = std::move(record);
  return true;
}

// ---- item records ----

constexpr std::string_view kItemNames[] = {
    "type", "title",  "urls", "username", "password", "totp",     "notes",       "folder",     "tags",
    "favorite", "fields", "card", "identity", "password_history", "created_at", "modified_at", "last_used_at"};
constexpr std::size_t kItemMembers = std::size(kItemNames);
constexpr std::string_view kFieldNames[] = {"label", "kind", "value"};
constexpr std::string_view kHistoryNames[] = {"value", "changed_at"};

// An enumeration name: a string, or an object whose one member is the name with the value null.
std::optional<std::string_view> enum_name_read(const JsonValue& v) {
  if (v.kind() == JsonKind::String) return v.as_string().view();
  if (v.kind() == JsonKind::Object && v.members().size() == 1 && v.members()[0].value.is_null())
    return v.members()[0].key.view();
  return std::nullopt;
}

bool string_list_read(const JsonValue& v, core::TextList& out) {
  if (v.kind() != JsonKind::Array) return false;
  out.clear();
  out.reserve(v.elements().size());
  for (const auto& e : v.elements()) {
    if (e.kind() != JsonKind::String) return false;
    out.emplace_back(e.as_string().view());
  }
  return true;
}

bool field_read(const JsonValue& v, core::CustomField& out) {
  bool seen[3] = {};
  const bool ok = record_read(
      v, 3, [](std::string_view n) { return name_index(kFieldNames, n); },
      [&](std::size_t i, const JsonValue& m) {
        seen[i] = true;
        if (i == 0) return text_read(m, out.label);
        if (i == 2) return text_read(m, out.value);
        const auto name = enum_name_read(m);
        const auto kind = name ? core::field_kind_from_text(*name) : std::nullopt;
        if (!kind) return false;
        out.kind = *kind;
        return true;
      },
      3);
  return ok && seen[0] && seen[1] && seen[2];
}

bool history_read(const JsonValue& v, core::PasswordHistoryEntry& out) {
  bool seen[2] = {};
  const bool ok = record_read(
      v, 2, [](std::string_view n) { return name_index(kHistoryNames, n); },
      [&](std::size_t i, const JsonValue& m) {
        seen[i] = true;
        return i == 0 ? text_read(m, out.value) : i64_read(m, out.changed_at);
      },
      2);
  return ok && seen[0] && seen[1];
}

template <class T, class Read>
bool list_read(const JsonValue& v, core::WipedList<T>& out, Read read) {
  if (v.kind() != JsonKind::Array) return false;
  out.clear();
  out.reserve(v.elements().size());
  for (const auto& e : v.elements()) {
    T element;
    if (!read(e, element)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

bool opt_time_read(const JsonValue& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::int64_t t = 0;
  if (!i64_read(v, t)) return false;
  out = t;
  return true;
}

// One item element as read: the entry's members, its kind name, its folder reference and times.
struct RawItem {
  core::Item item;
  bool has_type = false;
  bool is_folder = false;
  core::OptText folder;
  std::optional<std::int64_t> created_at, modified_at;
};

bool item_member_read(std::size_t i, const JsonValue& m, RawItem& raw) {
  core::Item& it = raw.item;
  switch (i) {
    case 0: {
      const auto name = enum_name_read(m);
      if (!name) return false;
      if (*name == "folder") {
        raw.is_folder = true;
      } else {
        const auto kind = core::item_kind_from_text(*name);
        if (!kind) return false;
        it.type = *kind;
      }
      raw.has_type = true;
      return true;
    }
    case 1: return text_read(m, it.title);
    case 2: return string_list_read(m, it.urls);
    case 3: return opt_text_read(m, it.username);
    case 4: return opt_text_read(m, it.password);
    case 5: return opt_text_read(m, it.totp);
    case 6: return opt_text_read(m, it.notes);
    case 7: return opt_text_read(m, raw.folder);
    case 8: return string_list_read(m, it.tags);
    case 9:
      if (m.kind() != JsonKind::Bool) return false;
      it.favorite = m.as_bool();
      return true;
    case 10: return list_read(m, it.fields, field_read);
    case 11: return opt_record_read(m, it.card, card_from_value);
    case 12: return opt_record_read(m, it.identity, identity_from_value);
    case 13: return list_read(m, it.password_history, history_read);
    case 14: return opt_time_read(m, raw.created_at);
    case 15: return opt_time_read(m, raw.modified_at);
    default: return opt_time_read(m, it.last_used_at);
  }
}

bool raw_item_from_value(const JsonValue& v, RawItem& raw) {
  const bool ok = record_read(
      v, kItemMembers, [](std::string_view n) { return name_index(kItemNames, n); },
      [&](std::size_t i, const JsonValue& m) { return item_member_read(i, m, raw); }, 1);
  return ok && raw.has_type;
}

struct FolderRecord {
  std::string id;
  std::string name;
};

bool folder_from_value(const JsonValue& v, FolderRecord& out) {
  const JsonValue *id = nullptr, *name = nullptr;
  if (v.kind() == JsonKind::Object) {
    id = v.find("id");
    name = v.find("name");
  } else if (v.kind() == JsonKind::Array && v.elements().size() == 2) {
    id = &v.elements()[0];
    name = &v.elements()[1];
  }
  if (id == nullptr || name == nullptr || id->kind() != JsonKind::String || name->kind() != JsonKind::String)
    return false;
  out.id.assign(id->as_string().view());
  out.name.assign(name->as_string().view());
  return true;
}

}  // namespace

bool card_from_value(const JsonValue& value, core::CardData& out) {
  return record_read(
      value, 7, [](std::string_view n) { return name_index(kCardNames, n); },
      [&](std::size_t i, const JsonValue& m) {
        switch (i) {
          case 0: return opt_text_read(m, out.holder);
          case 1: return opt_text_read(m, out.number);
          case 2: return opt_small_read(m, UINT8_MAX, out.exp_month);
          case 3: return opt_small_read(m, UINT16_MAX, out.exp_year);
          case 4: return opt_text_read(m, out.cvv);
          case 5: return opt_text_read(m, out.pin);
          default: return opt_text_read(m, out.brand);
        }
      });
}

bool identity_from_value(const JsonValue& value, core::IdentityData& out) {
  return record_read(
      value, 8, [](std::string_view n) { return name_index(kIdentityNames, n); },
      [&](std::size_t i, const JsonValue& m) {
        switch (i) {
          case 0: return opt_text_read(m, out.first_name);
          case 1: return opt_text_read(m, out.last_name);
          case 2: return opt_date_read(m, out.birth_date);
          case 3: return opt_record_read(m, out.address, address_read);
          case 4: return opt_text_read(m, out.phone);
          case 5: return opt_text_read(m, out.email);
          case 6: return opt_text_read(m, out.tax_code);
          default: return opt_record_read(m, out.document, document_read);
        }
      });
}

ImportResult<void> import_quorel_json(std::string_view text, ImportSink& sink) {
  static constexpr std::string_view kTop[] = {"format", "version", "folders", "items"};
  std::string format;
  std::uint64_t version = 0;
  bool has_format = false, has_version = false;
  JsonValue folders, items;
  const auto read = top_record_read(text, kTop, [&](std::size_t i, json::JsonReader& r) -> bool {
    switch (i) {
      case 0: {
        auto kind = r.peek_kind();
        if (!kind || *kind != JsonKind::String) return false;
        has_format = true;
        return r.string_read(format).has_value();
      }
      case 1: {
        auto kind = r.peek_kind();
        if (!kind || *kind != JsonKind::Number) return false;
        auto n = r.number_read();
        if (!n || n->sort != json::NumberSort::NonNegative || n->overflow || n->magnitude > UINT32_MAX) return false;
        version = n->magnitude;
        has_version = true;
        return true;
      }
      case 2: return top_array_read(r, folders);
      default: return top_array_read(r, items);
    }
  });
  if (!read || !has_format || !has_version) {
    json_value_wipe(items);
    return std::unexpected(invalid_document());
  }
  if (format != "quorel-export") {
    json_value_wipe(items);
    return std::unexpected(ImportError::of(ImportErrorKind::UnknownFormat));
  }
  if (version != 1) {
    json_value_wipe(items);
    return std::unexpected(ImportError::invalid("versione del JSON di Quorel non supportata"));
  }

  std::unordered_map<std::string, std::size_t, KeyedHash> folder_map;
  for (const auto& element : folders.elements()) {
    FolderRecord record;
    if (!folder_from_value(element, record)) continue;
    const auto index = import_folder_resolve(sink, record.name);
    if (index) folder_map[record.id] = *index;
  }

  std::uint64_t record = 0;
  for (const auto& element : items.elements()) {
    ++record;
    RawItem raw;
    raw.item.created_at = sink.now();
    raw.item.modified_at = sink.now();
    const bool ok = raw_item_from_value(element, raw);
    element_wipe(element);
    if (!ok) {
      import_sink_warn(sink, record, ImportWarningCode::Malformed);
      continue;
    }
    if (raw.is_folder) {
      import_sink_warn(sink, record, ImportWarningCode::Unsupported);
      continue;
    }
    raw.item.v = 1;
    if (raw.created_at) {
      raw.item.created_at = *raw.created_at;
      raw.item.modified_at = *raw.created_at;
    }
    if (raw.modified_at) raw.item.modified_at = *raw.modified_at;
    std::optional<std::size_t> folder;
    if (raw.folder) {
      if (const auto it = folder_map.find(std::string(raw.folder->view())); it != folder_map.end()) folder = it->second;
    }
    auto built = build_import_entry(sink, record, std::move(raw.item), folder);
    if (!built) {
      json_value_wipe(items);
      return std::unexpected(std::move(built.error()));
    }
  }
  return {};
}

}  // namespace quorel::import
