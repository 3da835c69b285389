#pragma once
// Changing the open vault's items: save (create or update), trash and restore, delete for good,
// empty the trash. Each write is a counted write of the vault file, mirrored in the item index,
// and followed by raising the change counter remembered on this computer.

#include <cstdint>
#include <string_view>

#include "quorel/records/item_input.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// Creates (no id) or updates one item; the input is consumed and wiped.
AppResult<records::ItemDetail> item_save_run(AppService& service, records::ItemInput input);

// to_trash true moves the item to the trash, false brings it back; an item already there is
// answered without a write.
AppResult<records::ItemDetail> item_trash_run(AppService& service, std::string_view id_text, bool to_trash);
// Only an item in the trash is deleted.
AppResult<void> item_delete_run(AppService& service, std::string_view id_text);
AppResult<records::TrashEmptied> trash_empty_run(AppService& service);

}  // namespace quorel::service
