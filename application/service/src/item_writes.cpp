/*
 * Carries out the changes to vault items within an open session: saving, moving into and out of
 * the trash, and deleting for good. Each change works on a copy read from the database, writes the
 * record, and only then brings the in-memory index in line, so a failed write leaves the index
 * entry as it was. The rollback counter is saved after the database work. item_delete_apply is the
 * step shared by deleting one item and emptying the trash; its callers choose which ids may go.
 */
#include "item_writes_internal.hpp"

#include "quorel/core/secret.hpp"
#include "item_index.hpp"
#include "item_rules.hpp"
#include "items_internal.hpp"
#include "text_internal.hpp"
#include "unlock_internal.hpp"
#include "quorel/storage/items.hpp"
#include "session_frame.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace {

// Wipes the input on every path out of the save.
struct InputWipe {
  records::ItemInput& input;
  ~InputWipe() { records::item_input_wipe(input); }
};

// Covers both a missing reading and a token that does not match, so the caller gets the same
// answer for either.
AppError qr_stale_error() {
  return AppError{"la lettura del QR non è più valida: leggi di nuovo il QR", ErrorKind::InvalidInput};
}

}  // namespace

// Updates the item named by input.id, or creates one when there is none. Everything up to
// record_update changes only the local copy, so an error before that point leaves record and index
// alone.
AppResult<records::ItemDetail> item_save_run(AppService& service, records::ItemInput input) {
  // Refers to the by-value parameter, which is destroyed after this local, so the input still
  // exists when it is wiped.
  InputWipe wipe{input};
  const std::int64_t now = service.now();
  return with_open_session(service, [&](VaultSession& session) -> AppResult<records::ItemDetail> {
    const auto kind = kind_from_record(input.kind);
    std::optional<core::Id> id;
    core::Item item;
    if (input.id) {
      // The full stored item is needed because secrets left out of the input are kept from it.
      auto found = item_find(session, input.id->view());
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->second.type != kind) return app_fail("il tipo di una voce non si cambia", ErrorKind::InvalidInput);
      id = found->first;
      item = std::move(found->second);
    } else {
      // `id` stays none for a new item; the id used from then on is the one record_update returns.
      item.type = kind;
      item.v = core::kItemVersion;
      item.created_at = now;
      item.modified_at = now;
    }

    std::optional<core::Id> folder;
    // Without a folder id `folder` stays none, and the assignment further down takes the item out
    // of the folder it was in.
    if (input.folder_id) {
      auto folder_id = id_from_hex(input.folder_id->view());
      if (!folder_id) return std::unexpected(std::move(folder_id.error()));
      if (kind == core::ItemKind::Folder || (id && *folder_id == *id))
        return app_fail("le cartelle non si annidano", ErrorKind::InvalidInput);
      // A folder in the trash is refused just like an unknown id, so no save can put an item into
      // it.
      const auto it = session.index.find(*folder_id);
      if (it == session.index.end() || it->second.kind != records::ItemKind::Folder || it->second.trashed)
        return app_fail("cartella inesistente", ErrorKind::InvalidInput);
      folder = *folder_id;
    }

    // Read before input.totp is filled from the reading, as the later steps must still tell a
    // typed code from a scanned one.
    const bool token_used = input.totp_token.has_value();
    if (token_used) {
      if (input.totp) return app_fail("codice 2FA scritto e letto dal QR insieme: scegline uno", ErrorKind::InvalidInput);
      const auto& pending = session.pending_qr;
      if (!pending || !core::ct_equal(input.totp_token->view(), pending->token)) return std::unexpected(qr_stale_error());
      // A reading is tied to the item it was taken for, so its code cannot be saved into a
      // different one.
      if (pending->item_id != id)
        return app_fail("il codice 2FA letto dal QR appartiene a un'altra voce", ErrorKind::InvalidInput);
      // Copied, so that if a later check fails the reading is still there and the save can be
      // repeated with the same token. The text then passes the same check as a typed code.
      input.totp = pending->otpauth;
    }

    if (auto r = item_input_validate(item, input, now); !r) return std::unexpected(std::move(r.error()));
    item.folder = folder;

    auto written = storage::record_update(session.db, id, item);
    if (!written) return std::unexpected(app_error_from_storage(written.error()));
    item_summary_build(session.index, written->id, item);
    rollback_counter_save(service, session.db);
    // Dropped only after the write succeeded, which makes a token good for one completed save.
    if (token_used) session.pending_qr.reset();
    return item_detail_build(written->id, item);
  });
}

AppResult<records::ItemDetail> item_trash_run(AppService& service, std::string_view id_text, bool to_trash) {
  const std::int64_t now = service.now();
  return with_open_session(service, [&](VaultSession& session) -> AppResult<records::ItemDetail> {
    auto found = item_find(session, id_text);
    if (!found) return std::unexpected(std::move(found.error()));
    auto& [id, item] = *found;
    // Already in the wanted state: nothing is written, so trashing twice keeps the first
    // trashed_at and modified_at.
    if (item.trashed_at.has_value() == to_trash) return item_detail_build(id, item);
    if (to_trash) {
      item.trashed_at = now;
    } else {
      item.trashed_at.reset();
    }
    // item.folder is not touched, so a restored item still refers to the folder it had.
    item.modified_at = now;
    if (auto w = storage::record_update(session.db, id, item); !w) return std::unexpected(app_error_from_storage(w.error()));
    item_summary_build(session.index, id, item);
    rollback_counter_save(service, session.db);
    return item_detail_build(id, item);
  });
}

AppResult<void> item_delete_apply(VaultSession& session, const core::Id& id, std::int64_t now) {
  // The ids are a copy, so renewing index entries inside the loop does not disturb it. Members go
  // first: if one write fails, the folder record still exists and the deletion can be run again
  // for the members left.
  for (const auto& member : folder_member_ids(session.index, id)) {
    auto read = storage::record_read(session.db, member);
    if (!read) return std::unexpected(app_error_from_storage(read.error()));
    read->item.folder.reset();
    read->item.modified_at = now;
    if (auto w = storage::record_update(session.db, member, read->item); !w)
      return std::unexpected(app_error_from_storage(w.error()));
    item_summary_build(session.index, member, read->item);
  }
  if (auto d = storage::delete_record(session.db, id); !d) return std::unexpected(app_error_from_storage(d.error()));
  // Once erased, the id no longer turns up as a member when a folder is deleted later in the same
  // run, so no read is tried for a record that is gone.
  session.index.erase(id);
  return {};
}

AppResult<void> item_delete_run(AppService& service, std::string_view id_text) {
  auto id = id_from_hex(id_text);
  if (!id) return std::unexpected(std::move(id.error()));
  const std::int64_t now = service.now();
  return with_open_session(service, [&](VaultSession& session) -> AppResult<void> {
    const auto it = session.index.find(*id);
    if (it == session.index.end()) return app_fail("voce inesistente", ErrorKind::NotFound);
    if (!it->second.trashed)
      return app_fail("si eliminano definitivamente solo le voci nel cestino", ErrorKind::InvalidInput);
    auto r = item_delete_apply(session, *id, now);
    // Saved even when the deletion failed, because some members may already have been rewritten.
    rollback_counter_save(service, session.db);
    return r;
  });
}

AppResult<records::TrashEmptied> trash_empty_run(AppService& service) {
  const std::int64_t now = service.now();
  return with_open_session(service, [&](VaultSession& session) -> AppResult<records::TrashEmptied> {
    const auto ids = trashed_item_ids(session.index);
    // Starts as success, so an empty trash skips the loop and reports 0.
    AppResult<void> r;
    for (const auto& id : ids) {
      r = item_delete_apply(session, id, now);
      // Stops at the first failure. Items deleted before it stay deleted, and the count is
      // returned only when all of them went.
      if (!r) break;
    }
    rollback_counter_save(service, session.db);
    if (!r) return std::unexpected(std::move(r.error()));
    return records::TrashEmptied{ids.size()};
  });
}

}  // namespace quorel::service
