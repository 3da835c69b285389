#pragma once
// Quick unlock on Linux. The system's user verification is a polkit action of ours ("auth_self":
// the user's own password, asked every time by the session's polkit agent); the per-vault key
// whose signature opens the quick-unlock slot is an RSA-2048 key pair kept in the Secret Service
// (default collection), signing PKCS#1 v1.5 over SHA-256, so the same challenge always gives the
// same signature. Protection for the current logon is AES-256-GCM under a key kept in the Secret
// Service's session collection (gone at log-out), the blob bound to this boot and to the logind
// session.
//
// What it protects against: a person at an unlocked desktop who does not know the user's
// password. It does not protect against a program running as the same user, which can read the
// keyring like we do; there is no hardware binding.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorel/core/secret.hpp"

namespace quorel::platform {

// The polkit action checked before every signature; installed from data/org.quorel.vedu.policy.
inline constexpr const char* kQuickUnlockAction = "org.quorel.vedu.quick-unlock";

// Why quick unlock cannot be used, by the service's codes.
enum class QuickUnlockReason : std::uint8_t { Os = 0, NotImplemented = 1, NotConfigured = 2, RemoteSession = 3 };

enum class QuickUnlockFailure : std::uint8_t {
  Unavailable,
  Cancelled,
  KeyMissing,
  LockedOut,
  Failed,
  InvalidResponse,
  Os,
  Random,
};

struct QuickUnlockFault {
  QuickUnlockFailure kind = QuickUnlockFailure::Failed;
  QuickUnlockReason reason = QuickUnlockReason::NotConfigured;  // Unavailable
  std::string text;                                             // InvalidResponse
  std::string operation;                                        // Os: the failed step
  std::int64_t code = 0;                                        // Os
  friend bool operator==(const QuickUnlockFault&, const QuickUnlockFault&) = default;
};

template <class T>
using QuickUnlockResult = std::expected<T, QuickUnlockFault>;

struct PolkitQuickUnlockOptions {
  std::string action = kQuickUnlockAction;
  // Longest wait for a keyring, logind or polkit step that asks nothing of the user.
  std::chrono::milliseconds call_timeout{10'000};
  // Longest wait for the user at the polkit agent's dialog.
  std::chrono::milliseconds prompt_timeout{300'000};
  // Where this boot's identity is read.
  std::filesystem::path boot_id_path = "/proc/sys/kernel/random/boot_id";
  // The effective user id to judge by; the process's own when none (tests pass one).
  std::optional<std::uint32_t> effective_uid;
};

// Stateless apart from its options and a lock that serialises the making of the session key.
// Every call opens what it needs on the buses, so any thread may call it.
class PolkitQuickUnlock {
 public:
  explicit PolkitQuickUnlock(PolkitQuickUnlockOptions options = {});

  // Nothing when quick unlock can be used now; else why not. Root, an inactive or remote logind
  // session, an action polkit does not know or refuses outright, no polkit, no Secret Service or
  // no session collection: never an error, only a reason.
  std::optional<QuickUnlockReason> availability() const;
  // Makes a new key pair for the name, replacing one of that name. Asks nothing of the user.
  QuickUnlockResult<void> enroll(std::string_view key_name) const;
  // The user's verification through polkit, then the named key's signature of the challenge,
  // checked against its public key. A missing key fails before any prompt.
  QuickUnlockResult<core::SecretBytes> sign(std::string_view key_name, std::span<const std::uint8_t> challenge) const;
  // A missing key counts as removed.
  QuickUnlockResult<void> remove(std::string_view key_name) const;
  // The secret sealed for this boot and logind session.
  QuickUnlockResult<core::SecretBytes> protect(std::span<const std::uint8_t> secret) const;
  // The secret, or nothing for a blob of another boot, session or session key, or of a wrong
  // layout.
  QuickUnlockResult<std::optional<core::SecretBytes>> unprotect(std::span<const std::uint8_t> blob) const;

 private:
  PolkitQuickUnlockOptions options_;
};

// The blob's size: version, nonce, sealed secret, tag.
inline constexpr std::size_t kQuickUnlockBlobSize = 1 + 12 + 32 + 16;

}  // namespace quorel::platform
