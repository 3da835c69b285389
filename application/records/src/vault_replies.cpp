/*
 * Turns the records about vaults, their items and the parts of an item into JSON, one value_write
 * overload per record type, each writing a single object in source order. Larger records hold
 * smaller ones, so a detail reply is built by one overload handing its parts to others through
 * entry_write. Two kinds of member depart from the plain pattern: some keys are written only when
 * set, and the value of a hidden field is withheld. Stored secrets mostly appear as has... flags,
 * so a new member here should be checked for what it would disclose.
 */
#include "quorel/records/vault_replies.hpp"

namespace quorel::records {

void value_write(JsonWriter& w, const VaultInfo& r) {
  w.begin_object();
  entry_write(w, "id", r.id);
  entry_write(w, "name", r.name);
  entry_write(w, "path", r.path);
  entry_write(w, "quickUnlockEnabled", r.quick_unlock_enabled);
  entry_write(w, "requiresHardwareKey", r.requires_hardware_key);
  entry_write(w, "external", r.external);
  // The test guards the dereference and also drops the key: a vault without an error has six
  // members, one with an error has seven. Readers must accept a missing "error".
  if (r.error) entry_write(w, "error", *r.error);
  w.end_object();
}

void value_write(JsonWriter& w, const VaultCreated& r) {
  w.begin_object();
  entry_write(w, "vault", r.vault);
  entry_write(w, "secretKey", r.secret_key);
  w.end_object();
}

void value_write(JsonWriter& w, const UnlockResult& r) {
  w.begin_object();
  entry_write(w, "itemCount", r.item_count);
  // Written only when set, so the usual reply keeps its one key.
  if (r.kit_stale) entry_write(w, "kitStale", true);
  // Tested apart from kitStale, so a reply can hold either flag, both or neither. With 12 items
  // and only the recovery code stale, it has itemCount 12 and recoveryCodeStale true. Since false
  // is not written, a reader must take a missing key as false.
  if (r.recovery_code_stale) entry_write(w, "recoveryCodeStale", true);
  w.end_object();
}

void value_write(JsonWriter& w, const PasswordChangeResult& r) {
  w.begin_object();
  entry_write(w, "keysKept", r.keys_kept);
  entry_write(w, "keysRemoved", r.keys_removed);
  entry_write(w, "recoveryCode", r.recovery_code);
  w.end_object();
}

// The password and the one-time-code set-up are reduced to the flags hasPassword and hasTotp,
// while site and username are written as they are.
void value_write(JsonWriter& w, const ItemSummary& r) {
  w.begin_object();
  entry_write(w, "id", r.id);
  entry_write(w, "kind", r.kind);
  entry_write(w, "title", r.title);
  entry_write(w, "site", r.site);
  entry_write(w, "username", r.username);
  entry_write(w, "folderId", r.folder_id);
  entry_write(w, "tags", r.tags);
  entry_write(w, "favorite", r.favorite);
  entry_write(w, "trashed", r.trashed);
  entry_write(w, "hasPassword", r.has_password);
  entry_write(w, "hasTotp", r.has_totp);
  entry_write(w, "modifiedAt", r.modified_at);
  w.end_object();
}

void value_write(JsonWriter& w, const ItemWindow& r) {
  w.begin_object();
  entry_write(w, "matched", r.matched);
  entry_write(w, "total", r.total);
  entry_write(w, "favorites", r.favorites);
  entry_write(w, "from", r.from);
  entry_write(w, "rows", r.rows);
  entry_write(w, "found", r.found);
  w.end_object();
}

void value_write(JsonWriter& w, const ItemCounts& r) {
  w.begin_object();
  entry_write(w, "all", r.all);
  entry_write(w, "favorites", r.favorites);
  entry_write(w, "trash", r.trash);
  entry_write(w, "kinds", r.kinds);
  entry_write(w, "folders", r.folders);
  entry_write(w, "tags", r.tags);
  w.end_object();
}

void value_write(JsonWriter& w, const TotpInfo& r) {
  w.begin_object();
  entry_write(w, "period", r.period);
  entry_write(w, "digits", r.digits);
  w.end_object();
}

void value_write(JsonWriter& w, const FieldView& r) {
  w.begin_object();
  entry_write(w, "label", r.label);
  entry_write(w, "kind", r.kind);
  // A hidden field's value is revealed one at a time, never listed.
  if (r.kind == FieldKind::Hidden) {
    // Passes nullopt in place of r.value, so for a hidden field holding "1234" the label and kind
    // go out but "1234" does not reach the writer. The test names Hidden alone: a kind added to
    // FieldKind takes the other branch and has its value written in full.
    entry_write(w, "value", std::nullopt);
  } else {
    entry_write(w, "value", r.value);
  }
  w.end_object();
}

void value_write(JsonWriter& w, const PasswordHistoryView& r) {
  w.begin_object();
  entry_write(w, "changedAt", r.changed_at);
  w.end_object();
}

// Nothing is shortened here, so number_last4 must arrive already cut down. The CVV and PIN are
// represented only by their flags.
void value_write(JsonWriter& w, const CardView& r) {
  w.begin_object();
  entry_write(w, "holder", r.holder);
  entry_write(w, "numberLast4", r.number_last4);
  entry_write(w, "hasNumber", r.has_number);
  entry_write(w, "expMonth", r.exp_month);
  entry_write(w, "expYear", r.exp_year);
  entry_write(w, "brand", r.brand);
  entry_write(w, "hasCvv", r.has_cvv);
  entry_write(w, "hasPin", r.has_pin);
  w.end_object();
}

void value_write(JsonWriter& w, const AddressDto& r) {
  w.begin_object();
  entry_write(w, "street", r.street);
  entry_write(w, "city", r.city);
  entry_write(w, "postalCode", r.postal_code);
  entry_write(w, "region", r.region);
  entry_write(w, "country", r.country);
  w.end_object();
}

void value_write(JsonWriter& w, const DocumentView& r) {
  w.begin_object();
  entry_write(w, "kind", r.kind);
  entry_write(w, "hasNumber", r.has_number);
  entry_write(w, "issuer", r.issuer);
  entry_write(w, "issuedOn", r.issued_on);
  entry_write(w, "expiresOn", r.expires_on);
  w.end_object();
}

// The tax code is given as a flag, but names, birth date, address, phone and email go out as
// stored in the record.
void value_write(JsonWriter& w, const IdentityView& r) {
  w.begin_object();
  entry_write(w, "firstName", r.first_name);
  entry_write(w, "lastName", r.last_name);
  entry_write(w, "birthDate", r.birth_date);
  entry_write(w, "address", r.address);
  entry_write(w, "phone", r.phone);
  entry_write(w, "email", r.email);
  entry_write(w, "hasTaxCode", r.has_tax_code);
  entry_write(w, "document", r.document);
  w.end_object();
}

// Password and notes are given as flags, and hidden field values are withheld by the FieldView
// overload. passwordHistoryCount comes from its own member and is not computed from the
// passwordHistory list; nothing here compares the two.
void value_write(JsonWriter& w, const ItemDetail& r) {
  w.begin_object();
  entry_write(w, "id", r.id);
  entry_write(w, "kind", r.kind);
  entry_write(w, "title", r.title);
  entry_write(w, "urls", r.urls);
  entry_write(w, "username", r.username);
  entry_write(w, "hasPassword", r.has_password);
  entry_write(w, "totp", r.totp);
  entry_write(w, "hasNotes", r.has_notes);
  entry_write(w, "folderId", r.folder_id);
  entry_write(w, "tags", r.tags);
  entry_write(w, "favorite", r.favorite);
  entry_write(w, "fields", r.fields);
  entry_write(w, "passwordHistoryCount", r.password_history_count);
  entry_write(w, "passwordHistory", r.password_history);
  entry_write(w, "createdAt", r.created_at);
  entry_write(w, "modifiedAt", r.modified_at);
  entry_write(w, "lastUsedAt", r.last_used_at);
  entry_write(w, "trashedAt", r.trashed_at);
  entry_write(w, "card", r.card);
  entry_write(w, "identity", r.identity);
  w.end_object();
}

// Unlike the views above, which show a secret as a flag or withhold it, this writes the value as
// it stands, with expiresIn beside it.
void value_write(JsonWriter& w, const RevealedValue& r) {
  w.begin_object();
  entry_write(w, "value", r.value);
  entry_write(w, "expiresIn", r.expires_in);
  w.end_object();
}

// Gives the time until clearing but not what was copied, so the copied value does not travel in
// this reply.
void value_write(JsonWriter& w, const CopyResult& r) {
  w.begin_object();
  entry_write(w, "clearsInSeconds", r.clears_in_seconds);
  w.end_object();
}

void value_write(JsonWriter& w, const TrashEmptied& r) {
  w.begin_object();
  entry_write(w, "deleted", r.deleted);
  w.end_object();
}

}  // namespace quorel::records
