#pragma once
// An account server on 127.0.0.1 (a port the system picks) that holds a client to the device
// protocol as a real one would, refusing (and noting in `refusals`) every request out of rule:
//  - every request: "Quorel-Sync: 1", the user agent "Quorel-Vedu", "Accept: application/json",
//    no query; a JSON body as "application/json" with its exact length; a request without a body
//    carries no Content-Type, Content-Length or Transfer-Encoding;
//  - signatures: exactly the requests that must be signed are, with Ed25519 over the exact signed
//    message (the path as sent) by the key the request names or the session's device holds, at a
//    time within ±300 seconds of its clock, and never the same signature twice in that window;
//  - challenges: given to a known, unrevoked device of an active account, answered once, by that
//    device, within 60 seconds;
//  - tokens: only on the requests of a session, bound to the device that logged in and refused
//    once the lifetime announced with them has passed;
//  - a revoked device is answered 403 "dispositivo_scollegato" and an inactive account 403
//    "account_non_attivo" wherever they ask;
//  - bodies in their exact compact form (keys in byte order, no spaces, only the expected members),
//    with "sistema" one of the four platforms, "versione_app" of 1 to 32 characters and device
//    names as the client must send them (trimmed, at most 60 characters, no control characters).
// Its dates go out in the form the test chooses (Unix seconds, ISO in UTC, with an offset, with
// "+" signs), so the client reads each. The test approves or denies link requests, pauses,
// revokes or disables, and injects a fault per endpoint (a status with a body and headers, a delay,
// a connection dropped before the body), answered before any check. Every request is recorded.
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
#include <charconv>
#include <cstdio>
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

  // How the server writes a date: 1714557600, "2024-05-01T10:00:00Z",
  // "2024-05-01T15:30:00.250+05:30" or "+2024-+05-+01 07:00:00-03:00".
  enum class DateForm { UnixSeconds, Iso, Offset, Plus };

  // A challenge is answered within this many seconds; a signature's time lies within this many of
  // the server's clock, and none is accepted twice meanwhile.
  static constexpr std::int64_t kChallengeLifetime = 60;
  static constexpr std::int64_t kSignatureWindow = 300;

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
  void date_form(DateForm form) {
    std::lock_guard lock(mutex_);
    date_form_ = form;
  }
  // Benchmarks only: a request repeated as it was sent (signature and all) by another client.
  void repeated_signatures_allowed(bool allowed) {
    std::lock_guard lock(mutex_);
    repeats_allowed_ = allowed;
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
  // Runs `step` once, on the server's thread, when the next request to this endpoint arrives, before
  // it is read: another client acts in the middle of this one's request (its own requests are
  // answered meanwhile).
  void on_next(const std::string& endpoint, std::function<void()> step) {
    std::lock_guard lock(mutex_);
    next_steps_[endpoint] = std::move(step);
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
      device.sistema = request.sistema;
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
  // The body bytes the last download put on its connection, once it has ended (the client took
  // it all, or left): waits up to `within` for that end, none when it has not come.
  std::optional<std::uint64_t> download_sent(std::chrono::milliseconds within) {
    std::shared_ptr<DownloadRun> run;
    {
      std::lock_guard lock(mutex_);
      run = last_download_;
    }
    if (!run) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + within;
    while (!run->ended && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!run->ended) return std::nullopt;
    return run->sent.load();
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
    std::string sistema;
    std::string code;
    std::int64_t expires_at = 0;
    std::string state = "in_attesa";
    std::string device;
  };
  struct Session {
    std::string device;
    std::int64_t expires_at = 0;
  };
  struct DownloadRun {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> ended{false};
  };
  struct Challenge {
    std::string device;
    std::int64_t issued_at = 0;
    bool used = false;
  };

  // What an endpoint's requests carry.
  enum class Body { None, Json, Upload };
  struct Expect {
    Body body = Body::None;
    bool session = false;  // the bearer token of a session
    bool signed_request = false;
  };

  // An answer refused for a protocol fault.
  struct Refusal {
    int status;
    std::string code;
    std::string why;
  };

  using Handler = std::function<std::optional<Refusal>(const httplib::Request&, httplib::Response&)>;

  void routes() {
    const Expect json{Body::Json, false, false};
    const Expect json_signed{Body::Json, false, true};
    const Expect get{Body::None, false, false};
    const Expect session_get{Body::None, true, false};
    const Expect session_json{Body::Json, true, true};
    const Expect session_delete{Body::None, true, true};
    route("POST", R"(/v1/dispositivi/richieste)", kLinkCreate, json_signed,
          [this](const auto& q, auto& s) { return link_create(q, s); });
    route("GET", R"(/v1/dispositivi/richieste/([^/]+))", kLinkState, get,
          [this](const auto& q, auto& s) { return link_state(q, s); });
    route("POST", R"(/v1/sessione/sfida)", kChallenge, json, [this](const auto& q, auto& s) { return challenge(q, s); });
    route("POST", R"(/v1/sessione)", kLogin, json_signed, [this](const auto& q, auto& s) { return login(q, s); });
    route("GET", R"(/v1/stato)", kStato, session_get, [this](const auto& q, auto& s) { return stato(q, s); });
    route("GET", R"(/v1/dispositivi)", kDevices, session_get,
          [this](const auto& q, auto& s) { return device_list(q, s); });
    route("POST", R"(/v1/dispositivi/([^/]+)/nome)", kRename, session_json,
          [this](const auto& q, auto& s) { return rename(q, s); });
    route("POST", R"(/v1/dispositivi/([^/]+)/scollega)", kRevoke, session_json,
          [this](const auto& q, auto& s) { return revoke(q, s); });
    route("GET", R"(/v1/backup)", kBackupList, session_get, [this](const auto& q, auto& s) { return backup_list(q, s); });
    route("GET", R"(/v1/backup/([^/]+))", kBackupDownload, session_get,
          [this](const auto& q, auto& s) { return backup_download(q, s); });
    route("DELETE", R"(/v1/backup/([^/]+))", kBackupDelete, session_delete,
          [this](const auto& q, auto& s) { return backup_delete(q, s); });
    route("DELETE", R"(/v1/backup)", kBackupDeleteAll, session_delete,
          [this](const auto& q, auto& s) { return backup_delete_all(q, s); });
    server_.Post(R"(/v1/backup)", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) { backup_upload(req, res, reader); });
  }

  // The rules every request of an endpoint keeps, before its own.
  static std::optional<Refusal> form_check(const httplib::Request& req, const Expect& expect) {
    auto one = [&](const char* name) { return req.get_header_value_count(name) == 1; };
    if (!one("Quorel-Sync") || req.get_header_value("Quorel-Sync") != "1")
      return Refusal{400, "richiesta", "Quorel-Sync header missing"};
    if (!one("User-Agent") || req.get_header_value("User-Agent") != "Quorel-Vedu")
      return Refusal{400, "richiesta", "user agent is not Quorel-Vedu"};
    if (!one("Accept") || req.get_header_value("Accept") != "application/json")
      return Refusal{406, "richiesta", "Accept is not application/json"};
    if (req.target.find('?') != std::string::npos || !req.params.empty())
      return Refusal{400, "richiesta", "request with a query"};
    if (req.has_header("Transfer-Encoding")) return Refusal{400, "richiesta", "request body sent chunked"};
    switch (expect.body) {
      case Body::None:
        if (req.has_header("Content-Type") || req.has_header("Content-Length") || !req.body.empty())
          return Refusal{400, "richiesta", "request without a body carries Content-Type or Content-Length"};
        break;
      case Body::Json:
        if (!one("Content-Type") || req.get_header_value("Content-Type") != "application/json")
          return Refusal{415, "richiesta", "JSON body not sent as application/json"};
        if (!one("Content-Length") || req.get_header_value("Content-Length") != std::to_string(req.body.size()))
          return Refusal{411, "richiesta", "JSON body without its exact Content-Length"};
        break;
      case Body::Upload:
        if (!one("Content-Type") || req.get_header_value("Content-Type") != "application/vnd.quorel-backup")
          return Refusal{415, "richiesta", "upload content type is not application/vnd.quorel-backup"};
        break;
    }
    if (!expect.signed_request && (req.has_header("Quorel-Firma") || req.has_header("Quorel-Momento")))
      return Refusal{400, "richiesta", "an unsigned request carries a signature"};
    if (expect.signed_request && (!one("Quorel-Firma") || !one("Quorel-Momento")))
      return Refusal{401, "firma", "a signed request without one signature"};
    if (!expect.session && req.has_header("Authorization"))
      return Refusal{400, "richiesta", "a request outside a session carries a token"};
    return std::nullopt;
  }

  // The step on_next left for this endpoint, run once.
  void next_step_run(const std::string& endpoint) {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      if (auto it = next_steps_.find(endpoint); it != next_steps_.end()) {
        step = std::move(it->second);
        next_steps_.erase(it);
      }
    }
    if (step) step();
  }

  void route(const std::string& method, const std::string& pattern, std::string endpoint, Expect expect,
             Handler handler) {
    auto wrapped = [this, endpoint, expect, handler](const httplib::Request& req, httplib::Response& res) {
      next_step_run(endpoint);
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
        std::optional<Refusal> refusal = form_check(req, expect);
        if (!refusal) refusal = handler(req, res);
        if (refusal) {
          // A refusal without a reason is an answer the client must meet (paused, inactive).
          if (!refusal->why.empty()) refusals_.push_back(endpoint + ": " + refusal->why);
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
  bool device_revoked(const std::string& id) const {
    return std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id && d.revoked; });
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

  // Characters (Unicode scalar values) of a valid UTF-8 text, or none; C0 and C1 controls refused.
  static std::optional<std::size_t> plain_characters(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
      const auto c = static_cast<unsigned char>(text[i]);
      const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (len == 0 || i + len > text.size()) return std::nullopt;
      std::uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
      for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3Fu);
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        return std::nullopt;
      i += len;
    }
    return count;
  }
  // "versione_app": the application's version cut to its first 32 characters.
  static bool version_valid(const std::string& version) {
    const auto n = plain_characters(version);
    return n && *n >= 1 && *n <= 32;
  }
  static bool uuid_valid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
    }
    return true;
  }

  // The request's signature by this key over the exact message (the path as sent, the body's
  // digest, or the digest an upload declares), at a time within the window, never seen before in
  // it.
  std::optional<Refusal> signature_check(const httplib::Request& req, const std::array<std::uint8_t, 32>& key,
                                         const std::optional<std::array<std::uint8_t, 32>>& declared = std::nullopt) {
    const std::string moment = req.get_header_value("Quorel-Momento");
    const std::string firma = req.get_header_value("Quorel-Firma");
    if (moment.empty() || moment.size() > 19 || !std::all_of(moment.begin(), moment.end(), ::isdigit) ||
        (moment.size() > 1 && moment.front() == '0'))
      return Refusal{401, "firma", "Quorel-Momento missing or malformed"};
    std::int64_t time = 0;
    if (std::from_chars(moment.data(), moment.data() + moment.size(), time).ec != std::errc())
      return Refusal{401, "firma", "Quorel-Momento out of range"};
    const std::int64_t now = now_locked();
    if (time > now + kSignatureWindow || time < now - kSignatureWindow)
      return Refusal{401, "firma", "request time outside 300 seconds"};
    auto sig = unb64url(firma, 64);
    if (!sig || firma.size() != 86 || b64url(sig->data(), sig->size()) != firma)
      return Refusal{401, "firma", "Quorel-Firma malformed"};
    // Signed over the path exactly as it came, before any decoding.
    const std::string path = req.target.substr(0, req.target.find('?'));
    auto m = message(req.method, path, "127.0.0.1", static_cast<std::uint64_t>(time), req.body);
    if (declared) std::copy(declared->begin(), declared->end(), m.end() - 32);
    if (crypto_sign_verify_detached(sig->data(), m.data(), m.size(), key.data()) != 0)
      return Refusal{401, "firma", "signature does not verify"};
    std::erase_if(signatures_, [now](const auto& seen) {
      return seen.second < now - kSignatureWindow || seen.second > now + kSignatureWindow;
    });
    if (!signatures_.emplace(firma, time).second && !repeats_allowed_)
      return Refusal{401, "firma", "signature repeated within its time window"};
    return std::nullopt;
  }

  // The device of a live session, for a request of an active account from a device not revoked;
  // `signed_request` also checks its signature, `declared` against an upload's declared digest.
  std::optional<Refusal> session_check(const httplib::Request& req, Device*& device, bool signed_request,
                                       const std::optional<std::array<std::uint8_t, 32>>& declared = std::nullopt) {
    const std::string auth = req.get_header_value("Authorization");
    if (req.get_header_value_count("Authorization") != 1 || !auth.starts_with("Bearer ") || auth.size() != 7 + 43)
      return Refusal{401, "sessione", "no bearer token"};
    auto it = sessions_.find(auth.substr(7));
    // A token lives through the second its announced lifetime ends, and no longer.
    if (it == sessions_.end() || now_locked() > it->second.expires_at)
      return Refusal{401, "sessione", "unknown or expired token"};
    if (device_revoked(it->second.device)) return Refusal{403, "dispositivo_scollegato", ""};
    device = device_find(it->second.device);
    if (!device) return Refusal{401, "sessione", "the token's device is gone"};
    if (!account_active_) return Refusal{403, "account_non_attivo", ""};
    if (signed_request) return signature_check(req, device->public_key, declared);
    return std::nullopt;
  }

  // A date as the chosen form writes it.
  nlohmann::json date_json(std::int64_t t) const {
    if (date_form_ == DateForm::UnixSeconds) return t;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    auto civil = [](std::int64_t days) {
      days += 719468;
      const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
      const std::int64_t doe = days - era * 146097;
      const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
      const std::int64_t mp = (5 * doy + 2) / 153;
      const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
      const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
      return std::array<std::int64_t, 3>{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
    };
    // The local time at `offset` minutes east of UTC.
    auto text = [&](std::int64_t offset, const char* date_format, const char* time_format) {
      const std::int64_t local = t + offset * 60;
      const std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
      const std::int64_t secs = local - days * 86400;
      const auto [y, m, d] = civil(days);
      char out[96];
      int n = std::snprintf(out, sizeof out, date_format, static_cast<long long>(y), static_cast<long long>(m),
                            static_cast<long long>(d));
      n += std::snprintf(out + n, sizeof out - static_cast<std::size_t>(n), time_format,
                         static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                         static_cast<long long>(secs % 60));
      return std::string(out, static_cast<std::size_t>(n));
    };
    switch (date_form_) {
      case DateForm::Iso: return text(0, "%04lld-%02lld-%02lld", "T%02lld:%02lld:%02lldZ");
      case DateForm::Offset: return text(330, "%04lld-%02lld-%02lld", "T%02lld:%02lld:%02lld.250+05:30");
      case DateForm::Plus: return text(-180, "+%04lld-+%02lld-+%02lld", " %02lld:%02lld:%02lld-03:00");
      case DateForm::UnixSeconds: break;
    }
    return t;
  }

  nlohmann::json device_json(const Device& d, const std::string& self) const {
    nlohmann::json j{{"id", d.id},
                     {"stato", d.paused ? "in_pausa" : "attivo"},
                     {"sistema", d.sistema},
                     {"collegato_il", date_json(d.linked_at)},
                     {"questo", d.id == self}};
    j["nome"] = d.name ? nlohmann::json(*d.name) : nlohmann::json(nullptr);
    j["ultimo_contatto"] = d.last_seen ? date_json(*d.last_seen) : nlohmann::json(nullptr);
    return j;
  }

  std::optional<Refusal> link_create(const httplib::Request& req, httplib::Response& res) {
    auto body = body_exact(req.body, {"chiave_firma", "sistema", "versione_app"});
    if (!body) return Refusal{400, "richiesta", "link body not in its exact form"};
    const std::string chiave = (*body)["chiave_firma"].get<std::string>();
    auto key = unb64url(chiave, 32);
    if (!key || b64url(key->data(), key->size()) != chiave)
      return Refusal{400, "richiesta", "chiave_firma is not 32 bytes in base64url"};
    const std::string sistema = (*body)["sistema"].get<std::string>();
    if (sistema != "windows" && sistema != "macos" && sistema != "ios" && sistema != "android")
      return Refusal{400, "richiesta", "sistema is not one of the four platforms"};
    if (!version_valid((*body)["versione_app"].get<std::string>()))
      return Refusal{400, "richiesta", "versione_app empty, over 32 characters or not text"};
    std::array<std::uint8_t, 32> pk{};
    std::copy(key->begin(), key->end(), pk.begin());
    if (auto refused = signature_check(req, pk)) return refused;
    LinkRequest request{pk, sistema, link_code(), now_locked() + link_lifetime_, "in_attesa", {}};
    const std::string id = uuid();
    links_[id] = request;
    res.status = 201;
    res.set_content(nlohmann::json{{"id", id}, {"codice", request.code}, {"scade_tra", link_lifetime_}}.dump(),
                    "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> link_state(const httplib::Request& req, httplib::Response& res) {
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
    const std::string device = (*body)["dispositivo"].get<std::string>();
    if (!uuid_valid(device)) return Refusal{400, "richiesta", "dispositivo is not a lower-case UUID"};
    if (device_revoked(device)) return Refusal{403, "dispositivo_scollegato", ""};
    if (!device_find(device)) return Refusal{404, "non_trovato", ""};
    if (!account_active_) return Refusal{403, "account_non_attivo", ""};
    std::array<std::uint8_t, 32> raw{};
    randombytes_buf(raw.data(), raw.size());
    const std::string sfida = b64url(raw.data(), raw.size());
    challenges_[sfida] = Challenge{device, now_locked(), false};
    res.set_content(nlohmann::json{{"sfida", sfida}}.dump(), "application/json");
    return std::nullopt;
  }

  std::optional<Refusal> login(const httplib::Request& req, httplib::Response& res) {
    auto body = body_exact(req.body, {"dispositivo", "sfida", "versione_app"});
    if (!body) return Refusal{400, "richiesta", "login body not in its exact form"};
    if (!version_valid((*body)["versione_app"].get<std::string>()))
      return Refusal{400, "richiesta", "versione_app empty, over 32 characters or not text"};
    const std::string id = (*body)["dispositivo"].get<std::string>();
    if (device_revoked(id)) return Refusal{403, "dispositivo_scollegato", ""};
    Device* device = device_find(id);
    if (!device) return Refusal{401, "firma", "login of an unknown device"};
    // A challenge is spent by its first answer, good or bad.
    auto it = challenges_.find((*body)["sfida"].get<std::string>());
    const bool usable = it != challenges_.end() && !it->second.used && it->second.device == id;
    if (usable) it->second.used = true;
    if (auto refused = signature_check(req, device->public_key)) return refused;
    if (!usable) return Refusal{401, "sfida", "challenge unknown, used or another device's"};
    if (now_locked() - it->second.issued_at > kChallengeLifetime)
      return Refusal{401, "sfida", "challenge answered after 60 seconds"};
    if (!account_active_) return Refusal{403, "account_non_attivo", ""};
    std::array<std::uint8_t, 32> raw{};
    randombytes_buf(raw.data(), raw.size());
    const std::string token = b64url(raw.data(), raw.size());
    sessions_[token] = Session{id, now_locked() + session_lifetime_};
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
    const auto characters = plain_characters(name);
    const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    if (!characters || *characters > 60 || (!name.empty() && (white(name.front()) || white(name.back()))))
      return Refusal{400, "richiesta", "nome untrimmed, over 60 characters or with control characters"};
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
                     {"creato_il", date_json(b.created_at)},
                     {"caricato_il", date_json(b.uploaded_at)},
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
    next_step_run(kBackupUpload);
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
      if (auto r = form_check(req, Expect{Body::Upload, true, true})) {
        refusal = r;
      } else if (req.get_header_value_count("Quorel-Sha256") != 1 || sha.size() != 64 ||
                 !std::all_of(sha.begin(), sha.end(),
                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        refusal = Refusal{400, "richiesta", "Quorel-Sha256 missing or not 64 lower-case hex digits"};
      } else if (req.get_header_value_count("Content-Length") != 1 || length.empty() || length.size() > 19 ||
                 !std::all_of(length.begin(), length.end(), ::isdigit)) {
        refusal = Refusal{411, "richiesta", "upload without a Content-Length"};
      } else {
        for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(std::stoi(sha.substr(2 * i, 2), nullptr, 16));
        declared = std::stoull(length);
        refusal = session_check(req, device, true, digest);
      }
      if (!refusal && device->paused) refusal = Refusal{403, "dispositivo_in_pausa", ""};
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
    auto run = std::make_shared<DownloadRun>();
    last_download_ = run;
    auto step = [source, buffer, run, size, cut](httplib::DataSink& sink) {
      const std::uint64_t sent = run->sent;
      if (sent >= cut && sent < size) return false;  // cut short: the connection closes
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer->size(), size - sent, cut - sent}));
      const std::size_t got = (*source)(sent, buffer->data(), n);
      if (got != n) return false;
      if (!sink.write(buffer->data(), n)) return false;
      run->sent += n;
      return true;
    };
    auto ended = [run](bool) { run->ended = true; };
    if (shape.chunked) {
      res.set_chunked_content_provider(
          "application/vnd.quorel-backup",
          [step, run, size](std::size_t, httplib::DataSink& sink) {
            if (run->sent == size) {
              sink.done();
              return true;
            }
            return step(sink);
          },
          ended);
    } else {
      res.set_content_provider(
          size, "application/vnd.quorel-backup",
          [step](std::size_t, std::size_t, httplib::DataSink& sink) { return step(sink); }, ended);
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
  std::map<std::string, std::function<void()>> next_steps_;
  std::vector<Recorded> recorded_;
  std::vector<std::string> refusals_;
  std::map<std::string, LinkRequest> links_;
  std::vector<Device> devices_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Challenge> challenges_;
  std::map<std::string, std::int64_t> signatures_;  // accepted signatures, with their times
  bool repeats_allowed_ = false;
  DateForm date_form_ = DateForm::UnixSeconds;
  std::vector<StoredBackup> backups_;
  std::optional<std::filesystem::path> backup_folder_;
  std::optional<std::uint64_t> quota_;
  std::size_t vault_limit_ = 100;
  DownloadShape download_shape_;
  std::shared_ptr<DownloadRun> last_download_;
};

// The sync transport of the service's tests: cpp-httplib to 127.0.0.1, a new connection a request,
// redirects not followed, the user agent of the program's own; a reply body collected up to the
// request's limit, or streamed to the request's sink after its head was shown to the request.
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
    httplib::Headers headers{{"User-Agent", "Quorel-Vedu"}};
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
    SyncHttpReply reply;
    auto head = [&reply](const httplib::Response& response) {
      reply.status = response.status;
      reply.headers.clear();
      for (const auto& [n, v] : response.headers) {
        std::string name = n;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        reply.headers.emplace_back(std::move(name), v);
      }
    };
    if (request.method == "GET") {
      if (!content_type.empty()) headers.emplace("Content-Type", content_type);
      // Streamed, as a connection delivers it: the head first, then the body as it comes.
      httplib::Result result = client.Get(
          path, headers,
          [&](const httplib::Response& response) {
            head(response);
            return !request.head_check || request.head_check(reply);
          },
          [&](const char* data, std::size_t size) {
            const std::string_view chunk(data, size);
            if (request.body_sink) return request.body_sink(chunk);
            if (reply.body.size() < request.max_body)
              reply.body.append(chunk.substr(0, static_cast<std::size_t>(request.max_body - reply.body.size())));
            return true;
          });
      if (!result) return std::nullopt;
      return reply;
    }
    httplib::Result result = request.method == "POST" ? client.Post(path, headers, body, content_type)
                                                      : client.Delete(path, headers, body, content_type);
    if (!result) return std::nullopt;
    head(*result);
    if (request.head_check && !request.head_check(reply)) return std::nullopt;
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
