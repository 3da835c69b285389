/*
 * Reads single vault items and shapes them for the front end: a detail view, one revealed or
 * copied value, or the current 2FA code. A request opens the session, item_find loads the item,
 * and a builder or item_field_value produces the answer. The detail view replaces secrets with
 * flags, so a secret leaves only through a reveal or copy that names its field; reveal_field_parse
 * turns that name into the kind and position item_field_value looks up. Two helpers at the end
 * give sorted id lists for deletions.
 */
#include "items_internal.hpp"

#include <algorithm>
#include <cstdio>

#include "collect.hpp"
#include "text_internal.hpp"
#include "quorel/storage/items.hpp"
#include "session_frame.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace {

// One answer for a field that is absent, empty or out of range.
AppError field_missing() { return AppError{"campo assente", ErrorKind::NotFound}; }

// Produces an ordinary string from the secret type, so it is used for values the view shows in
// full; the others get only a flag.
std::optional<std::string> copy_of(const core::OptText& text) {
  if (!text) return std::nullopt;
  return std::string(text->view());
}

// "prefix" followed by one to three ASCII digits.
std::optional<std::uint32_t> numbered(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  const auto digits = text.substr(prefix.size());
  // Three digits keep the number at 999 or below, so the sum cannot overflow. "field:7" and
  // "field:007" both give 7, while "field:" and "field:1000" are refused.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

}  // namespace

// Names match exactly, case included. Positions count from 0 and are not checked against an item
// here, since none is loaded yet; item_field_value does that.
AppResult<RevealField> reveal_field_parse(std::string_view text) {
  using K = RevealField::Kind;
  static constexpr std::pair<std::string_view, K> kNames[] = {
      {"password", K::Password},      {"username", K::Username}, {"totp", K::Totp},
      {"notes", K::Notes},            {"card_number", K::CardNumber}, {"card_cvv", K::CardCvv},
      {"card_pin", K::CardPin},       {"tax_code", K::TaxCode},  {"document_number", K::DocumentNumber},
  };
  for (const auto& [name, kind] : kNames) {
    if (text == name) return RevealField{kind, 0};
  }
  if (auto n = numbered(text, "field:")) return RevealField{K::Field, *n};
  if (auto n = numbered(text, "history:")) return RevealField{K::History, *n};
  return app_fail("campo non valido", ErrorKind::InvalidInput);
}

// The returned item is the caller's own copy: changes to it reach the vault only through a later
// record_update.
AppResult<std::pair<core::Id, core::Item>> item_find(VaultSession& session, std::string_view id_text) {
  auto id = id_from_hex(id_text);
  if (!id) return std::unexpected(std::move(id.error()));
  // Asking the index first gives an unknown id its own "not found" error without a database read.
  if (!session.index.contains(*id)) return app_fail("voce inesistente", ErrorKind::NotFound);
  auto read = storage::record_read(session.db, *id);
  if (!read) return std::unexpected(app_error_from_storage(read.error()));
  return std::pair<core::Id, core::Item>(*id, std::move(read->item));
}

AppResult<core::TotpParams> totp_text_parse(std::string_view text) {
  auto params = core::parse_totp(text);
  if (!params) return app_fail(std::string(core::totp_error_text(params.error())), ErrorKind::InvalidInput);
  return std::move(*params);
}

// An item without a code is "not found", while stored text that cannot be parsed or computed is
// invalid input. The period is returned beside the remaining seconds so a caller can show how much
// of the interval is left.
AppResult<TotpNow> item_totp_code(const core::Item& item, std::int64_t now) {
  if (!core::has_text(item.totp)) return app_fail("la voce non ha un codice 2FA", ErrorKind::NotFound);
  auto params = totp_text_parse(item.totp->view());
  if (!params) return std::unexpected(std::move(params.error()));
  auto code = core::totp_code_compute(*params, now);
  if (!code) return app_fail(std::string(core::totp_error_text(code.error())), ErrorKind::InvalidInput);
  return TotpNow{std::move(code->code), code->remaining, params->period};
}

// Pads with zeros, so 5 March 2024 becomes "2024-03-05", the form date_input_parse reads back when
// the front end returns the date.
std::string calendar_date_text(const core::CalendarDate& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", static_cast<unsigned>(date.year), static_cast<unsigned>(date.month),
                static_cast<unsigned>(date.day));
  return buf;
}

records::CardView card_view_build(const core::CardData& card) {
  records::CardView v;
  v.holder = copy_of(card.holder);
  // The last four digits are shown only for numbers of at least 12 digits. A shorter one, say 8
  // digits, would have half of itself exposed; it still sets has_number but gives no digits.
  if (card.number) {
    if (auto digits = core::card_number_digits(card.number->view()); digits && digits->size() >= 12)
      v.number_last4 = std::string(digits->view().substr(digits->size() - 4));
  }
  v.has_number = core::has_text(card.number);
  v.exp_month = card.exp_month;
  v.exp_year = card.exp_year;
  v.brand = copy_of(card.brand);
  v.has_cvv = core::has_text(card.cvv);
  v.has_pin = core::has_text(card.pin);
  return v;
}

// The tax code and the document number appear only as flags. A front end that gets no text for
// them leaves them out of the next save, which keeps the stored values.
records::IdentityView identity_view_build(const core::IdentityData& identity) {
  records::IdentityView v;
  v.first_name = copy_of(identity.first_name);
  v.last_name = copy_of(identity.last_name);
  if (identity.birth_date) v.birth_date = calendar_date_text(*identity.birth_date);
  if (identity.address) {
    const auto& a = *identity.address;
    records::AddressDto dto;
    dto.street = a.street;
    dto.city = a.city;
    dto.postal_code = a.postal_code;
    dto.region = a.region;
    dto.country = a.country;
    v.address = std::move(dto);
  }
  v.phone = copy_of(identity.phone);
  v.email = copy_of(identity.email);
  v.has_tax_code = core::has_text(identity.tax_code);
  if (identity.document) {
    const auto& d = *identity.document;
    records::DocumentView doc;
    doc.kind = copy_of(d.kind);
    doc.has_number = core::has_text(d.number);
    doc.issuer = copy_of(d.issuer);
    if (d.issued_on) doc.issued_on = calendar_date_text(*d.issued_on);
    if (d.expires_on) doc.expires_on = calendar_date_text(*d.expires_on);
    v.document = std::move(doc);
  }
  return v;
}

// Builds the reply for reading an item and also for saving, trashing and restoring it, so a secret
// added here in clear would show up in all of these.
records::ItemDetail item_detail_build(const core::Id& id, const core::Item& item) {
  records::ItemDetail d;
  d.id = core::id_to_hex(id);
  d.kind = kind_to_record(item.type);
  d.title = std::string(item.title.view());
  for (const auto& url : item.urls) d.urls.emplace_back(url.view());
  d.username = copy_of(item.username);
  d.has_password = core::has_text(item.password);
  // Only period and digit count are passed on, never the secret. If the stored text does not
  // parse, the entry is left out and the rest of the detail is still built.
  if (item.totp) {
    if (auto params = core::parse_totp(item.totp->view())) d.totp = records::TotpInfo{params->period, params->digits};
  }
  d.has_notes = core::has_text(item.notes);
  if (item.folder) d.folder_id = core::id_to_hex(*item.folder);
  for (const auto& tag : item.tags) d.tags.emplace_back(tag.view());
  d.favorite = item.favorite;
  // Fields keep their stored order, because the position in this list is the N of "field:N" in a
  // reveal and the source index in a save.
  for (const auto& f : item.fields) {
    records::FieldView view;
    view.label = std::string(f.label.view());
    view.kind = static_cast<records::FieldKind>(static_cast<std::uint8_t>(f.kind));
    // A hidden field is sent with label and kind but no value, which is what tells the front end
    // that it has to ask for it.
    if (f.kind == core::FieldKind::Text) view.value = std::string(f.value.view());
    d.fields.push_back(std::move(view));
  }
  d.password_history_count = item.password_history.size();
  // Only the dates of old passwords go out, in stored order, so the entry at position N is the one
  // "history:N" reveals.
  for (const auto& h : item.password_history) d.password_history.push_back({h.changed_at});
  d.created_at = item.created_at;
  d.modified_at = item.modified_at;
  d.last_used_at = item.last_used_at;
  d.trashed_at = item.trashed_at;
  if (item.card) d.card = card_view_build(*item.card);
  if (item.identity) d.identity = identity_view_build(*item.identity);
  return d;
}

// Each case only points `chosen` at a text inside `item`; the single copy is made at the end. The
// 2FA code is the exception: it is computed for `now` and returned at once with its remaining
// seconds.
AppResult<FieldValue> item_field_value(const core::Item& item, const RevealField& field, std::int64_t now) {
  using K = RevealField::Kind;
  const core::SecretString* chosen = nullptr;
  auto pick = [&](const core::OptText& text) {
    if (text) chosen = &*text;
  };
  switch (field.kind) {
    case K::Totp: {
      auto code = item_totp_code(item, now);
      if (!code) return std::unexpected(std::move(code.error()));
      return FieldValue{std::move(code->code), code->remaining};
    }
    case K::Password: pick(item.password); break;
    case K::Username: pick(item.username); break;
    case K::Notes: pick(item.notes); break;
    case K::Field:
      // A position past the end leaves `chosen` null and ends as a missing field, so "field:3" on
      // an item with three fields is an error and not a read outside the list.
      if (field.index < item.fields.size()) chosen = &item.fields[field.index].value;
      break;
    case K::History:
      if (field.index < item.password_history.size()) chosen = &item.password_history[field.index].value;
      break;
    case K::CardNumber:
      if (item.card) pick(item.card->number);
      break;
    case K::CardCvv:
      if (item.card) pick(item.card->cvv);
      break;
    case K::CardPin:
      if (item.card) pick(item.card->pin);
      break;
    case K::TaxCode:
      if (item.identity) pick(item.identity->tax_code);
      break;
    case K::DocumentNumber:
      if (item.identity && item.identity->document) pick(item.identity->document->number);
      break;
  }
  // Present but empty counts as missing too, so a reveal or copy does not succeed with an empty
  // value.
  if (chosen == nullptr || chosen->empty()) return std::unexpected(field_missing());
  return FieldValue{*chosen, std::nullopt};
}

AppResult<records::ItemDetail> item_get_run(AppService& service, std::string_view id_text) {
  return with_open_session(service, [&](VaultSession& session) -> AppResult<records::ItemDetail> {
    auto found = item_find(session, id_text);
    if (!found) return std::unexpected(std::move(found.error()));
    return item_detail_build(found->first, found->second);
  });
}

AppResult<records::RevealedValue> item_reveal_run(AppService& service, std::string_view id_text,
                                                  std::string_view field_text) {
  // Parsed before the session is opened, so a misspelt field name is refused without reading any
  // item.
  auto field = reveal_field_parse(field_text);
  if (!field) return std::unexpected(std::move(field.error()));
  return with_open_session(service, [&](VaultSession& session) -> AppResult<records::RevealedValue> {
    auto found = item_find(session, id_text);
    if (!found) return std::unexpected(std::move(found.error()));
    auto value = item_field_value(found->second, *field, service.now());
    if (!value) return std::unexpected(std::move(value.error()));
    records::RevealedValue out;
    out.value = std::move(value->value);
    // Set for 2FA codes only; every other value comes back without an expiry.
    if (value->expires_in) out.expires_in = *value->expires_in;
    return out;
  });
}

AppResult<records::CopyResult> item_copy_run(AppService& service, std::string_view id_text,
                                             std::string_view field_text) {
  auto field = reveal_field_parse(field_text);
  if (!field) return std::unexpected(std::move(field.error()));
  // The callback returns no value: the secret goes to the clipboard inside it and does not become
  // part of the reply.
  auto copied = with_open_session(service, [&](VaultSession& session) -> AppResult<void> {
    auto found = item_find(session, id_text);
    if (!found) return std::unexpected(std::move(found.error()));
    auto value = item_field_value(found->second, *field, service.now());
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto r = service.clipboard->copy_secret(value->value.view()); !r)
      return std::unexpected(app_error_from_platform(r.error()));
    return {};
  });
  if (!copied) return std::unexpected(std::move(copied.error()));
  // The lock is taken after the session callback has ended, so it is held only for reading the
  // setting and not during the item read or the clipboard call.
  std::lock_guard lock(service.settings_lock);
  return records::CopyResult{service.settings.settings.clipboard_clear_seconds};
}

// Unlike a reveal of "totp", the reply also carries the period.
AppResult<records::TotpCodeReply> totp_code_run(AppService& service, std::string_view id_text) {
  return with_open_session(service, [&](VaultSession& session) -> AppResult<records::TotpCodeReply> {
    auto found = item_find(session, id_text);
    if (!found) return std::unexpected(std::move(found.error()));
    auto code = item_totp_code(found->second, service.now());
    if (!code) return std::unexpected(std::move(code.error()));
    return records::TotpCodeReply{std::move(code->code), code->remaining, code->period};
  });
}

bool item_index_get(const ItemIndex& index, const core::Id& id) { return index.contains(id); }

// Returns a separate list, so callers may erase index entries while walking it. Sorting by id
// makes the order of the deletions independent of how the index stores its entries.
std::vector<core::Id> trashed_item_ids(const ItemIndex& index) {
  auto ids = trashed_ids_collect(index);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Sorted and separate from the index for the same reason: item_delete_apply renews entries while
// it walks the list.
std::vector<core::Id> folder_member_ids(const ItemIndex& index, const core::Id& folder) {
  auto ids = folder_ids_collect(index, folder);
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool item_equals(const core::IdentityData& a, const core::IdentityData& b) { return a == b; }

}  // namespace quorel::service
