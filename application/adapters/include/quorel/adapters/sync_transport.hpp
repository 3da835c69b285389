#pragma once
// The account server's requests over the platform's HTTP client, and the system browser through
// xdg-open.

#include <string>

#include "quorel/service/adapters.hpp"

namespace quorel::adapters {

struct SyncTransportOptions {
  // Tests and the command runner only: plain HTTP to 127.0.0.1, for an origin that asks for it.
  bool allow_loopback_http = false;
  // Tests only: trust this CA file (PEM) in place of the system's store.
  std::string ca_file;
};

// Stateless: each request gets a client and a connection of its own.
class CurlSyncTransport final : public service::SyncTransport {
 public:
  explicit CurlSyncTransport(SyncTransportOptions options = {}) : options_(std::move(options)) {}
  std::optional<service::SyncHttpReply> send(const service::SyncHttpRequest& request) override;

 private:
  SyncTransportOptions options_;
};

// Starts "xdg-open" with the address as its one argument (no shell), its standard streams on
// /dev/null; a detached thread reaps it.
class XdgBrowserOpener final : public service::BrowserOpener {
 public:
  bool open(std::string_view url) override;
};

}  // namespace quorel::adapters
