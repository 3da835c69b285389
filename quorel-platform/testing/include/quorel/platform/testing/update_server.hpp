/*
 * Runs an HTTPS server on its own thread and gives tests the means to feed it: file helpers, a
 * process runner, base64 and a minisign key pair. cert.pem and key.pem must already be in the
 * folder given to the constructor, as make_certificate leaves them. A test sets the next answers
 * through the setters, points the client at origin() with ca_file(), then reads back what arrived
 * with seen() and deletions(). Handlers run on the server's threads, so the answers and the record
 * share one mutex.
 */
#pragma once
// An update server on 127.0.0.1 over TLS, with a certificate made at test time: it answers the
// update endpoint with a release description, serves the package, and takes installation-id
// deletions. Packages are signed with Debian's `minisign` tool and a key made by the test.
// Records every request. Header-only: the test binaries that use it link cpp-httplib and OpenSSL.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorel/platform/testing/tls_certificate.hpp"

extern char** environ;

namespace quorel::platform::testing {

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void file_put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with an argument vector and its output on /dev/null; true on exit status 0.
inline bool program_run(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a program that asks a question reads end of file instead of waiting
  // on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The p variant looks the program up in PATH, so a bare "minisign" is enough. It returns the
  // error number itself, and the child gets this process's environment.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  // A child ended by a signal has no exit status and counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
  // neighbours in the 24-bit group.
  auto octet = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  // Three bytes become four characters of six bits each: "Man" is 0x4D616E and gives "TWFu".
  // Writing i + 2 < size() rather than subtracting from size() avoids unsigned wrap on inputs
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (octet(i) << 16) | (octet(i + 1) << 8) | octet(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes remain; the missing bits count as zero and '=' fills the group to four: "M"
  // gives "TQ==", "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned v = octet(i) << 16;
    if (i + 1 < bytes.size()) v |= octet(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A minisign key pair without a password, in its own folder.
struct MinisignKeys {
  std::filesystem::path dir;
  bool made = false;

  explicit MinisignKeys(std::filesystem::path folder, const std::string& name = "key") : dir(std::move(folder)) {
    // -W makes the key without a password, so sign() needs no prompt; -f replaces a pair already
    // there.
    made = program_run({"minisign", "-G", "-W", "-f", "-p", (dir / (name + ".pub")).string(), "-s",
                        (dir / (name + ".key")).string()}) ;
    // Both paths are set even when generation failed, so check made before using them.
    pub = dir / (name + ".pub");
    sec = dir / (name + ".key");
  }
  // The configuration's form: the base64 text of the public-key file.
  std::string config_pubkey() const { return base64(file_text(pub)); }
  // Signs the file; the signature file's base64 text, or empty on failure.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const {
    // The signature lands beside the signed file, with .minisig added to its full name, and a
    // later signing of the same file uses the same path.
    const auto sig = file.string() + ".minisig";
    std::vector<std::string> args{"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x", sig, "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    if (!program_run(std::move(args))) return {};
    return base64(file_text(sig));
  }

  std::filesystem::path pub;
  std::filesystem::path sec;
};

class UpdateServer {
 public:
  struct Seen {
    std::string method;
    std::string path;  // with the query
    std::string installation;  // the "Quorel-Installation" header, empty when absent
    // Tells a header sent with an empty value from one not sent, which installation alone cannot.
    bool had_installation = false;
    std::string user_agent;
    bool had_content_type = false;    // "Content-Type" present
    bool had_content_length = false;  // "Content-Length" present
  };

  explicit UpdateServer(const std::filesystem::path& dir)
      : server_((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()), ca_(dir / "cert.pem") {
    // Matches GET only; deletions under /v1/ have their own route below.
    server_.Get(R"(/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // record() takes the same non-recursive mutex and releases it on return, so it must run
      // before this lock.
      std::lock_guard lock(mutex_);
      res.status = release_status_;
      if (!redirect_.empty()) res.set_header("Location", redirect_);
      if (release_status_ == 200) res.set_content(release_, "application/json");
    });
    server_.Get(R"(/pkg/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      res.status = package_status_;
      if (package_status_ == 200) res.set_content(package_, "application/octet-stream");
    });
    server_.Delete(R"(/v1/installazioni/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      const std::string id = req.matches[1];
      // find() leaves the map as it is for ids without a set status, where operator[] would add an
      // entry with status 0.
      if (auto it = delete_status_.find(id); it != delete_status_.end()) {
        res.status = it->second;
        if (it->second == 302) res.set_header("Location", "https://127.0.0.1/elsewhere");
      } else {
        res.status = 204;
      }
      // The sleep holds mutex_, so the setters, seen() and deletions() wait it out too. The
      // request is already recorded by then.
      if (delete_delay_) std::this_thread::sleep_for(*delete_delay_);
    });
    // Binding before the thread starts makes the system-chosen port known to origin() as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() {
    // listen_after_bind() returns only after stop(), so joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  // The handlers and the thread hold this object's address, so it must stay where it was built.
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  bool valid() const { return port_ > 0; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return ca_.string(); }
  std::string package_url() const { return origin() + "/pkg/quorel"; }

  // The answer to the update endpoint: 200 with this description.
  void release(std::string json) {
    std::lock_guard lock(mutex_);
    release_ = std::move(json);
    release_status_ = 200;
    redirect_.clear();
  }
  void release_status(int status, std::string location = {}) {
    std::lock_guard lock(mutex_);
    // Leaving out the location drops an earlier redirect. The stored description stays, but is
    // sent only with status 200.
    release_status_ = status;
    redirect_ = std::move(location);
  }
  void package(std::string bytes, int status = 200) {
    std::lock_guard lock(mutex_);
    package_ = std::move(bytes);
    package_status_ = status;
  }
  // The status a deletion of this id is answered with (204 when not set).
  void delete_status(const std::string& id, int status) {
    std::lock_guard lock(mutex_);
    delete_status_[id] = status;
  }
  void delete_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delete_delay_ = delay;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> deletions() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : seen_)
      if (s.method == "DELETE") out.push_back(s.path.substr(std::string("/v1/installazioni/").size()));
    return out;
  }

  // A release description in the facility's format.
  static std::string release_json(const std::string& version, const std::string& url, const std::string& signature,
                                  const std::string& extra = {}) {
    // Values are pasted in without JSON escaping, so they must not hold quotes or backslashes.
    // extra goes right before the closing brace and must bring its own comma, as in ,"size":5.
    return R"({"version":")" + version + R"(","notes":"Note di )" + version + R"(","url":")" + url +
           R"(","signature":")" + signature + "\"" + extra + "}";
  }

 private:
  void record(const httplib::Request& req) {
    Seen s;
    s.method = req.method;
    s.path = req.target;
    s.had_installation = req.has_header("Quorel-Installation");
    s.installation = req.get_header_value("Quorel-Installation");
    s.user_agent = req.get_header_value("User-Agent");
    s.had_content_type = req.has_header("Content-Type");
    s.had_content_length = req.has_header("Content-Length");
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }

  httplib::SSLServer server_;
  std::filesystem::path ca_;
  std::thread thread_;
  int port_ = 0;
  // Guards each field declared below it.
  std::mutex mutex_;
  std::string release_;
  // Until release() or release_status() is called, the update endpoint answers 204 without a body.
  int release_status_ = 204;
  std::string redirect_;
  std::string package_;
  int package_status_ = 200;
  std::map<std::string, int> delete_status_;
  std::optional<std::chrono::milliseconds> delete_delay_;
  std::vector<Seen> seen_;
};

}  // namespace quorel::platform::testing
