/*
 * Empties input records by moving their contents into locals that are destroyed at once, which is
 * when the wiping happens. The functions follow the nesting of the records: an item wipes its
 * card, identity and custom fields through their own functions, and an identity does the same for
 * its address and document.
 */
#include <utility>

#include "quorel/records/command_args.hpp"
#include "quorel/records/item_input.hpp"

namespace quorel::records {
namespace {

// Taking the value out and dropping it runs the wiping allocator over the whole buffer.
template <class T>
void release(T& value) noexcept {
  T dropped(std::move(value));
}

template <class T>
void release(std::optional<T>& value) noexcept {
  if (value) release(*value);
  value.reset();
}

}  // namespace

void text_quintet_wipe(AddressDto& a) noexcept {
  release(a.street);
  release(a.city);
  release(a.postal_code);
  release(a.region);
  release(a.country);
}

void text_quintet_wipe(DocumentInput& d) noexcept {
  release(d.kind);
  release(d.number);
  release(d.issuer);
  release(d.issued_on);
  release(d.expires_on);
}

void identity_input_wipe(IdentityInput& i) noexcept {
  release(i.first_name);
  release(i.last_name);
  release(i.birth_date);
  // The nested record has to be wiped while it still exists; the reset on the next line ends its
  // lifetime.
  if (i.address) text_quintet_wipe(*i.address);
  i.address.reset();
  release(i.phone);
  release(i.email);
  release(i.tax_code);
  if (i.document) text_quintet_wipe(*i.document);
  i.document.reset();
}

void card_input_wipe(CardInput& c) noexcept {
  release(c.holder);
  release(c.number);
  c.exp_month.reset();
  c.exp_year.reset();
  release(c.cvv);
  release(c.pin);
  release(c.brand);
}

void custom_field_input_wipe(CustomFieldInput& f) noexcept {
  release(f.label);
  release(f.value);
  if (f.source) *f.source = 0;
  f.source.reset();
}

// The kind member is not touched, so it keeps its value after the wipe.
void item_input_wipe(ItemInput& item) noexcept {
  release(item.id);
  release(item.title);
  release(item.urls);
  release(item.username);
  release(item.password);
  release(item.totp);
  release(item.totp_token);
  release(item.notes);
  release(item.folder_id);
  release(item.tags);
  item.favorite = false;
  if (item.card) card_input_wipe(*item.card);
  item.card.reset();
  if (item.identity) identity_input_wipe(*item.identity);
  item.identity.reset();
  if (item.fields) {
    // Each field clears its own texts before the list that holds them is taken out and dropped.
    for (auto& f : *item.fields) custom_field_input_wipe(f);
    release(*item.fields);
  }
  item.fields.reset();
}

void restore_credentials_wipe(RestoreCredentials& c) noexcept {
  release(c.password);
  release(c.secret_key);
  release(c.new_master_password);
  release(c.current_password);
}

}  // namespace quorel::records
