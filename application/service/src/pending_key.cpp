#include "pending_key.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
#include <limits>

#include "credentials_internal.hpp"
#include "quorel/core/sha256.hpp"

namespace quorel::service {

namespace {

constexpr std::uint8_t kGivesSecretKey = 1;
constexpr std::uint8_t kGivesRecoveryCode = 2;
constexpr std::uint8_t kInVault = 4;
constexpr std::size_t kVersion1Size = 17;
constexpr std::size_t kVersion2Size = 26;
constexpr std::size_t kVersion3Size = 58;

CredentialEntry pending_at(const core::Id& vault) { return {CredentialKind::SecretKeyPending, vault}; }

// Whether the change recorded in `p` went into a vault at change counter `counter` with `slots`,
// for a change that keeps the Secret Key and gives a recovery code.
bool recovery_code_went_in(const PendingEntry& p, std::uint64_t counter, std::span<const core::KeySlot> slots) {
  if (p.in_vault) return true;
  if (p.recovery_before) return recovery_print(slots) != *p.recovery_before;
  return counter > p.counter_before;
}

}  // namespace

RecoveryPrint recovery_print(std::span<const core::KeySlot> slots) {
  core::Sha256Stream hash;
  for (const auto& slot : slots) {
    if (slot.kind != core::SlotKind::Recovery) continue;
    // A new code is a new slot: fresh id, nonce and sealed key.
    hash.update(slot.id);
    hash.update(slot.nonce);
    const std::array<std::uint8_t, 2> size{static_cast<std::uint8_t>(slot.wrapped_vmk.size() >> 8),
                                           static_cast<std::uint8_t>(slot.wrapped_vmk.size())};
    hash.update(size);
    hash.update(slot.wrapped_vmk);
  }
  return hash.finish();
}

core::SecretBytes pending_entry_encode(const PendingEntry& entry) {
  core::SecretBytes out;
  out.reserve(kVersion3Size);
  out.push_back(entry.recovery_before ? 3 : 2);
  std::uint8_t flags = 0;
  if (entry.gives.secret_key) flags |= kGivesSecretKey;
  if (entry.gives.recovery_code) flags |= kGivesRecoveryCode;
  if (entry.in_vault) flags |= kInVault;
  out.push_back(flags);
  const auto key = entry.key.span();
  out.insert(out.end(), key.begin(), key.end());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(entry.counter_before >> shift));
  if (entry.recovery_before) out.insert(out.end(), entry.recovery_before->begin(), entry.recovery_before->end());
  return out;
}

std::optional<PendingEntry> pending_entry_decode(std::span<const std::uint8_t> b) {
  PendingEntry entry;
  if (b.size() == kVersion1Size && b[0] == 1) {
    // Written before a change to a new Secret Key by a release that recorded nothing else: only
    // the key that opens can tell whether the change went in.
    entry.key = core::SecretKeyBytes(b.subspan<1, 16>());
    entry.gives.secret_key = true;
    entry.counter_before = std::numeric_limits<std::uint64_t>::max();
    return entry;
  }
  const bool version3 = b.size() == kVersion3Size && b[0] == 3;
  if (!version3 && (b.size() != kVersion2Size || b[0] != 2)) return std::nullopt;
  const std::uint8_t flags = b[1];
  if ((flags & ~(kGivesSecretKey | kGivesRecoveryCode | kInVault)) != 0) return std::nullopt;
  entry.gives.secret_key = (flags & kGivesSecretKey) != 0;
  entry.gives.recovery_code = (flags & kGivesRecoveryCode) != 0;
  entry.in_vault = (flags & kInVault) != 0;
  entry.key = core::SecretKeyBytes(b.subspan<2, 16>());
  for (std::size_t i = 18; i < kVersion2Size; ++i) entry.counter_before = (entry.counter_before << 8) | b[i];
  if (version3) {
    entry.recovery_before.emplace();
    std::copy(b.begin() + kVersion2Size, b.end(), entry.recovery_before->begin());
  }
  return entry;
}

PlatformResult<std::optional<PendingEntry>> pending_entry_read(CredentialStore& store, const core::Id& vault) {
  auto value = store.read(pending_at(vault));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<PendingEntry>{};
  auto entry = pending_entry_decode(**value);
  if (!entry) return std::unexpected(PlatformError::corrupt_entry());
  return entry;
}

bool recovery_code_undelivered(CredentialStore& store, const core::Id& vault, std::uint64_t counter,
                               std::span<const core::KeySlot> slots) {
  auto entry = pending_entry_read(store, vault);
  if (!entry || !*entry) return false;
  const PendingEntry& p = **entry;
  if (!p.gives.recovery_code) return false;
  // A change that makes a new Secret Key is in the vault only once an unlock found it there.
  if (p.gives.secret_key) return p.in_vault;
  return recovery_code_went_in(p, counter, slots);
}

// ---- KeyChange ----

KeyChange::KeyChange(CredentialStore& store, const core::Id& vault) noexcept
    : store_(store), vault_(vault), unwinding_(std::uncaught_exceptions()) {}

KeyChange::~KeyChange() {
  // A stop of the program (an exception on its way out) leaves the entry as it is, like a crash.
  assert(state_ == State::Idle || state_ == State::Done || std::uncaught_exceptions() > unwinding_);
}

PlatformResult<void> KeyChange::stage(std::span<const std::uint8_t, 16> key, KeyChangeGives gives,
                                      std::optional<std::uint64_t> counter, std::span<const core::KeySlot> slots) {
  assert(state_ == State::Idle);
  const CredentialEntry at = pending_at(vault_);
  if (auto was = store_.read(at); was && *was) before_ = std::move(**was);
  key_ = core::SecretKeyBytes(key);
  const PendingEntry entry{key_, gives, false, counter.value_or(std::numeric_limits<std::uint64_t>::max()),
                           recovery_print(slots)};
  if (auto r = store_.write(at, pending_entry_encode(entry)); !r) {
    state_ = State::Done;
    return r;
  }
  state_ = State::Staged;
  return {};
}

void KeyChange::committed() noexcept {
  assert(state_ == State::Staged);
  state_ = State::Committed;
}

PlatformResult<void> KeyChange::deliver() {
  assert(state_ == State::Committed);
  // Until the Secret Key entry holds the key, the pending entry may be its only copy.
  if (auto r = secret_key_store_write(store_, vault_, key_.span()); !r) return r;
  state_ = State::Done;
  (void)store_.remove(pending_at(vault_));
  return {};
}

void KeyChange::abandon() {
  assert(state_ == State::Staged || state_ == State::Committed);
  state_ = State::Done;
  const CredentialEntry at = pending_at(vault_);
  if (before_) (void)store_.write(at, *before_);
  else (void)store_.remove(at);
}

void KeyChange::leave() noexcept {
  assert(state_ == State::Staged || state_ == State::Committed);
  state_ = State::Done;
}

// ---- UnlockKeys ----

PlatformResult<UnlockKeys> UnlockKeys::read(CredentialStore& store, const core::Id& vault,
                                            const std::optional<core::SecretKeyBytes>& typed) {
  UnlockKeys keys(store, vault);
  const auto add = [&keys](const core::SecretKeyBytes& key) {
    if (std::find(keys.keys_.begin(), keys.keys_.end(), key) == keys.keys_.end()) keys.keys_.push_back(key);
  };
  keys.typed_ = typed.has_value();
  if (typed) add(*typed);
  auto kept = secret_key_store_read(store, vault);
  if (!kept) {
    // A damaged entry is as good as none: the key that opens the vault is written over it. A typed
    // key is too, once it has opened the vault, over an entry the store cannot read.
    if (!typed && kept.error().kind != PlatformErrorKind::CorruptEntry) return std::unexpected(std::move(kept.error()));
  } else if (*kept) {
    keys.kept_ = **kept;
    add(**kept);
  }
  auto pending = pending_entry_read(store, vault);
  if (pending && *pending) {
    keys.pending_ = std::move(**pending);
    add(keys.pending_->key);
  } else if (!pending && pending.error().kind == PlatformErrorKind::CorruptEntry) {
    keys.pending_damaged_ = true;
  }
  return keys;
}

UnlockKeys::Settled UnlockKeys::settle(std::size_t used, std::uint64_t counter,
                                       const std::optional<std::vector<core::KeySlot>>& read_slots) {
  Settled out;
  assert(used < keys_.size());
  if (used >= keys_.size()) return out;
  const core::SecretKeyBytes key = keys_[used];
  const bool was_kept = kept_ && *kept_ == key;
  if (!was_kept) (void)secret_key_store_write(*store_, vault_, key.span());
  const CredentialEntry at = pending_at(vault_);
  if (pending_damaged_) {
    // Nothing in it can be used or told; the key that opened the vault is kept now.
    (void)store_->remove(at);
    return out;
  }
  if (!pending_) return out;

  const PendingEntry& p = *pending_;
  const bool judged_by_slots = p.key == key && was_kept && !p.gives.secret_key && p.gives.recovery_code;
  if (judged_by_slots && !read_slots) return out;
  const std::span<const core::KeySlot> slots = read_slots ? std::span<const core::KeySlot>(*read_slots)
                                                          : std::span<const core::KeySlot>();
  // The pending key opened the vault: a key the change made (only the change can have kept it) or
  // one that was not the kept key is in the vault; one the change kept is when the vault's
  // recovery slots changed since the entry was written.
  const bool went_in = p.key == key && (!was_kept || p.gives.secret_key ||
                                        (p.gives.recovery_code ? recovery_code_went_in(p, counter, slots)
                                                               : p.in_vault || counter > p.counter_before));
  if (!went_in) {
    (void)store_->remove(at);
    return out;
  }
  if (!p.in_vault) {
    out.kit_stale = p.gives.secret_key;
    out.recovery_code_stale = p.gives.recovery_code;
  }
  if (!p.gives.recovery_code) {
    (void)store_->remove(at);
    return out;
  }
  // The recovery code stays reported missing until a new one reaches the user.
  if (!p.in_vault || p.gives.secret_key) {
    const PendingEntry marker{key, KeyChangeGives{false, true}, true, counter, recovery_print(slots)};
    (void)store_->write(at, pending_entry_encode(marker));
  }
  return out;
}

}  // namespace quorel::service
