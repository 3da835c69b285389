/*
 * Writes entries out as the program's own JSON or as one of two CSV layouts, leaving trashed items
 * out. Each export hands a writing callback to two_pass, which runs it once to count bytes and
 * once into a buffer reserved for that count, so the callback must produce identical text both
 * times. The JSON lists folders separately and links items to them by hex id. The Bitwarden CSV
 * puts the folder name in the row and folds card, identity and custom fields into one text column,
 * while the simple CSV keeps logins only and counts the other items as skipped.
 */
#include "quorel/import/export.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quorel/core/values.hpp"

namespace quorel::import {

namespace {

namespace json = core::json;
using core::Item;
using core::ItemKind;

ImportError export_error() { return ImportError::of(ImportErrorKind::Export); }

bool live(const Item& item) noexcept { return !item.trashed_at.has_value(); }

// Live folder entries by id: the folder a live item may name.
using FolderTable = std::map<core::Id, std::string_view>;

// The names are views into the entries, so the table must not outlive them. If an id occurs twice,
// the later title wins.
FolderTable folder_table_build(std::span<const ExportEntry> entries) {
  FolderTable table;
  for (const auto& e : entries)
    if (e.item.type == ItemKind::Folder && live(e.item)) table[e.id] = e.item.title.view();
  return table;
}

// An item without a folder and one whose folder is trashed or unknown both give an empty name, so
// the item is still exported, just outside any folder.
std::string_view folder_of(const FolderTable& table, const Item& item) {
  if (!item.folder) return {};
  const auto it = table.find(*item.folder);
  return it == table.end() ? std::string_view{} : it->second;
}

// Wipes the buffer of a failed attempt, written bytes and spare room alike.
void buffer_discard(core::SecretString& buffer) noexcept {
  core::secure_wipe(buffer.data(), buffer.capacity());
  buffer.clear();
}

// Measures the text with a counting pass, then writes it into one buffer of exactly that size.
// `write` takes the writer and answers false when it could not write.
template <class MakeOut, class Write>
ImportResult<core::SecretString> two_pass(MakeOut make_out, Write write) {
  try {
    std::uint64_t size = 0;
    {
      // A null buffer selects the counting output; nothing is stored in this pass.
      auto counting = make_out(nullptr);
      if (!write(counting)) return std::unexpected(export_error());
      size = counting.written();
    }
    // Bounds the 64-bit count before the cast below, which could otherwise cut it short where
    // size_t has 32 bits.
    if (size > SIZE_MAX / 2) return std::unexpected(export_error());
    core::SecretString buffer;
    buffer.reserve(static_cast<std::size_t>(size));
    // Read back after the reserve, because the capacity granted may be larger than the size asked
    // for.
    const std::size_t capacity = buffer.capacity();
    auto out = make_out(&buffer);
    // A different size means that the callback did not repeat itself, and a different capacity
    // means that the buffer had to grow during the write. Either one discards the text, so a
    // partial export is never returned.
    if (!write(out) || out.written() != size || buffer.size() != size || buffer.capacity() != capacity) {
      buffer_discard(buffer);
      return std::unexpected(export_error());
    }
    return buffer;
  } catch (const std::bad_alloc&) {
    return std::unexpected(export_error());
  } catch (const std::length_error&) {
    return std::unexpected(export_error());
  }
}

// The byte sink of the CSV writers, with the written() of the JSON writer.
struct CsvOut {
  json::JsonOut out;
  std::uint64_t written() const noexcept { return out.count(); }
};

CsvOut csv_out(core::SecretString* buffer) { return CsvOut{json::JsonOut(buffer)}; }

// Both writers must use the same style: a count taken in another layout would not match the bytes
// written, and two_pass would refuse the result.
json::JsonWriter json_out(core::SecretString* buffer) {
  if (buffer == nullptr) return json::JsonWriter(json::JsonCountOnly{}, json::JsonStyle::Pretty);
  return json::JsonWriter(*buffer, json::JsonStyle::Pretty);
}

// ---- own JSON ----

void opt_text_entry(json::JsonWriter& w, std::string_view key, const core::OptText& text) {
  // An absent text leaves its key out, but a text that is present and empty is still written, so
  // the two cases stay distinct in the JSON.
  if (text) json::entry_write(w, key, *text);
}

void date_write(json::JsonWriter& w, const core::CalendarDate& d) {
  w.begin_object();
  json::entry_write(w, "year", d.year);
  json::entry_write(w, "month", d.month);
  json::entry_write(w, "day", d.day);
  w.end_object();
}

void opt_date_entry(json::JsonWriter& w, std::string_view key, const std::optional<core::CalendarDate>& d) {
  // The test comes before the key, since a key without a value would break the object.
  if (!d) return;
  w.key(key);
  date_write(w, *d);
}

// Month and year are independent: a card with only one of them gets only that key.
void card_write(json::JsonWriter& w, const core::CardData& c) {
  w.begin_object();
  opt_text_entry(w, "holder", c.holder);
  opt_text_entry(w, "number", c.number);
  if (c.exp_month) json::entry_write(w, "exp_month", *c.exp_month);
  if (c.exp_year) json::entry_write(w, "exp_year", *c.exp_year);
  opt_text_entry(w, "cvv", c.cvv);
  opt_text_entry(w, "pin", c.pin);
  opt_text_entry(w, "brand", c.brand);
  w.end_object();
}

void identity_write(json::JsonWriter& w, const core::IdentityData& i) {
  w.begin_object();
  opt_text_entry(w, "first_name", i.first_name);
  opt_text_entry(w, "last_name", i.last_name);
  opt_date_entry(w, "birth_date", i.birth_date);
  // The nested object is opened whenever an address is present, so an address with no member set
  // becomes an empty object. The document below works the same way.
  if (i.address) {
    const core::Address& a = *i.address;
    w.key("address");
    w.begin_object();
    opt_text_entry(w, "street", a.street);
    opt_text_entry(w, "city", a.city);
    opt_text_entry(w, "postal_code", a.postal_code);
    opt_text_entry(w, "region", a.region);
    opt_text_entry(w, "country", a.country);
    w.end_object();
  }
  opt_text_entry(w, "phone", i.phone);
  opt_text_entry(w, "email", i.email);
  opt_text_entry(w, "tax_code", i.tax_code);
  if (i.document) {
    const core::IdentityDocument& d = *i.document;
    w.key("document");
    w.begin_object();
    opt_text_entry(w, "kind", d.kind);
    opt_text_entry(w, "number", d.number);
    opt_text_entry(w, "issuer", d.issuer);
    opt_date_entry(w, "issued_on", d.issued_on);
    opt_date_entry(w, "expires_on", d.expires_on);
    w.end_object();
  }
  w.end_object();
}

// The item is borrowed from the entries and must stay alive until both passes are done.
struct RawItemView {
  const Item* item;
  std::string folder;  // the folder's id text, empty when none is exported
};

// Type, title and the created and modified times are written for each item. Absent values and
// empty lists leave their keys out, and "favorite" appears only when true, so a missing key stands
// for false.
void raw_item_write(json::JsonWriter& w, const RawItemView& view) {
  const Item& it = *view.item;
  w.begin_object();
  json::entry_write(w, "type", core::item_kind_text(it.type));
  json::entry_write(w, "title", it.title);
  if (!it.urls.empty()) json::entry_write(w, "urls", it.urls);
  opt_text_entry(w, "username", it.username);
  opt_text_entry(w, "password", it.password);
  opt_text_entry(w, "totp", it.totp);
  opt_text_entry(w, "notes", it.notes);
  // This is the hex id that also appears in the top-level "folders" list, not the folder's name.
  if (!view.folder.empty()) json::entry_write(w, "folder", view.folder);
  if (!it.tags.empty()) json::entry_write(w, "tags", it.tags);
  if (it.favorite) json::entry_write(w, "favorite", true);
  if (!it.fields.empty()) {
    w.key("fields");
    w.begin_array();
    for (const auto& f : it.fields) {
      w.element();
      w.begin_object();
      json::entry_write(w, "label", f.label);
      json::entry_write(w, "kind", core::field_kind_text(f.kind));
      json::entry_write(w, "value", f.value);
      w.end_object();
    }
    w.end_array();
  }
  if (it.card) {
    w.key("card");
    card_write(w, *it.card);
  }
  if (it.identity) {
    w.key("identity");
    identity_write(w, *it.identity);
  }
  if (!it.password_history.empty()) {
    w.key("password_history");
    w.begin_array();
    for (const auto& h : it.password_history) {
      w.element();
      w.begin_object();
      json::entry_write(w, "value", h.value);
      json::entry_write(w, "changed_at", h.changed_at);
      w.end_object();
    }
    w.end_array();
  }
  json::entry_write(w, "created_at", it.created_at);
  json::entry_write(w, "modified_at", it.modified_at);
  if (it.last_used_at) json::entry_write(w, "last_used_at", *it.last_used_at);
  w.end_object();
}

// ---- CSV ----

bool csv_needs_quotes(std::string_view f) noexcept {
  // The empty test must come first, because front() and back() need at least one character.
  // Quoting an empty field writes it as two quotes, and quoting outer spaces marks them as part of
  // the value.
  if (f.empty() || f.front() == ' ' || f.back() == ' ') return true;
  return f.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Copies the text in runs that each end at a quote, then doubles that quote. For a"b the loop
// stops at index 1, appends a" and one more quote, and sets run to 2; the tail b follows, giving
// "a""b" with the outer quotes.
void csv_field_write(json::JsonOut& out, std::string_view f) {
  if (!csv_needs_quotes(f)) {
    out.append(f);
    return;
  }
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '"') continue;
    out.append(f.substr(run, i + 1 - run));  // the quote itself, then once more
    out.push_back('"');
    run = i + 1;
  }
  // If the text ends in a quote, run equals its size and this appends nothing.
  out.append(f.substr(run));
  out.push_back('"');
}

std::string_view opt_view(const core::OptText& t) noexcept { return t ? t->view() : std::string_view{}; }

// Appends a decimal of at least `width` digits.
void padded_append(core::SecretString& out, unsigned value, int width) {
  char buf[16];
  // The width is a minimum: 7 with width 2 gives 07, while 12345 with width 4 stays whole. The
  // returned length leaves out the terminator, so only digits are appended.
  const int n = std::snprintf(buf, sizeof buf, "%0*u", width, value);
  out.append(std::string_view(buf, static_cast<std::size_t>(n)));
}

// Gives year, month and day in that order, so 7 March 2024 becomes 2024-03-07.
core::SecretString date_text(const core::CalendarDate& d) {
  core::SecretString s;
  padded_append(s, d.year, 4);
  s.push_back('-');
  padded_append(s, d.month, 2);
  s.push_back('-');
  padded_append(s, d.day, 2);
  return s;
}

// The label is only a view, which works because the labels used here are string literals; the
// value is a copy of its own.
struct DetailPair {
  std::string_view label;
  core::SecretString value;
};
using DetailPairs = core::WipedList<DetailPair>;

// Stricter than opt_text_entry: a text that is present but empty is dropped too, so it leaves no
// line with a bare label.
void pair_add(DetailPairs& pairs, std::string_view label, const core::OptText& value) {
  if (value && !value->empty()) pairs.push_back(DetailPair{label, *value});
}

void date_pair_add(DetailPairs& pairs, std::string_view label, const std::optional<core::CalendarDate>& d) {
  if (d) pairs.push_back(DetailPair{label, date_text(*d)});
}

// The order of the calls is the order of the lines in the exported column. The item's type is not
// consulted: whatever card or identity data is present gets listed.
DetailPairs detail_pairs_build(const Item& it) {
  DetailPairs pairs;
  if (it.card) {
    const core::CardData& c = *it.card;
    pair_add(pairs, "Titolare", c.holder);
    pair_add(pairs, "Circuito", c.brand);
    pair_add(pairs, "Numero", c.number);
    if (c.exp_month || c.exp_year) {
      core::SecretString expiry;
      // Month 3 and year 2027 give 03/2027. With only one of them there is no slash: 03 or 2027.
      // Width 1 leaves the year as stored, without padding.
      if (c.exp_month) padded_append(expiry, *c.exp_month, 2);
      if (c.exp_month && c.exp_year) expiry.push_back('/');
      if (c.exp_year) padded_append(expiry, *c.exp_year, 1);
      pairs.push_back(DetailPair{"Scadenza", std::move(expiry)});
    }
    pair_add(pairs, "Codice di sicurezza", c.cvv);
    pair_add(pairs, "PIN", c.pin);
  }
  if (it.identity) {
    const core::IdentityData& i = *it.identity;
    pair_add(pairs, "Nome", i.first_name);
    pair_add(pairs, "Cognome", i.last_name);
    date_pair_add(pairs, "Data di nascita", i.birth_date);
    if (i.address) {
      pair_add(pairs, "Indirizzo", i.address->street);
      pair_add(pairs, "Citt\xC3\xA0", i.address->city);
      pair_add(pairs, "CAP", i.address->postal_code);
      pair_add(pairs, "Provincia", i.address->region);
      pair_add(pairs, "Paese", i.address->country);
    }
    pair_add(pairs, "Telefono", i.phone);
    pair_add(pairs, "Email", i.email);
    pair_add(pairs, "Codice fiscale", i.tax_code);
    if (i.document) {
      pair_add(pairs, "Documento", i.document->kind);
      pair_add(pairs, "Numero del documento", i.document->number);
      pair_add(pairs, "Rilasciato da", i.document->issuer);
      date_pair_add(pairs, "Rilasciato il", i.document->issued_on);
      date_pair_add(pairs, "Scadenza del documento", i.document->expires_on);
    }
  }
  return pairs;
}

// Appends the text with every CR and LF as one space, so that a pair stays on one line.
void one_line_append(core::SecretString& out, std::string_view text) {
  // Characters are replaced one by one, so a CR LF pair becomes two spaces.
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Builds one "label: value" line per pair, card and identity details first and custom fields after
// them, with no line break after the last. Custom fields with an empty value are kept, and an item
// with neither kind gives an empty text.
core::SecretString fields_text_build(const Item& it) {
  const DetailPairs pairs = detail_pairs_build(it);
  core::SecretString text;
  bool first = true;
  auto line = [&](std::string_view label, std::string_view value) {
    if (!first) text.push_back('\n');
    first = false;
    one_line_append(text, label);
    text.append(": ");
    one_line_append(text, value);
  };
  for (const auto& p : pairs) line(p.label, p.value.view());
  for (const auto& f : it.fields) line(f.label.view(), f.value.view());
  return text;
}

// Two or more addresses make a text with commas in it, which csv_field_write then quotes, so the
// list stays a single CSV field.
core::SecretString urls_join(const Item& it) {
  core::SecretString joined;
  for (std::size_t i = 0; i < it.urls.size(); ++i) {
    if (i != 0) joined.push_back(',');
    joined.append(it.urls[i].view());
  }
  return joined;
}

}  // namespace

// Header and rows both go through here, so they share the quoting rules and end in a bare LF.
void csv_record_write(json::JsonOut& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out.push_back(',');
    csv_field_write(out, fields[i]);
  }
  out.push_back('\n');
}

ImportResult<ExportOutput> export_quorel_json(std::span<const ExportEntry> entries, std::int64_t exported_at) {
  // two_pass catches its own allocation failures; this outer block covers the folder and item
  // lists built before it.
  try {
    const FolderTable table = folder_table_build(entries);
    std::vector<std::pair<std::string_view, std::string>> folders;
    folders.reserve(table.size());
    for (const auto& [id, name] : table) folders.emplace_back(name, core::id_to_hex(id));
    // Folders are ordered by name, and folders with the same name by hex id, so the output order
    // does not depend on the order of the entries.
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second < b.second;
    });
    std::vector<RawItemView> items;
    for (const auto& e : entries) {
      if (e.item.type == ItemKind::Folder || !live(e.item)) continue;
      RawItemView view{&e.item, {}};
      // A reference to a trashed or unknown folder is dropped, so each folder id written on an
      // item has its match in the "folders" list.
      if (e.item.folder && table.contains(*e.item.folder)) view.folder = core::id_to_hex(*e.item.folder);
      items.push_back(std::move(view));
    }
    // The callback only reads the lists prepared above, which is what makes its two runs produce
    // the same bytes.
    auto bytes = two_pass(json_out, [&](json::JsonWriter& w) {
      w.begin_object();
      json::entry_write(w, "format", "quorel-export");
      json::entry_write(w, "version", std::uint32_t{1});
      json::entry_write(w, "exported_at", exported_at);
      w.key("folders");
      w.begin_array();
      for (const auto& [name, id] : folders) {
        w.element();
        w.begin_object();
        json::entry_write(w, "id", id);
        json::entry_write(w, "name", name);
        w.end_object();
      }
      w.end_array();
      w.key("items");
      w.begin_array();
      for (const auto& view : items) {
        w.element();
        raw_item_write(w, view);
      }
      w.end_array();
      w.end_object();
      // The final newline goes through the writer so that the counting pass includes it; added to
      // the buffer afterwards, it would exceed the measured size.
      w.raw("\n");
      return true;
    });
    if (!bytes) return std::unexpected(bytes.error());
    // Folders are not part of the exported count. The skipped count is zero because no live item
    // is left out, whatever its type.
    return ExportOutput{std::move(*bytes), items.size(), 0};
  } catch (const std::bad_alloc&) {
    return std::unexpected(export_error());
  }
}

ImportResult<ExportOutput> export_simple_csv(std::span<const ExportEntry> entries) {
  // Counted in a loop of its own, because the callback runs twice and would count each item
  // double. Live folders fall into neither count.
  std::uint64_t exported = 0, skipped = 0;
  for (const auto& e : entries) {
    if (!live(e.item)) continue;
    if (e.item.type == ItemKind::Login) ++exported;
    else if (e.item.type != ItemKind::Folder) ++skipped;
  }
  auto bytes = two_pass(csv_out, [&](CsvOut& o) {
    static constexpr std::string_view kHeader[] = {"name", "url", "username", "password", "note"};
    csv_record_write(o.out, kHeader);
    for (const auto& e : entries) {
      const Item& it = e.item;
      if (it.type != ItemKind::Login || !live(it)) continue;
      // Only the first address is written, and absent texts become empty fields. The row holds
      // views into the entry, so no extra copy of the password is made for it.
      const std::string_view row[] = {it.title.view(), it.urls.empty() ? std::string_view{} : it.urls.front().view(),
                                      opt_view(it.username), opt_view(it.password), opt_view(it.notes)};
      csv_record_write(o.out, row);
    }
    return true;
  });
  if (!bytes) return std::unexpected(bytes.error());
  return ExportOutput{std::move(*bytes), exported, skipped};
}

ImportResult<ExportOutput> export_bitwarden_csv(std::span<const ExportEntry> entries) {
  // This block is for the folder table, which is built before two_pass and its own handlers come
  // into play.
  try {
    const FolderTable table = folder_table_build(entries);
    std::uint64_t exported = 0;
    for (const auto& e : entries)
      if (live(e.item) && e.item.type != ItemKind::Folder) ++exported;
    auto bytes = two_pass(csv_out, [&](CsvOut& o) {
      static constexpr std::string_view kHeader[] = {"folder",    "favorite",       "type",           "name",
                                                     "notes",     "fields",         "reprompt",       "login_uri",
                                                     "login_username", "login_password", "login_totp"};
      csv_record_write(o.out, kHeader);
      for (const auto& e : entries) {
        const Item& it = e.item;
        if (it.type == ItemKind::Folder || !live(it)) continue;
        // These two texts need names of their own: the row below holds only views, which would
        // dangle if the texts were temporaries. They are rebuilt for each row in both passes.
        const core::SecretString fields = fields_text_build(it);
        const core::SecretString uris = urls_join(it);
        // The order must follow the header above. Anything that is not a login is written as
        // "note", so a card becomes a note whose details stand in the "fields" column.
        const std::string_view row[] = {folder_of(table, it),
                                        it.favorite ? "1" : "",
                                        it.type == ItemKind::Login ? "login" : "note",
                                        it.title.view(),
                                        opt_view(it.notes),
                                        fields.view(),
                                        "0",
                                        uris.view(),
                                        opt_view(it.username),
                                        opt_view(it.password),
                                        opt_view(it.totp)};
        csv_record_write(o.out, row);
      }
      return true;
    });
    if (!bytes) return std::unexpected(bytes.error());
    return ExportOutput{std::move(*bytes), exported, 0};
  } catch (const std::bad_alloc&) {
    return std::unexpected(export_error());
  }
}

}  // namespace quorel::import
