/*
 * Drives CurlBreachApi over real HTTP against a small range server on a loopback port, both
 * directly through fetch_ranges and through core::breach_check_ranges. Each test builds its own
 * RangeServer, so request counts start at zero, loads bodies with serve() where it needs them, and
 * gets a permitted client from client_for(). The server counts requests by prefix, which lets
 * tests check what was not sent as well as what came back. Its reserved prefixes select the faulty
 * and slow replies.
 */
#include "quorel/platform/breach_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorel::platform {
namespace {

using core::BreachError;

// Writes the low 24 bits of n as six hex digits at the end of 35 F's, so different small numbers
// give different suffixes: 26 ends in 00001A.
std::string padding_line(int n) {
  std::string s(35, 'F');
  for (std::size_t i = 0; i < 6; ++i) s[34 - i] = "0123456789ABCDEF"[(n >> (4 * i)) & 15];
  return s + ":0\r\n";
}

// A range service on 127.0.0.1 answering in the real format: suffix:count lines, padding lines
// with count 0, CRLF line ends. A few reserved prefixes misbehave on purpose.
class RangeServer {
 public:
  RangeServer() {
    // Only five upper-case hex digits match. A request for anything else gets the library's 404
    // and is not counted.
    server_.Get(R"(/range/([0-9A-F]{5}))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string prefix = req.matches[1];
      {
        // The lock ends with this block, before any slow reply, so a test can read the counters
        // while a request is still being served.
        std::lock_guard lock(mutex_);
        ++requests_[prefix];
        if (req.get_header_value("Add-Padding") != "true" || req.get_header_value("User-Agent") != "Quorel-Vedu")
          ++bad_headers_;
      }
      if (prefix == "00302") {
        res.set_redirect("https://example.invalid/elsewhere");
        return;
      }
      // The body is well formed, so the status alone has to make the client refuse it.
      if (prefix == "00500") {
        res.status = 500;
        res.set_content(padding_line(1), "text/plain");
        return;
      }
      // 204 is a success status too, but still not the 200 the client must insist on.
      if (prefix == "00204") {
        res.status = 204;
        return;
      }
      if (prefix == "00503") {
        res.status = 503;
        return;
      }
      // The bytes FF and FE cannot occur in UTF-8; the line after them is valid.
      if (prefix == "0FFFF") {
        res.set_content(std::string("\xFF\xFE") + padding_line(2), "text/plain");
        return;
      }
      // After the delay it goes on to the normal reply, so a client that waits long enough
      // succeeds.
      if (prefix == "0DE1A") {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      }
      std::string body;
      {
        std::lock_guard lock(mutex_);
        auto it = bodies_.find(prefix);
        if (it != bodies_.end()) body = it->second;
      }
      // A prefix with no body set, or with an empty one, gets five padding lines and therefore no
      // hit.
      if (body.empty())
        for (int i = 0; i < 5; ++i) body += padding_line(i);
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

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/range/"; }
  void serve(const std::string& prefix, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[prefix] = std::move(body);
  }
  int requests(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    // Asking about a prefix never requested adds an entry of 0, which leaves total_requests()
    // unchanged.
    return requests_[prefix];
  }
  int total_requests() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [p, count] : requests_) n += count;
    return n;
  }
  int bad_headers() {
    std::lock_guard lock(mutex_);
    return bad_headers_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards bodies_, requests_ and bad_headers_, which the server's threads and the test both
  // touch.
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> requests_;
  int bad_headers_ = 0;
};

// Grants the loopback permission that plain HTTP needs. The default limit of 15 s is well above
// the 2.5 s slow reply, so that reply does not time out unless a test asks for less.
CurlBreachApi client_for(const RangeServer& server, long request_timeout_ms = 15'000) {
  BreachClientOptions o;
  o.base_url = server.base();
  o.allow_loopback_http = true;
  o.request_timeout_ms = request_timeout_ms;
  return CurlBreachApi(o);
}

std::vector<std::string> prefixes(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

core::BreachCandidate candidate(std::uint8_t n, std::string_view password) {
  core::Id id{};
  // The number goes into the first byte of the id, which the tests read back as id[0]; the others
  // stay zero.
  id[0] = n;
  return *core::breach_candidate_new(id, password);
}

// Drops the five characters sent as the range prefix, leaving what the reply's lines list.
std::string suffix_of(const core::BreachCandidate& c) { return std::string(c.digest.view().substr(5)); }

TEST(BreachClient, HitsCountsAndOneRequestPerSharedPrefix) {
  RangeServer server;
  std::vector<core::BreachCandidate> cands;
  cands.push_back(candidate(1, "password"));
  cands.push_back(candidate(2, "correct horse battery staple"));
  // Same password as the first candidate under another id: one request must serve both, and both
  // must be reported.
  cands.push_back(candidate(3, "password"));
  cands.push_back(candidate(4, "a password nobody ever used 7f3k"));
  // Lower-case suffix in the reply for the second one; padding all around.
  std::string second = suffix_of(cands[1]);
  for (char& c : second) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  server.serve(core::pwned_range_prefix(cands[0].digest.view()),
               padding_line(7) + suffix_of(cands[0]) + ":9545824\r\n" + padding_line(8));
  // The reply ends in a blank line, which must not count as malformed.
  server.serve(core::pwned_range_prefix(cands[1].digest.view()), padding_line(9) + second + ":145\r\n\r\n");

  CurlBreachApi api = client_for(server);
  const auto out = core::breach_check_ranges(cands, api);
  ASSERT_TRUE(out.has_value()) << int(out.error());
  EXPECT_EQ(out->checked, 4u);
  ASSERT_EQ(out->breached.size(), 3u);
  EXPECT_EQ(out->breached[0].id[0], 1);
  EXPECT_EQ(out->breached[0].count, 9545824u);
  EXPECT_EQ(out->breached[1].id[0], 2);
  EXPECT_EQ(out->breached[1].count, 145u);
  EXPECT_EQ(out->breached[2].id[0], 3);
  EXPECT_EQ(server.requests(core::pwned_range_prefix(cands[0].digest.view())), 1);
  // Four candidates, but two share a prefix, so three requests. The fourth finds only padding and
  // is checked without being breached.
  EXPECT_EQ(server.total_requests(), 3);
  EXPECT_EQ(server.bad_headers(), 0);
}

TEST(BreachClient, OnlyTwoHundredIsAReply) {
  RangeServer server;
  CurlBreachApi api = client_for(server);
  for (const char* p : {"00302", "00500", "00204", "00503"}) {
    SCOPED_TRACE(p);
    // The faulty prefix sits between two good ones, so the call has to fail after one success and
    // before the last request.
    const auto got = api.fetch_ranges(prefixes({"ABCDE", p, "12345"}), {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), BreachError::Unreachable);
  }
  EXPECT_EQ(server.requests("12345"), 0);  // the first failure ends the call
}

TEST(BreachClient, BodySizeBoundaryAndText) {
  RangeServer server;
  // Exactly 4 MiB of 57-byte lines and blank lines: accepted. One byte more: refused.
  const std::string line = std::string(35, 'A') + ":0000000000000000000\r\n";
  std::string body;
  while (body.size() + line.size() <= core::kPwnedMaxBody) body += line;
  while (body.size() < core::kPwnedMaxBody) body += "\n";
  // With 4,194,304 bytes allowed, 73,584 lines take 4,194,288 and 16 newlines fill the rest.
  server.serve("AAAAA", body);
  // The extra byte is one more blank line, so only the size can cause the refusal.
  server.serve("BBBBB", body + "\n");
  CurlBreachApi api = client_for(server);
  const auto exact = api.fetch_ranges(prefixes({"AAAAA"}), {});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->front().size(), core::kPwnedMaxBody);
  EXPECT_EQ(api.fetch_ranges(prefixes({"BBBBB"}), {}).error(), BreachError::BadResponse);
  EXPECT_EQ(api.fetch_ranges(prefixes({"0FFFF"}), {}).error(), BreachError::BadResponse);
}

TEST(BreachClient, MalformedLineFailsTheWholeCheck) {
  RangeServer server;
  std::vector<core::BreachCandidate> cands;
  cands.push_back(candidate(1, "password"));
  cands.push_back(candidate(2, "123456"));
  server.serve(core::pwned_range_prefix(cands[0].digest.view()), suffix_of(cands[0]) + ":5\r\n");
  // The plus sign is the only thing wrong here. The other range holds a valid hit, yet no partial
  // result may come back.
  server.serve(core::pwned_range_prefix(cands[1].digest.view()), padding_line(1) + suffix_of(cands[1]) + ":+3\r\n");
  CurlBreachApi api = client_for(server);
  const auto out = core::breach_check_ranges(cands, api);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), BreachError::BadResponse);
}

TEST(BreachClient, PlainHttpAndBadAddressesAreRefused) {
  RangeServer server;
  BreachClientOptions o;
  o.base_url = server.base();  // plain HTTP without the test permission
  CurlBreachApi strict(o);
  EXPECT_EQ(strict.fetch_ranges(prefixes({"ABCDE"}), {}).error(), BreachError::Unreachable);
  o.allow_loopback_http = true;
  o.base_url = "http://localhost.example:1/range/";  // loopback permission covers 127.0.0.1 only
  EXPECT_EQ(CurlBreachApi(o).fetch_ranges(prefixes({"ABCDE"}), {}).error(), BreachError::Unreachable);
  // The strict client was aimed at this server with a prefix it would count, so zero shows the
  // refusal came before anything was sent.
  EXPECT_EQ(server.total_requests(), 0);
  // This client has the loopback permission, so the two failures below cannot come from the
  // address rule.
  CurlBreachApi api = client_for(server);
  EXPECT_EQ(api.fetch_ranges(prefixes({"abcde"}), {}).error(), BreachError::Unreachable);  // not a prefix
  EXPECT_EQ(api.fetch_ranges(prefixes({"AB/DE"}), {}).error(), BreachError::Unreachable);
}

TEST(BreachClient, CancellationBetweenAndDuringRequests) {
  RangeServer server;
  CurlBreachApi api = client_for(server);
  int asked = 0;
  // Stops once the first reply is in: the second request is never sent.
  core::BreachCancel after_first = [&] { return server.total_requests() >= 1 && ++asked > 0; };
  EXPECT_EQ(api.fetch_ranges(prefixes({"11111", "22222", "33333"}), after_first).error(), BreachError::Cancelled);
  EXPECT_EQ(server.requests("22222"), 0);

  // Atomic because the locker thread writes it while the fetch reads it.
  std::atomic<bool> stop{false};
  core::BreachCancel flag = [&] { return stop.load(); };
  std::thread locker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const auto got = api.fetch_ranges(prefixes({"0DE1A"}), flag);  // the server takes 2.5 s
  locker.join();
  EXPECT_EQ(got.error(), BreachError::Cancelled);
  // The stop comes at 200 ms and the reply not before 2500 ms, so returning within 2000 ms proves
  // the running request was broken off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(BreachClient, RequestTimeOutIsUnreachable) {
  RangeServer server;
  CurlBreachApi api = client_for(server, 300);
  // The 300 ms limit runs out long before the 2.5 s reply. No cancel function is passed, and a
  // time-out must be reported as Unreachable, not Cancelled.
  EXPECT_EQ(api.fetch_ranges(prefixes({"0DE1A"}), {}).error(), BreachError::Unreachable);
}

}  // namespace
}  // namespace quorel::platform
