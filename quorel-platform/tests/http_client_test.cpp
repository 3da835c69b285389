// The request layer against a server of the test's own on 127.0.0.1: methods and bodies as sent,
// headers as received, streamed bodies both ways, and each way a transfer can fail.

#include "quorel/platform/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace quorel::platform {
namespace {

struct Seen {
  std::string method, path, body, content_type;
};

class EchoServer {
 public:
  EchoServer() {
    const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_ = {req.method, req.path, req.body, req.get_header_value("Content-Type")};
      }
      res.set_header("X-Answer", "  forty two ");
      res.set_content(req.method + " " + req.body, "text/plain");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(5000, 'x'), "text/plain"); });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EchoServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  Seen seen_;
};

HttpClient loopback_client(std::uint64_t max_body = 4096, long timeout_ms = 15'000) {
  HttpOptions o;
  o.allow_loopback_http = true;
  o.max_body = max_body;
  o.request_timeout_ms = timeout_ms;
  return HttpClient(o);
}

TEST(HttpClient, MethodsAndBodiesAsSent) {
  EchoServer server;
  auto client = loopback_client();
  struct Case {
    const char* method;
    std::string body;
  };
  const Case cases[] = {{"GET", ""}, {"POST", R"({"a":1})"}, {"PUT", "payload"}, {"DELETE", ""}, {"POST", ""}};
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/echo");
    request.body = c.body;
    request.headers = {{"Content-Type", "application/json"}};
    auto reply = client.send(request);
    ASSERT_TRUE(reply.has_value()) << c.method;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::string(c.method) + " " + c.body);
    EXPECT_EQ(server.seen().method, c.method);
    EXPECT_EQ(server.seen().body, c.body);
    EXPECT_EQ(reply->header("x-ANSWER"), "forty two");
    EXPECT_EQ(reply->header("X-Missing"), std::nullopt);
  }
}

TEST(HttpClient, StreamedBodiesBothWays) {
  EchoServer server;
  auto client = loopback_client(1 << 20);
  const std::string payload(100'000, 'p');
  std::size_t offset = 0;
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/echo");
  request.body_size = payload.size();
  request.body_source = [&](std::span<char> buffer) -> std::optional<std::size_t> {
    const std::size_t n = std::min(buffer.size(), payload.size() - offset);
    std::copy_n(payload.data() + offset, n, buffer.data());
    offset += n;
    return n;
  };
  std::string streamed;
  request.body_sink = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  auto reply = client.send(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(server.seen().body, payload);
  EXPECT_EQ(streamed, "PUT " + payload);
  EXPECT_TRUE(reply->body.empty());

  // Streamed under another method, it keeps that method.
  offset = 0;
  streamed.clear();
  request.method = "POST";
  ASSERT_TRUE(client.send(request).has_value());
  EXPECT_EQ(server.seen().method, "POST");
  EXPECT_EQ(streamed, "POST " + payload);

  // A sink that refuses ends the transfer; so does a source that fails.
  request.body_source = nullptr;
  request.method = "GET";
  request.body_sink = [](std::string_view) { return false; };
  EXPECT_EQ(client.send(request).error(), HttpFailure::Aborted);
  request.method = "PUT";
  request.body_sink = nullptr;
  request.body_source = [](std::span<char>) -> std::optional<std::size_t> { return std::nullopt; };
  EXPECT_EQ(client.send(request).error(), HttpFailure::Aborted);
}

TEST(HttpClient, FailuresByKind) {
  EchoServer server;
  HttpRequest big{.url = server.url("/big")};
  EXPECT_EQ(loopback_client(4999).send(big).error(), HttpFailure::TooLarge);
  EXPECT_TRUE(loopback_client(5000).send(big).has_value());

  // A redirect is the answer, never followed.
  auto moved = loopback_client().send({.url = server.url("/moved")});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("location"), "/echo");

  EXPECT_EQ(loopback_client(4096, 300).send({.url = server.url("/slow")}).error(), HttpFailure::TimedOut);
  HttpRequest cancelled{.url = server.url("/slow"), .cancelled = [] { return true; }};
  EXPECT_EQ(loopback_client().send(cancelled).error(), HttpFailure::Cancelled);

  // Plain HTTP only to the loopback server and only when allowed; other schemes never.
  HttpClient strict{HttpOptions{}};
  EXPECT_EQ(strict.send({.url = server.url("/echo")}).error(), HttpFailure::NotAllowed);
  for (const char* url : {"http://example.invalid/", "ftp://127.0.0.1/", "file:///etc/passwd", "https://", "http://127.0.0.10/"})
    EXPECT_EQ(loopback_client().send({.url = url}).error(), HttpFailure::NotAllowed) << url;
  EXPECT_EQ(loopback_client().send({.url = "http://127.0.0.1:1/"}).error(), HttpFailure::Unreachable);
}

}  // namespace
}  // namespace quorel::platform
