/*
 * Checks passwords against a breach range service: the vault's logins are hashed, grouped by hash
 * prefix, and the replies are matched to find breached items. Most tests go over HTTP to a local
 * range server through a small client that follows the same contract as the real adapter; the last
 * one uses a scripted double. They cover hits and counts, the setting that turns the check off,
 * malformed replies, an unreachable service, and a vault locked or exchanged while requests are
 * under way. The breach setting has to be enabled and a vault opened before a check can run.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "quorel/core/breach.hpp"
#include "tools_internal.hpp"
#include "quorel/service/testing/range_server.hpp"
#include "vault_fixture.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

// SHA-1 of "password" and of "hunter2" (prefix, suffix).
constexpr const char* kPasswordPrefix = "5BAA6";
// The 35 characters that follow the 5-character prefix in the 40-character hash. The prefix is
// what the client sends; the suffix is looked for in the reply.
constexpr const char* kPasswordSuffix = "1EC41E8670B0E3FBB137F773CF1EC821A1D";
constexpr const char* kHunterPrefix = "F3BBB";

using testing::RangeServer;

// The range client's contract over plain HTTP to the test server: one GET per prefix with
// "Add-Padding: true", only a 200 is a reply, the cancel hook asked before every request.
class LoopbackRangeApi final : public core::BreachApi {
 public:
  explicit LoopbackRangeApi(int port) : port_(port) {}
  // Gives one body per prefix in the order asked, so a caller can match them by position. Any
  // failure drops the bodies gathered so far: there is no partial answer.
  std::expected<std::vector<std::string>, core::BreachError> fetch_ranges(std::span<const std::string> prefixes,
                                                                          const core::BreachCancel& cancelled) override {
    httplib::Client client("127.0.0.1", port_);
    std::vector<std::string> out;
    for (const auto& p : prefixes) {
      if (cancelled && cancelled()) return std::unexpected(core::BreachError::Cancelled);
      auto res = client.Get("/range/" + p, {{"Add-Padding", "true"}});
      if (!res || res->status != 200) return std::unexpected(core::BreachError::Unreachable);
      out.push_back(res->body);
    }
    // Asked once more after the last reply, or a lock that came during the last request would go
    // unnoticed.
    if (cancelled && cancelled()) return std::unexpected(core::BreachError::Cancelled);
    return out;
  }

 private:
  int port_;
};

class BreachTest : public VaultTest {
 protected:
  RangeServer server;

  // A service whose breach adapter talks to the test server.
  void start_with_server() {
    Adapters adapters = d.adapters();
    // The double is exchanged for the HTTP client before the adapters are moved into the service.
    adapters.breach = std::make_unique<LoopbackRangeApi>(server.port());
    start_with(std::move(adapters));
    breach_check_enable();
  }

  // Six items of which three are checked: 1 and 3 share a password and 2 has another. The fourth,
  // built with a time and a true flag, the fifth with its empty password and the note are left
  // out, which is why the tests expect checked to be 3.
  void fill() {
    std::vector<std::pair<core::Id, core::Item>> items;
    items.emplace_back(ordered_id(1), login_item({"A", "", "ann", "password", ""}));
    items.emplace_back(ordered_id(2), login_item({"B", "", "bob", "hunter2", ""}));
    items.emplace_back(ordered_id(3), login_item({"C", "", "cid", "password", ""}));
    items.emplace_back(ordered_id(4), login_item({"T", "", "tom", "password", "", 1'700'000'000, true}));
    items.emplace_back(ordered_id(5), login_item({"E", "", "eve", "", ""}));
    items.emplace_back(ordered_id(6), kind_item(core::ItemKind::Note, "N"));
    put(std::move(items));
  }
};

TEST_F(BreachTest, HitsAgainstTheRangeServer) {
  start_with_server();
  open_vault();
  fill();
  // The empty line after the entry is part of the test: the parser has to pass over it.
  server.body(kPasswordPrefix, std::string(kPasswordSuffix) + ":3861493\r\n\r\n");
  auto report = breach_check_run(*service);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->checked, 3u);
  ASSERT_EQ(report->breached.size(), 2u);
  EXPECT_EQ(report->breached[0].id, core::id_to_hex(ordered_id(1)));
  EXPECT_EQ(report->breached[0].count, 3861493u);
  EXPECT_EQ(report->breached[1].id, core::id_to_hex(ordered_id(3)));
  // One request per distinct prefix, in order of first appearance.
  EXPECT_EQ(server.asked(), (std::vector<std::string>{kPasswordPrefix, kHunterPrefix}));
}

TEST_F(BreachTest, SettingOffAndEmptyVault) {
  start_with_server();
  {
    std::lock_guard lock(service->settings_lock);
    // Set straight in the service's settings under their lock, to get the off state that
    // breach_check_enable() undoes later.
    service->settings.settings.breach_check = false;
  }
  open_vault();
  fill();
  EXPECT_EQ(breach_check_run(*service).error(),
            (AppError{"controllo delle password trapelate disattivato nelle impostazioni", ErrorKind::Unsupported}));
  breach_check_enable();
  lock_vault(*service);
  EXPECT_EQ(breach_check_run(*service).error(), vault_locked_error());
  open_vault("Vuota");
  auto report = breach_check_run(*service);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->checked, 0u);
  EXPECT_TRUE(report->breached.empty());
  // Covers the whole test: neither the refused calls nor the empty vault sent a prefix.
  EXPECT_TRUE(server.asked().empty());
}

TEST_F(BreachTest, MalformedReplyFailsTheWholeCheck) {
  start_with_server();
  open_vault();
  fill();
  // A count with a plus sign is not plain digits. The reply is refused as a whole, instead of
  // reporting the password as not found.
  server.body(kPasswordPrefix, std::string(kPasswordSuffix) + ":+12\r\n");
  EXPECT_EQ(breach_check_run(*service).error(),
            (AppError{"risposta del servizio delle password trapelate non valida", ErrorKind::Io}));
}

TEST_F(BreachTest, LockDuringTheRequests) {
  start_with_server();
  open_vault();
  fill();
  // The vault is locked while the first request is answered: the second is never sent.
  server.on_request([this] { lock_vault(*service); });
  EXPECT_EQ(breach_check_run(*service).error(), vault_locked_error());
  EXPECT_EQ(server.asked().size(), 1u);

  // Another vault opened right after the lock: the check still stops.
  server.on_request(nullptr);
  open_vault("Riaperta");
  put_one(login_item({"A", "", "ann", "password", ""}));
  put_one(login_item({"B", "", "bob", "hunter2", ""}));
  // The hook removes itself first so that it runs once, then locks the vault and opens another
  // while the check waits for its reply. An open session is thus not enough: it must be the one
  // the check started with.
  server.on_request([this] {
    server.on_request(nullptr);
    lock_vault(*service);
    open_vault("Diversa");
  });
  EXPECT_EQ(breach_check_run(*service).error(), vault_locked_error());
  // The server's list keeps growing over the test: one request from the first check and one from
  // this one.
  EXPECT_EQ(server.asked().size(), 2u);
}

TEST_F(VaultTest, BreachDoubleFailuresAndCancel) {
  start();
  breach_check_enable();
  open_vault();
  put_one(login_item({"A", "", "ann", "password", ""}));
  d.breach->failure = core::BreachError::Unreachable;
  EXPECT_EQ(breach_check_run(*service).error(),
            (AppError{"servizio delle password trapelate non raggiungibile", ErrorKind::Io}));
  d.breach->failure.reset();
  // The double's hook locks the vault before the request is recorded, so the list of asked
  // prefixes stays empty.
  d.breach->before_each = [this] { lock_vault(*service); };
  EXPECT_EQ(breach_check_run(*service).error(), vault_locked_error());
  EXPECT_TRUE(d.breach->asked.empty());
}

}  // namespace
}  // namespace quorel::service::test
