/*
 * Builds the same vault in memory on each call: folders first, then logins, a note, a card and an
 * identity. Items name their folder by id, so the number given to id_of for a folder must match
 * the one in the item's folder member. Names and texts include characters that output formats have
 * to quote or escape, and some entries are in the trash. The golden files depend on these values,
 * so a change here has to be matched there.
 */
#pragma once
// A small fixed vault holding every kind of entry and every member an item can have, for the
// export writers' golden files and the export-import round trip.

#include <cstdint>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/import/export.hpp"

namespace quorel::import::test {

// Ids differ only in their last byte, so entries added with rising numbers are in ascending order
// when compared byte by byte.
inline core::Id id_of(std::uint8_t last) {
  core::Id id{};
  id[0] = 0xA0;
  id[15] = last;
  return id;
}

inline core::SecretString s(std::string_view text) { return core::SecretString(text); }

inline ExportEntry folder_entry(std::uint8_t id, std::string_view name, bool trashed = false) {
  ExportEntry e;
  e.id = id_of(id);
  e.item.type = core::ItemKind::Folder;
  e.item.title = s(name);
  e.item.created_at = 100;
  e.item.modified_at = 100;
  if (trashed) e.item.trashed_at = 200;
  return e;
}

// Entries in ascending id order, as the vault hands them over.
inline core::WipedList<ExportEntry> fixed_vault() {
  core::WipedList<ExportEntry> v;
  // Two folders share one name, so only the id tells them apart; the login below sits in the
  // second. "archivio" sorts before "Lavoro" when case is ignored but after it by byte value.
  v.push_back(folder_entry(0x01, "Lavoro"));
  v.push_back(folder_entry(0x02, "Lavoro"));
  v.push_back(folder_entry(0x03, "archivio"));
  v.push_back(folder_entry(0x04, "Vecchio", true));
  {
    ExportEntry e;
    e.id = id_of(0x10);
    core::Item& it = e.item;
    it.type = core::ItemKind::Login;
    // The space after \x01 also ends the hex escape: without it, the c, a, f and f that follow
    // would be read as further hex digits.
    it.title = s("Posta \"casa\" \\ \t\x01 caff\xC3\xA8/1");
    it.urls.push_back(s("https://mail.example.org/login"));
    it.urls.push_back(s("https://example.org"));
    it.username = s("anna@example.org");
    // In CSV the comma forces quotes around the field, and the inner quotes have to be doubled.
    it.password = s("p4ss, \"word\"");
    it.totp = s("otpauth://totp/Mail:anna?secret=JBFHX9CSUMMI2IFV&issuer=Mail");
    // LF and CRLF stand in one text, so a writer that normalizes line ends shows up in the
    // comparison.
    it.notes = s("riga uno\nriga due\r\nfine");
    it.folder = id_of(0x02);
    it.tags.push_back(s("lavoro"));
    it.tags.push_back(s("posta"));
    it.favorite = true;
    it.fields.push_back(core::CustomField{s("PIN"), core::FieldKind::Hidden, s("4321")});
    // The line break is in the field's name, not its value, so names need the same escaping as
    // values.
    it.fields.push_back(core::CustomField{s("Nota\nbreve"), core::FieldKind::Text, s("")});
    core::PasswordHistoryEntry h1;
    h1.value = s("vecchia1");
    h1.changed_at = 1600000000;
    core::PasswordHistoryEntry h2;
    h2.value = s("vecchia2");
    h2.changed_at = -5;
    it.password_history.push_back(h1);
    it.password_history.push_back(h2);
    // One day before 1970, so 1969-12-31T00:00:00Z; like the -5 above, it needs signed time
    // handling.
    it.created_at = -86400;
    it.modified_at = 1700000000;
    it.last_used_at = 1700000500;
    v.push_back(std::move(e));
  }
  {
    ExportEntry e;
    e.id = id_of(0x11);
    e.item.type = core::ItemKind::Note;
    // Not empty, but blank once trimmed.
    e.item.title = s(" ");
    e.item.notes = s("testo, con virgola");
    e.item.folder = id_of(0x04);  // trashed folder: no folder in the export
    e.item.created_at = 10;
    e.item.modified_at = 20;
    v.push_back(std::move(e));
  }
  {
    ExportEntry e;
    e.id = id_of(0x12);
    e.item.type = core::ItemKind::Card;
    e.item.title = s("Carta");
    core::CardData c;
    c.holder = s("Anna Rossi");
    c.number = s("4111 1111 1111 1111");
    c.exp_month = 3;
    c.exp_year = 2027;
    c.cvv = s("123");
    c.pin = s("0000");
    c.brand = s("visa");
    e.item.card = std::move(c);
    e.item.folder = id_of(0x03);
    e.item.created_at = 30;
    e.item.modified_at = 40;
    v.push_back(std::move(e));
  }
  {
    ExportEntry e;
    e.id = id_of(0x13);
    e.item.type = core::ItemKind::Identity;
    e.item.title = s("Identit\xC3\xA0");
    core::IdentityData i;
    i.first_name = s("Anna");
    i.last_name = s("Rossi");
    i.birth_date = core::CalendarDate{1980, 3, 5};
    core::Address a;
    a.street = s("Via Roma 1");
    a.city = s("Torino");
    a.postal_code = s("10100");
    a.region = s("TO");
    a.country = s("IT");
    i.address = std::move(a);
    i.phone = s("+39 011 000000");
    i.email = s("anna@example.org");
    i.tax_code = s("RSSNNA80C45L219X");
    core::IdentityDocument d;
    d.kind = s("passport");
    d.number = s("YA0000000");
    d.issuer = s("Questura di Torino");
    d.issued_on = core::CalendarDate{2020, 1, 2};
    d.expires_on = core::CalendarDate{2030, 1, 1};
    i.document = std::move(d);
    e.item.identity = std::move(i);
    e.item.created_at = 50;
    e.item.modified_at = 60;
    v.push_back(std::move(e));
  }
  {
    ExportEntry e;  // in the trash: in no export
    e.id = id_of(0x14);
    e.item.type = core::ItemKind::Login;
    e.item.title = s("Cestinato");
    e.item.password = s("x");
    e.item.trashed_at = 70;
    v.push_back(std::move(e));
  }
  {
    ExportEntry e;  // a login that also carries a card, and an empty card on nothing else
    e.id = id_of(0x15);
    e.item.type = core::ItemKind::Login;
    e.item.title = s("Solo anno");
    e.item.username = s("");
    core::CardData c;
    // The year stands without a month, so code that joins the two into an expiry date has to cope
    // with half of it.
    c.exp_year = 2031;
    e.item.card = std::move(c);
    e.item.created_at = 80;
    e.item.modified_at = 90;
    v.push_back(std::move(e));
  }
  return v;
}

}  // namespace quorel::import::test
