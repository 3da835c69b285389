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
std::string_view sync_method_name(SyncMethod method) noexcept;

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
DeviceKey device_key_from_seed(const core::SecretArray<32>& seed);
// A new key from 32 bytes of the system's random source.
DeviceKey device_key_generate();

// The origin's url without "https://" or else "http://" (exact, lower case), cut before the first
// ":" or "/", ASCII letters lowered.
std::string sync_origin_host(std::string_view url);
std::array<std::uint8_t, 32> body_digest(std::span<const std::uint8_t> bytes);
// "quorel/sync/request/v1" 0 method 0 path 0 host 0 time(u64 big-endian) digest.
std::vector<std::uint8_t> sync_request_payload(std::string_view method, std::string_view path, std::string_view host,
                                               std::uint64_t time, const std::array<std::uint8_t, 32>& digest);
std::array<std::uint8_t, 64> sign_sync_request(const DeviceKey& key, std::span<const std::uint8_t> message);

// RFC 4648 base64url without "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// The strict inverse: a length of 1 mod 4, any character outside the alphabet ("=" included) and
// non-zero bits left over in the last character are refused.
std::optional<core::SecretBytes> base64url_decode(std::string_view text);

// The built request, before it is sent (tests look at it).
AppResult<SyncHttpRequest> sync_request_build(AppService& service, SyncMethod method, std::string_view path,
                                              const SyncRequestBody& body, const DeviceKey* key,
                                              const core::SecretArray<32>* token, bool long_timeout);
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

// Builds and sends one request; any reply status is an answer. With a sink the reply body goes
// there and the reply's body stays empty.
AppResult<SyncHttpReply> build_sync_request(AppService& service, SyncMethod method, std::string_view path,
                                            const SyncRequestBody& body, const DeviceKey* key,
                                            const core::SecretArray<32>* token, bool long_timeout,
                                            SyncReplySink* sink = nullptr);

// A reply as the sync service reads it.
struct SyncReply {
  long status = 0;
  std::optional<std::uint64_t> retry_after;
  std::string body;
};
SyncReply sync_reply_read(SyncHttpReply reply);
// The refusal table.
AppError map_sync_error(const SyncReply& reply);
// map_sync_error, recording the device state the refusal reports.
AppError sync_login_error(AppService& service, const SyncReply& reply);

// Sends inside the device session, logging in first when the token is missing or about to expire,
// and once more after a 401.
AppResult<SyncHttpReply> sync_session_login(AppService& service, SyncMethod method, std::string_view path,
                                            const SyncRequestBody& body, bool signed_request, bool long_timeout,
                                            SyncReplySink* sink = nullptr);
// The same with the reply read, a refusal mapped and the contact recorded: the body of a 2xx.
AppResult<std::string> sync_request_send(AppService& service, SyncMethod method, std::string_view path,
                                         const SyncRequestBody& body, bool signed_request);

AppError not_linked_error();
AppError device_revoked_error();
AppError sync_invalid_reply_error();

// Compact JSON of an object whose members are all texts, keys in ascending byte order.
std::string sync_text_object(std::vector<std::pair<std::string_view, std::string_view>> members);

// The application version as the server gets it: its first 32 characters.
std::string app_version_cut(std::string_view version);

}  // namespace quorel::service
