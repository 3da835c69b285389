/*
 * Turns the arguments of the vault commands into typed structs and hands them to the service
 * operations. A command with arguments has a reader, which gives either the filled struct or a
 * refusal text, and a job, which receives that struct together with the service; list and lock
 * need only a job. The jobs keep no state of their own and pass the operation's result on, except
 * lock, which has no result to give.
 */
#include "vault_commands.hpp"

#include <utility>

#include "quorel/service/create.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/registry.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/unlock.hpp"

namespace quorel::commands {

std::expected<VaultOpenFileArgs, std::string> vault_open_file_read(const CallArgs& args) {
  VaultOpenFileArgs out;
  QUOREL_ARG_TAKE(out.path, args.optional<std::string>("path"));
  return out;
}

// The name may be absent; the empty optional goes on to vault_rename_run, which decides what that
// means.
std::expected<VaultRenameArgs, std::string> vault_rename_read(const CallArgs& args) {
  VaultRenameArgs out;
  QUOREL_ARG_TAKE(out.vault_id, args.required<std::string>("vaultId"));
  QUOREL_ARG_TAKE(out.name, args.optional<std::string>("name"));
  return out;
}

// An id takes precedence: when it is present the path is not even read, so out.path stays empty.
// vault_forget_job relies on that to choose its operation.
std::expected<VaultForgetArgs, std::string> vault_forget_read(const CallArgs& args) {
  VaultForgetArgs out;
  std::optional<std::string> id;
  QUOREL_ARG_TAKE(id, args.optional<std::string>("vaultId"));
  if (id) {
    out.vault_id = std::move(*id);
    return out;
  }
  QUOREL_ARG_TAKE(out.path, args.optional<std::string>("path"));
  // Neither: the call is refused for its missing id, as it always was.
  if (!out.path) QUOREL_ARG_TAKE(out.vault_id, args.required<std::string>("vaultId"));
  return out;
}

std::expected<VaultCreateArgs, std::string> vault_create_read(const CallArgs& args) {
  VaultCreateArgs out;
  QUOREL_ARG_TAKE(out.name, args.required<std::string>("name"));
  // Read directly as a SecretString, so no plain string copy of the password is made here.
  QUOREL_ARG_TAKE(out.master_password, args.required<core::SecretString>("masterPassword"));
  return out;
}

std::expected<VaultUnlockArgs, std::string> vault_unlock_read(const CallArgs& args) {
  VaultUnlockArgs out;
  QUOREL_ARG_TAKE(out.vault_id, args.required<std::string>("vaultId"));
  // Both secrets are optional here, so a call with neither passes the reader, and vault_unlock_run
  // receives two empty optionals.
  QUOREL_ARG_TAKE(out.master_password, args.optional<core::SecretString>("masterPassword"));
  QUOREL_ARG_TAKE(out.secret_key, args.optional<core::SecretString>("secretKey"));
  // The options object is required even though the secrets are not; its own reader turns it into
  // the record.
  QUOREL_ARG_TAKE(out.options, args.required<records::UnlockOptions>("options", records::unlock_options_read));
  return out;
}

service::AppResult<std::vector<records::VaultInfo>> vault_list_job(service::AppService& service) {
  return service::vault_list_run(service);
}

service::AppResult<records::VaultInfo> vault_open_file_job(service::AppService& service, VaultOpenFileArgs& args) {
  return service::vault_open_file_run(service, args.path);
}

service::AppResult<records::VaultInfo> vault_rename_job(service::AppService& service, VaultRenameArgs& args) {
  return service::vault_rename_run(service, args.vault_id, args.name);
}

service::AppResult<void> vault_forget_job(service::AppService& service, VaultForgetArgs& args) {
  // The path is set only when the call had no vaultId, so vault_id is meaningful exactly when this
  // test fails.
  if (args.path) return service::vault_forget_path_run(service, *args.path);
  return service::vault_forget_run(service, args.vault_id);
}

service::AppResult<records::VaultCreated> vault_create_job(service::AppService& service, VaultCreateArgs& args) {
  return service::vault_create_run(service, args.name, args.master_password);
}

// Only the options are moved into a local, which ends with this function. The password and the
// Secret Key stay in args, and releasing them is up to the caller that owns the struct.
service::AppResult<records::UnlockResult> vault_unlock_job(service::AppService& service, VaultUnlockArgs& args) {
  // The options are the operation's from here: their PIN is wiped as soon as it has run.
  const records::UnlockOptions options = std::move(args.options);
  return service::vault_unlock_run(service, args.vault_id, args.master_password, args.secret_key, options);
}

void vault_lock_job(service::AppService& service) {
  // Whether a vault was open does not change the answer.
  (void)service::lock_with_hooks(service, records::LockReason::Manual);
}

}  // namespace quorel::commands
