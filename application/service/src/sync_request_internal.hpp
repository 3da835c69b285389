#pragma once
// The parts of quorel/service/sync_request.hpp used only inside the service.

#include "quorel/service/sync_request.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/service/adapters.hpp"
#include "error_internal.hpp"

namespace quorel::service {

std::string_view sync_method_name(SyncMethod method) noexcept;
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
// Builds and sends one request; any reply status is an answer. With a sink the reply body goes
// there and the reply's body stays empty.
AppResult<SyncHttpReply> build_sync_request(AppService& service, SyncMethod method, std::string_view path,
                                            const SyncRequestBody& body, const DeviceKey* key,
                                            const core::SecretArray<32>* token, bool long_timeout,
                                            SyncReplySink* sink = nullptr);
SyncReply sync_reply_read(SyncHttpReply reply);
// A reply to a request sent inside a device session, with the device that sent it.
struct SyncSessionReply : SyncHttpReply {
  std::string device_id;
};
// The same, the reply keeping the device that sent the request.
SyncReply sync_reply_read(SyncSessionReply reply);
// The refusal table.
AppError map_sync_error(const SyncReply& reply);
// map_sync_error, recording the device state the refusal reports on the device that made the
// request (nothing when the reply names none).
AppError sync_login_error(AppService& service, const SyncReply& reply);
// Sends inside the device session, logging in first when the token is missing, about to expire or
// another device's, and once more after a 401.
AppResult<SyncSessionReply> sync_session_login(AppService& service, SyncMethod method, std::string_view path,
                                               const SyncRequestBody& body, bool signed_request, bool long_timeout,
                                               SyncReplySink* sink = nullptr);
// A 2xx body and the device whose session received it.
struct SyncAnswer {
  std::string body;
  std::string device_id;
};
// sync_request_send, also answering the device the request was made as.
AppResult<SyncAnswer> sync_request_exchange(AppService& service, SyncMethod method, std::string_view path,
                                            const SyncRequestBody& body, bool signed_request);
AppError not_linked_error();
AppError device_revoked_error();
AppError sync_invalid_reply_error();
// Compact JSON of an object whose members are all texts, keys in ascending byte order.
std::string sync_text_object(std::vector<std::pair<std::string_view, std::string_view>> members);
// The application version as the server gets it: its first 32 characters.
std::string app_version_cut(std::string_view version);

}  // namespace quorel::service
