/*
 * Turns the raw arguments of the security commands into typed structs and passes them to the
 * service. A command with arguments takes two steps: a reader fills a local struct from CallArgs
 * and returns it or an error text, then a job takes that struct by reference and hands its fields
 * to one service operation. The jobs keep no state and return the service's result unchanged, so
 * the rules on passwords, slots and recovery have to be looked up there. Commands that take the
 * same arguments share a reader.
 */
#include "security_commands.hpp"

#include "quorel/service/hardware.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/service.hpp"

namespace quorel::commands {

// The strings are the names the caller sends, so renaming one breaks the call even though the code
// still compiles. Only masterPassword is required: a call without name or pin still succeeds here
// and leaves those two optionals empty.
std::expected<HardwareKeyRegisterArgs, std::string> hardware_key_register_read(const CallArgs& args) {
  HardwareKeyRegisterArgs out;
  QUOREL_ARG_TAKE(out.master_password, args.required<core::SecretString>("masterPassword"));
  QUOREL_ARG_TAKE(out.name, args.optional<std::string>("name"));
  QUOREL_ARG_TAKE(out.pin, args.optional<core::SecretString>("pin"));
  return out;
}

// slotId is read first, so a call that lacks both slotId and masterPassword fails on slotId.
std::expected<HardwareKeyRemoveArgs, std::string> hardware_key_remove_read(const CallArgs& args) {
  HardwareKeyRemoveArgs out;
  QUOREL_ARG_TAKE(out.slot_id, args.required<std::string>("slotId"));
  QUOREL_ARG_TAKE(out.master_password, args.required<core::SecretString>("masterPassword"));
  QUOREL_ARG_TAKE(out.pin, args.optional<core::SecretString>("pin"));
  return out;
}

std::expected<PasswordProofArgs, std::string> password_proof_read(const CallArgs& args) {
  PasswordProofArgs out;
  QUOREL_ARG_TAKE(out.master_password, args.required<core::SecretString>("masterPassword"));
  QUOREL_ARG_TAKE(out.pin, args.optional<core::SecretString>("pin"));
  return out;
}

std::expected<VaultUnlockRecoveryArgs, std::string> vault_unlock_recovery_read(const CallArgs& args) {
  VaultUnlockRecoveryArgs out;
  QUOREL_ARG_TAKE(out.vault_id, args.required<std::string>("vaultId"));
  QUOREL_ARG_TAKE(out.recovery_code, args.required<core::SecretString>("recoveryCode"));
  return out;
}

// The reader does not compare name or pin with mode, so an odd combination still passes here and
// reaches recovery_finish_run.
std::expected<RecoveryFinishArgs, std::string> recovery_finish_read(const CallArgs& args) {
  RecoveryFinishArgs out;
  QUOREL_ARG_TAKE(out.new_master_password, args.required<core::SecretString>("newMasterPassword"));
  QUOREL_ARG_TAKE(out.mode, args.required<records::RecoveryFinishMode>("mode"));
  QUOREL_ARG_TAKE(out.name, args.optional<std::string>("name"));
  QUOREL_ARG_TAKE(out.pin, args.optional<core::SecretString>("pin"));
  return out;
}

// dropMissingKeys and rotate are required although the struct starts them at false: a caller that
// leaves one out gets an error, not a silent false.
std::expected<MasterPasswordChangeArgs, std::string> master_password_change_read(const CallArgs& args) {
  MasterPasswordChangeArgs out;
  QUOREL_ARG_TAKE(out.current_password, args.required<core::SecretString>("currentPassword"));
  QUOREL_ARG_TAKE(out.new_password, args.required<core::SecretString>("newPassword"));
  QUOREL_ARG_TAKE(out.drop_missing_keys, args.required<bool>("dropMissingKeys"));
  QUOREL_ARG_TAKE(out.rotate, args.required<bool>("rotate"));
  QUOREL_ARG_TAKE(out.pin, args.optional<core::SecretString>("pin"));
  return out;
}

service::AppResult<records::HardwareKeyStatus> hardware_key_status_job(service::AppService& service) {
  return service::hardware_key_status_run(service);
}

// The password and PIN stay in the struct the caller owns; the job declares no local copy that
// would have to be wiped separately.
service::AppResult<records::HardwareKeyEnableResult> hardware_key_enable_job(service::AppService& service,
                                                                            HardwareKeyRegisterArgs& args) {
  return service::hardware_key_enable_run(service, args.master_password, args.name, args.pin);
}

service::AppResult<records::HardwareKeyStatus> hardware_key_add_job(service::AppService& service,
                                                                    HardwareKeyRegisterArgs& args) {
  return service::hardware_key_add_run(service, args.master_password, args.name, args.pin);
}

service::AppResult<records::HardwareKeyStatus> hardware_key_remove_job(service::AppService& service,
                                                                       HardwareKeyRemoveArgs& args) {
  return service::hardware_key_remove_run(service, args.slot_id, args.master_password, args.pin);
}

service::AppResult<records::HardwareKeyStatus> hardware_key_disable_job(service::AppService& service,
                                                                        PasswordProofArgs& args) {
  return service::hardware_key_disable_run(service, args.master_password, args.pin);
}

// Has no result to return, so the caller cannot tell from it whether anything was there to cancel.
void hardware_key_cancel_job(service::AppService& service) { service::hardware_key_cancel_run(service); }

service::AppResult<records::RecoveryCodeResult> recovery_code_create_job(service::AppService& service,
                                                                         PasswordProofArgs& args) {
  return service::recovery_code_create_run(service, args.master_password, args.pin);
}

service::AppResult<records::RecoveryUnlockResult> vault_unlock_recovery_job(service::AppService& service,
                                                                            VaultUnlockRecoveryArgs& args) {
  return service::vault_unlock_recovery_run(service, args.vault_id, args.recovery_code);
}

service::AppResult<records::RecoveryFinishResult> recovery_finish_job(service::AppService& service,
                                                                      RecoveryFinishArgs& args) {
  return service::recovery_finish_run(service, args.new_master_password, args.mode, args.name, args.pin);
}

service::AppResult<records::PasswordChangeResult> master_password_change_job(service::AppService& service,
                                                                             MasterPasswordChangeArgs& args) {
  // The two passwords share a type and so do the two flags, so swapping either pair would compile
  // without complaint. Keep the order current, new, drop_missing_keys, rotate.
  return service::master_password_change_run(service, args.current_password, args.new_password,
                                             args.drop_missing_keys, args.rotate, args.pin);
}

}  // namespace quorel::commands
