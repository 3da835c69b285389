#pragma once
// A breached-password range service on 127.0.0.1 in the real format: "SUFFIX:COUNT" lines with
// CRLF, each reply padded with count-0 lines. Records every prefix asked and whether every request
// asked for padding. Header-only: the test binaries that use it link cpp-httplib.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorel::service::testing {

class RangeServer {
 public:
  RangeServer() {
    server_.Get(R"(/range/([0-9A-F]{5}))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string prefix = req.matches[1];
      std::function<void()> hook;
      std::string body;
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(prefix);
        padded_ = padded_ && req.get_header_value("Add-Padding") == "true";
        hook = on_request_;
        if (auto it = bodies_.find(prefix); it != bodies_.end()) body = it->second;
      }
      if (hook) hook();
      for (int i = 0; i < 3; ++i) body += padding_line(i);
      res.set_content(body, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RangeServer() {
    server_.stop();
    thread_.join();
  }
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  // The lines answered for `prefix`, before the padding.
  void body(const std::string& prefix, std::string text) {
    std::lock_guard lock(mutex_);
    bodies_[prefix] = std::move(text);
  }
  // Runs on the server's thread inside each request, before it is answered.
  void on_request(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_request_ = std::move(hook);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  bool padded() {
    std::lock_guard lock(mutex_);
    return padded_;
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/range/"; }

  // A count-0 line whose suffix no test password has.
  static std::string padding_line(int n) {
    std::string s(35, 'F');
    for (std::size_t i = 0; i < 6; ++i) s[34 - i] = "0123456789ABCDEF"[(n >> (4 * i)) & 15];
    return s + ":0\r\n";
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> asked_;
  std::function<void()> on_request_;
  bool padded_ = true;
};

}  // namespace quorel::service::testing
