// The program's own JSON export read back into import entries.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "json_common.hpp"
#include "quorel/import/json_formats.hpp"
#include "quorel/import/text.hpp"

namespace quorel::import {

namespace {

using namespace detail;

ImportError invalid_document() { return ImportError::invalid("JSON di Quorel"); }

// ---- card and identity records ----

constexpr std::string_view kDateNames[] = {"year", "month", "day"};
// The position of a name here is the case number in card_read, so a reordering in one place needs
// the same in the other. The same bond ties the lists below to identity_read, address_read and
// document_read.
constexpr std::string_view kCardNames[] = {"holder", "number", "exp_month", "exp_year", "cvv", "pin", "brand"};
constexpr std::string_view kIdentityNames[] = {"first_name", "last_name", "birth_date", "address",
                                               "phone",      "email",     "tax_code",   "document"};
constexpr std::string_view kAddressNames[] = {"street", "city", "postal_code", "region", "country"};
constexpr std::string_view kDocumentNames[] = {"kind", "number", "issuer", "issued_on", "expires_on"};

// The three parts must all be there, but nothing here asks whether they make a real day: month 13
// passes, and the sink clears such a date later instead of losing the record.
template <class V>
bool date_read(const V& v, core::CalendarDate& out) {
  bool seen[3] = {};
  std::uint64_t parts[3] = {};
  // These limits are the ranges of the types the parts are cast to further down, so they must
  // change together with those types.
  const std::uint64_t max[3] = {UINT16_MAX, UINT8_MAX, UINT8_MAX};
  auto index_of = [](std::string_view n) { return name_index(kDateNames, n); };
  const bool ok = record_read(
      v, 3, index_of,
      [&](std::size_t i, const V& m) {
        seen[i] = true;
        return unsigned_read(m, max[i], parts[i]);
      },
      3);
  // Without the flags, a part left out of the record would pass as the zero that parts starts
  // with. `out` is written after this test, so a refused date leaves it as it was.
  if (!ok || !seen[0] || !seen[1] || !seen[2]) return false;
  out = core::CalendarDate{static_cast<std::uint16_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                           static_cast<std::uint8_t>(parts[2])};
  return true;
}

// Null means that there is no date and counts as success. A value that is neither null nor a full
// date fails, so a damaged date is not mistaken for a missing one.
template <class V>
bool opt_date_read(const V& v, std::optional<core::CalendarDate>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  core::CalendarDate d;
  if (!date_read(v, d)) return false;
  out = d;
  return true;
}

// The caller must pair `max` with a T that can hold it, as the cast does no check of its own. A
// month of 13 is within UINT8_MAX and comes through; the sink's range check from 1 to 12 removes
// it.
template <class T, class V>
bool opt_small_read(const V& v, std::uint64_t max, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::uint64_t n = 0;
  if (!unsigned_read(v, max, n)) return false;
  out = static_cast<T>(n);
  return true;
}

template <class V>
bool address_read(const V& v, core::Address& out) {
  // Same order as kAddressNames, since the index found by name picks the target here.
  core::OptText* texts[] = {&out.street, &out.city, &out.postal_code, &out.region, &out.country};
  return record_read(
      v, 5, [](std::string_view n) { return name_index(kAddressNames, n); },
      [&](std::size_t i, const V& m) { return opt_text_read(m, *texts[i]); });
}

template <class V>
bool document_read(const V& v, core::IdentityDocument& out) {
  return record_read(
      v, 5, [](std::string_view n) { return name_index(kDocumentNames, n); },
      [&](std::size_t i, const V& m) {
        switch (i) {
          case 0: return opt_text_read(m, out.kind);
          case 1: return opt_text_read(m, out.number);
          case 2: return opt_text_read(m, out.issuer);
          case 3: return opt_date_read(m, out.issued_on);
          // The last index falls to the default, here and in the other readers. A name added to
          // the list without a case of its own would end up in this member, and the count given to
          // record_read must grow with the list too.
          default: return opt_date_read(m, out.expires_on);
        }
      });
}

// The part is read into a local record and moved out when it is whole, so a failure halfway leaves
// `out` unchanged. `read` has the shape of address_read or card_read.
template <class T, class V, class Read>
bool opt_record_read(const V& v, std::optional<T>& out, Read read) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T record;
  if (!read(v, record)) return false;
  out = std::move(record);
  return true;
}

// Members go straight into `out` as they come, so after a failure it may be partly filled and the
// caller must discard it. The template serves both JsonNode, for the import, and JsonValue, for
// card_from_value.
template <class V>
bool card_read(const V& value, core::CardData& out) {
  return record_read(
      value, 7, [](std::string_view n) { return name_index(kCardNames, n); },
      [&](std::size_t i, const V& m) {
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

template <class V>
bool identity_read(const V& value, core::IdentityData& out) {
  return record_read(
      value, 8, [](std::string_view n) { return name_index(kIdentityNames, n); },
      [&](std::size_t i, const V& m) {
        switch (i) {
          case 0: return opt_text_read(m, out.first_name);
          case 1: return opt_text_read(m, out.last_name);
          case 2: return opt_date_read(m, out.birth_date);
          // Address and document are records inside the record: null leaves them absent, while a
          // bad member inside one makes the whole identity fail.
          case 3: return opt_record_read(m, out.address, address_read<V>);
          case 4: return opt_text_read(m, out.phone);
          case 5: return opt_text_read(m, out.email);
          case 6: return opt_text_read(m, out.tax_code);
          default: return opt_record_read(m, out.document, document_read<V>);
        }
      });
}

// ---- item records ----

constexpr std::string_view kItemNames[] = {
    "type", "title",  "urls", "username", "password", "totp",     "notes",       "folder",     "tags",
    "favorite", "fields", "card", "identity", "password_history", "created_at", "modified_at", "last_used_at"};
// Taken from the list, 17 at present, so that it follows when a name is added. The cases 0 to 16
// in item_member_read have to be kept in step by hand.
constexpr std::size_t kItemMembers = std::size(kItemNames);
constexpr std::string_view kFieldNames[] = {"label", "kind", "value"};
constexpr std::string_view kHistoryNames[] = {"value", "changed_at"};

// An enumeration name: a string, or an object whose one member is the name with the value null.
template <class V>
bool enum_name_read(const V& v, core::SecretString& name) {
  // Both "folder" and {"folder": null} give the name folder, while {"folder": 1} is refused.
  if (v.kind() == JsonKind::String) {
    text_copy(v, name);
    return true;
  }
  if (v.kind() != JsonKind::Object) return false;
  // The type is whatever member_find returns for this V, so that the function works for each kind
  // of JSON value it is made for.
  decltype(member_find(v, "")) value{};
  return single_member(v, name, value) && value->is_null();
}

// A list member: an array of elements each read by `read`; `keep(element, list)` tells whether
// an element that was read goes into the list. Elements that make no difference to the entry
// (past a limit it already exceeds, or ones the entry builder drops) are checked and passed over,
// so that a long list costs no more than what an entry can hold.
template <class T, class V, class Read, class Keep>
bool list_read(const V& v, core::WipedList<T>& out, Read read, Keep keep) {
  if (v.kind() != JsonKind::Array) return false;
  // FieldKeep and HistoryKeep judge by the length of the list, so it has to start empty.
  out.clear();
  return elements_each(v, [&](const V& e) {
    T element;
    if (!read(e, element)) return false;
    if (keep(element, out)) out.push_back(std::move(element));
    return true;
  });
}

template <class V>
bool string_element_read(const V& e, core::SecretString& out) {
  return text_read(e, out);
}

// URLs: blank ones are dropped by the entry builder; it keeps the first 32 within the length limit
// and notes a cut when one more comes, so one more than that is kept.
struct UrlKeep {
  // Counts the URLs that can take one of the places. With a limit of 32, the 33rd fitting URL
  // still goes in and brings this to 33; from then on nothing is added.
  std::size_t fitting = 0;
  bool operator()(const core::SecretString& u, const core::TextList&) {
    if (fitting > kMaxUrls) return false;
    const std::string_view t = text_trim(u.view());
    if (t.empty()) return false;
    // An overlong URL is kept without being counted: urls_normalize has to see it to note the cut,
    // but it uses up no place. The length is taken after trimming, as it is there.
    if (t.size() <= kMaxUrl) ++fitting;
    return true;
  }
};

// Tags: the entry builder keeps the first 64 distinct ones (trimmed, cut to 64 bytes) and notes a
// cut when a further non-blank one comes. Repeats of a short tag already kept change nothing.
struct TagKeep {
  std::unordered_set<std::string_view, KeyedHash> seen;
  std::size_t kept = 0;
  bool more = false;
  // The set takes a copy of the caller's hash, because a KeyedHash made anew would draw a random
  // key for each list of tags.
  explicit TagKeep(const KeyedHash& hash) : seen(16, hash) {}
  bool operator()(const core::SecretString& tag, const core::TextList&) {
    if (more) return false;
    const std::string_view t = text_trim(tag.view());
    if (t.empty()) return false;
    // Tested before the search for repeats, in the same order as in tags_normalize: once the
    // places are full, even a repeat of an earlier tag counts as one more and leads to the
    // warning.
    if (kept == kMaxTags) {
      more = true;
      return true;
    }
    // A tag over the limit goes through even if its cut form is already there, since
    // tags_normalize must see it to report the cut. With a limit of 64, a 70-byte tag therefore
    // stays in the list.
    if (t.size() <= kMaxTag && seen.contains(t)) return false;
    // The view stays valid: the tag's buffer moves into the list without being copied.
    if (seen.insert(text_cut(t, kMaxTag)).second) ++kept;
    return true;
  }
};

// Fields: one more than an entry may hold is enough for the entry builder to refuse it.
struct FieldKeep {
  bool operator()(const core::CustomField&, const core::WipedList<core::CustomField>& list) const {
    return list.size() <= kMaxFields;
  }
};

// History: the entry builder keeps the 100 newest (a stable sort, newest first) of a longer list
// and refuses an entry with a value over the limit. The list is kept to the entries that can
// still be among those 100: cut back, in that order, whenever it doubles. One entry more than
// 100 stays, so that the builder still sorts; a value over the limit is kept alone.
struct HistoryKeep {
  bool oversize = false;
  bool operator()(core::PasswordHistoryEntry& h, core::WipedList<core::PasswordHistoryEntry>& list) {
    if (oversize) return false;
    if (h.value.size() > kMaxHistoryValue) {
      oversize = true;
      // The one value over the limit is enough for exceeds_limits to refuse the entry, so the rest
      // need not be held. The element is added after the clearing and ends up alone.
      list.clear();
      return true;
    }
    // With a limit of 100, this runs when the list holds 202: it is sorted and cut to 101, and the
    // new element makes 102. Another 100 can then come before the next sort, which keeps the cost
    // of a long history low.
    if (list.size() >= 2 * kMaxHistory + 2) {
      // The sort must be stable. Of entries with equal times the earlier one stays in front, so
      // cutting in several rounds leaves the same newest ones as a single sort of the whole list.
      std::stable_sort(list.begin(), list.end(),
                       [](const core::PasswordHistoryEntry& a, const core::PasswordHistoryEntry& b) {
                         return a.changed_at > b.changed_at;
                       });
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(kMaxHistory + 1), list.end());
    }
    return true;
  }
};

// `keep` is passed by value, so the counts of one list do not carry over into the next.
template <class V>
bool string_list_read(const V& v, core::TextList& out, auto keep) {
  return list_read(v, out, string_element_read<V>, keep);
}

template <class V>
bool field_read(const V& v, core::CustomField& out) {
  // Label, kind and value are all required. An unknown kind name also makes the field fail, and
  // with it the list it belongs to.
  bool seen[3] = {};
  const bool ok = record_read(
      v, 3, [](std::string_view n) { return name_index(kFieldNames, n); },
      [&](std::size_t i, const V& m) {
        seen[i] = true;
        if (i == 0) return text_read(m, out.label);
        if (i == 2) return text_read(m, out.value);
        core::SecretString name;
        if (!enum_name_read(m, name)) return false;
        const auto kind = core::field_kind_from_text(name.view());
        if (!kind) return false;
        out.kind = *kind;
        return true;
      },
      3);
  return ok && seen[0] && seen[1] && seen[2];
}

template <class V>
bool history_read(const V& v, core::PasswordHistoryEntry& out) {
  bool seen[2] = {};
  const bool ok = record_read(
      v, 2, [](std::string_view n) { return name_index(kHistoryNames, n); },
      [&](std::size_t i, const V& m) {
        seen[i] = true;
        return i == 0 ? text_read(m, out.value) : i64_read(m, out.changed_at);
      },
      2);
  return ok && seen[0] && seen[1];
}

// Null leaves the time empty, just like a member that is left out. For the creation and change
// times the import then falls back on other values.
template <class V>
bool opt_time_read(const V& v, std::optional<std::int64_t>& out) {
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
  // Set for an element whose type is "folder". It is told apart from a malformed one so that the
  // caller can warn that it is unsupported.
  bool is_folder = false;
  // The folder's id as written in the document. It is looked up after the whole item has been
  // read.
  core::OptText folder;
  // Kept outside the item, which already carries the current time in these places, so that a time
  // given by the document can be told from the fallback.
  std::optional<std::int64_t> created_at, modified_at;
};

template <class V>
bool item_member_read(std::size_t i, const V& m, RawItem& raw, const KeyedHash& hash) {
  core::Item& it = raw.item;
  switch (i) {
    case 0: {
      core::SecretString name;
      if (!enum_name_read(m, name)) return false;
      // Tested before item_kind_from_text, so that this name sets the flag instead of a kind.
      if (name.view() == "folder") {
        raw.is_folder = true;
      } else {
        const auto kind = core::item_kind_from_text(name.view());
        if (!kind) return false;
        it.type = *kind;
      }
      raw.has_type = true;
      return true;
    }
    case 1: return text_read(m, it.title);
    case 2: return string_list_read(m, it.urls, UrlKeep{});
    case 3: return opt_text_read(m, it.username);
    case 4: return opt_text_read(m, it.password);
    case 5: return opt_text_read(m, it.totp);
    case 6: return opt_text_read(m, it.notes);
    case 7: return opt_text_read(m, raw.folder);
    case 8: return string_list_read(m, it.tags, TagKeep(hash));
    case 9:
      if (m.kind() != JsonKind::Bool) return false;
      it.favorite = m.as_bool();
      return true;
    case 10: return list_read(m, it.fields, field_read<V>, FieldKeep{});
    case 11: return opt_record_read(m, it.card, card_read<V>);
    case 12: return opt_record_read(m, it.identity, identity_read<V>);
    case 13: return list_read(m, it.password_history, history_read<V>, HistoryKeep{});
    case 14: return opt_time_read(m, raw.created_at);
    case 15: return opt_time_read(m, raw.modified_at);
    default: return opt_time_read(m, it.last_used_at);
  }
}

// The type is the one member demanded here. A blank title is no failure, because entry_build finds
// one.
template <class V>
bool raw_item_read(const V& v, RawItem& raw, const KeyedHash& hash) {
  const bool ok = record_read(
      v, kItemMembers, [](std::string_view n) { return name_index(kItemNames, n); },
      [&](std::size_t i, const V& m) { return item_member_read(i, m, raw, hash); }, 1);
  return ok && raw.has_type;
}

struct FolderRecord {
  std::string id;
  std::string name;
};

// Takes an object with the members id and name, or an array of exactly two elements in that order:
// ["a1", "Work"] gives the id a1 and the name Work. Other members of an object are not looked at.
bool folder_read(const JsonNode& v, FolderRecord& out) {
  std::optional<JsonNode> id, name;
  if (v.kind() == JsonKind::Object) {
    id = member_find(v, "id");
    name = member_find(v, "name");
  } else if (v.kind() == JsonKind::Array && element_count(v) == 2) {
    std::size_t i = 0;
    elements_each(v, [&](const JsonNode& e) {
      (i++ == 0 ? id : name) = e;
      return true;
    });
  }
  if (!id || !name || id->kind() != JsonKind::String || name->kind() != JsonKind::String) return false;
  text_copy(*id, out.id);
  text_copy(*name, out.name);
  return true;
}

}  // namespace

bool card_from_value(const JsonValue& value, core::CardData& out) { return card_read(value, out); }

bool identity_from_value(const JsonValue& value, core::IdentityData& out) { return identity_read(value, out); }

// An error is returned when the document as a whole cannot be used or an entry cannot be built; a
// single bad item becomes a warning and the import goes on. Folders are resolved before the items,
// which refer to them by id.
ImportResult<void> import_quorel_json(std::string_view text, ImportSink& sink) {
  static constexpr std::string_view kTop[] = {"format", "version", "folders", "items"};
  std::string format;
  std::uint64_t version = 0;
  bool has_format = false, has_version = false;
  // The arrays are only noted during the first pass and walked once format and version are known
  // to be right, so nothing reaches the sink from a document that is refused.
  std::optional<JsonNode> folders, items;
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
        // A number out of range makes the document invalid. A version such as 2 is read without
        // complaint and refused further down with a message of its own.
        if (!n || n->sort != json::NumberSort::NonNegative || n->overflow || n->magnitude > UINT32_MAX) return false;
        version = n->magnitude;
        has_version = true;
        return true;
      }
      case 2: return top_array_read(text, r, folders);
      default: return top_array_read(text, r, items);
    }
  });
  if (!read || !has_format || !has_version) return std::unexpected(invalid_document());
  // The format is compared before the version, so a foreign document is reported as unknown and
  // not as an unsupported version.
  if (format != "quorel-export") return std::unexpected(ImportError::of(ImportErrorKind::UnknownFormat));
  if (version != 1) return std::unexpected(ImportError::invalid("versione del JSON di Quorel non supportata"));

  std::unordered_map<std::string, std::size_t, KeyedHash> folder_map;
  if (folders) {
    elements_each(*folders, [&](const JsonNode& element) {
      FolderRecord record;
      // A folder that cannot be read, or for which no index comes back, is left out of the map
      // without a warning. If an id comes twice, the later one counts.
      if (!folder_read(element, record)) return true;
      if (const auto index = import_folder_resolve(sink, record.name)) folder_map[record.id] = *index;
      return true;
    });
  }
  if (!items) return {};

  const KeyedHash hash;
  // Counts from 1 and goes up for refused elements too, so the number in a warning is the
  // element's position in the array.
  std::uint64_t record = 0;
  ImportResult<void> result;
  elements_each(*items, [&](const JsonNode& element) {
    ++record;
    // A record is an object or an array: anything else is refused before a record is made.
    if (element.kind() != JsonKind::Object && element.kind() != JsonKind::Array) {
      import_sink_warn(sink, record, ImportWarningCode::Malformed);
      return true;
    }
    RawItem raw;
    // Fallback times, set before reading and replaced below by those of the document.
    raw.item.created_at = sink.now();
    raw.item.modified_at = sink.now();
    if (!raw_item_read(element, raw, hash)) {
      import_sink_warn(sink, record, ImportWarningCode::Malformed);
      return true;
    }
    if (raw.is_folder) {
      import_sink_warn(sink, record, ImportWarningCode::Unsupported);
      return true;
    }
    raw.item.v = 1;
    // A creation time alone serves for both: an item created at 100 with no change time gets 100
    // twice, not the time of the import.
    if (raw.created_at) {
      raw.item.created_at = *raw.created_at;
      raw.item.modified_at = *raw.created_at;
    }
    if (raw.modified_at) raw.item.modified_at = *raw.modified_at;
    std::optional<std::size_t> folder;
    if (raw.folder) {
      // An id that is not in the map leaves the entry without a folder; the item itself is still
      // imported.
      if (const auto it = folder_map.find(std::string(raw.folder->view())); it != folder_map.end()) folder = it->second;
    }
    result = build_import_entry(sink, record, std::move(raw.item), folder);
    // A failed result ends the walk and is what the function returns.
    return result.has_value();
  });
  return result;
}

}  // namespace quorel::import
