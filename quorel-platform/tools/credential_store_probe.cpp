// Test tool: one credential-store read on the session bus named by the environment, in a process
// of its own (the session bus is fixed for a process once used). Prints "missing", "present" or
// "error: <text>" and exits 0; the value itself is never printed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorel/platform/credential_store.hpp"

int main(int argc, char** argv) {
  using namespace quorel::platform;
  SecretServiceOptions options;
  if (argc > 1) options.call_timeout = std::chrono::milliseconds(std::strtol(argv[1], nullptr, 10));
  const CredentialEntry entry{CredentialKind::SecretKey, quorel::core::Id{}};
  auto read = SecretServiceStore(options).read(entry);
  if (!read) {
    std::printf("error: %s\n", platform_error_text(read.error()).c_str());
  } else {
    std::printf("%s\n", read->has_value() ? "present" : "missing");
  }
  return 0;
}
