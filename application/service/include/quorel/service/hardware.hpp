#pragma once
// Hardware keys and the recovery code on the open vault: reading the key state, turning the
// requirement on and off, adding and removing keys, issuing a new recovery code, opening a vault
// with its recovery code, and the helpers that present a registered key or register a new one.
// No service lock is held while the authenticator prompts; every write after a prompt checks again
// under the session lock that the vault it began with is still open and writable.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/rows.hpp"

namespace quorel::service {

inline constexpr std::size_t kRecoveryCodeMaxChars = 256;

// The open vault's hardware-key state, read under the session lock.
struct HardwareKeyContext {
  core::Id vault_id{};
  std::vector<core::KeySlot> slots;
  std::vector<storage::HardwareKeyCredential> credentials;  // in slot order
  bool required = false;  // every primary slot needs a key
  std::uint64_t counter = 0;  // the vault's change counter
};

// A newly registered key: its parameters (fresh salt) and its first output for that salt.
struct HardwareKeyEnrollment {
  core::HardwareKeyParams params;
  core::SecretArray<32> output;
};

AppResult<records::HardwareKeyStatus> hardware_key_status_run(AppService& service);
AppResult<records::HardwareKeyEnableResult> hardware_key_enable_run(AppService& service,
                                                                    const core::SecretString& master_password,
                                                                    const std::optional<std::string>& name,
                                                                    const std::optional<core::SecretString>& pin);
AppResult<records::HardwareKeyStatus> hardware_key_add_run(AppService& service,
                                                           const core::SecretString& master_password,
                                                           const std::optional<std::string>& name,
                                                           const std::optional<core::SecretString>& pin);
AppResult<records::HardwareKeyStatus> hardware_key_remove_run(AppService& service, std::string_view slot_id,
                                                              const core::SecretString& master_password,
                                                              const std::optional<core::SecretString>& pin);
AppResult<records::HardwareKeyStatus> hardware_key_disable_run(AppService& service,
                                                               const core::SecretString& master_password,
                                                               const std::optional<core::SecretString>& pin);
AppResult<records::RecoveryCodeResult> recovery_code_create_run(AppService& service,
                                                                const core::SecretString& master_password,
                                                                const std::optional<core::SecretString>& pin);
// Opens a locked vault with its recovery code and keeps it as the pending recovery (no session).
AppResult<records::RecoveryUnlockResult> vault_unlock_recovery_run(AppService& service, std::string_view vault_id,
                                                                   const core::SecretString& recovery_code);

// A new master password on the open vault: the current one (and, on a hardware-protected vault,
// the registered keys one after another) proven first. With `rotate` the vault is re-keyed and a
// new recovery code answered.
AppResult<records::PasswordChangeResult> master_password_change_run(AppService& service,
                                                                     const core::SecretString& current_password,
                                                                     const core::SecretString& new_password,
                                                                     bool drop_missing_keys, bool rotate,
                                                                     const std::optional<core::SecretString>& pin);
// Completes a recovery: the pending vault re-keyed for a new master password, with one new key or
// none, and opened as the session.
AppResult<records::RecoveryFinishResult> recovery_finish_run(AppService& service,
                                                             const core::SecretString& new_master_password,
                                                             records::RecoveryFinishMode mode,
                                                             const std::optional<std::string>& name,
                                                             const std::optional<core::SecretString>& pin);

}  // namespace quorel::service
