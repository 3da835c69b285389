#pragma once
// The pending Secret Key: the one way a change of a vault's keys is carried out on this computer
// when what it gives the user (a new Secret Key, a new recovery code) reaches them only in its
// reply. Every such change goes through `KeyChange`; every password unlock through `UnlockKeys`.
//
// Beside the vault's Secret Key entry the credential store keeps a pending entry. A change writes
// it before the vault changes and takes it away once its reply is built, so a stop anywhere in
// between leaves it behind, and the next unlock tells from the vault whether the change went in:
//   - a change to a new Secret Key went in when the vault opens with that key and not the kept one;
//   - a change that keeps the Secret Key went in when the vault's recovery slots are no longer the
//     ones recorded before it (entries of older releases: when the vault's change counter is above
//     the one recorded; any write raises it, so they can only guess).
// A change that went in becomes what this computer keeps, and that unlock says what the user never
// saw; one that did not is dropped. A recovery code that never reached the user stays marked (the
// entry stays, "in the vault") until a new code reaches them.
//
// Entry values: version 1 (older releases): 1, the Secret Key (16 bytes); version 2 (older
// releases): 2, flags, the Secret Key, the change counter before the change (u64 big-endian);
// version 3: version 2's fields after a 3, then the print of the recovery slots before the change
// (32 bytes). Flags: 1 a new Secret Key, 2 a new recovery code, 4 known to be in the vault. Any
// other form reads as CorruptEntry.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/core/secret_key.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"
#include "quorel/service/adapters.hpp"

namespace quorel::service {

// What a change gives the user only in its reply.
struct KeyChangeGives {
  bool secret_key = false;     // a Secret Key the change made: the Emergency Kit's stops working
  bool recovery_code = false;  // a new recovery code: the old one stops working
  friend bool operator==(const KeyChangeGives&, const KeyChangeGives&) = default;
};

// What a vault's recovery slots hold, in 32 bytes: any new recovery code changes it.
using RecoveryPrint = std::array<std::uint8_t, 32>;
RecoveryPrint recovery_print(std::span<const core::KeySlot> slots);

struct PendingEntry {
  core::SecretKeyBytes key;  // the Secret Key the vault needs once changed
  KeyChangeGives gives;
  bool in_vault = false;     // an unlock found the change in the vault (only a recovery code is left to report)
  std::uint64_t counter_before = 0;
  std::optional<RecoveryPrint> recovery_before;  // none in entries of older releases
  friend bool operator==(const PendingEntry&, const PendingEntry&) = default;
};

core::SecretBytes pending_entry_encode(const PendingEntry& entry);
// Version 1 reads as a new Secret Key whose counter tells nothing.
std::optional<PendingEntry> pending_entry_decode(std::span<const std::uint8_t> bytes);
PlatformResult<std::optional<PendingEntry>> pending_entry_read(CredentialStore& store, const core::Id& vault);

// A recovery code went into the vault (now at change counter `counter`, with these slots) with a
// change whose reply never came out: the user does not hold it. An entry that cannot be read tells
// nothing.
bool recovery_code_undelivered(CredentialStore& store, const core::Id& vault, std::uint64_t counter,
                               std::span<const core::KeySlot> slots);

// One change of a vault's keys, seen from the operation making it:
//   Idle --stage--> Staged --committed--> Committed --deliver--> Done
//   Staged or Committed --abandon--> Done: the vault is as before (never changed, or the operation
//                                    took the change back); the entry is put back as it was
//   Staged or Committed --leave-->   Done: the entry stays and the next unlock settles it
// Dropping it while Staged or Committed is a fault of the operation.
class KeyChange {
 public:
  KeyChange(CredentialStore& store, const core::Id& vault) noexcept;
  KeyChange(const KeyChange&) = delete;
  KeyChange& operator=(const KeyChange&) = delete;
  ~KeyChange();

  // Before the vault changes. `key`: the Secret Key the vault needs afterwards (the kept one when
  // the change keeps it); `counter`: the vault's change counter now, or none when only the key can
  // tell (a restore puts an older counter in place); `slots`: the vault's key slots now, which tell
  // whether a new recovery code went in (needed when the change gives one).
  PlatformResult<void> stage(std::span<const std::uint8_t, 16> key, KeyChangeGives gives,
                             std::optional<std::uint64_t> counter, std::span<const core::KeySlot> slots = {});
  // The change is in the vault.
  void committed() noexcept;
  // The reply is built: the key becomes the kept one (then Done), then the entry goes. When the key
  // cannot be kept the error is answered and the change stays Committed (the entry still holds the
  // key): the operation then leaves or abandons it. An entry that cannot be removed is left to the
  // next unlock to settle.
  PlatformResult<void> deliver();
  void abandon();
  void leave() noexcept;

 private:
  enum class State { Idle, Staged, Committed, Done };
  CredentialStore& store_;
  core::Id vault_;
  State state_ = State::Idle;
  [[maybe_unused]] int unwinding_;  // exceptions in flight when made (read by an assertion only)
  core::SecretKeyBytes key_;
  std::optional<core::SecretBytes> before_;  // the entry's value before `stage`; none: there was none
};

// The Secret Keys a password unlock tries, each once, in this order: the one typed, the one this
// computer keeps, the pending one. A typed key never keeps the others from being tried.
class UnlockKeys {
 public:
  // A damaged entry (kept or pending) counts as none: it is set aside and replaced or removed by
  // the unlock that opens the vault, so that a key typed from the Emergency Kit still opens it.
  // A kept entry the store cannot read is an error, unless a key was typed; a pending entry the
  // store cannot read is no pending key.
  static PlatformResult<UnlockKeys> read(CredentialStore& store, const core::Id& vault,
                                         const std::optional<core::SecretKeyBytes>& typed);

  const std::vector<core::SecretKeyBytes>& candidates() const noexcept { return keys_; }
  // Only a pending key was there to try: none typed, none kept.
  bool pending_only() const noexcept { return !typed_ && !kept_ && pending_.has_value(); }
  bool has_pending() const noexcept { return pending_.has_value() || pending_damaged_; }

  // What the user was never shown, found by `settle`.
  struct Settled {
    bool kit_stale = false;
    bool recovery_code_stale = false;
  };
  // The vault opened with candidates()[used] at change counter `counter`, with these key slots
  // (none when they could not be read): the key that opened it becomes the kept one, and the
  // pending entry follows what the vault shows. Store errors are dropped, and an entry the slots
  // would have to judge is left to the next unlock when they could not be read.
  Settled settle(std::size_t used, std::uint64_t counter, const std::optional<std::vector<core::KeySlot>>& slots);

 private:
  UnlockKeys(CredentialStore& store, const core::Id& vault) noexcept : store_(&store), vault_(vault) {}
  CredentialStore* store_;
  core::Id vault_;
  std::vector<core::SecretKeyBytes> keys_;
  bool typed_ = false;
  std::optional<core::SecretKeyBytes> kept_;
  std::optional<PendingEntry> pending_;
  bool pending_damaged_ = false;
};

}  // namespace quorel::service
