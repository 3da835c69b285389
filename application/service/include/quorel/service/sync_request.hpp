#pragma once
// Requests to the account server: the signed message and its pieces (host text, body digest,
// base64url, the Ed25519 device key), the request builder over the sync transport, the device
// session (log in with a signed challenge, reuse the token, log in again once on a 401), the reading
// of replies and the one table that maps every refusal to an error.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/service/adapters.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {

class AppService;

enum class SyncMethod : std::uint8_t { Get, Post, Delete };

// A request body: none, compact JSON, or a file streamed with its stored SHA-256.
struct SyncRequestBody {
  enum class Kind : std::uint8_t { None, Json, Upload };
  Kind kind = Kind::None;
  std::string json;
  std::string upload_path;
  std::uint64_t upload_size = 0;
  std::array<std::uint8_t, 32> upload_sha256{};

  static SyncRequestBody none() { return {}; }
  static SyncRequestBody of_json(std::string bytes) {
    SyncRequestBody b;
    b.kind = Kind::Json;
    b.json = std::move(bytes);
    return b;
  }
};

// This computer's Ed25519 key: the seed and the public key derived from it (RFC 8032).
struct DeviceKey {
  core::SecretArray<32> seed;
  std::array<std::uint8_t, 32> public_key{};
};

// Where a streamed reply body goes in place of the reply (a downloaded server backup). Restarted
// before every attempt, as a login retried after a 401 sends the request again.
class SyncReplySink {
 public:
  virtual ~SyncReplySink() = default;
  virtual void restart() = 0;
  // The reply's status and headers, before any of its body: false ends the transfer unread.
  virtual bool head(const SyncHttpReply& head) = 0;
  // False ends the transfer.
  virtual bool write(std::string_view chunk) = 0;
};

// A reply as the sync service reads it.
struct SyncReply {
  long status = 0;
  std::optional<std::uint64_t> retry_after;
  std::string body;
  // The device whose key or session made the request: a device state the reply reports is
  // recorded on that device only. None for a request made before any device id.
  std::optional<std::string> device_id;
};

// The same with the reply read, a refusal mapped and the contact recorded: the body of a 2xx.
AppResult<std::string> sync_request_send(AppService& service, SyncMethod method, std::string_view path,
                                         const SyncRequestBody& body, bool signed_request);

}  // namespace quorel::service
