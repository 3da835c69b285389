/*
 * Declares the typed arguments of the security commands and the functions that read and run them.
 * A reader yields the struct or an error text, and the matching job takes that struct by non-const
 * reference together with the service. The status and cancel jobs need no struct because those
 * commands have no arguments. Failures of a job travel in its AppResult; the cancel job has none.
 */
#pragma once
// The hardware-key, recovery and master-password-change commands: their argument readers and jobs.
// The readers read the keys in declared order and stop at the first that fails; the secret
// arguments (passwords, PIN, recovery code) wipe themselves when the arguments are released.

#include <expected>
#include <optional>
#include <string>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
// The forward declaration is enough because the jobs take AppService by reference; a source file
// that touches its members must include the service header.
class AppService;
}

namespace quorel::commands {

struct HardwareKeyRegisterArgs {  // hardware_key_enable, hardware_key_add
  core::SecretString master_password;
  std::optional<std::string> name;
  // std::optional lets an absent PIN be told apart from one given as empty text.
  std::optional<core::SecretString> pin;
};
// Only the password and the PIN are SecretString; the slot id is an ordinary string and does not
// wipe itself.
struct HardwareKeyRemoveArgs {
  std::string slot_id;
  core::SecretString master_password;
  std::optional<core::SecretString> pin;
};
struct PasswordProofArgs {  // hardware_key_disable, recovery_code_create
  core::SecretString master_password;
  std::optional<core::SecretString> pin;
};
// Holds neither master password nor PIN: the vault id and the recovery code are all that this way
// of unlocking takes from the caller.
struct VaultUnlockRecoveryArgs {
  std::string vault_id;
  core::SecretString recovery_code;
};
struct RecoveryFinishArgs {
  core::SecretString new_master_password;
  // The initial value only keeps the field defined. recovery_finish_read requires mode and
  // overwrites it, so a call without a mode fails instead of running as NewHardwareKey.
  records::RecoveryFinishMode mode = records::RecoveryFinishMode::NewHardwareKey;
  std::optional<std::string> name;
  std::optional<core::SecretString> pin;
};
struct MasterPasswordChangeArgs {
  core::SecretString current_password;
  core::SecretString new_password;
  // False is seen only in a struct built by hand, since master_password_change_read requires both
  // flags.
  bool drop_missing_keys = false;
  bool rotate = false;
  std::optional<core::SecretString> pin;
};

std::expected<HardwareKeyRegisterArgs, std::string> hardware_key_register_read(const CallArgs& args);
std::expected<HardwareKeyRemoveArgs, std::string> hardware_key_remove_read(const CallArgs& args);
std::expected<PasswordProofArgs, std::string> password_proof_read(const CallArgs& args);
std::expected<VaultUnlockRecoveryArgs, std::string> vault_unlock_recovery_read(const CallArgs& args);
std::expected<RecoveryFinishArgs, std::string> recovery_finish_read(const CallArgs& args);
std::expected<MasterPasswordChangeArgs, std::string> master_password_change_read(const CallArgs& args);

service::AppResult<records::HardwareKeyStatus> hardware_key_status_job(service::AppService& service);
// Enabling and adding take the same arguments but differ in result: this one returns
// HardwareKeyEnableResult, while adding returns the plain HardwareKeyStatus.
service::AppResult<records::HardwareKeyEnableResult> hardware_key_enable_job(service::AppService& service,
                                                                            HardwareKeyRegisterArgs& args);
service::AppResult<records::HardwareKeyStatus> hardware_key_add_job(service::AppService& service,
                                                                    HardwareKeyRegisterArgs& args);
service::AppResult<records::HardwareKeyStatus> hardware_key_remove_job(service::AppService& service,
                                                                       HardwareKeyRemoveArgs& args);
service::AppResult<records::HardwareKeyStatus> hardware_key_disable_job(service::AppService& service,
                                                                        PasswordProofArgs& args);
void hardware_key_cancel_job(service::AppService& service);
service::AppResult<records::RecoveryCodeResult> recovery_code_create_job(service::AppService& service,
                                                                         PasswordProofArgs& args);
service::AppResult<records::RecoveryUnlockResult> vault_unlock_recovery_job(service::AppService& service,
                                                                            VaultUnlockRecoveryArgs& args);
service::AppResult<records::RecoveryFinishResult> recovery_finish_job(service::AppService& service,
                                                                      RecoveryFinishArgs& args);
service::AppResult<records::PasswordChangeResult> master_password_change_job(service::AppService& service,
                                                                             MasterPasswordChangeArgs& args);

}  // namespace quorel::commands
