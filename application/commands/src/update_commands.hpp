#pragma once
// The update check and installation, the installation statistics and the customer area's
// devices page. The update commands and the page do their work in the task, not in a job.

#include <expected>
#include <optional>
#include <string>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
class AppService;
}

namespace quorel::commands {

struct UpdateCheckArgs {
  std::optional<records::NotesLanguage> lang;
};
struct AccountOpenArgs {
  records::AccountPage page = records::AccountPage::Devices;
  records::AccountLang lang = records::AccountLang::It;
};

std::expected<UpdateCheckArgs, std::string> update_check_read(const CallArgs& args);
std::expected<AccountOpenArgs, std::string> account_open_read(const CallArgs& args);

service::AppResult<records::UpdateCheckResult> update_check_task(const CommandRuntime& runtime, UpdateCheckArgs& args);
service::AppResult<records::UpdateInstallResult> update_install_task(const CommandRuntime& runtime, NoArgs& args);
records::InstallationInfo installation_info_job(service::AppService& service);
service::AppResult<void> account_open_task(const CommandRuntime& runtime, AccountOpenArgs& args);

}  // namespace quorel::commands
