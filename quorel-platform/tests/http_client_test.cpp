// The request layer against a server of the test's own on 127.0.0.1: methods and bodies as sent,
// headers as received, streamed bodies both ways, and each way a transfer can fail.

#include "quorel/platform/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorel::platform {
namespace {

// Runs the HTTP client against a small server in the same process and checks both ends of each
// exchange. The server answers on its own thread, records the last request it echoed and sends the
// method and body back, so a test can compare what the client meant to send, what arrived and what
// was returned. That record is shared between threads and is guarded by a mutex. It is written
// before the reply leaves, so reading it after a successful send gives that very request. Other
// routes give a large body, a redirect and a late answer for the failure cases.
struct Seen {
  std::string method, path, body;
  // Each header as it arrived, or none when absent.
  std::optional<std::string> content_type, content_length, transfer_encoding;
};

std::optional<std::string> header_of(const httplib::Request& req, const char* name) {
  // An absent header would otherwise read as an empty string, and the tests need to tell the two
  // apart.
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

class EchoServer {
 public:
  EchoServer() {
    const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the record and is released before the reply is built.
        std::lock_guard lock(mutex_);
        seen_ = {req.method, req.path, req.body, header_of(req, "Content-Type"), header_of(req, "Content-Length"),
                 header_of(req, "Transfer-Encoding")};
      }
      // The outer spaces are deliberate: the client is expected to return the value without them.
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
      // Longer than the 300 ms limit of the timeout case and far shorter than the default 15 s, so
      // the default limit does not end it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    // The system picks a free port, and binding before the thread starts means port_ is settled
    // before a test asks for a URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EchoServer() {
    // Stopping comes first because the thread is inside the listen call; joining before that would
    // wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  Seen seen() {
    // Returns a copy made under the lock, so the caller's comparisons cannot mix two requests.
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
  // Needed for the test server: with default options the same address is refused as NotAllowed.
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
  // One client serves all the cases in turn, so a method or body left over from the previous
  // request would show up in the next.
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
    // Header names match whatever their case.
    EXPECT_EQ(reply->header("x-ANSWER"), "forty two");
    EXPECT_EQ(reply->header("X-Missing"), std::nullopt);
  }
}

// A request without a body announces none: no type and no length of the layer's own, whatever the
// method; with a body, its length and only the type the caller names.
TEST(HttpClient, OnlyABodyIsAnnounced) {
  EchoServer server;
  auto client = loopback_client();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* method;
    std::string body;
    Headers headers;
    std::optional<std::string> type, length;
  };
  // {"a":1} is 7 bytes long, hence "7". An empty POST still states a length of "0", while an empty
  // GET or DELETE states none.
  const Case cases[] = {
      {"GET", "", {}, std::nullopt, std::nullopt},
      {"DELETE", "", {}, std::nullopt, std::nullopt},
      {"DELETE", "", {{"Accept", "application/json"}}, std::nullopt, std::nullopt},
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}}, "application/json", "7"},
      {"DELETE", R"({"a":1})", {{"Content-Type", "application/json"}}, "application/json", "7"},
      {"POST", "a=b", {}, std::nullopt, "3"},
      {"POST", "", {}, std::nullopt, "0"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " '" + c.body + "'";
    HttpRequest request{.method = c.method, .url = server.url("/echo"), .headers = c.headers, .body = c.body};
    auto reply = client.send(request);
    ASSERT_TRUE(reply.has_value()) << what;
    const Seen seen = server.seen();
    EXPECT_EQ(seen.method, c.method) << what;
    EXPECT_EQ(seen.body, c.body) << what;
    EXPECT_EQ(seen.content_type, c.type) << what;
    EXPECT_EQ(seen.content_length, c.length) << what;
    // A body of known length goes out whole, not in chunks.
    EXPECT_EQ(seen.transfer_encoding, std::nullopt) << what;
  }
}

TEST(HttpClient, StreamedBodiesBothWays) {
  EchoServer server;
  // The reply is 100,004 bytes, well over the helper's default limit of 4096.
  auto client = loopback_client(1 << 20);
  const std::string payload(100'000, 'p');
  std::size_t offset = 0;
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/echo");
  // A source cannot tell its length beforehand, so the size is stated separately.
  request.body_size = payload.size();
  request.body_source = [&](std::span<char> buffer) -> std::optional<std::size_t> {
    // The last piece may be smaller than the buffer, and once everything is sent this gives 0;
    // failure is signalled by nullopt instead.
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
  // Bytes given to a sink are not also kept in the reply.
  EXPECT_TRUE(reply->body.empty());

  // Streamed under another method, it keeps that method.
  offset = 0;
  // The lambdas hold offset and streamed by reference, so both go back to their start before the
  // request is reused; otherwise the source would have nothing left to give.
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

// The reply's head is shown before its body: refused there, not one byte of the body is taken.
TEST(HttpClient, AHeadRefusedEndsTheTransferBeforeTheBody) {
  EchoServer server;
  auto client = loopback_client(1 << 20);
  // The accepting round shows that the route does deliver its body, which gives the zero bytes of
  // the refusing round their meaning.
  for (const bool accept : {true, false}) {
    std::optional<HttpResponse> head;
    std::size_t taken = 0;
    HttpRequest request{.url = server.url("/big")};
    request.head_check = [&](const HttpResponse& h) {
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
      // return a bool.
      EXPECT_EQ(taken, 0u) << "the head comes first";
      head = h;
      return accept;
    };
    request.body_sink = [&](std::string_view chunk) {
      taken += chunk.size();
      return true;
    };
    auto reply = client.send(request);
    ASSERT_TRUE(head) << accept;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), "5000");
    if (accept) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(taken, 5000u);
    } else {
      EXPECT_EQ(reply.error(), HttpFailure::Aborted);
      EXPECT_EQ(taken, 0u);
    }
  }
}

TEST(HttpClient, FailuresByKind) {
  EchoServer server;
  HttpRequest big{.url = server.url("/big")};
  // The body is exactly 5000 bytes: a limit of 4999 refuses it and 5000 lets it through, so the
  // limit itself is allowed.
  EXPECT_EQ(loopback_client(4999).send(big).error(), HttpFailure::TooLarge);
  EXPECT_TRUE(loopback_client(5000).send(big).has_value());

  // A redirect is the answer, never followed.
  auto moved = loopback_client().send({.url = server.url("/moved")});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("location"), "/echo");

  EXPECT_EQ(loopback_client(4096, 300).send({.url = server.url("/slow")}).error(), HttpFailure::TimedOut);
  // Cancelled from the first time it is asked, under the default 15 s limit, so the failure cannot
  // be taken for a timeout.
  HttpRequest cancelled{.url = server.url("/slow"), .cancelled = [] { return true; }};
  EXPECT_EQ(loopback_client().send(cancelled).error(), HttpFailure::Cancelled);

  // Plain HTTP only to the loopback server and only when allowed; other schemes never.
  HttpClient strict{HttpOptions{}};
  EXPECT_EQ(strict.send({.url = server.url("/echo")}).error(), HttpFailure::NotAllowed);
  for (const char* url : {"http://example.invalid/", "ftp://127.0.0.1/", "file:///etc/passwd", "https://", "http://127.0.0.10/"})
    EXPECT_EQ(loopback_client().send({.url = url}).error(), HttpFailure::NotAllowed) << url;
  // This address passes the URL rules, so the failure comes from connecting to a port where
  // nothing is expected to listen.
  EXPECT_EQ(loopback_client().send({.url = "http://127.0.0.1:1/"}).error(), HttpFailure::Unreachable);
}

}  // namespace
}  // namespace quorel::platform
