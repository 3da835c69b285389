/*
 * Builds, signs and sends requests to the sync server and turns its replies into results or
 * errors. An authenticated call goes from sync_request_send through sync_request_exchange to
 * sync_session_login, which finds or creates a session token and hands the request to
 * build_sync_request for the transport. Without a usable session, a login comes first: the
 * server's challenge is answered with a request signed by the device key. Session and login state
 * live in service.sync under two locks, the login lock taken before the session lock. Replies
 * carry the id of the device that asked, so that states and contacts are recorded for that device
 * even if the stored identity changes meanwhile.
 */
#include "sync_request_internal.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "quorel/core/json/writer.hpp"
#include "quorel/records/account_replies.hpp"
#include "quorel/service/service.hpp"
#include "sync_state_internal.hpp"
#include "text_internal.hpp"
#include "file_util.hpp"
#include "backup_helpers_internal.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace {

// First field of each signed payload. It ties a signature to this use and layout, so changing it
// changes the bytes of every signature. Its 22 characters are counted in the fixed size in
// sync_request_payload.
constexpr std::string_view kLabel = "quorel/sync/request/v1";
// The position of a character is its 6-bit value; b64_value must stay the exact inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Answers -1 for anything outside the URL-safe alphabet, '+', '/' and the padding '=' included, so
// base64url_decode refuses padded text.
int b64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

bool https_only_origin(std::string_view url) { return !url.starts_with("http://"); }

// Reads a Retry-After value given as whole seconds: " +120 " gives 120. The date form of the
// header, an empty value, a lone "+" and a number too large for 64 bits give none, and
// map_sync_error then words its message without a delay.
std::optional<std::uint64_t> retry_after_parse(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a next digit 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// None when the body is not a readable refusal or carries no code. An empty result equals no code
// in the callers' comparisons, so they fall through to their general case.
std::optional<std::string> refusal_code(const std::string& body) {
  auto rejected = records::rejected_read(body);
  if (!rejected) return std::nullopt;
  auto code = records::rejected_code(*rejected);
  if (!code) return std::nullopt;
  return std::string(*code);
}

// Picks the errors that say something lasting about the device or its account. The others, such as
// an unreachable server or a rate limit, give none and leave the stored state as it is.
std::optional<SyncDeviceState> state_of_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::SyncDeviceRevoked: return SyncDeviceState::Unlinked;
    case ErrorKind::SyncDevicePaused: return SyncDeviceState::Paused;
    case ErrorKind::SyncAccountInactive: return SyncDeviceState::AccountInactive;
    default: return std::nullopt;
  }
}

// Waits until the clock's whole second moves (at most 25 looks, 50 ms apart), so that a new
// signature carries a later time than the refused one.
void second_change_wait(AppService& service) {
  const std::int64_t start = service.now();
  for (int i = 0; i < 25 && service.now() == start; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Logs this device in: a signed answer to a fresh challenge gives the session. The caller holds the
// login lock.
AppResult<void> session_login(AppService& service, std::int64_t now, const DeviceCredentials& creds) {
  assert_held(service.sync.login_lock);
  const DeviceKey key = device_key_from_seed(creds.seed);
  // What the server answers is about this device, whatever the identity stored meanwhile.
  auto read = [&](SyncHttpReply raw) {
    SyncReply reply = sync_reply_read(std::move(raw));
    // sync_login_error stores a state only for a reply with a device id; without this line a
    // refusal during login would be reported but not recorded.
    reply.device_id = creds.device_id;
    return reply;
  };

  // This step carries neither key nor token: the device merely names itself. The proof that it
  // holds the key is the signature on the second request.
  auto challenged = build_sync_request(service, SyncMethod::Post, "/v1/sessione/sfida",
                                       SyncRequestBody::of_json(sync_text_object({{"dispositivo", creds.device_id}})),
                                       nullptr, nullptr, false);
  if (!challenged) return std::unexpected(challenged.error());
  const SyncReply challenge = read(std::move(*challenged));
  // Both the status and the code are needed to mark the device unlinked. A 404 without this code,
  // from a wrong path for instance, goes on to the next check and becomes a plain NotFound that
  // changes no state.
  if (challenge.status == 404 && refusal_code(challenge.body) == "non_trovato") {
    sync_device_state_apply(service, SyncDeviceState::Unlinked, creds.device_id);
    return std::unexpected(device_revoked_error());
  }
  if (challenge.status != 200) return std::unexpected(sync_login_error(service, challenge));
  auto sfida = records::challenge_reply_read(challenge.body);
  if (!sfida) return std::unexpected(sync_invalid_reply_error());
  // Decoded just to check the length; the text goes back to the server exactly as received. 32
  // bytes are 43 characters here.
  if (auto raw = base64url_decode(sfida->sfida); !raw || raw->size() != 32)
    return std::unexpected(sync_invalid_reply_error());

  const std::string version = app_version_cut(service.folders.app_version);
  auto answered = build_sync_request(
      service, SyncMethod::Post, "/v1/sessione",
      SyncRequestBody::of_json(
          sync_text_object({{"dispositivo", creds.device_id}, {"sfida", sfida->sfida}, {"versione_app", version}})),
      &key, nullptr, false);
  if (!answered) return std::unexpected(answered.error());
  const SyncReply login = read(std::move(*answered));
  if (login.status != 200) return std::unexpected(sync_login_error(service, login));
  auto session = records::session_reply_read(login.body);
  if (!session) return std::unexpected(sync_invalid_reply_error());
  auto token = base64url_decode(session->gettone.view());
  if (!token || token->size() != 32) return std::unexpected(sync_invalid_reply_error());
  {
    // The session lock covers this one assignment and no network call. The expiry counts from
    // `now`, which the caller read before both requests, so the time they took shortens the
    // session's use instead of stretching it: with now = 1000 and a lifetime of 3600 it expires at
    // 4600 and is reused until 4569.
    std::lock_guard lock(service.sync.session_lock);
    service.sync.session.emplace(
        SyncSession{core::SecretArray<32>(std::span<const std::uint8_t, 32>(token->data(), 32)),
                    now + records::session_lifetime(session->scade_tra), creds.device_id});
  }
  // A paused device still gets its session; a reply without a device state counts as active. If
  // recording the contact fails, the login fails too, although the session is already stored.
  const bool paused = session->stato_dispositivo && *session->stato_dispositivo == "in_pausa";
  return sync_contact_record(service, paused ? SyncDeviceState::Paused : SyncDeviceState::Active, creds.device_id);
}

}  // namespace

// The same name goes into the request and into the signed payload, so the two agree. The last
// return is for a value outside the enum.
std::string_view sync_method_name(SyncMethod method) noexcept {
  switch (method) {
    case SyncMethod::Get: return "GET";
    case SyncMethod::Post: return "POST";
    case SyncMethod::Delete: return "DELETE";
  }
  return "GET";
}

// The expansion is deterministic: one seed gives the same key pair each time. That is why storing
// the seed is enough, and why sync_link_poll_run can recognise its own request by comparing public
// keys.
DeviceKey device_key_from_seed(const core::SecretArray<32>& seed) {
  DeviceKey key;
  key.seed = seed;
  core::SecretArray<64> secret;
  crypto_sign_seed_keypair(key.public_key.data(), secret.data(), seed.data());
  return key;
}

DeviceKey device_key_generate() {
  std::array<std::uint8_t, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  const core::SecretArray<32> seed{std::span<const std::uint8_t, 32>(raw)};
  // Clears the plain copy of the seed once the secret array has it. sodium_memzero is used because
  // a compiler may remove an ordinary memset on memory that is not read again.
  sodium_memzero(raw.data(), raw.size());
  return device_key_from_seed(seed);
}

// The host as it is signed: no scheme, port or path, and ASCII letters in lower case. An origin
// with host Example and port 8443 gives "example".
std::string sync_origin_host(std::string_view url) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  }
  // find answers npos, the largest value, for a missing character, so min picks whichever
  // delimiter comes first, and substr keeps the whole text when there is neither.
  url = url.substr(0, std::min(url.find(':'), url.find('/')));
  std::string host(url);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

// An empty span gives the SHA-256 of zero bytes, not a block of zeros; requests without a body are
// signed with that.
std::array<std::uint8_t, 32> body_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

// Lays out the bytes to sign: label, method, path and host, each followed by a zero byte, then the
// time in 8 bytes and the 32-byte digest. The constant 66 is 22 for the label, 4 separators, 8 and
// 32; GET, "/v1/stato" and a 10-character host make 88 in all. A change of layout must change that
// sum too, or the writes below run past the end.
std::vector<std::uint8_t> sync_request_payload(std::string_view method, std::string_view path, std::string_view host,
                                               std::uint64_t time, const std::array<std::uint8_t, 32>& digest) {
  // Sized once and filled in place (GCC 12 misreads range inserts into a growing vector at -O3).
  std::vector<std::uint8_t> out(66 + method.size() + path.size() + host.size(), 0);
  std::size_t at = 0;
  auto text = [&](std::string_view t) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    // The separator is still counted, so an empty field keeps its place.
    if (!t.empty()) std::memcpy(out.data() + at, t.data(), t.size());
    at += t.size() + 1;  // the 0x00 separator is already there
  };
  text(kLabel);
  text(method);
  text(path);
  text(host);
  // Most significant byte first, whatever the machine's own order: 258 ends in 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(time >> shift);
  std::memcpy(out.data() + at, digest.data(), digest.size());
  return out;
}

// Expands the seed again for each signature, so the full secret key stays local to the call. The
// public half is not used here, but libsodium writes it. The length output may be null because a
// detached signature has a fixed 64 bytes.
std::array<std::uint8_t, 64> sign_sync_request(const DeviceKey& key, std::span<const std::uint8_t> message) {
  core::SecretArray<64> secret;
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), secret.data(), key.seed.data());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  return sig;
}

// Encodes without padding. The reserved size is the exact length rounded up: 32 bytes give 43
// characters, a 64-byte signature 86.
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // A single last byte fills two characters, the low 4 bits of the second being zero: 0xFF becomes
  // "_w". Two last bytes fill three characters with 2 zero bits. base64url_decode insists on those
  // zeros, so "_x" is refused.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<core::SecretBytes> base64url_decode(std::string_view text) {
  // One character beyond a multiple of four carries 6 bits, too few for a byte, so no byte string
  // encodes to such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  core::SecretBytes out;  // wiped on every path by its allocator
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Older bits fall off the top of the 32-bit accumulator on long input. They have been written
    // out by then: at most 12 low bits are pending at any time.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over in the last character must be zero: one text per byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Puts a request together without sending it. `token` adds the session header and `key` the
// signature headers; either may be null, as in the first login step, which has neither. The
// signature covers method, path, host, time and body digest, but not the token or the other
// headers.
AppResult<SyncHttpRequest> sync_request_build(AppService& service, SyncMethod method, std::string_view path,
                                              const SyncRequestBody& body, const DeviceKey* key,
                                              const core::SecretArray<32>* token, bool long_timeout) {
  SyncHttpRequest request;
  const std::string& origin = service.cloud.origin;
  request.method = std::string(sync_method_name(method));
  request.url = origin + std::string(path);
  request.https_only = https_only_origin(origin);
  request.long_timeout = long_timeout;
  request.headers.emplace_back("Quorel-Sync", "1");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + base64url_encode(token->span()));

  std::shared_ptr<std::FILE> file;
  if (body.kind == SyncRequestBody::Kind::Upload) {
    // The callback that reads the body holds a share of this pointer, so the file stays open after
    // this function returns and closes with the last holder. A shared_ptr calls its deleter even
    // for a null pointer, and fclose must not get one, hence the test.
    file.reset(std::fopen(body.upload_path.c_str(), "rb"), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    if (!file) return std::unexpected(app_error_from_io(detail::last_error()));
  }
  if (key) {
    const std::int64_t now = service.now();
    // A clock before 1970 is signed as 0; a plain cast would wrap it to a huge number.
    const std::uint64_t time = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    std::array<std::uint8_t, 32> digest{};
    switch (body.kind) {
      case SyncRequestBody::Kind::None: digest = body_digest({}); break;
      case SyncRequestBody::Kind::Json:
        digest = body_digest(std::span(reinterpret_cast<const std::uint8_t*>(body.json.data()), body.json.size()));
        break;
      // The digest of an upload is taken from the caller, not computed from the file, so the file
      // must still hold the bytes that were hashed.
      case SyncRequestBody::Kind::Upload: digest = body.upload_sha256; break;
    }
    const auto message =
        sync_request_payload(sync_method_name(method), path, sync_origin_host(origin), time, digest);
    const auto signature = sign_sync_request(*key, message);
    // Sends the very number that was signed. Reading the clock again could yield the next second,
    // and the signature would no longer match.
    request.headers.emplace_back("Quorel-Momento", std::to_string(time));
    request.headers.emplace_back("Quorel-Firma", base64url_encode(signature));
  }
  request.headers.emplace_back("Accept", "application/json");
  switch (body.kind) {
    case SyncRequestBody::Kind::None: break;
    case SyncRequestBody::Kind::Json:
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body.json;
      break;
    case SyncRequestBody::Kind::Upload:
      request.headers.emplace_back("Content-Type", "application/vnd.quorel-backup");
      request.headers.emplace_back("Quorel-Sha256", hex_lower(body.upload_sha256));
      request.body_size = body.upload_size;
      // None reports a read error, 0 the end of the file. If an error strikes after some bytes
      // were read, those are handed over first and the next call, reading nothing, reports it.
      request.body_source = [file](std::span<char> buffer) -> std::optional<std::size_t> {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n == 0 && std::ferror(file.get())) return std::nullopt;
        return n;
      };
      break;
  }
  return request;
}

// Builds and sends once, with no retry. Success means that a reply came, whatever its status; a
// missing transport and a failed send both read as an unreachable server.
AppResult<SyncHttpReply> build_sync_request(AppService& service, SyncMethod method, std::string_view path,
                                            const SyncRequestBody& body, const DeviceKey* key,
                                            const core::SecretArray<32>* token, bool long_timeout,
                                            SyncReplySink* sink) {
  auto request = sync_request_build(service, method, path, body, key, token, long_timeout);
  if (!request) return std::unexpected(request.error());
  // The sink is restarted before each send, so a retry by sync_session_login does not add to what
  // an earlier reply wrote. The callbacks keep the bare pointer, so the sink must outlive the
  // send.
  if (sink) {
    sink->restart();
    request->head_check = [sink](const SyncHttpReply& head) { return sink->head(head); };
    request->body_sink = [sink](std::string_view chunk) { return sink->write(chunk); };
  }
  if (!service.sync_transport) return std::unexpected(sync_unreachable_error());
  auto reply = service.sync_transport->send(*request);
  if (!reply) return std::unexpected(sync_unreachable_error());
  return std::move(*reply);
}

SyncReply sync_reply_read(SyncHttpReply reply) {
  SyncReply out;
  out.status = reply.status;
  if (auto value = reply.header("retry-after")) out.retry_after = retry_after_parse(*value);
  // The transport already stopped collecting at 2 MiB; keep to that limit whatever it did.
  if (reply.body.size() > (2u << 20)) reply.body.resize(2u << 20);
  out.body = std::move(reply.body);
  return out;
}

SyncReply sync_reply_read(SyncSessionReply reply) {
  std::string device = std::move(reply.device_id);
  // The cast to the base type selects the overload above; passing the session reply as it is would
  // choose this function again, without end.
  SyncReply out = sync_reply_read(static_cast<SyncHttpReply&&>(std::move(reply)));
  out.device_id = std::move(device);
  return out;
}

// Chooses by status first, then by the refusal code. An unknown code falls back to the general
// error of a 413 or 422, but makes a 403 an invalid reply, as does a status not listed, such as
// 302. It stores nothing; sync_login_error does that.
AppError map_sync_error(const SyncReply& reply) {
  const auto code = refusal_code(reply.body);
  auto is = [&](std::string_view c) { return code && *code == c; };
  const long s = reply.status;
  if (s == 400) return {"richiesta rifiutata dal server della sincronizzazione", ErrorKind::Internal};
  if (s == 401) return {"il server ha rifiutato la firma o la sessione del dispositivo", ErrorKind::SyncServerError};
  if (s == 403) {
    if (is("account_non_attivo")) return {"l'account non è attivo", ErrorKind::SyncAccountInactive};
    if (is("dispositivo_recente"))
      return {"dispositivo collegato da meno di 24 ore: non elimina i backup di altri dispositivi",
              ErrorKind::SyncDeviceTooRecent};
    if (is("dispositivo_in_pausa"))
      return {"questo dispositivo è in pausa: i caricamenti sono sospesi", ErrorKind::SyncDevicePaused};
    if (is("dispositivo_scollegato")) return device_revoked_error();
    return sync_invalid_reply_error();
  }
  if (s == 404) return {"elemento inesistente sul server", ErrorKind::NotFound};
  if (s == 413) {
    if (is("quota_superata")) return {"il backup supera lo spazio del piano", ErrorKind::SyncQuotaExceeded};
    return {"il backup supera la dimensione massima di un caricamento", ErrorKind::SyncBackupTooLarge};
  }
  if (s == 422) {
    if (is("troppe_casseforti")) return {"troppe casseforti con backup sul server", ErrorKind::SyncTooManyVaults};
    return {"il server ha rifiutato il backup come non valido", ErrorKind::BackupInvalid};
  }
  if (s == 429) {
    if (reply.retry_after)
      return {"troppe richieste al server: riprova fra " + std::to_string(*reply.retry_after) + " secondi",
              ErrorKind::RateLimited};
    return {"troppe richieste al server: riprova più tardi", ErrorKind::RateLimited};
  }
  // Answered like a failed connection, so callers treat a server in trouble and a server out of
  // reach alike.
  if (s >= 500 && s <= 599) return sync_unreachable_error();
  return sync_invalid_reply_error();
}

// Maps the reply and, when the error tells the device's state, stores it for the device that
// asked. A 403 with "dispositivo_in_pausa", for example, returns SyncDevicePaused and records
// Paused.
AppError sync_login_error(AppService& service, const SyncReply& reply) {
  AppError error = map_sync_error(reply);
  if (auto state = state_of_kind(error.kind); state && reply.device_id)
    sync_device_state_apply(service, *state, *reply.device_id);
  return error;
}

// Sends a request with a session token, logging in first when there is none to reuse, and tries
// once more after a 401. The reply's status is otherwise left to the caller: a 403 or a second 401
// comes back as a success of this function.
AppResult<SyncSessionReply> sync_session_login(AppService& service, SyncMethod method, std::string_view path,
                                               const SyncRequestBody& body, bool signed_request, bool long_timeout,
                                               SyncReplySink* sink) {
  bool retry = true;
  for (;;) {
    const std::int64_t now = service.now();
    std::optional<core::SecretArray<32>> token;
    // The device this request is made as: its session, and its key when signed.
    std::optional<DeviceCredentials> creds;
    {
      // Held through a whole login, so that a second thread waits and then finds the first one's
      // session instead of logging in as well. It is released before the request itself, so a long
      // upload does not block other calls.
      std::lock_guard login(service.sync.login_lock);
      auto read = sync_device_credentials(service);
      if (!read) return std::unexpected(read.error());
      creds = std::move(*read);
      {
        // Released before session_login, which takes this lock itself to store the new session.
        std::lock_guard lock(service.sync.session_lock);
        auto& session = service.sync.session;
        // A session signed in by a device this computer no longer is serves no other (another
        // program may have unlinked it and linked anew): dropped.
        if (session && session->device_id != creds->device_id) session.reset();
        // Not reused in its last 30 seconds (a lifetime of 0 is never reused).
        if (session && now < session->expires_at - 30) token = session->token;
      }
      if (!token) {
        if (auto logged = session_login(service, now, *creds); !logged) return std::unexpected(logged.error());
        std::lock_guard lock(service.sync.session_lock);
        if (service.sync.session) token = service.sync.session->token;
      }
    }
    // Revoked or unlinked meanwhile: nothing reaches the network.
    if (auto again = sync_device_credentials(service); !again) return std::unexpected(again.error());
    // Empty when the session was dropped again between the login and the copy above, for instance
    // by another thread that got a 401.
    if (!token) return std::unexpected(sync_invalid_reply_error());
    std::optional<DeviceKey> key;
    if (signed_request) key = device_key_from_seed(creds->seed);
    auto reply = build_sync_request(service, method, path, body, key ? &*key : nullptr, &*token, long_timeout, sink);
    if (!reply) return std::unexpected(reply.error());
    // The next pass starts from the top: credentials are read again, a new login runs and the
    // request is rebuilt, which signs it with a new time and reopens an upload from its first
    // byte. `retry` keeps a server that goes on answering 401 from causing an endless loop.
    if (reply->status == 401 && retry) {
      retry = false;
      sync_session_forget(service);
      second_change_wait(service);
      continue;
    }
    SyncSessionReply out;
    static_cast<SyncHttpReply&>(out) = std::move(*reply);
    out.device_id = std::move(creds->device_id);
    return out;
  }
}

// Adds to sync_session_login the check for a 2xx status and the record of the contact. An error
// does not prove that the server did nothing: it is also returned when the request succeeded but
// the contact could not be saved.
AppResult<SyncAnswer> sync_request_exchange(AppService& service, SyncMethod method, std::string_view path,
                                            const SyncRequestBody& body, bool signed_request) {
  auto sent = sync_session_login(service, method, path, body, signed_request, false);
  if (!sent) return std::unexpected(sent.error());
  // Copied before `sent` is moved from on the next line; the id is needed for the contact and for
  // the answer.
  std::string device = sent->device_id;
  SyncReply reply = sync_reply_read(std::move(*sent));
  if (reply.status < 200 || reply.status > 299) return std::unexpected(sync_login_error(service, reply));
  const std::int64_t now = service.now();
  // The contact is this device's: nothing is recorded once the identity stored is another.
  auto contact = sync_state_update(service, [&](std::optional<SyncIdentity>& id) {
    if (!id || id->device_id != device) return false;
    id->last_contact_at = now;
    return true;
  });
  if (!contact) return std::unexpected(contact.error());
  return SyncAnswer{std::move(reply.body), std::move(device)};
}

// For callers that need just the body. One that records something about the device from the reply,
// as sync_refresh_run does, uses sync_request_exchange to learn which device it concerns.
AppResult<std::string> sync_request_send(AppService& service, SyncMethod method, std::string_view path,
                                         const SyncRequestBody& body, bool signed_request) {
  auto answer = sync_request_exchange(service, method, path, body, signed_request);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

AppError not_linked_error() { return {"questo dispositivo non è collegato a un account", ErrorKind::SyncNotLinked}; }
AppError device_revoked_error() {
  return {"questo dispositivo è stato scollegato dall'account", ErrorKind::SyncDeviceRevoked};
}
AppError sync_invalid_reply_error() {
  return {"risposta del server della sincronizzazione non valida", ErrorKind::SyncServerError};
}

// Writes a flat JSON object of text values, with keys sorted by their bytes, so the output does
// not depend on the order the caller lists them in: "versione_app" given before "sistema" still
// comes after it. No members give "{}".
std::string sync_text_object(std::vector<std::pair<std::string_view, std::string_view>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  core::SecretString out("{");
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    core::json::json_string_append(out, k);
    out.push_back(':');
    core::json::json_string_append(out, v);
  }
  out.push_back('}');
  return std::string(out.view());
}

// Keeps at most 32 characters, not bytes, stepping by the length each UTF-8 lead byte announces,
// so a character is not split: 31 ASCII letters and an "é" are kept whole in 33 bytes.
std::string app_version_cut(std::string_view version) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < version.size() && count < 32) {
    const auto c = static_cast<unsigned char>(version[i]);
    std::size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // The min keeps the index within the text when a last character is cut short and announces
    // more bytes than remain.
    i = std::min(version.size(), i + len);
    ++count;
  }
  return std::string(version.substr(0, i));
}

}  // namespace quorel::service
