// The local account server as a program, for tests that drive the real window: prints its origin
// on the first line, then reads commands from stdin, one a line, and answers each on one line.
//   approve CODE   the user approves the link request with that code (answers the device id)
//   deny CODE      the user denies it
// Ends when stdin closes.

#include <cstdio>
#include <iostream>
#include <string>

#include "quorel/service/testing/account_server.hpp"

int main() {
  if (sodium_init() < 0) return 1;
  quorel::service::testing::AccountServer server;
  server.account_email("prova@example.com");
  std::cout << server.origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string code = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "approve") {
      std::cout << server.approve(code) << std::endl;
    } else if (verb == "deny") {
      server.deny(code);
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "?" << std::endl;
    }
  }
  return 0;
}
