#pragma once
// The records of a Bitwarden JSON export as read, before conversion: the item and its login (with
// URIs), card, identity, SSH key, custom fields and password history. Every member is optional,
// absent and empty are different, and texts are exact copies. All of it lives in wiping storage,
// so a record dropped halfway through a failed read, or after conversion, leaves nothing behind.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/json/value.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::import {

struct BwUri {
  core::OptText uri;
};

struct BwLogin {
  std::optional<core::WipedList<BwUri>> uris;
  core::OptText username, password, totp;
};

struct BwCard {
  core::OptText cardholder_name, brand, number, exp_month, exp_year, code;
};

struct BwIdentity {
  core::OptText title, first_name, middle_name, last_name, address1, address2, address3, city, state, postal_code,
      country, company, email, phone, ssn, username, passport_number, license_number;
};

struct BwSshKey {
  core::OptText private_key, public_key, key_fingerprint;
};

struct BwField {
  core::OptText name, value;
  std::optional<std::uint32_t> type;
};

struct BwHistory {
  core::OptText last_used_date, password;
};

struct BwItem {
  std::optional<std::uint32_t> type;
  core::OptText name, notes;
  std::optional<bool> favorite;
  core::OptText folder_id;
  std::optional<core::WipedList<BwField>> fields;
  std::optional<BwLogin> login;
  std::optional<BwCard> card;
  std::optional<BwIdentity> identity;
  std::optional<BwSshKey> ssh_key;
  std::optional<core::WipedList<BwHistory>> password_history;
  core::OptText creation_date, revision_date, deleted_date;
};

// One item element in object form (other members passed over) or as an array of exactly 14; false
// for anything the records do not accept. What was read before a failure is wiped when `out` goes.
bool bw_item_from_value(const core::json::JsonValue& value, BwItem& out);

// The characters of the text except Unicode white space and '-'.
core::SecretString card_number_compact(std::string_view text);

// Appends the ASCII letters (lower-cased) and digits of the text; drops everything else.
void ascii_alnum_lower_fold(std::string_view text, core::SecretString& out);

}  // namespace quorel::import
