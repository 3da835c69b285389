/*
 * Declares the argument structs, readers and jobs that the command table pairs up for items. A
 * reader returns either a filled struct or a message, and the job takes that same struct by
 * non-const reference, which lets it move values out. Changing a struct therefore affects its
 * reader and every job that shares it.
 */
#pragma once
// The item commands: list and search, detail, one secret revealed or copied, the current one-time
// code, and the changes (save, trash, restore, delete, empty the trash). Every rule about items is
// the service's; these only read the arguments and hand them over.

#include <expected>
#include <string>
#include <vector>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/item_input.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
// A forward declaration is enough, because the jobs only take the service by reference.
class AppService;
}

namespace quorel::commands {

struct ItemsSearchArgs {
  std::string query;
  records::SearchFilters filters;
  // The default just keeps the member initialised; the reader asks for the sort as a required
  // argument.
  records::SearchSort sort = records::SearchSort::Title;
};
struct ItemsWindowArgs {
  std::string query;
  records::SearchFilters filters;
  records::SearchSort sort = records::SearchSort::Title;
  records::ItemWindowOptions window;
};
// Shared by the detail, one-time code, trash, restore and delete jobs, so a field added here
// reaches all five.
struct ItemIdArgs {
  std::string id;
};
struct ItemFieldArgs {
  std::string id;
  // Kept as plain text: the reader does not check it against known field names but leaves that to
  // the service.
  std::string field;
};
struct ItemSaveArgs {
  records::ItemInput item;
};

std::expected<ItemsSearchArgs, std::string> items_search_read(const CallArgs& args);
std::expected<ItemsWindowArgs, std::string> items_window_read(const CallArgs& args);
std::expected<ItemIdArgs, std::string> item_id_read(const CallArgs& args);
std::expected<ItemFieldArgs, std::string> item_field_read(const CallArgs& args);
std::expected<ItemSaveArgs, std::string> item_save_read(const CallArgs& args);

service::AppResult<std::vector<records::ItemSummary>> items_search_job(service::AppService& service,
                                                                       ItemsSearchArgs& args);
service::AppResult<records::ItemCounts> items_counts_job(service::AppService& service);
service::AppResult<records::ItemWindow> items_window_job(service::AppService& service, ItemsWindowArgs& args);
service::AppResult<records::ItemDetail> item_get_job(service::AppService& service, ItemIdArgs& args);
service::AppResult<records::RevealedValue> item_reveal_job(service::AppService& service, ItemFieldArgs& args);
service::AppResult<records::CopyResult> item_copy_job(service::AppService& service, ItemFieldArgs& args);
service::AppResult<records::TotpCodeReply> totp_code_job(service::AppService& service, ItemIdArgs& args);
// The item is moved out of the arguments, so args.item must not be used once this job has run.
service::AppResult<records::ItemDetail> item_save_job(service::AppService& service, ItemSaveArgs& args);
service::AppResult<records::ItemDetail> item_trash_job(service::AppService& service, ItemIdArgs& args);
service::AppResult<records::ItemDetail> item_restore_job(service::AppService& service, ItemIdArgs& args);
service::AppResult<void> item_delete_job(service::AppService& service, ItemIdArgs& args);
service::AppResult<records::TrashEmptied> trash_empty_job(service::AppService& service);

}  // namespace quorel::commands
