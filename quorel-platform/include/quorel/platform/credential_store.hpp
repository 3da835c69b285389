#pragma once
// This computer's credential store on the Secret Service (libsecret): the few small secrets and
// markers that belong to the computer rather than to a vault file. Each entry is one item of the
// default collection, found by its attributes (never by a free-form label), holding binary bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"
#include "quorel/platform/platform_error.hpp"

namespace quorel::platform {

enum class CredentialKind : std::uint8_t { SecretKey, Counter, HardwareKey, QuickUnlock, SyncDevice, SecretKeyPending };

// Which entry is meant: a kind and, for every kind but SyncDevice, the vault it belongs to.
struct CredentialEntry {
  CredentialKind kind = CredentialKind::SecretKey;
  std::optional<core::Id> vault_id;
};

// "sk/<32 hex digits>", "sk-pending/…", "counter/…", "hw/…", "qu/…" or "sync-device"; none for a per-vault kind
// without a vault id.
std::optional<std::string> credential_entry_name(const CredentialEntry& entry);
// "Quorel/" and the entry name.
std::optional<std::string> credential_target_name(const CredentialEntry& entry);

// The largest value an entry holds.
inline constexpr std::size_t kCredentialValueMax = 2560;

// The attributes each item carries (the schema's name is "org.quorel.Vedu.Credential").
inline constexpr const char* kCredentialSchemaName = "org.quorel.Vedu.Credential";
inline constexpr const char* kAttributeTarget = "target";  // the target name, unique per entry
inline constexpr const char* kAttributeKind = "kind";      // "sk", "sk-pending", "counter", "hw", "qu", "sync-device"
inline constexpr const char* kAttributeVault = "vault";    // the vault id in hex; absent for sync-device

struct SecretServiceOptions {
  // Longest wait for each step; past it the step is cancelled and the store answers Keychain.
  std::chrono::milliseconds call_timeout{10'000};
  // Whether a locked collection may be unlocked through the service (which may prompt the
  // user), and how long the prompt may take.
  bool unlock = true;
  std::chrono::milliseconds unlock_timeout{120'000};
};

// May be called from any thread at once. The calls share one session with the Secret Service on the
// session bus: opening one costs a key exchange on both sides, and the service keeps each until the
// program ends. A call the kept session fails (the keyring daemon restarted) forgets it and is made
// once more on a new one.
struct SecretServiceSession;

class SecretServiceStore {
 public:
  explicit SecretServiceStore(SecretServiceOptions options = {});

  // Creates or replaces the entry. Over 2,560 bytes: Keychain "valore troppo grande", nothing written.
  PlatformResult<void> write(const CredentialEntry& entry, std::span<const std::uint8_t> value) const;
  // The stored bytes (possibly none at all), or nothing when no such entry exists.
  PlatformResult<std::optional<core::SecretBytes>> read(const CredentialEntry& entry) const;
  // An entry that does not exist counts as removed.
  PlatformResult<void> remove(const CredentialEntry& entry) const;

 private:
  SecretServiceOptions options_;
  std::shared_ptr<SecretServiceSession> kept_;
};

}  // namespace quorel::platform
