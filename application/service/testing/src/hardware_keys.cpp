/*
 * Answers register and assert requests without a device, from state that a test sets beforehand.
 * Each request runs the on_prompt hook, takes the lock and asks device_for_prompt for an error, a
 * simulated key or null. It then works on that key's credentials, or on the fixed credential,
 * while still holding the lock. The after_answer hook runs last, with the lock released, and only
 * when the request succeeded. A blocked prompt sleeps on changed_ until cancel moves the
 * generation on.
 */
#include "quorel/service/testing/hardware_keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>

namespace quorel::service::testing {

namespace {

// What a real authenticator's hmac-secret does in spirit: a keyed digest of the credential and
// the salt under a secret that never leaves the key.
core::SecretArray<32> derive_output(const SimulatedKey& key, const std::vector<std::uint8_t>& credential,
                                    const std::array<std::uint8_t, 32>& salt) {
  // The salt has a fixed 32 bytes, so credential followed by salt can be split in only one way.
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.secret.data(), key.secret.size());
  crypto_auth_hmacsha256_update(&state, credential.data(), credential.size());
  crypto_auth_hmacsha256_update(&state, salt.data(), salt.size());
  core::SecretArray<32> out;
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state was built from the secret and is a plain stack variable, so it is wiped by hand.
  sodium_memzero(&state, sizeof state);
  return out;
}

}  // namespace

SimulatedKey::SimulatedKey() { randombytes_buf(secret.data(), secret.size()); }

std::optional<records::HardwareKeyUnsupportedReason> FakeHardwareKeys::availability() {
  std::lock_guard guard(lock);
  return unsupported;
}

// The generation changes under the lock, so a prompt about to wait cannot miss it. A cancel with
// nothing blocked has no effect on later prompts.
void FakeHardwareKeys::cancel() {
  ++cancels;
  std::lock_guard guard(lock);
  ++cancel_generation_;
  changed_.notify_all();
}

// plug takes the lock itself; the mutex is not recursive, so it must not be held here.
std::shared_ptr<SimulatedKey> FakeHardwareKeys::plug_new() {
  auto key = std::make_shared<SimulatedKey>();
  plug({key});
  return key;
}

// Replaces the whole set: an empty list unplugs, and two keys make the next prompt fail with
// MultipleDevices.
void FakeHardwareKeys::plug(std::vector<std::shared_ptr<SimulatedKey>> keys) {
  std::lock_guard guard(lock);
  plugged_ = std::move(keys);
}

// Returns false after ten seconds, so a prompt that never blocks fails the test instead of hanging
// it.
bool FakeHardwareKeys::wait_for_blocked_prompt() {
  std::unique_lock held(lock);
  return changed_.wait_for(held, std::chrono::seconds(10), [&] { return blocked_ > 0; });
}

// The order of the checks is the order of precedence: script, failure, unsupported, block, then
// the plugged keys. The caller holds the lock and keeps it while using the returned pointer.
std::expected<SimulatedKey*, HardwareKeyError> FakeHardwareKeys::device_for_prompt(
    const std::optional<core::SecretString>& pin, std::unique_lock<std::mutex>& held) {
  last_had_pin = pin.has_value();
  if (!script.empty()) {
    HardwareKeyError e = std::move(script.front());
    script.pop_front();
    return std::unexpected(std::move(e));
  }
  if (failure) return std::unexpected(*failure);
  if (unsupported) return std::unexpected(HardwareKeyError::unsupported(*unsupported));
  if (block) {
    // Prompts blocked at generation 4 all end when a cancel makes it 5; other wake-ups leave them
    // waiting.
    const std::uint64_t generation = cancel_generation_;
    ++blocked_;
    changed_.notify_all();
    changed_.wait(held, [&] { return cancel_generation_ != generation; });
    --blocked_;
    return std::unexpected(HardwareKeyError(HardwareKeyErrorKind::Cancelled));
  }
  if (plugged_.empty()) return nullptr;  // the older fixed answer, or no device
  if (plugged_.size() > 1) return std::unexpected(HardwareKeyError(HardwareKeyErrorKind::MultipleDevices));
  SimulatedKey& key = *plugged_.front();
  // A missing PIN costs no retry and a wrong one costs one. After eight wrong ones from a full
  // count, even the right PIN gets PinBlocked.
  if (key.pin) {
    if (key.pin_retries == 0) return std::unexpected(HardwareKeyError(HardwareKeyErrorKind::PinBlocked));
    if (!pin) return std::unexpected(HardwareKeyError(HardwareKeyErrorKind::PinRequired));
    if (pin->view() != *key.pin) return std::unexpected(HardwareKeyError::pin_invalid(--key.pin_retries));
    key.pin_retries = 8;
  }
  return &key;
}

std::expected<HardwareKeyRegistration, HardwareKeyError> FakeHardwareKeys::register_key(
    const HardwareKeyRegisterRequest& request) {
  ++registers;
  std::function<void()> before;
  {
    std::lock_guard guard(lock);
    before = on_prompt;
  }
  // Called on a copy and without the lock, so the hook may itself call plug or cancel.
  if (before) before();
  HardwareKeyRegistration out;
  {
    std::unique_lock held(lock);
    auto device = device_for_prompt(request.pin, held);
    if (!device) return std::unexpected(device.error());
    if (*device == nullptr) {
      if (credential_id.empty()) return std::unexpected(HardwareKeyError(HardwareKeyErrorKind::NoDevice));
      out.credential_id = credential_id;
    } else {
      SimulatedKey& key = **device;
      for (const auto& excluded : request.exclude) {
        if (std::find(key.credentials.begin(), key.credentials.end(), excluded) != key.credentials.end())
          return std::unexpected(HardwareKeyError(HardwareKeyErrorKind::AlreadyRegistered));
      }
      std::vector<std::uint8_t> id(48);
      randombytes_buf(id.data(), id.size());
      key.credentials.push_back(id);
      out.credential_id = std::move(id);
    }
  }
  std::function<void()> after;
  {
    std::lock_guard guard(lock);
    after = after_answer;
  }
  if (after) after();
  return out;
}

std::expected<HardwareKeyAssertion, HardwareKeyError> FakeHardwareKeys::assert_key(const HardwareKeyAssertRequest& r) {
  ++asserts;
  std::function<void()> before;
  {
    std::lock_guard guard(lock);
    before = on_prompt;
  }
  if (before) before();
  std::optional<HardwareKeyAssertion> out;
  {
    std::unique_lock held(lock);
    auto device = device_for_prompt(r.pin, held);
    if (!device) return std::unexpected(device.error());
    // The first allowed entry that the key holds wins, with its own salt.
    for (const auto& allowed : r.allowed) {
      if (*device == nullptr) {
        if (!credential_id.empty() && allowed.credential_id == credential_id) {
          out.emplace(HardwareKeyAssertion{credential_id, core::SecretArray<32>(output)});
          break;
        }
        continue;
      }
      const auto& held_ids = (*device)->credentials;
      if (std::find(held_ids.begin(), held_ids.end(), allowed.credential_id) != held_ids.end()) {
        out.emplace(HardwareKeyAssertion{allowed.credential_id, derive_output(**device, allowed.credential_id, allowed.salt)});
        break;
      }
    }
    if (!out) {
      if (*device == nullptr && credential_id.empty())
        return std::unexpected(HardwareKeyError(HardwareKeyErrorKind::NoDevice));
      return std::unexpected(HardwareKeyError(HardwareKeyErrorKind::NotRegistered));
    }
  }
  std::function<void()> after;
  {
    std::lock_guard guard(lock);
    after = after_answer;
  }
  if (after) after();
  return std::move(*out);
}

}  // namespace quorel::service::testing
