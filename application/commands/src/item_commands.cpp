/*
 * Reads the arguments of the item commands and forwards them to the service's search, item and
 * write operations. A reader produces the struct, and the job hands its fields on, mostly as they
 * are. Several jobs share one struct, so what sets them apart is the operation they call or a flag
 * they add. Saving is the exception in ownership: its input is moved into the service, not lent.
 */
#include "item_commands.hpp"

#include <utility>

#include "quorel/records/args.hpp"
#include "quorel/service/item_writes.hpp"
#include "quorel/service/items.hpp"
#include "quorel/service/search.hpp"

namespace quorel::commands {

std::expected<ItemsSearchArgs, std::string> items_search_read(const CallArgs& args) {
  ItemsSearchArgs out;
  QUOREL_ARG_TAKE(out.query, args.required<std::string>("query"));
  QUOREL_ARG_TAKE(out.filters, args.required<records::SearchFilters>("filters", records::search_filters_read));
  QUOREL_ARG_TAKE(out.sort, args.required<records::SearchSort>("sort"));
  return out;
}

// Takes the same query, filters and sort as items_search_read, then fills the window options field
// by field. Keep the shared three in step with the search reader if the way they are read changes.
std::expected<ItemsWindowArgs, std::string> items_window_read(const CallArgs& args) {
  ItemsWindowArgs out;
  QUOREL_ARG_TAKE(out.query, args.required<std::string>("query"));
  QUOREL_ARG_TAKE(out.filters, args.required<records::SearchFilters>("filters", records::search_filters_read));
  QUOREL_ARG_TAKE(out.sort, args.required<records::SearchSort>("sort"));
  QUOREL_ARG_TAKE(out.window.from, args.required<std::uint32_t>("from"));
  QUOREL_ARG_TAKE(out.window.count, args.required<std::uint32_t>("count"));
  QUOREL_ARG_TAKE(out.window.favorites_first, args.required<bool>("favoritesFirst"));
  QUOREL_ARG_TAKE(out.window.totp_only, args.required<bool>("totpOnly"));
  // This list and the find value below may be missing from a call; the other window options are
  // read as required.
  QUOREL_ARG_TAKE(out.window.only, args.optional<std::vector<std::string>>("only"));
  QUOREL_ARG_TAKE(out.window.find, args.optional<std::string>("find"));
  return out;
}

std::expected<ItemIdArgs, std::string> item_id_read(const CallArgs& args) {
  ItemIdArgs out;
  QUOREL_ARG_TAKE(out.id, args.required<std::string>("id"));
  return out;
}

std::expected<ItemFieldArgs, std::string> item_field_read(const CallArgs& args) {
  ItemFieldArgs out;
  QUOREL_ARG_TAKE(out.id, args.required<std::string>("id"));
  QUOREL_ARG_TAKE(out.field, args.required<std::string>("field"));
  return out;
}

// The result of the read is kept whole and checked by hand, and the struct is built only once the
// item exists. A failed read passes its message on unchanged.
std::expected<ItemSaveArgs, std::string> item_save_read(const CallArgs& args) {
  auto item = args.required<records::ItemInput>("item", records::item_input_read);
  if (!item) return std::unexpected(std::move(item.error()));
  return ItemSaveArgs{std::move(*item)};
}

service::AppResult<std::vector<records::ItemSummary>> items_search_job(service::AppService& service,
                                                                       ItemsSearchArgs& args) {
  return service::items_search_run(service, args.query, args.filters, args.sort);
}

service::AppResult<records::ItemCounts> items_counts_job(service::AppService& service) {
  return service::items_counts_run(service);
}

service::AppResult<records::ItemWindow> items_window_job(service::AppService& service, ItemsWindowArgs& args) {
  return service::items_window_run(service, args.query, args.filters, args.sort, args.window);
}

service::AppResult<records::ItemDetail> item_get_job(service::AppService& service, ItemIdArgs& args) {
  return service::item_get_run(service, args.id);
}

// Revealing and copying take the same id and field; the difference is what comes back, a
// RevealedValue here and a CopyResult from item_copy_job.
service::AppResult<records::RevealedValue> item_reveal_job(service::AppService& service, ItemFieldArgs& args) {
  return service::item_reveal_run(service, args.id, args.field);
}

service::AppResult<records::CopyResult> item_copy_job(service::AppService& service, ItemFieldArgs& args) {
  return service::item_copy_run(service, args.id, args.field);
}

service::AppResult<records::TotpCodeReply> totp_code_job(service::AppService& service, ItemIdArgs& args) {
  return service::totp_code_run(service, args.id);
}

service::AppResult<records::ItemDetail> item_save_job(service::AppService& service, ItemSaveArgs& args) {
  // The input is the operation's from here: it wipes it on every outcome.
  return service::item_save_run(service, std::move(args.item));
}

service::AppResult<records::ItemDetail> item_trash_job(service::AppService& service, ItemIdArgs& args) {
  // Trash and restore are one service operation with a direction flag: true moves the item into
  // the trash, and false in item_restore_job takes it out again.
  return service::item_trash_run(service, args.id, true);
}

service::AppResult<records::ItemDetail> item_restore_job(service::AppService& service, ItemIdArgs& args) {
  return service::item_trash_run(service, args.id, false);
}

// Deletion is an operation of its own and not a third state of the trash flag; on success it has
// no item detail to return.
service::AppResult<void> item_delete_job(service::AppService& service, ItemIdArgs& args) {
  return service::item_delete_run(service, args.id);
}

service::AppResult<records::TrashEmptied> trash_empty_job(service::AppService& service) {
  return service::trash_empty_run(service);
}

}  // namespace quorel::commands
