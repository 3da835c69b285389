// Bitwarden's unencrypted JSON export read into import entries: the item record and its
// sub-records (login with its URIs, card, identity, SSH key, custom fields, password history), each
// in object or array form, and their conversion into the vault's entry model.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "json_common.hpp"
#include "quorel/core/utf8.hpp"
#include "quorel/import/bitwarden_json.hpp"
#include "quorel/import/json_formats.hpp"
#include "quorel/import/text.hpp"

namespace quorel::import {

namespace {

using namespace detail;

// Turns the text of a Bitwarden export into entries of a sink. One pass over the top record checks
// it and notes where the folder and item lists stand; the folders are then resolved to sink
// indexes, and only after that are the items walked, since each looks up its folder by id. Every
// item is read into a raw record, screened by deletion date and type, converted and handed to the
// sink. Filters applied while a list is being read bound how much of it is held. Conversion moves
// most secrets out of the raw record, which is spent afterwards.
ImportError invalid_document() { return ImportError::invalid("JSON di Bitwarden"); }

// A record of N text members, read by name or from an array of exactly N elements.
template <class V, std::size_t N>
bool text_record_read(const V& v, const std::string_view (&names)[N], core::OptText* (&members)[N]) {
  // The length is checked before an element is read, because in array form the position alone says
  // which member a value is. Both arrays share N, so a name without its member does not compile,
  // but their order is not checked: a swapped pair would silently store one value under another's
  // name.
  if (v.kind() == JsonKind::Array && element_count(v) != N) return false;
  return record_read(
      v, N, [&](std::string_view n) { return name_index(names, n); },
      [&](std::size_t i, const V& m) { return opt_text_read(m, *members[i]); });
}

// A sub-record member: null gives absent, an object or array is read, anything else fails.
template <class T, class V, class Read>
bool opt_sub_read(const V& v, std::optional<T>& out, Read read) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.kind() != JsonKind::Object && v.kind() != JsonKind::Array) return false;
  // Read into a local first, so a record that fails halfway leaves `out` as it was.
  T record;
  if (!read(v, record)) return false;
  out = std::move(record);
  return true;
}

// A list member: null gives absent, an array one record per element (each an object or array).
// `keep(record, list)` tells whether a record that was read goes into the list: records the
// conversion drops, or that come after a limit the entry already exceeds, are checked and
// passed over, so that a long list costs no more than what the entry can hold.
template <class T, class V, class Read, class Keep>
bool opt_list_read(const V& v, std::optional<core::WipedList<T>>& out, Read read, Keep keep) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.kind() != JsonKind::Array) return false;
  core::WipedList<T> list;
  // One element that is neither object nor array, or that fails to read, refuses the whole list.
  // The refusal travels up through the item's reader, so the item ends as one Malformed warning.
  const bool ok = elements_each(v, [&](const V& e) {
    if (e.kind() != JsonKind::Object && e.kind() != JsonKind::Array) return false;
    T record;
    if (!read(e, record)) return false;
    // The filter runs before the record is added, so the list it sees does not hold this record
    // yet, and it may shrink that list. Its counters last for one list, as the callers pass a new
    // filter each time.
    if (keep(record, list)) list.push_back(std::move(record));
    return true;
  });
  if (!ok) return false;
  out = std::move(list);
  return true;
}

// Other members of a URI object are not kept; in array form the record must have exactly one
// element.
template <class V>
bool uri_read(const V& v, BwUri& out) {
  static constexpr std::string_view kNames[] = {"uri"};
  core::OptText* members[] = {&out.uri};
  return text_record_read(v, kNames, members);
}

// Keeps the URIs the conversion keeps (not blank once trimmed), up to one more within the length
// limit than an entry holds, so that the entry builder still sees the list cut.
struct UriKeep {
  // Counts the accepted URIs of at most 2048 bytes. Of 40 short ones, the 33rd raises it to 33 and
  // the last seven are passed over; longer ones are accepted without being counted, as long as
  // that limit has not been reached.
  std::size_t fitting = 0;
  bool operator()(const BwUri& u, const core::WipedList<BwUri>&) {
    if (!u.uri || fitting > kMaxUrls) return false;
    const std::string_view t = text_trim(u.uri->view());
    if (t.empty()) return false;
    // Measured after trimming, because the trimmed text is what the conversion stores.
    if (t.size() <= kMaxUrl) ++fitting;
    return true;
  }
};

// Not a plain text record, since `uris` is a list; the array check and the member count of 4 are
// therefore written out here and must follow kNames.
template <class V>
bool login_read(const V& v, BwLogin& out) {
  static constexpr std::string_view kNames[] = {"uris", "username", "password", "totp"};
  if (v.kind() == JsonKind::Array && element_count(v) != 4) return false;
  return record_read(
      v, 4, [](std::string_view n) { return name_index(kNames, n); },
      [&](std::size_t i, const V& m) {
        // The cases are positions in kNames: reordering the names means reordering these too.
        switch (i) {
          case 0: return opt_list_read(m, out.uris, uri_read<V>, UriKeep{});
          case 1: return opt_text_read(m, out.username);
          case 2: return opt_text_read(m, out.password);
          default: return opt_text_read(m, out.totp);
        }
      });
}

template <class V>
bool card_read(const V& v, BwCard& out) {
  // This order is also the order of the array form, and each name must face its own member in the
  // list below.
  static constexpr std::string_view kNames[] = {"cardholderName", "brand", "number", "expMonth", "expYear", "code"};
  core::OptText* members[] = {&out.cardholder_name, &out.brand, &out.number, &out.exp_month, &out.exp_year, &out.code};
  return text_record_read(v, kNames, members);
}

template <class V>
bool identity_read(const V& v, BwIdentity& out) {
  // Eighteen names facing eighteen members, position by position. Only the equal number is checked
  // by the compiler, so insert a new one at the same place in both lists.
  static constexpr std::string_view kNames[] = {
      "title",   "firstName", "middleName", "lastName", "address1", "address2", "address3", "city",           "state",
      "postalCode", "country", "company",   "email",    "phone",    "ssn",      "username", "passportNumber", "licenseNumber"};
  core::OptText* members[] = {&out.title,    &out.first_name, &out.middle_name, &out.last_name, &out.address1,
                              &out.address2, &out.address3,   &out.city,        &out.state,     &out.postal_code,
                              &out.country,  &out.company,    &out.email,       &out.phone,     &out.ssn,
                              &out.username, &out.passport_number, &out.license_number};
  return text_record_read(v, kNames, members);
}

template <class V>
bool ssh_key_read(const V& v, BwSshKey& out) {
  static constexpr std::string_view kNames[] = {"privateKey", "publicKey", "keyFingerprint"};
  core::OptText* members[] = {&out.private_key, &out.public_key, &out.key_fingerprint};
  return text_record_read(v, kNames, members);
}

template <class V>
bool opt_u32_read(const V& v, std::optional<std::uint32_t>& out) {
  // Absent and zero stay distinct, and the difference matters: an item without a type is
  // unsupported, while a custom field without one is imported as text. A number above UINT32_MAX
  // fails the read instead of being cut to 32 bits.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::uint64_t n = 0;
  if (!unsigned_read(v, UINT32_MAX, n)) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

template <class V>
bool field_read(const V& v, BwField& out) {
  static constexpr std::string_view kNames[] = {"name", "value", "type"};
  // An array must hold name, value and type, in that order; a missing type can only be given as
  // null there.
  if (v.kind() == JsonKind::Array && element_count(v) != 3) return false;
  return record_read(
      v, 3, [](std::string_view n) { return name_index(kNames, n); },
      [&](std::size_t i, const V& m) {
        if (i == 0) return opt_text_read(m, out.name);
        if (i == 1) return opt_text_read(m, out.value);
        return opt_u32_read(m, out.type);
      });
}

// A field the conversion keeps: of a kind the vault holds, with a label or a value. One more
// than an entry may hold is kept, so that the entry builder still refuses the entry.
bool field_keep(const BwField& f, const core::WipedList<BwField>& list) {
  // A missing type passes and becomes text later. A field of type 3, for example, is dropped here
  // without a warning.
  if (f.type && *f.type != 0 && *f.type != 1 && *f.type != 2) return false;
  // The label counts as missing when blank, the value only when it has no bytes: a value of a
  // single space is kept. The conversion applies the same test.
  if ((!f.name || text_trim(f.name->view()).empty()) && (!f.value || f.value->empty())) return false;
  // The size is taken before the field is added: a list of 100 still accepts one more, a list of
  // 101 does not.
  return list.size() <= kMaxFields;
}

template <class V>
bool history_read(const V& v, BwHistory& out) {
  // The date comes first in the array form, then the password.
  static constexpr std::string_view kNames[] = {"lastUsedDate", "password"};
  core::OptText* members[] = {&out.last_used_date, &out.password};
  return text_record_read(v, kNames, members);
}

// Keeps the history entries the conversion keeps (those with a password) that can still be
// among the 100 newest the entry builder retains (a stable sort, newest first). An entry without
// a readable date takes the item's modification time, not known yet: of those only the first
// 101 can matter. Of the dated ones, whenever the list has grown enough, those outranked by 101
// others are dropped in place, so the list keeps its order and more than 100 entries when the
// full list had. A password over the limit makes the entry too large: it is kept alone.
struct HistoryKeep {
  // 101: one more than an entry retains, so a list that was too long still looks too long to the
  // sink.
  static constexpr std::size_t kEnough = kMaxHistory + 1;
  bool oversize = false;
  std::size_t undated = 0;
  // Runs parallel to the list, index for index, with nothing stored for a dateless entry. Whatever
  // removes from one must remove from the other, or thinning would drop the wrong passwords.
  std::vector<std::optional<std::int64_t>> times;  // per kept entry

  bool operator()(const BwHistory& h, core::WipedList<BwHistory>& list) {
    if (oversize || !h.password || h.password->empty()) return false;
    if (h.password->size() > kMaxHistoryValue) {
      // From here on everything else is refused, so the list holds just this one password. Its
      // time is not recorded, which does no harm as the times are not consulted again.
      oversize = true;
      list.clear();
      times.clear();
      return true;
    }
    std::optional<std::int64_t> time;
    if (h.last_used_date) time = timestamp_parse(h.last_used_date->view());
    if (!time) {
      // Dateless entries all end up with the same time, so a stable sort keeps them in list order
      // and the 102nd can never be among the first 100.
      if (undated == kEnough) return false;
      ++undated;
    }
    // Thinning waits for 404 kept entries. At most 101 of them are dateless, so at least 303 are
    // dated and 202 or more go. The list thus never passes 404, and the sort is paid for by many
    // additions rather than by each.
    if (times.size() >= 4 * kEnough) thin(list);
    // Only the time is added here; the caller adds the record once this answers true. Thinning
    // comes before both, while list and times still have equal length.
    times.push_back(time);
    return true;
  }

  void thin(core::WipedList<BwHistory>& list) {
    std::vector<std::size_t> dated;
    // Indexes are gathered in ascending order, so the stable sort below puts the earlier of two
    // equal times first, as the sink's own sort would.
    for (std::size_t i = 0; i < times.size(); ++i)
      if (times[i]) dated.push_back(i);
    if (dated.size() <= kEnough) return;
    std::stable_sort(dated.begin(), dated.end(), [&](std::size_t a, std::size_t b) { return *times[a] > *times[b]; });
    std::vector<bool> drop(times.size(), false);
    // Ranks 0 to 100 stay and the rest are marked. With 303 dated entries that marks 202; dateless
    // ones are never marked.
    for (std::size_t k = kEnough; k < dated.size(); ++k) drop[dated[k]] = true;
    // Closes the gaps in one forward pass: `out` never overtakes `i`, so a kept entry is moved
    // before its slot is reused, and the order is preserved.
    std::size_t out = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (drop[i]) continue;
      if (out != i) {
        list[out] = std::move(list[i]);
        times[out] = times[i];
      }
      ++out;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(out), list.end());
    times.resize(out);
  }
};

template <class V>
bool item_member_read(std::size_t i, const V& m, BwItem& it) {
  // The cases are positions in kItemNames, and `default` stands for the last one, deletedDate. A
  // name added at the end would land in `default` too unless it gets its own case.
  switch (i) {
    case 0: return opt_u32_read(m, it.type);
    case 1: return opt_text_read(m, it.name);
    case 2: return opt_text_read(m, it.notes);
    case 3:
      if (m.is_null()) {
        it.favorite.reset();
        return true;
      }
      // A favorite that is neither null nor a boolean makes the whole item malformed; it is not
      // taken as false.
      if (m.kind() != JsonKind::Bool) return false;
      it.favorite = m.as_bool();
      return true;
    case 4: return opt_text_read(m, it.folder_id);
    case 5: return opt_list_read(m, it.fields, field_read<V>, field_keep);
    case 6: return opt_sub_read(m, it.login, login_read<V>);
    case 7: return opt_sub_read(m, it.card, card_read<V>);
    case 8: return opt_sub_read(m, it.identity, identity_read<V>);
    case 9: return opt_sub_read(m, it.ssh_key, ssh_key_read<V>);
    case 10: return opt_list_read(m, it.password_history, history_read<V>, HistoryKeep{});
    case 11: return opt_text_read(m, it.creation_date);
    case 12: return opt_text_read(m, it.revision_date);
    default: return opt_text_read(m, it.deleted_date);
  }
}

// The order is fixed twice over: it gives the positions of the array form and the case numbers of
// item_member_read.
constexpr std::string_view kItemNames[] = {"type",     "name",  "notes",    "favorite", "folderId",
                                           "fields",   "login", "card",     "identity", "sshKey",
                                           "passwordHistory", "creationDate", "revisionDate", "deletedDate"};

template <class V>
bool item_read(const V& value, BwItem& out) {
  if (value.kind() == JsonKind::Array && element_count(value) != std::size(kItemNames)) return false;
  return record_read(
      value, std::size(kItemNames), [](std::string_view n) { return name_index(kItemNames, n); },
      [&](std::size_t i, const V& m) { return item_member_read(i, m, out); });
}

// ---- conversion ----

bool present(const core::OptText& t) noexcept { return t && !t->empty(); }

// The trimmed copy of a text, when that is not empty.
core::OptText trimmed(const core::OptText& t) {
  // Copies and leaves the source as it was. Used for texts where outer white space carries no
  // meaning; passwords, notes and card codes go through kept instead.
  if (!t) return std::nullopt;
  const std::string_view v = text_trim(t->view());
  if (v.empty()) return std::nullopt;
  return core::SecretString(v);
}

// Moves the text out untrimmed, since spaces can be part of a secret. The source must not be read
// again afterwards.
core::OptText kept(core::OptText& t) {
  if (!present(t)) return std::nullopt;
  return std::move(t);
}

void labelled_field_add(core::Item& item, std::string_view label, core::FieldKind kind, const core::OptText& value) {
  // Absent and empty values add no field. The value is copied, so the raw record still holds its
  // own until it is released.
  if (!present(value)) return;
  item.fields.push_back(core::CustomField{core::SecretString(label), kind, *value});
}

// Reads a month or year: an optional '+' and ASCII digits, nothing else, after trimming.
std::optional<std::uint32_t> expiry_number(std::string_view text) {
  text = text_trim(text);
  // A single sign is accepted: "+5" gives 5, while "+" alone and "++5" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops growing once above 100000, so a long run of digits cannot overflow: "99999999" stays
    // at 999999, which the callers' range checks refuse. The remaining characters are still
    // checked to be digits.
    value = value > 100000 ? value : value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

void expiry_apply(const BwCard& card, core::CardData& out, core::Item& item) {
  const core::OptText month_text = present(card.exp_month) ? card.exp_month : std::nullopt;
  const core::OptText year_text = present(card.exp_year) ? card.exp_year : std::nullopt;
  std::optional<std::uint32_t> month, year;
  // Month and year stand or fall together. "3" and "27" give month 3 and year 2027; "13" and "27"
  // set neither and become a text field "13/27". With both absent this stays true and nothing is
  // written.
  bool usable = true;
  if (month_text) {
    month = expiry_number(month_text->view());
    if (!month || *month < 1 || *month > 12) usable = false;
  }
  if (year_text) {
    year = expiry_number(year_text->view());
    // Two-digit years belong to this century: 0 becomes 2000 and 99 becomes 2099.
    if (year && *year < 100) *year += 2000;
    if (!year || *year < 1 || *year > 9999) usable = false;
  }
  if (usable) {
    if (month_text) out.exp_month = static_cast<std::uint8_t>(*month);
    if (year_text) out.exp_year = static_cast<std::uint16_t>(*year);
    return;
  }
  // Built from the source's own text, not the parsed numbers, so the user finds what the export
  // held. The slash appears only when both parts are there.
  core::SecretString joined;
  if (month_text) joined.append(month_text->view());
  if (month_text && year_text) joined.push_back('/');
  if (year_text) joined.append(year_text->view());
  item.fields.push_back(core::CustomField{core::SecretString("Scadenza"), core::FieldKind::Text, std::move(joined)});
}

std::string_view card_brand_name(std::string_view folded) noexcept {
  // Expects text already folded to lower-case letters and digits: "American Express" arrives as
  // "americanexpress" and gives "amex". A name not listed gives "other", never nothing.
  if (folded == "visa") return "visa";
  if (folded == "mastercard") return "mastercard";
  if (folded == "amex" || folded == "americanexpress") return "amex";
  if (folded == "maestro") return "maestro";
  if (folded == "discover") return "discover";
  if (folded == "diners" || folded == "dinersclub") return "diners";
  if (folded == "jcb") return "jcb";
  if (folded == "unionpay") return "unionpay";
  return "other";
}

void card_convert(BwCard& card, core::Item& item) {
  core::CardData out;
  if (present(card.number)) {
    out.number = card_number_compact(card.number->view());
    card.number.reset();  // wiped as it goes
  }
  expiry_apply(card, out, item);
  // A brand named by the file wins, even when it maps to "other"; the number is consulted only if
  // the brand is absent or empty.
  if (present(card.brand)) {
    core::SecretString folded;
    ascii_alnum_lower_fold(card.brand->view(), folded);
    out.brand = core::SecretString(card_brand_name(folded.view()));
  } else if (out.number) {
    if (const auto brand = core::card_brand_from_number(out.number->view())) out.brand = core::SecretString(*brand);
  }
  out.holder = trimmed(card.cardholder_name);
  out.cvv = kept(card.code);
  item.card = std::move(out);
}

void identity_convert(BwIdentity& id, core::Item& item) {
  // The identity record is given no place for these four, so they become labelled fields. They
  // come first in the item's field list, ahead of the custom fields added later.
  labelled_field_add(item, "Titolo", core::FieldKind::Text, id.title);
  labelled_field_add(item, "Secondo nome", core::FieldKind::Text, id.middle_name);
  labelled_field_add(item, "Azienda", core::FieldKind::Text, id.company);
  labelled_field_add(item, "Nome utente", core::FieldKind::Text, id.username);
  core::IdentityData out;
  core::Address address;
  {
    // Joins the lines that are not blank: "Via Roma 1", an empty second line and "Scala B" give
    // "Via Roma 1, Scala B".
    core::SecretString street;
    for (const core::OptText* line : {&id.address1, &id.address2, &id.address3}) {
      const core::OptText piece = trimmed(*line);
      if (!piece) continue;
      if (!street.empty()) street.append(", ");
      street.append(piece->view());
    }
    if (!street.empty()) address.street = std::move(street);
  }
  address.city = trimmed(id.city);
  address.postal_code = trimmed(id.postal_code);
  address.region = trimmed(id.state);
  address.country = trimmed(id.country);
  // There is room for one document and the passport takes it. A licence beside it is kept as a
  // hidden field; alone, it becomes the document.
  if (present(id.passport_number)) {
    core::IdentityDocument doc;
    doc.kind = core::SecretString("passport");
    doc.number = std::move(id.passport_number);
    out.document = std::move(doc);
    labelled_field_add(item, "Numero di patente", core::FieldKind::Hidden, id.license_number);
  } else if (present(id.license_number)) {
    core::IdentityDocument doc;
    doc.kind = core::SecretString("driving_license");
    doc.number = std::move(id.license_number);
    out.document = std::move(doc);
  }
  out.first_name = trimmed(id.first_name);
  out.last_name = trimmed(id.last_name);
  // An address whose parts are all missing is left absent rather than stored as an empty record.
  if (address.street || address.city || address.postal_code || address.region || address.country)
    out.address = std::move(address);
  out.phone = trimmed(id.phone);
  out.email = trimmed(id.email);
  out.tax_code = kept(id.ssn);
  item.identity = std::move(out);
}

core::Item item_convert(BwItem& raw, std::int64_t now) {
  core::Item item;
  item.v = 1;
  // The caller must have checked that the type is present and from 1 to 5, as it is dereferenced
  // untested. Types 2 and 5 both become notes; the SSH key of such an item survives as labelled
  // fields.
  item.type = *raw.type == 1 ? core::ItemKind::Login
              : *raw.type == 3 ? core::ItemKind::Card
              : *raw.type == 4 ? core::ItemKind::Identity
                               : core::ItemKind::Note;
  item.created_at = now;
  item.modified_at = now;
  if (present(raw.name)) item.title = std::move(*raw.name);
  item.notes = kept(raw.notes);
  item.favorite = raw.favorite.value_or(false);
  // The creation date sets both times, and a readable revision date then replaces the modification
  // time alone. This order matters: the other way round, the creation date would overwrite the
  // revision. An unreadable date leaves the values set so far.
  if (raw.creation_date) {
    if (const auto t = timestamp_parse(raw.creation_date->view())) {
      item.created_at = *t;
      item.modified_at = *t;
    }
  }
  if (raw.revision_date) {
    if (const auto t = timestamp_parse(raw.revision_date->view())) item.modified_at = *t;
  }
  if (raw.login) {
    BwLogin& login = *raw.login;
    if (login.uris) {
      for (const auto& u : *login.uris)
        if (auto url = trimmed(u.uri)) item.urls.push_back(std::move(*url));
    }
    item.username = trimmed(login.username);
    item.password = kept(login.password);
    item.totp = trimmed(login.totp);
  }
  // Sub-records are converted whatever type the item claims; dropping parts that do not fit the
  // entry's kind is left to the sink.
  if (raw.card) card_convert(*raw.card, item);
  if (raw.identity) identity_convert(*raw.identity, item);
  if (raw.ssh_key) {
    labelled_field_add(item, "Chiave privata", core::FieldKind::Hidden, raw.ssh_key->private_key);
    labelled_field_add(item, "Chiave pubblica", core::FieldKind::Text, raw.ssh_key->public_key);
    labelled_field_add(item, "Impronta", core::FieldKind::Text, raw.ssh_key->key_fingerprint);
  }
  if (raw.fields) {
    for (auto& f : *raw.fields) {
      core::FieldKind kind;
      // Types 0 and 2 and a missing type become text, type 1 becomes hidden. These choices must
      // agree with field_keep, which has already judged the same fields during reading.
      if (!f.type || *f.type == 0 || *f.type == 2) {
        kind = core::FieldKind::Text;
      } else if (*f.type == 1) {
        kind = core::FieldKind::Hidden;
      } else {
        continue;
      }
      core::CustomField field;
      field.kind = kind;
      if (f.name) field.label.assign(text_trim(f.name->view()));
      if (f.value) field.value = std::move(*f.value);
      if (field.label.empty() && field.value.empty()) continue;
      item.fields.push_back(std::move(field));
    }
  }
  if (raw.password_history) {
    for (auto& h : *raw.password_history) {
      if (!present(h.password)) continue;
      core::PasswordHistoryEntry entry;
      entry.value = std::move(*h.password);
      // A dateless password takes the item's modification time, so this loop must run after the
      // dates above are settled.
      entry.changed_at = item.modified_at;
      if (h.last_used_date) {
        if (const auto t = timestamp_parse(h.last_used_date->view())) entry.changed_at = *t;
      }
      item.password_history.push_back(std::move(entry));
    }
  }
  // Needs the identity already converted, as it joins the trimmed first and last names. If both
  // are missing the title stays empty and the sink supplies one.
  if (item.type == core::ItemKind::Identity && text_is_blank(item.title.view()) && item.identity) {
    core::SecretString name;
    if (item.identity->first_name) name.append(item.identity->first_name->view());
    if (item.identity->first_name && item.identity->last_name) name.push_back(' ');
    if (item.identity->last_name) name.append(item.identity->last_name->view());
    item.title = std::move(name);
  }
  return item;
}

struct FolderRecord {
  std::string id;
  std::string name;
};

bool folder_read(const JsonNode& v, FolderRecord& out) {
  std::optional<JsonNode> id, name;
  if (v.kind() == JsonKind::Object) {
    id = member_find(v, "id");
    name = member_find(v, "name");
  } else if (v.kind() == JsonKind::Array) {
    const std::size_t count = element_count(v);
    // In array form the id comes first and the name may be left out: one or two elements, nothing
    // else.
    if (count == 0 || count > 2) return false;
    std::size_t i = 0;
    elements_each(v, [&](const JsonNode& e) {
      (i++ == 0 ? id : name) = e;
      return true;
    });
  } else {
    return false;
  }
  // The id is required. The name may be missing, but a name that is present must be a string, so
  // an explicit null refuses the folder.
  if (!id || id->kind() != JsonKind::String) return false;
  if (name && name->kind() != JsonKind::String) return false;
  text_copy(*id, out.id);
  if (name) {
    text_copy(*name, out.name);
  } else {
    // An empty name resolves to no folder, so items pointing at this id are imported without one.
    out.name.clear();
  }
  return true;
}

}  // namespace

core::SecretString card_number_compact(std::string_view text) {
  core::SecretString out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Walks character by character rather than byte by byte, so that white space beyond ASCII is
  // removed too. A no-break space, bytes C2 A0, decodes as (2 << 6) | 0x20 = 160, U+00A0, and is
  // dropped whole.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    std::size_t len = p[i] < 0x80 ? 1 : core::utf8_sequence(p + i, text.size() - i, bad);
    // Malformed input still advances by at least one byte, so the loop ends on any text.
    if (len == 0) len = bad == 0 ? 1 : bad;
    char32_t c = p[i];
    if (len == 2) c = static_cast<char32_t>(((p[i] & 0x1F) << 6) | (p[i + 1] & 0x3F));
    if (len == 3) c = static_cast<char32_t>(((p[i] & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
    if (len == 4)
      c = static_cast<char32_t>(((p[i] & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                                (p[i + 3] & 0x3F));
    if (c != '-' && !is_white_space(c)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

void ascii_alnum_lower_fold(std::string_view text, core::SecretString& out) {
  // Appends to `out` without clearing it, so callers pass an empty buffer. Spaces, punctuation and
  // every byte of a non-ASCII character are left out.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
}

// The same reader run over a parsed value instead of a place in the text, so both routes accept
// the same items and apply the same list filters.
bool bw_item_from_value(const JsonValue& value, BwItem& out) { return item_read(value, out); }

ImportResult<void> import_bitwarden_json(std::string_view text, ImportSink& sink) {
  // The positions here are the case numbers of the switch below.
  static constexpr std::string_view kTop[] = {"encrypted", "passwordProtected", "folders", "items"};
  bool encrypted = false, password_protected = false, has_items = false;
  std::optional<JsonNode> folders, items;
  auto bool_member = [](json::JsonReader& r, bool& out) {
    // The kind is looked at before reading, so a flag given as null or as text fails the document.
    // A flag that is absent counts as false.
    auto kind = r.peek_kind();
    if (!kind || *kind != JsonKind::Bool) return false;
    auto b = r.bool_read();
    if (!b) return false;
    out = *b;
    return true;
  };
  const auto read = top_record_read(text, kTop, [&](std::size_t i, json::JsonReader& r) -> bool {
    switch (i) {
      case 0: return bool_member(r, encrypted);
      case 1: return bool_member(r, password_protected);
      case 2: return top_array_read(text, r, folders);
      default: {
        // A null list is consumed and treated as missing, which later gives UnknownFormat; an
        // empty array counts as present and imports nothing.
        auto null = r.null_take();
        if (!null) return false;
        if (*null) return true;
        has_items = true;
        return top_array_read(text, r, items);
      }
    }
  });
  if (!read) return std::unexpected(invalid_document());
  // Tested before the items, so that an encrypted export lacking a list of items is reported as
  // encrypted and not as an unknown format.
  if (encrypted || password_protected) return std::unexpected(ImportError::of(ImportErrorKind::Encrypted));
  if (!has_items) return std::unexpected(ImportError::of(ImportErrorKind::UnknownFormat));

  // Keys come from the file, hence the seeded hash. When an id occurs twice, the later folder with
  // a usable name wins.
  std::unordered_map<std::string, std::size_t, KeyedHash> folder_map;
  if (folders) {
    elements_each(*folders, [&](const JsonNode& element) {
      FolderRecord record;
      // A folder that cannot be read is passed over without a warning; its items still import,
      // just outside any folder.
      if (!folder_read(element, record)) return true;
      if (const auto index = import_folder_resolve(sink, record.name)) folder_map[record.id] = *index;
      return true;
    });
  }

  std::uint64_t record = 0;
  // Starts as success, which is the answer for an empty list.
  ImportResult<void> result;
  elements_each(*items, [&](const JsonNode& element) {
    // Counted before any check, so a warning's number is the item's position in the list, starting
    // at 1, whatever was skipped before it.
    ++record;
    // A record is an object or an array: anything else is refused before a record is made.
    if (element.kind() != JsonKind::Object && element.kind() != JsonKind::Array) {
      import_sink_warn(sink, record, ImportWarningCode::Malformed);
      return true;
    }
    BwItem raw;
    if (!item_read(element, raw)) {
      import_sink_warn(sink, record, ImportWarningCode::Malformed);
      return true;
    }
    // Any text that is not empty marks the item as trashed, whether or not it reads as a date.
    // Tested before the type, so a deleted item of an unknown type is reported as trashed.
    if (raw.deleted_date && !raw.deleted_date->empty()) {
      import_sink_warn(sink, record, ImportWarningCode::Trashed);
      return true;
    }
    // Also the guard for item_convert, which relies on a type from 1 to 5.
    if (!raw.type || *raw.type < 1 || *raw.type > 5) {
      import_sink_warn(sink, record, ImportWarningCode::Unsupported);
      return true;
    }
    core::Item item = item_convert(raw, sink.now());
    std::optional<std::size_t> folder;
    if (raw.folder_id) {
      // The conversion leaves the folder id in place, so it can still be read here. An id without
      // a known folder costs neither the item nor a warning.
      if (const auto it = folder_map.find(std::string(raw.folder_id->view())); it != folder_map.end())
        folder = it->second;
    }
    // A rejected entry is a warning inside the sink and still counts as success here. The one
    // failure is the entry limit: answering false stops the walk, and the error kept in `result`
    // becomes the outcome of the run.
    result = build_import_entry(sink, record, std::move(item), folder);
    return result.has_value();
  });
  return result;
}

}  // namespace quorel::import
