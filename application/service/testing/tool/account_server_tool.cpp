// The local account server as a program, for tests that drive the real window: prints its origin
// on the first line, then reads commands from stdin, one a line, and answers each on one line.
// "--dates=unix|iso|offset|plus" chooses how its dates are written (Unix seconds by default).
//   approve CODE   the user approves the link request with that code (answers the device id)
//   deny CODE      the user denies it
// Ends when stdin closes.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "quorel/service/testing/account_server.hpp"

int main(int argc, char** argv) {
  using quorel::service::testing::AccountServer;
  if (sodium_init() < 0) return 1;
  AccountServer server;
  server.account_email("prova@example.com");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dates=unix") {
      server.date_form(AccountServer::DateForm::UnixSeconds);
    } else if (arg == "--dates=iso") {
      server.date_form(AccountServer::DateForm::Iso);
    } else if (arg == "--dates=offset") {
      server.date_form(AccountServer::DateForm::Offset);
    } else if (arg == "--dates=plus") {
      server.date_form(AccountServer::DateForm::Plus);
    } else {
      std::cerr << "unknown argument: " << arg << std::endl;
      return 2;
    }
  }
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
