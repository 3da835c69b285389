#pragma once
// An account server on 127.0.0.1 (a port the system picks) that speaks the device protocol as a
// real one checks it: "Quorel-Sync: 1" on every request; Ed25519 signatures over the exact signed
// message with the key the request names or the session's device holds; request times within
// ±300 seconds of its clock; challenges used once by the device they were given to; bearer tokens
// bound to the device that logged in; request bodies in their exact compact form (keys in byte
// order, no spaces, only the expected members). The test approves or denies link requests, pauses,
// revokes or disables, and injects a fault per endpoint (a status with a body and headers, a delay,
// a connection dropped before the body). Every request is recorded.
//
// Server backups: uploads are read as they arrive (the declared SHA-256 and length checked against
// the body, the container header read for the vault id, date and version) and kept in memory, or
// in a folder when the test names one; downloads are streamed with their "Quorel-Sha256" header
// and can be cut short, mislabelled or made oversize by the test.
//
// Also a loopback transport over cpp-httplib for the service's tests. Header-only: the test
// binaries that use it link cpp-httplib (and find nlohmann-json's header).

#include <httplib.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorel/core/backup.hpp"
#include "quorel/service/adapters.hpp"

namespace quorel::service::testing {

class AccountServer {
 public:
  // The endpoints, as faults and recorded requests name them.
  static constexpr const char* kLinkCreate = "POST /v1/dispositivi/richieste";
  static constexpr const char* kLinkState = "GET /v1/dispositivi/richieste/{id}";
  static constexpr const char* kChallenge = "POST /v1/sessione/sfida";
  static constexpr const char* kLogin = "POST /v1/sessione";
  static constexpr const char* kStato = "GET /v1/stato";
  static constexpr const char* kDevices = "GET /v1/dispositivi";
  static constexpr const char* kRename = "POST /v1/dispositivi/{id}/nome";
  static constexpr const char* kRevoke = "POST /v1/dispositivi/{id}/scollega";
  static constexpr const char* kBackupUpload = "POST /v1/backup";
  static constexpr const char* kBackupList = "GET /v1/backup";
  static constexpr const char* kBackupDownload = "GET /v1/backup/{id}";
  static constexpr const char* kBackupDelete = "DELETE /v1/backup/{id}";
  static constexpr const char* kBackupDeleteAll = "DELETE /v1/backup";

  struct Fault {
    int status = 500;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    bool drop = false;  // the connection closes after the head, before the body
  };

  struct Recorded {
    std::string endpoint;
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int status = 0;
  };

  struct Device {
    std::string id;
    std::array<std::uint8_t, 32> public_key{};
    std::optional<std::string> name;
    std::string sistema = "windows";
    bool paused = false;
    std::optional<std::string> pause_reason;
    std::int64_t linked_at = 0;
    std::optional<std::int64_t> last_seen;
    bool revoked = false;
  };

  AccountServer() {
    routes();
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AccountServer() {
    server_.stop();
    thread_.join();
  }
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The server's clock (Unix seconds); the system's by default.
  void clock(std::function<std::int64_t()> now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
  }
  void account_email(std::optional<std::string> email) {
    std::lock_guard lock(mutex_);
    email_ = std::move(email);
  }
  void account_active(bool active) {
    std::lock_guard lock(mutex_);
    account_active_ = active;
  }
  // Lifetimes the server grants (seconds), as integers.
  void link_lifetime(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    link_lifetime_ = seconds;
  }
  void session_lifetime(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    session_lifetime_ = seconds;
  }
  // Queues faults answered, one per request, by that endpoint before anything is checked.
  void fault(const std::string& endpoint, Fault fault, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) faults_[endpoint].push_back(fault);
  }

  // The user approves (or denies) the link request with this code in the customer area: an
  // approval makes the device. Answers the new device's id ("" when no request has the code).
  std::string approve(const std::string& code) {
    std::lock_guard lock(mutex_);
    for (auto& [id, request] : links_) {
      if (request.code != code) continue;
      Device device;
      device.id = uuid();
      device.public_key = request.public_key;
      device.linked_at = now_locked();
      devices_.push_back(device);
      request.state = "approvata";
      request.device = device.id;
      return device.id;
    }
    return {};
  }
  bool deny(const std::string& code) {
    std::lock_guard lock(mutex_);
    for (auto& [id, request] : links_) {
      if (request.code == code) {
        request.state = "rifiutata";
        return true;
      }
    }
    return false;
  }
  // Another device of the account, made directly.
  std::string device_add(std::optional<std::string> name, std::string sistema = "macos") {
    std::lock_guard lock(mutex_);
    Device device;
    device.id = uuid();
    device.name = std::move(name);
    device.sistema = std::move(sistema);
    device.linked_at = now_locked();
    devices_.push_back(device);
    return device.id;
  }
  void device_pause(const std::string& id, std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    if (Device* d = device_find(id)) {
      d->paused = true;
      d->pause_reason = std::move(reason);
    }
  }
  // Revoked elsewhere (the customer area, another device).
  void device_revoke(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (Device* d = device_find(id)) d->revoked = true;
  }
  std::vector<Device> devices() {
    std::lock_guard lock(mutex_);
    std::vector<Device> out;
    for (const auto& d : devices_) {
      if (!d.revoked) out.push_back(d);
    }
    return out;
  }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mutex_);
    return recorded_;
  }
  std::vector<Recorded> requests(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& r : recorded_) {
      if (r.endpoint == endpoint) out.push_back(r);
    }
    return out;
  }
  // Requests the server refused for a protocol fault (signature, time, token, challenge, form).
  std::vector<std::string> refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

  // One copy the server keeps. `data` holds the bytes unless the copies live in a folder.
  struct StoredBackup {
    std::string id;
    std::string device;  // the uploading device's id
    std::string vault;   // as the container header gives it, 32 lower-case hex digits
    std::int64_t created_at = 0;
    std::int64_t uploaded_at = 0;
    std::optional<std::string> app_version;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
    bool weekly = false;
    std::string data;
  };

  // How the next download is served (each field alone or together).
  struct DownloadShape {
    std::optional<std::uint64_t> cut_after;      // the connection closes after this many body bytes
    std::optional<std::string> sha256_header;    // sent in place of the true digest; "" sends none
    std::optional<std::uint64_t> zeros;          // the body is this many zero bytes, not the copy
    bool chunked = false;                        // no Content-Length: the body goes chunked
  };

  // Copies are written into this folder (made by the test) instead of being kept in memory.
  void backup_folder(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    backup_folder_ = std::move(folder);
  }
  // Bytes the account may hold in all (413 "quota_superata" beyond) and vaults it may back up
  // (422 "troppe_casseforti" for one more).
  void backup_quota(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    quota_ = bytes;
  }
  void backup_vault_limit(std::size_t vaults) {
    std::lock_guard lock(mutex_);
    vault_limit_ = vaults;
  }
  void download_shape(DownloadShape shape) {
    std::lock_guard lock(mutex_);
    download_shape_ = std::move(shape);
  }
  // A copy as if another device (or this one, earlier) had uploaded it; answers its id.
  std::string backup_add(StoredBackup copy) {
    std::lock_guard lock(mutex_);
    if (copy.id.empty()) copy.id = uuid();
    if (copy.sha256.empty()) copy.sha256 = sha256_hex(copy.data);
    copy.size = copy.data.size();
    if (backup_folder_) {
      std::ofstream(*backup_folder_ / copy.id, std::ios::binary).write(copy.data.data(),
                                                                      static_cast<std::streamsize>(copy.data.size()));
      copy.data.clear();
    }
    backups_.push_back(copy);
    return copy.id;
  }
  // The copies held, in upload order (`data` empty when they live in a folder).
  std::vector<StoredBackup> backups() {
    std::lock_guard lock(mutex_);
    return backups_;
  }
  // The bytes of one copy ("" when unknown).
  std::string backup_bytes(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& b : backups_) {
      if (b.id != id) continue;
      if (!backup_folder_) return b.data;
      std::ifstream in(*backup_folder_ / id, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return {};
  }
  // The record the server answers for one copy ("" when unknown), for a fault that replays it.
  std::string backup_record(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& b : backups_) {
      if (b.id == id) return backup_json(b).dump();
    }
    return {};
  }
  // Makes a device linked at this time (Unix seconds) (seconds), for the "recent device" rule.
  void device_linked_at(const std::string& id, std::int64_t at) {
    std::lock_guard lock(mutex_);
    if (Device* d = device_find(id)) d->linked_at = at;
  }

  static std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex(digest.data(), digest.size());
  }
  static std::string hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
      out.push_back(kHex[data[i] >> 4]);
      out.push_back(kHex[data[i] & 0x0F]);
    }
    return out;
  }

  // The signed message, as the server rebuilds it.
  static std::vector<std::uint8_t> message(std::string_view method, std::string_view path, std::string_view host,
                                           std::uint64_t time, std::string_view body) {
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(body.data()), body.size());
    std::vector<std::uint8_t> m;
    auto text = [&](std::string_view t) {
      m.insert(m.end(), t.begin(), t.end());
      m.push_back(0);
    };
    text("quorel/sync/request/v1");
    text(method);
    text(path);
    text(host);
    for (int shift = 56; shift >= 0; shift -= 8) m.push_back(static_cast<std::uint8_t>(time >> shift));
    m.insert(m.end(), digest.begin(), digest.end());
    return m;
  }

  static std::string b64url(const std::uint8_t* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
  }
  static std::optional<std::vector<std::uint8_t>> unb64url(const std::string& text, std::size_t want) {
    std::vector<std::uint8_t> out(want + 3);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        len != want)
      return std::nullopt;
    out.resize(len);
    return out;
  }

 private:
  struct LinkRequest {
    std::array<std::uint8_t, 32> public_key{};
    std::string code;
    std::int64_t expires_at = 0;
    std::string state = "in_attesa";
    std::string device;
  };
  struct Session {
    std::string device;
    std::int64_t expires_at = 0;
  };
  struct Challenge {
    std::string device;
    bool used = false;
  };

  // An answer refused for a protocol fault.
  struct Refusal {
    int status;
    std::string code;
    std::string why;
  };

  using Handler = std::function<std::optional<Refusal>(const httplib::Request&, httplib::Response&)>;

  void routes() {
    route("POST", R"(/v1/dispositivi/richieste)", kLinkCreate, [this](const auto& q, auto& s) { return link_create(q, s); });
    route("GET", R"(/v1/dispositivi/richieste/([^/]+))", kLinkState,
          [this](const auto& q, auto& s) { return link_state(q, s); });
    route("POST", R"(/v1/sessione/sfida)", kChallenge, [this](const auto& q, auto& s) { return challenge(q, s); });
    route("POST", R"(/v1/sessione)", kLogin, [this](const auto& q, auto& s) { return login(q, s); });
    route("GET", R"(/v1/stato)", kStato, [this](const auto& q, auto& s) { return stato(q, s); });
    route("GET", R"(/v1/dispositivi)", kDevices, [this](const auto& q, auto& s) { return device_list(q, s); });
    route("POST", R"(/v1/dispositivi/([^/]+)/nome)", kRename, [this](const auto& q, auto& s) { return rename(q, s); });
    route("POST", R"(/v1/dispositivi/([^/]+)/scollega)", kRevoke,
          [this](const auto& q, auto& s) { return revoke(q, s); });
    route("GET", R"(/v1/backup)", kBackupList, [this](const auto& q, auto& s) { return backup_list(q, s); });
    route("GET", R"(/v1/backup/([^/]+))", kBackupDownload,
          [this](const auto& q, auto& s) { return backup_download(q, s); });
    route("DELETE", R"(/v1/backup/([^/]+))", kBackupDelete,
          [this](const auto& q, auto& s) { return backup_delete(q, s); });
    route("DELETE", R"(/v1/backup)", kBackupDeleteAll,
          [this](const auto& q, auto& s) { return backup_delete_all(q, s); });
    server_.Post(R"(/v1/backup)", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) { backup_upload(req, res, reader); });
  }

  void route(const std::string& method, const std::string& pattern, std::string endpoint, Handler handler) {
    auto wrapped = [this, endpoint, handler](const httplib::Request& req, httplib::Response& res) {
      Recorded rec{endpoint, req.method, req.path, {}, req.body, 0};
      for (const auto& [n, v] : req.headers) {
        std::string name = n;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        rec.headers[name] = v;
      }
      std::optional<Fault> fault;
      {
        std::lock_guard lock(mutex_);
        if (auto it = faults_.find(endpoint); it != faults_.end() && !it->second.empty()) {
          fault = it->second.front();
          it->second.pop_front();
        }
      }
      if (fault) {
        if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
        res.status = fault->status;
        for (const auto& [n, v] : fault->headers) res.set_header(n, v);
        if (fault->drop) {
          res.set_content_provider(
              1024, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        } else {
          res.set_content(fault->body, "application/json");
        }
      } else {
        std::lock_guard lock(mutex_);
        std::optional<Refusal> refusal;
        if (rec.headers["quorel-sync"] != "1") {
          refusal = Refusal{400, "richiesta", "Quorel-Sync header missing"};
        } else {
          refusal = handler(req, res);
        }
        if (refusal) {
          refusals_.push_back(endpoint + ": " + refusal->why);
          res.status = refusal->status;
          res.set_content(nlohmann::json{{"errore", refusal->code}}.dump(), "application/json");
        }
      }
      rec.status = res.status;
      std::lock_guard lock(mutex_);
      recorded_.push_back(std::move(rec));
    };
    if (method == "GET") {
      server_.Get(pattern, wrapped);
    } else if (method == "DELETE") {
      server_.Delete(pattern, wrapped);
    } else {
      server_.Post(pattern, wrapped);
    }
  }

  std::int64_t now_locked() const {
    if (now_) return now_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  static std::string uuid() {
    std::array<std::uint8_t, 16> b{};
    randombytes_buf(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
      out.push_back(kHex[b[i] >> 4]);
      out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
  }

  static std::string link_code() {
    static constexpr char kSymbols[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string out;
    for (int i = 0; i < 9; ++i) out.push_back(i == 4 ? '-' : kSymbols[randombytes_uniform(32)]);
    return out;
  }

  Device* device_find(const std::string& id) {
    for (auto& d : devices_) {
      if (d.id == id && !d.revoked) return &d;
    }
    return nullptr;
  }

  // The body must be a compact JSON object with exactly these text members, keys in byte order.
  static std::optional<nlohmann::json> body_exact(const std::string& body, std::set<std::string> keys) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.dump() != body) return std::nullopt;
    std::set<std::string> seen;
    for (const auto& [k, v] : parsed.items()) {
      if (!v.is_string()) return std::nullopt;
      seen.insert(k);
    }
    if (seen != keys) return std::nullopt;
    return parsed;
  }

  // An upload's signature covers the digest it declares, which the body must then match.
  std::optional<Refusal> signature_check_digest(const httplib::Request& req, const std::array<std::uint8_t, 32>& key,
                                                const std::array<std::uint8_t, 32>& digest) {
    const std::string moment = req.get_header_value("Quorel-Momento");
    const std::string firma = req.get_header_value("Quorel-Firma");
    if (moment.empty() || moment.size() > 20 || !std::all_of(moment.begin(), moment.end(), ::isdigit))
      return Refusal{401, "firma", "Quorel-Momento missing or malformed"};
    const std::uint64_t time = std::stoull(moment);
    const std::int64_t now = now_locked();
    if (static_cast<std::int64_t>(time) > now + 300 || static_cast<std::int64_t>(time) < now - 300)
      return Refusal{401, "firma", "request time outside 300 seconds"};
    auto sig = unb64url(firma, 64);
    if (!sig || firma.size() != 86) return Refusal{401, "firma", "Quorel-Firma malformed"};
    auto m = message(req.method, req.path, "127.0.0.1", time, "");
    std::copy(digest.begin(), digest.end(), m.end() - 32);
    if (crypto_sign_verify_detached(sig->data(), m.data(), m.size(), key.data()) != 0)
      return Refusal{401, "firma", "signature does not verify"};
    return std::nullopt;
  }

  // The request's signature by this key over the exact message, at a time within ±300 s.
  std::optional<Refusal> signature_check(const httplib::Request& req, const std::array<std::uint8_t, 32>& key) {
    const std::string moment = req.get_header_value("Quorel-Momento");
    const std::string firma = req.get_header_value("Quorel-Firma");
    if (moment.empty() || moment.size() > 20 || !std::all_of(moment.begin(), moment.end(), ::isdigit))
      return Refusal{401, "firma", "Quorel-Momento missing or malformed"};
    const std::uint64_t time = std::stoull(moment);
    const std::int64_t now = now_locked();
    if (static_cast<std::int64_t>(time) > now + 300 || static_cast<std::int64_t>(time) < now - 300)
      return Refusal{401, "firma", "request time outside 300 seconds"};
    auto sig = unb64url(firma, 64);
    if (!sig || firma.size() != 86) return Refusal{401, "firma", "Quorel-Firma malformed"};
    const auto m = message(req.method, req.path, "127.0.0.1", time, req.body);
    if (crypto_sign_verify_detached(sig->data(), m.data(), m.size(), key.data()) != 0)
      return Refusal{401, "firma", "signature does not verify"};
    return std::nullopt;
  }

  // The device of a live session; `signed_request` also checks its signature.
  // `digest_signed`: the caller checks the signature itself against a streamed body's digest.
  std::optional<Refusal> session_check(const httplib::Request& req, Device*& device, bool signed_request,
                                       bool digest_signed = false) {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || auth.size() != 7 + 43) return Refusal{401, "sessione", "no bearer token"};
    auto it = sessions_.find(auth.substr(7));
    if (it == sessions_.end() || now_locked() >= it->second.expires_at)
      return Refusal{401, "sessione", "unknown or expired token"};
    device = device_find(it->second.device);
    if (!device) return Refusal{401, "sessione", "the token's device is gone"};
    if (signed_request) return signature_check(req, device->public_key);
    if (!digest_signed && req.has_header("Quorel-Firma")) return Refusal{400, "richiesta", "GET must not be signed"};
    return std::nullopt;
  }

  nlohmann::json device_json(const Device& d, const std::string& self) const {
    nlohmann::json j{{"id", d.id},
                     {"stato", d.paused ? "in_pausa" : "attivo"},
                     {"sistema", d.sistema},
                     {"collegato_il", d.linked_at},
                     {"questo", d.id == self}};
    j["nome"] = d.name ? nlohmann::json(*d.name) : nlohmann::json(nullptr);
    j["ultimo_contatto"] = d.last_seen ? nlohmann::json(*d.last_seen) : nlohmann::json(nullptr);
    return j;
  }

  std::optional<Refusal> link_create(const httplib::Request& req, httplib::Response& res) {
    auto body = body_exact(req.body, {"chiave_firma", "sistema", "versione_app"});
    if (!body) return Refusal{400, "richiesta", "link body not in its exact form"};
    auto key = unb64url((*body)["chiave_firma"].get<std::string>(), 32);
    if (!key) return Refusal{400, "richiesta", "chiave_firma is not 32 bytes"};
    if (req.has_header("Authorization")) return Refusal{400, "richiesta", "link request with a token"};
    std::array<std::uint8_t, 32> pk{};
    std::copy(key->begin(), key->end(), pk.begin());
    if (auto refused = signature_check(req, pk)) return refused;
    LinkRequest request{pk, link_code(), now_locked() + link_lifetime_, "in_attesa", {}};
    const std::string id = uuid();
    links_[id] = request;
    res.status = 201;
    res.set_content(nlohmann::json{{"id", id}, {"codice", request.code}, {"scade_tra", link_lifetime_}}.dump(),
                    "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> link_state(const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Quorel-Firma") || req.has_header("Authorization"))
      return Refusal{400, "richiesta", "link poll signed or with a token"};
    auto it = links_.find(req.matches[1]);
    if (it == links_.end()) return Refusal{404, "non_trovato", "unknown link request"};
    LinkRequest& r = it->second;
    if (r.state == "in_attesa" && now_locked() >= r.expires_at) r.state = "scaduta";
    nlohmann::json j{{"stato", r.state}};
    if (r.state == "approvata") {
      j["dispositivo"] = r.device;
      if (email_) j["account"] = *email_;
    }
    res.set_content(j.dump(), "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> challenge(const httplib::Request& req, httplib::Response& res) {
    auto body = body_exact(req.body, {"dispositivo"});
    if (!body) return Refusal{400, "richiesta", "challenge body not in its exact form"};
    if (req.has_header("Quorel-Firma") || req.has_header("Authorization"))
      return Refusal{400, "richiesta", "challenge signed or with a token"};
    const std::string device = (*body)["dispositivo"].get<std::string>();
    if (!device_find(device)) return Refusal{404, "non_trovato", "challenge for an unknown device"};
    std::array<std::uint8_t, 32> raw{};
    randombytes_buf(raw.data(), raw.size());
    const std::string sfida = b64url(raw.data(), raw.size());
    challenges_[sfida] = Challenge{device, false};
    res.set_content(nlohmann::json{{"sfida", sfida}}.dump(), "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> login(const httplib::Request& req, httplib::Response& res) {
    auto body = body_exact(req.body, {"dispositivo", "sfida", "versione_app"});
    if (!body) return Refusal{400, "richiesta", "login body not in its exact form"};
    if (req.has_header("Authorization")) return Refusal{400, "richiesta", "login with a token"};
    const std::string id = (*body)["dispositivo"].get<std::string>();
    Device* device = device_find(id);
    if (!device) {
      bool gone = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
      if (gone) return Refusal{403, "dispositivo_scollegato", "login of a revoked device"};
      return Refusal{401, "firma", "login of an unknown device"};
    }
    if (auto refused = signature_check(req, device->public_key)) return refused;
    auto it = challenges_.find((*body)["sfida"].get<std::string>());
    if (it == challenges_.end() || it->second.used || it->second.device != id)
      return Refusal{401, "sfida", "challenge unknown, used or another device's"};
    it->second.used = true;
    if (!account_active_) return Refusal{403, "account_non_attivo", "account not active"};
    std::array<std::uint8_t, 32> raw{};
    randombytes_buf(raw.data(), raw.size());
    const std::string token = b64url(raw.data(), raw.size());
    // Valid an hour whatever lifetime it announces, so a client that renews early is never refused.
    sessions_[token] = Session{id, now_locked() + std::max<std::int64_t>(session_lifetime_, 3600)};
    device->last_seen = now_locked();
    res.set_content(nlohmann::json{{"gettone", token},
                                   {"scade_tra", session_lifetime_},
                                   {"stato_dispositivo", device->paused ? "in_pausa" : "attivo"}}
                        .dump(),
                    "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> stato(const httplib::Request& req, httplib::Response& res) {
    Device* device = nullptr;
    if (auto refused = session_check(req, device, false)) return refused;
    nlohmann::json self{{"stato", device->paused ? "in_pausa" : "attivo"}};
    if (device->pause_reason) self["pausa"] = *device->pause_reason;
    nlohmann::json account = nlohmann::json::object();
    if (email_) account["email"] = *email_;
    res.set_content(nlohmann::json{{"account", account}, {"questo_dispositivo", self}}.dump(), "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> device_list(const httplib::Request& req, httplib::Response& res) {
    Device* device = nullptr;
    if (auto refused = session_check(req, device, false)) return refused;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices_) {
      if (!d.revoked) list.push_back(device_json(d, device->id));
    }
    res.set_content(nlohmann::json{{"dispositivi", list}}.dump(), "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> rename(const httplib::Request& req, httplib::Response& res) {
    Device* device = nullptr;
    if (auto refused = session_check(req, device, true)) return refused;
    auto body = body_exact(req.body, {"nome"});
    if (!body) return Refusal{400, "richiesta", "rename body not in its exact form"};
    const std::string self = device->id;
    Device* target = device_find(req.matches[1]);
    if (!target) return Refusal{404, "non_trovato", "rename of an unknown device"};
    const std::string name = (*body)["nome"].get<std::string>();
    target->name = name.empty() ? std::nullopt : std::optional<std::string>(name);
    res.set_content(device_json(*target, self).dump(), "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> revoke(const httplib::Request& req, httplib::Response& res) {
    Device* device = nullptr;
    if (auto refused = session_check(req, device, true)) return refused;
    auto body = body_exact(req.body, {"motivo"});
    if (!body) return Refusal{400, "richiesta", "revoke body not in its exact form"};
    const std::string motivo = (*body)["motivo"].get<std::string>();
    if (motivo != "sostituito" && motivo != "perso" && motivo != "altro")
      return Refusal{400, "richiesta", "unknown revoke reason"};
    Device* target = device_find(req.matches[1]);
    if (!target) return Refusal{404, "non_trovato", "revoke of an unknown device"};
    target->revoked = true;
    res.set_content("{}", "application/json");
    return std::nullopt;
  }

  nlohmann::json backup_json(const StoredBackup& b) {
    nlohmann::json j{{"id", b.id},
                     {"cassaforte", b.vault},
                     {"creato_il", b.created_at},
                     {"caricato_il", b.uploaded_at},
                     {"dimensione", b.size},
                     {"settimanale", b.weekly}};
    j["versione_app"] = b.app_version ? nlohmann::json(*b.app_version) : nlohmann::json(nullptr);
    // The uploader's name while the server still knows the device.
    if (const Device* d = device_find(b.device)) {
      j["dispositivo"] = nlohmann::json{{"nome", d->name ? nlohmann::json(*d->name) : nlohmann::json(nullptr)}};
    } else {
      j["dispositivo"] = nullptr;
    }
    return j;
  }

  // A recent device (linked under 24 hours ago) may not delete copies other devices uploaded.
  bool recent_for(const Device& device, const StoredBackup& copy) const {
    return copy.device != device.id && now_locked() - device.linked_at < 86400;
  }

  // Streamed: the checks on the head first, then the body through the digest into the store.
  void backup_upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Recorded rec{kBackupUpload, req.method, req.path, {}, {}, 0};
    for (const auto& [n, v] : req.headers) {
      std::string name = n;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      rec.headers[name] = v;
    }
    auto drain = [&] { reader([](const char*, std::size_t) { return true; }); };
    auto finish = [&] {
      rec.status = res.status;
      std::lock_guard lock(mutex_);
      recorded_.push_back(std::move(rec));
    };
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex_);
      if (auto it = faults_.find(kBackupUpload); it != faults_.end() && !it->second.empty()) {
        fault = it->second.front();
        it->second.pop_front();
      }
    }
    if (fault) {
      drain();
      if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      res.status = fault->status;
      for (const auto& [n, v] : fault->headers) res.set_header(n, v);
      if (fault->drop) {
        res.set_content_provider(1024, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      } else {
        res.set_content(fault->body, "application/json");
      }
      return finish();
    }

    // The head, under the lock; the body is read without it.
    std::string device_id;
    std::uint64_t declared = 0;
    std::array<std::uint8_t, 32> digest{};
    std::optional<std::filesystem::path> folder;
    {
      std::optional<Refusal> refusal;
      std::lock_guard lock(mutex_);
      const std::string sha = req.get_header_value("Quorel-Sha256");
      const std::string length = req.get_header_value("Content-Length");
      Device* device = nullptr;
      if (rec.headers["quorel-sync"] != "1") {
        refusal = Refusal{400, "richiesta", "Quorel-Sync header missing"};
      } else if (sha.size() != 64 || !std::all_of(sha.begin(), sha.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                 })) {
        refusal = Refusal{400, "richiesta", "Quorel-Sha256 missing or not 64 lower-case hex digits"};
      } else if (length.empty() || length.size() > 19 || !std::all_of(length.begin(), length.end(), ::isdigit)) {
        refusal = Refusal{411, "richiesta", "upload without a Content-Length"};
      } else if (req.get_header_value("Content-Type") != "application/vnd.quorel-backup") {
        refusal = Refusal{415, "richiesta", "upload content type is not application/vnd.quorel-backup"};
      } else {
        for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(std::stoi(sha.substr(2 * i, 2), nullptr, 16));
        declared = std::stoull(length);
        Device* d = nullptr;
        if (auto r = session_check(req, d, false, true); r) {
          refusal = r;
        } else if (auto r2 = signature_check_digest(req, d->public_key, digest); r2) {
          refusal = r2;
        } else {
          device = d;
        }
      }
      if (!refusal && device->paused) refusal = Refusal{403, "dispositivo_in_pausa", ""};
      if (!refusal && !account_active_) refusal = Refusal{403, "account_non_attivo", ""};
      if (refusal) {
        res.status = refusal->status;
        res.set_content(nlohmann::json{{"errore", refusal->code}}.dump(), "application/json");
        // Paused and inactive are answers, not faults of the client.
        if (!refusal->why.empty()) refusals_.push_back(std::string(kBackupUpload) + ": " + refusal->why);
      } else {
        device_id = device->id;
        folder = backup_folder_;
      }
    }
    if (device_id.empty()) {
      drain();
      return finish();
    }

    StoredBackup copy;
    copy.id = uuid();
    copy.device = device_id;
    std::ofstream file;
    if (folder) file.open(*folder / copy.id, std::ios::binary);
    // OpenSSL's SHA-256 (hardware-assisted) so the server never sets the pace of a transfer.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool hashed = sha && EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) == 1;
    std::uint64_t received = 0;
    std::vector<std::uint8_t> head;  // prefix and container header, as far as they go
    reader([&](const char* data, std::size_t len) {
      hashed = hashed && EVP_DigestUpdate(sha.get(), data, len) == 1;
      received += len;
      const std::size_t want = core::kBackupPrefixSize + core::kBackupHeaderMax;
      if (head.size() < want) head.insert(head.end(), data, data + std::min(len, want - head.size()));
      if (folder) {
        file.write(data, static_cast<std::streamsize>(len));
      } else {
        copy.data.append(data, len);
      }
      return true;
    });
    std::array<std::uint8_t, 32> got{};
    unsigned int got_len = 0;
    hashed = hashed && EVP_DigestFinal_ex(sha.get(), got.data(), &got_len) == 1 && got_len == got.size();
    if (file.is_open()) file.close();

    std::optional<StoredBackup> header;
    if (head.size() >= core::kBackupPrefixSize) {
      if (auto n = core::check_backup_prefix(std::span(head).first(core::kBackupPrefixSize));
          n && head.size() >= core::kBackupPrefixSize + *n) {
        if (auto parsed = core::backup_header_parse(std::span(head).first(core::kBackupPrefixSize + *n))) {
          header = StoredBackup{};
          header->vault = hex(parsed->vault_id.data(), parsed->vault_id.size());
          header->created_at = parsed->created_at;
          header->app_version = parsed->app_version;
        }
      }
    }

    std::lock_guard lock(mutex_);
    auto fail = [&](Refusal r) {
      if (folder) std::filesystem::remove(*folder / copy.id);
      if (!r.why.empty()) refusals_.push_back(std::string(kBackupUpload) + ": " + r.why);
      res.status = r.status;
      res.set_content(nlohmann::json{{"errore", r.code}}.dump(), "application/json");
    };
    std::uint64_t held = 0;
    std::set<std::string> vaults;
    for (const auto& b : backups_) {
      held += b.size;
      vaults.insert(b.vault);
    }
    if (received != declared) {
      fail(Refusal{400, "richiesta", "body length differs from Content-Length"});
    } else if (!hashed || got != digest) {
      fail(Refusal{422, "sha256", "body does not match Quorel-Sha256"});
    } else if (!header) {
      fail(Refusal{422, "backup_non_valido", "body is not a backup container"});
    } else if (quota_ && held + received > *quota_) {
      fail(Refusal{413, "quota_superata", ""});
    } else if (!vaults.contains(header->vault) && vaults.size() >= vault_limit_) {
      fail(Refusal{422, "troppe_casseforti", ""});
    } else if (auto same = std::find_if(backups_.begin(), backups_.end(),
                                        [&](const StoredBackup& b) {
                                          return b.vault == header->vault && b.sha256 == hex(got.data(), got.size());
                                        });
               same != backups_.end()) {
      // An identical copy of this vault is kept already: no new version.
      if (folder) std::filesystem::remove(*folder / copy.id);
      res.status = 200;
      res.set_content(backup_json(*same).dump(), "application/json");
    } else {
      copy.vault = header->vault;
      copy.created_at = header->created_at;
      copy.app_version = header->app_version;
      copy.uploaded_at = now_locked();
      copy.size = received;
      copy.sha256 = hex(got.data(), got.size());
      if (Device* d = device_find(device_id)) d->last_seen = now_locked();
      res.status = 201;
      res.set_content(backup_json(copy).dump(), "application/json");
      backups_.push_back(std::move(copy));
    }
    rec.status = res.status;
    recorded_.push_back(std::move(rec));
  }

  std::optional<Refusal> backup_list(const httplib::Request& req, httplib::Response& res) {
    Device* device = nullptr;
    if (auto refused = session_check(req, device, false)) return refused;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& b : backups_) list.push_back(backup_json(b));
    res.set_content(nlohmann::json{{"backup", list}}.dump(), "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> backup_download(const httplib::Request& req, httplib::Response& res) {
    Device* device = nullptr;
    if (auto refused = session_check(req, device, false)) return refused;
    auto it = std::find_if(backups_.begin(), backups_.end(), [&](const StoredBackup& b) { return b.id == req.matches[1]; });
    if (it == backups_.end()) return Refusal{404, "non_trovato", "download of an unknown copy"};
    DownloadShape shape = std::exchange(download_shape_, DownloadShape{});
    std::string sha = it->sha256;
    std::uint64_t size = it->size;
    if (shape.zeros) {
      size = *shape.zeros;
      if (!shape.sha256_header) {
        crypto_hash_sha256_state st;
        crypto_hash_sha256_init(&st);
        std::vector<unsigned char> block(1 << 20, 0);
        for (std::uint64_t left = size; left > 0;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
          crypto_hash_sha256_update(&st, block.data(), n);
          left -= n;
        }
        std::array<std::uint8_t, 32> d{};
        crypto_hash_sha256_final(&st, d.data());
        sha = hex(d.data(), d.size());
      }
    }
    if (shape.sha256_header) sha = *shape.sha256_header;
    if (!sha.empty()) res.set_header("Quorel-Sha256", sha);
    // The source: the copy's bytes (memory or file) or zeros.
    auto source = std::make_shared<std::function<std::size_t(std::uint64_t, char*, std::size_t)>>();
    if (shape.zeros) {
      *source = [](std::uint64_t, char* out, std::size_t n) {
        std::memset(out, 0, n);
        return n;
      };
    } else if (backup_folder_) {
      auto in = std::make_shared<std::ifstream>(*backup_folder_ / it->id, std::ios::binary);
      *source = [in](std::uint64_t offset, char* out, std::size_t n) {
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(out, static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in->gcount());
      };
    } else {
      auto data = std::make_shared<std::string>(it->data);
      *source = [data](std::uint64_t offset, char* out, std::size_t n) {
        const std::size_t k = std::min<std::size_t>(n, data->size() - offset);
        std::memcpy(out, data->data() + offset, k);
        return k;
      };
    }
    const std::uint64_t cut = shape.cut_after.value_or(size);
    auto buffer = std::make_shared<std::vector<char>>(65536);
    auto sent = std::make_shared<std::uint64_t>(0);
    auto step = [source, buffer, sent, size, cut](httplib::DataSink& sink) {
      if (*sent >= cut && *sent < size) return false;  // cut short: the connection closes
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({buffer->size(), size - *sent, cut - *sent}));
      const std::size_t got = (*source)(*sent, buffer->data(), n);
      if (got != n) return false;
      if (!sink.write(buffer->data(), n)) return false;
      *sent += n;
      return true;
    };
    if (shape.chunked) {
      res.set_chunked_content_provider("application/vnd.quorel-backup", [step, sent, size](std::size_t, httplib::DataSink& sink) {
        if (*sent == size) {
          sink.done();
          return true;
        }
        return step(sink);
      });
    } else {
      res.set_content_provider(size, "application/vnd.quorel-backup",
                               [step](std::size_t, std::size_t, httplib::DataSink& sink) { return step(sink); });
    }
    return std::nullopt;
  }

  std::optional<Refusal> backup_delete(const httplib::Request& req, httplib::Response& res) {
    Device* device = nullptr;
    if (auto refused = session_check(req, device, true)) return refused;
    auto it = std::find_if(backups_.begin(), backups_.end(), [&](const StoredBackup& b) { return b.id == req.matches[1]; });
    if (it == backups_.end()) return Refusal{404, "non_trovato", "delete of an unknown copy"};
    if (recent_for(*device, *it)) {
      res.status = 403;
      res.set_content(nlohmann::json{{"errore", "dispositivo_recente"}}.dump(), "application/json");
      return std::nullopt;
    }
    if (backup_folder_) std::filesystem::remove(*backup_folder_ / it->id);
    backups_.erase(it);
    res.set_content("{}", "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> backup_delete_all(const httplib::Request& req, httplib::Response& res) {
    Device* device = nullptr;
    if (auto refused = session_check(req, device, true)) return refused;
    if (std::any_of(backups_.begin(), backups_.end(), [&](const StoredBackup& b) { return recent_for(*device, b); })) {
      res.status = 403;
      res.set_content(nlohmann::json{{"errore", "dispositivo_recente"}}.dump(), "application/json");
      return std::nullopt;
    }
    const std::size_t removed = backups_.size();
    if (backup_folder_) {
      for (const auto& b : backups_) std::filesystem::remove(*backup_folder_ / b.id);
    }
    backups_.clear();
    res.set_content(nlohmann::json{{"eliminati", removed}}.dump(), "application/json");
    return std::nullopt;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::function<std::int64_t()> now_;
  std::optional<std::string> email_ = "anna.rossi@example.com";
  bool account_active_ = true;
  std::int64_t link_lifetime_ = 600;
  std::int64_t session_lifetime_ = 3600;
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<Recorded> recorded_;
  std::vector<std::string> refusals_;
  std::map<std::string, LinkRequest> links_;
  std::vector<Device> devices_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Challenge> challenges_;
  std::vector<StoredBackup> backups_;
  std::optional<std::filesystem::path> backup_folder_;
  std::optional<std::uint64_t> quota_;
  std::size_t vault_limit_ = 100;
  DownloadShape download_shape_;
};

// The sync transport of the service's tests: cpp-httplib to 127.0.0.1, a new connection a request,
// redirects not followed, the reply body collected up to the request's limit.
class LoopbackSyncTransport final : public SyncTransport {
 public:
  std::optional<SyncHttpReply> send(const SyncHttpRequest& request) override {
    const std::string prefix = "http://127.0.0.1:";
    if (!request.url.starts_with(prefix) || request.https_only) return std::nullopt;
    const std::string rest = request.url.substr(prefix.size());
    const auto slash = rest.find('/');
    const int port = std::stoi(rest.substr(0, slash));
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(request.long_timeout ? 300 : 15);
    client.set_follow_location(false);
    httplib::Headers headers;
    std::string content_type;
    for (const auto& [n, v] : request.headers) {
      if (n == "Content-Type") content_type = v;
      else headers.emplace(n, v);
    }
    std::string body = request.body;
    if (request.body_source) {
      body.clear();
      std::array<char, 65536> buf{};
      for (;;) {
        auto n = request.body_source(buf);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        body.append(buf.data(), *n);
      }
    }
    httplib::Result result = request.method == "GET"    ? client.Get(path, headers)
                             : request.method == "POST" ? client.Post(path, headers, body, content_type)
                                                        : client.Delete(path, headers, body, content_type);
    if (!result) return std::nullopt;
    SyncHttpReply reply;
    reply.status = result->status;
    for (const auto& [n, v] : result->headers) {
      std::string name = n;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      reply.headers.emplace_back(std::move(name), v);
    }
    if (request.body_sink) {
      if (!request.body_sink(result->body)) return std::nullopt;
    } else {
      reply.body = result->body.substr(0, request.max_body);
    }
    return reply;
  }
};

// Records the addresses it was asked to open; fails when told to.
class RecordingBrowser final : public BrowserOpener {
 public:
  bool open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return !fail;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::atomic<bool> fail{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace quorel::service::testing
