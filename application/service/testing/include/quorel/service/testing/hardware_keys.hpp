#pragma once
// A stand-in for the hardware-key provider: simulated authenticators that mint credentials and
// compute hmac-secret outputs from a random secret of their own (so the same key answers the same
// output for the same credential and salt), plugged in and out by the test; scripted failures; a
// prompt that waits until it is cancelled; counts of the prompts shown.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/service/adapters.hpp"

namespace quorel::service::testing {

// One authenticator. Its fields are read and changed under FakeHardwareKeys::lock.
struct SimulatedKey {
  SimulatedKey();
  core::SecretArray<32> secret;                        // random: what every output derives from
  std::vector<std::vector<std::uint8_t>> credentials;  // the ids it minted
  std::optional<std::string> pin;                      // when set, every prompt needs it
  std::uint32_t pin_retries = 8;
};

class FakeHardwareKeys final : public HardwareKeyProvider {
 public:
  std::optional<records::HardwareKeyUnsupportedReason> availability() override;
  std::expected<HardwareKeyRegistration, HardwareKeyError> register_key(const HardwareKeyRegisterRequest&) override;
  std::expected<HardwareKeyAssertion, HardwareKeyError> assert_key(const HardwareKeyAssertRequest&) override;
  void cancel() override;

  // A new authenticator, plugged in alone (every other one is unplugged).
  std::shared_ptr<SimulatedKey> plug_new();
  // Exactly these authenticators are plugged in (none: no device; several: too many).
  void plug(std::vector<std::shared_ptr<SimulatedKey>> keys);
  // Blocks until a prompt is waiting for a cancel (false after 10 seconds).
  bool wait_for_blocked_prompt();

  std::atomic<int> cancels{0};
  std::atomic<int> registers{0};  // register prompts, failed ones included
  std::atomic<int> asserts{0};    // assert prompts, failed ones included

  std::mutex lock;
  std::optional<records::HardwareKeyUnsupportedReason> unsupported;
  // Each prompt first takes the next scripted failure, if any.
  std::deque<HardwareKeyError> script;
  // Prompts wait until cancel() and then fail with Cancelled.
  bool block = false;
  // Runs at every prompt before it answers, outside the lock (a test may lock the vault there).
  std::function<void()> on_prompt;
  // Runs after a prompt answered successfully, outside the lock.
  std::function<void()> after_answer;
  // Whether the last prompt carried a PIN.
  bool last_had_pin = false;

  // The older fixed answer, used while no authenticator is plugged: an assertion offering this
  // credential id answers this output; `failure` fails every call.
  std::vector<std::uint8_t> credential_id;
  std::array<std::uint8_t, 32> output{};
  std::optional<HardwareKeyError> failure;

 private:
  // The plugged authenticator, or the failure of the prompt (lock held).
  std::expected<SimulatedKey*, HardwareKeyError> device_for_prompt(const std::optional<core::SecretString>& pin,
                                                                   std::unique_lock<std::mutex>& held);
  std::vector<std::shared_ptr<SimulatedKey>> plugged_;
  std::condition_variable changed_;
  std::uint64_t cancel_generation_ = 0;
  int blocked_ = 0;
};

}  // namespace quorel::service::testing
