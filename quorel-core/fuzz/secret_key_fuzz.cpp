// The Secret Key and recovery-code parsers take typed text: they must never crash, and whatever
// they accept must format back to a text that parses to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorel/core/secret_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = parse_secret_key(text)) {
    const SecretString again = format_secret_key(key->span());
    auto reparsed = parse_secret_key(again.view());
    if (!reparsed || !(*reparsed == *key)) std::abort();
  }
  if (auto code = parse_recovery_code(text)) {
    const SecretString again = format_recovery_code(code->span());
    auto reparsed = parse_recovery_code(again.view());
    if (!reparsed || !(*reparsed == *code)) std::abort();
  }
  return 0;
}
