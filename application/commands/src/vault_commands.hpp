#pragma once
// The vault registry, creation, unlock and lock commands: their argument readers and their jobs.
// The readers read the keys in declared order and stop at the first that fails.

#include <expected>
#include <optional>
#include <string>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
class AppService;
}

namespace quorel::commands {

struct VaultOpenFileArgs {
  std::optional<std::string> path;
};
struct VaultRenameArgs {
  std::string vault_id;
  std::optional<std::string> name;
};
// By `vaultId`; without one, by `path`: a listed file that cannot be read has no id.
struct VaultForgetArgs {
  std::string vault_id;
  std::optional<std::string> path;
};
struct VaultCreateArgs {
  std::string name;
  core::SecretString master_password;
};
struct VaultUnlockArgs {
  std::string vault_id;
  std::optional<core::SecretString> master_password;
  std::optional<core::SecretString> secret_key;
  records::UnlockOptions options;
};

std::expected<VaultOpenFileArgs, std::string> vault_open_file_read(const CallArgs& args);
std::expected<VaultRenameArgs, std::string> vault_rename_read(const CallArgs& args);
std::expected<VaultForgetArgs, std::string> vault_forget_read(const CallArgs& args);
std::expected<VaultCreateArgs, std::string> vault_create_read(const CallArgs& args);
std::expected<VaultUnlockArgs, std::string> vault_unlock_read(const CallArgs& args);

service::AppResult<std::vector<records::VaultInfo>> vault_list_job(service::AppService& service);
service::AppResult<records::VaultInfo> vault_open_file_job(service::AppService& service, VaultOpenFileArgs& args);
service::AppResult<records::VaultInfo> vault_rename_job(service::AppService& service, VaultRenameArgs& args);
service::AppResult<void> vault_forget_job(service::AppService& service, VaultForgetArgs& args);
service::AppResult<records::VaultCreated> vault_create_job(service::AppService& service, VaultCreateArgs& args);
service::AppResult<records::UnlockResult> vault_unlock_job(service::AppService& service, VaultUnlockArgs& args);
void vault_lock_job(service::AppService& service);

}  // namespace quorel::commands
