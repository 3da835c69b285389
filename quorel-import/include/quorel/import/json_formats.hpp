#pragma once
// The readers of the two JSON exports the engine imports: the program's own export and
// Bitwarden's unencrypted export. Each checks the whole text once without building anything,
// then reads the folder and item records one at a time where they stand in the text, so that a
// bad item costs a warning, not the file, and what a reader passes over costs no memory. Every
// copy a reader makes of a value lives in wiping storage.

#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/json/value.hpp"
#include "quorel/import/error.hpp"
#include "quorel/import/sink.hpp"

namespace quorel::import {

// The own export ("quorel-export", version 1). Invalid "JSON di Quorel" for a document that does
// not parse as the export's top record, UnknownFormat for another format marker, Invalid
// "versione del JSON di Quorel non supportata" for another version.
ImportResult<void> import_quorel_json(std::string_view text, ImportSink& sink);

// The own export's card and identity records, in object or array form; false for a value they do
// not accept. Values are taken as they are: the sink judges dates and expiry afterwards.
bool card_from_value(const core::json::JsonValue& value, core::CardData& out);
bool identity_from_value(const core::json::JsonValue& value, core::IdentityData& out);

// Bitwarden's export. Invalid "JSON di Bitwarden" for a document that does not parse, Encrypted
// for an encrypted or password-protected export, UnknownFormat when it has no items.
ImportResult<void> import_bitwarden_json(std::string_view text, ImportSink& sink);

}  // namespace quorel::import
