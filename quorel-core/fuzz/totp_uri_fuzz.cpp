// Any text as a typed TOTP key or otpauth URI: parsing never crashes, every accepted key is in
// range, its canonical URI parses back to the same parameters, and a code can be computed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorel/core/totp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)otpauth_label_parse(text);
  auto params = parse_totp(text);
  if (!params) return 0;
  if (params->secret.size() < 10 || params->secret.size() > 128 || params->digits < 6 || params->digits > 8 ||
      params->period < 1 || params->period > 300)
    __builtin_trap();
  const SecretString uri = write_otpauth_uri(*params, text.substr(0, 64));
  auto back = parse_totp(uri.view());
  if (!back || !ct_equal(back->secret, params->secret) || back->digits != params->digits ||
      back->period != params->period || back->algorithm != params->algorithm)
    __builtin_trap();
  auto code = totp_code_compute(*params, 1'700'000'000);
  if (!code || code->code.size() != params->digits || code->remaining < 1 || code->remaining > params->period)
    __builtin_trap();
  return 0;
}
