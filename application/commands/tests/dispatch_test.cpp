// Calls through the front door, the dispatcher, the pool and the envelope, with a table of dummy
// commands standing in for the real ones.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "quorel/commands/command_table.hpp"
#include "quorel/records/vault_replies.hpp"

namespace quorel::commands {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Harness;
using records::ErrorKind;
using records::ErrorReply;

// A door the tests open by hand; jobs wait at it (never longer than the limit, so a fault fails
// the test instead of hanging it).
class Gate {
 public:
  // Counts the caller in and notifies before sleeping, because await_waiters sleeps on the same
  // condition variable and must see the new count. Returns true at once if the door is already
  // open, and false if the limit passes with it still closed.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }
  // The door stays open until reset, so a wait that comes after open passes straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The gate is global and outlives a test, so a test that uses it resets it first. Call it with
  // nobody at the door: a waiter notified by open but not yet awake would find the door closed
  // again.
  void reset() {
    std::lock_guard lock(mutex_);
    open_ = false;
    waiting_ = 0;
  }
  // Counts arrivals since the last reset, not callers still inside, since wait never lowers the
  // count. With n = 1 it returns as soon as one job has reached the door.
  bool await_waiters(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// The jobs are named as template arguments of the table, so they are plain functions and share
// state with the tests through globals like these.
Gate g_key_touch;              // hardware_key_status waits here until hardware_key_cancel opens it
std::atomic<int> g_jobs_run{0};  // jobs of item_get that ran
std::atomic<int> g_reveals{0};   // item_reveal jobs inside their job at once

// The service error as the service will shape it: its own type, converted beside it.
struct FakeAppError {
  ErrorKind kind;
  std::string message;
};
// Passes kind and message on unchanged: the AlreadyExists of vault_rename_job shows up in the
// envelope as code already_exists with the same text.
ErrorReply error_reply_from(const FakeAppError& e) { return {e.kind, e.message}; }

// Data whose writer fails.
struct Unwritable {};
// The job itself succeeds and only the writing of its value fails, so the call ends as a
// rejection, "JSON error: " followed by this text, and not as an envelope.
std::expected<void, std::string> value_write(records::JsonWriter&, const Unwritable&) {
  return std::unexpected(std::string("path contains invalid UTF-8 characters"));
}

using Service = std::shared_ptr<service::AppService>;

struct IdArgs {
  std::string id;
};
// The reader's error is already the whole rejection text, so it is moved on as it is. On success
// the id is owned by IdArgs and no longer tied to the call's payload.
std::expected<IdArgs, std::string> read_id(const CallArgs& args) {
  auto id = args.required<std::string>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  return IdArgs{std::move(*id)};
}

// The counter goes up before anything else, so a count of zero proves that no item_get job even
// started.
std::expected<std::string, ErrorReply> item_get_job(const Service&, IdArgs& args) {
  ++g_jobs_run;
  return "item_get:" + args.id;
}
std::string vault_unlock_job(const Service&) { return "vault_unlock"; }
std::string vault_unlock_recovery_job(const Service&) { return "vault_unlock_recovery"; }
// A job that returns nothing is answered with data null, while the empty vector of vault_list_job
// below is answered with [].
void delete_all_job(const Service&) {}
std::vector<records::VaultInfo> vault_list_job(const Service&) { return {}; }
std::expected<void, FakeAppError> vault_rename_job(const Service&) {
  return std::unexpected(FakeAppError{ErrorKind::AlreadyExists, "esiste già una cassaforte con questo nome"});
}
// The text "boom" must not reach the caller, who gets the fixed interrupted message instead.
std::string session_touch_job(const Service&) { throw std::runtime_error("boom"); }
Unwritable vault_create_job(const Service&) { return {}; }

// Answers only once two of its calls are inside their jobs at the same time.
std::expected<std::string, ErrorReply> item_reveal_job(const Service&) {
  ++g_reveals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The first call waits here until the second raises the count to 2. If the calls ran one after
  // the other, the first would reach the deadline and answer "alone". The count is never lowered,
  // so the test sets it to 0 beforehand.
  while (g_reveals.load() < 2) {
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(ErrorReply{ErrorKind::Internal, "alone"});
    std::this_thread::sleep_for(1ms);
  }
  return "item_reveal";
}

std::expected<void, ErrorReply> key_status_job(const Service&) {
  if (!g_key_touch.wait()) return std::unexpected(ErrorReply{ErrorKind::Internal, "never opened"});
  return {};
}
// Runs as a job of its own, so it can release key_status_job only if the pool has a worker besides
// the one held at the gate.
void key_cancel_job(const Service&) { g_key_touch.open(); }

// The job form that takes the service itself: it answers whether it got the registered one.
const void* g_registered = nullptr;
// Compares addresses: the fixture stores the registered service's pointer in g_registered, so true
// means the job got that very object and not another one.
bool installation_info_job(service::AppService& service, NoArgs&) {
  return static_cast<const void*>(&service) == g_registered;
}

// A body that needs no service.
std::string account_open_body(NoArgs&) { return "account_open"; }

// Each entry pairs a reader with a body: the reader runs first, and its result is handed to the
// body if the body takes it. job_command bodies need the registered service, task_command bodies
// do not. A new entry also changes the count of 13 checked below.
constexpr auto kDispatchTable = make_command_table(std::array{
    job_command<&read_id, &item_get_job>("item_get"),
    job_command<&no_args, &vault_unlock_job>("vault_unlock"),
    job_command<&no_args, &vault_unlock_recovery_job>("vault_unlock_recovery"),
    job_command<&no_args, &delete_all_job>("cloud_backup_delete_all"),
    job_command<&no_args, &vault_list_job>("vault_list"),
    job_command<&no_args, &vault_rename_job>("vault_rename"),
    job_command<&no_args, &session_touch_job>("session_touch"),
    job_command<&no_args, &vault_create_job>("vault_create"),
    job_command<&no_args, &item_reveal_job>("item_reveal"),
    job_command<&no_args, &key_status_job>("hardware_key_status"),
    job_command<&no_args, &key_cancel_job>("hardware_key_cancel"),
    job_command<&no_args, &installation_info_job>("installation_info"),
    task_command<&no_args, &account_open_body>("account_open"),
});

// The data must already be JSON, so a text comes with its own quotes: ok_data(R"("x")") gives
// {"ok":true,"data":"x","error":null}.
std::string ok_data(std::string_view data) { return R"({"ok":true,"data":)" + std::string(data) + R"(,"error":null})"; }

// Gives each test a fresh harness over the dummy table and a registered fake service. The job
// counter is global, so it is set back here, and g_registered is set before any call can read it.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : harness_(kDispatchTable.view()) {
    g_jobs_run = 0;
    service_ = testing::fake_service();
    g_registered = service_.get();
    EXPECT_TRUE(harness_.host().state().register_service(service_));
  }
  Harness harness_;
  Service service_;
};

TEST_F(DispatchTest, EveryNameInTheTableIsFoundAsItself) {
  const auto table = kDispatchTable.view();
  ASSERT_EQ(table.entries().size(), 13u);
  for (const auto& entry : table.entries()) {
    // Compares the address, so find has to return the entry itself and not merely one with an
    // equal name.
    EXPECT_EQ(table.find(entry.name), &entry) << entry.name;
  }
  // Shortest and longest names, and a name that is a prefix of another, each reach their own job.
  EXPECT_EQ(harness_.reply(harness_.send("item_get", R"({"id":"a1"})")), ok_data(R"("item_get:a1")"));
  EXPECT_EQ(harness_.reply(harness_.send("cloud_backup_delete_all")), ok_data("null"));
  EXPECT_EQ(harness_.reply(harness_.send("vault_unlock")), ok_data(R"("vault_unlock")"));
  EXPECT_EQ(harness_.reply(harness_.send("vault_unlock_recovery")), ok_data(R"("vault_unlock_recovery")"));
  EXPECT_EQ(harness_.reply(harness_.send("vault_list")), ok_data("[]"));
}

TEST_F(DispatchTest, NameVariantsAreNotFoundWithTheNameAsSent) {
  // Near misses in case, spacing, length and punctuation. The explicit length 9 keeps the trailing
  // NUL, which a plain literal would lose, so the name sent is one byte longer than item_get.
  const std::string names[] = {
      "Item_get",   "ITEM_GET",  "item_get ", " item_get", "item_ge",  "item_gett", "item-get",
      "vault_unlock_recover",  "vault_unloc",  "vault_unlock_recovery_", "",  "item_get\n",
      std::string("item_get\0", 9), "plugin:event|listen", "cloud_backup_delete_all_", "x",
  };
  for (const auto& name : names) {
    EXPECT_EQ(harness_.rejection(harness_.send(name)), "Command " + name + " not found") << name;
  }
  EXPECT_EQ(g_jobs_run.load(), 0);
}

TEST_F(DispatchTest, ArgumentsAreReadInTheTaskAndRefusedWithTheReadersText) {
  struct Case {
    const char* payload;
    const char* rejection;
  };
  // Keys are case-sensitive, so "Id" counts as missing, and so does an array in place of an
  // object. A null is present but of the wrong type, so it gets the other message.
  const Case cases[] = {
      {"{}", "invalid args `id` for command `item_get`: command item_get missing required key id"},
      {R"({"Id":"a1"})", "invalid args `id` for command `item_get`: command item_get missing required key id"},
      {R"(["a1"])", "invalid args `id` for command `item_get`: command item_get missing required key id"},
      {R"({"id":null})", "invalid args `id` for command `item_get`: invalid type: null, expected a string"},
      {R"({"id":5})", "invalid args `id` for command `item_get`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(harness_.rejection(harness_.send("item_get", c.payload)), c.rejection) << c.payload;
  }
  EXPECT_EQ(harness_.rejection(harness_.send("item_get", CallPayload::bytes("\x01\x02"))),
            "command item_get expected a value for key id but the IPC call used a bytes payload");
  // For broken JSON only the start of the text and the presence of a position are compared, not
  // the parser's wording in between.
  const std::string broken = harness_.rejection(harness_.send("item_get", R"({"id":)"));
  EXPECT_TRUE(broken.starts_with("invalid args `id` for command `item_get`: ")) << broken;
  EXPECT_NE(broken.find(" at line 1 column "), std::string::npos) << broken;
  EXPECT_EQ(g_jobs_run.load(), 0);

  // Undeclared keys are ignored; a command without arguments reads no key, whatever was sent.
  EXPECT_EQ(harness_.reply(harness_.send("item_get", R"({"id":"b2","extra":[1,{}]})")), ok_data(R"("item_get:b2")"));
  EXPECT_EQ(harness_.reply(harness_.send("vault_unlock", CallPayload::bytes("\x01"))), ok_data(R"("vault_unlock")"));
  EXPECT_EQ(harness_.reply(harness_.send("vault_unlock", "")), ok_data(R"("vault_unlock")"));
}

TEST_F(DispatchTest, ServiceErrorsWriterFailuresAndTheServiceItself) {
  EXPECT_EQ(harness_.reply(harness_.send("vault_rename")),
            R"({"ok":false,"data":null,"error":{"code":"already_exists","message":"esiste già una cassaforte con questo nome"}})");
  EXPECT_EQ(harness_.rejection(harness_.send("vault_create")), "JSON error: path contains invalid UTF-8 characters");
  EXPECT_EQ(harness_.reply(harness_.send("installation_info")), ok_data("true"));
  // The job's reference is gone once the call is answered: only the slot and the test hold it.
  EXPECT_EQ(service_.use_count(), 2);
}

TEST_F(DispatchTest, AJobThatThrowsInterruptsItsOwnCallOnly) {
  // All three calls are sent before any reply is awaited, so the throwing job shares the pool with
  // its neighbours. The later calls show that the pool still serves after a throw.
  auto before = harness_.send("vault_unlock");
  auto failing = harness_.send("session_touch");
  auto after = harness_.send("item_get", R"({"id":"c3"})");
  EXPECT_EQ(harness_.reply(failing),
            R"({"ok":false,"data":null,"error":{"code":"internal","message":"operazione interrotta"}})");
  EXPECT_EQ(harness_.reply(before), ok_data(R"("vault_unlock")"));
  EXPECT_EQ(harness_.reply(after), ok_data(R"("item_get:c3")"));
  EXPECT_EQ(harness_.reply(harness_.send("session_touch")),
            R"({"ok":false,"data":null,"error":{"code":"internal","message":"operazione interrotta"}})");
  EXPECT_EQ(harness_.reply(harness_.send("vault_list")), ok_data("[]"));
  EXPECT_EQ(service_.use_count(), 2);
}

TEST_F(DispatchTest, TwoCallsOfTheSameCommandSentTogetherBothAnswer) {
  g_reveals = 0;
  auto first = harness_.send("item_reveal");
  auto second = harness_.send("item_reveal");
  EXPECT_EQ(harness_.reply(first), ok_data(R"("item_reveal")"));
  EXPECT_EQ(harness_.reply(second), ok_data(R"("item_reveal")"));
  // Keeps the loop running a little longer, so that a second answer to either call would be
  // counted.
  harness_.loop().run_for(20ms);
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(second->count, 1);
}

TEST_F(DispatchTest, ABlockedJobDoesNotStopOtherCalls) {
  g_key_touch.reset();
  auto blocked = harness_.send("hardware_key_status");
  // The call returned at once although its job is waiting for the key.
  ASSERT_TRUE(g_key_touch.await_waiters(1));
  std::vector<std::shared_ptr<Answer>> others;
  for (int i = 0; i < 4; ++i) others.push_back(harness_.send("vault_list"));
  others.push_back(harness_.send("item_get", R"({"id":"d4"})"));
  for (const auto& a : others) EXPECT_EQ(harness_.await(a).kind, Answer::Kind::Resolved);
  EXPECT_EQ(blocked->count, 0);
  // One worker is held at the gate while the others were answered, so there must be at least two.
  EXPECT_GE(harness_.host().pool().thread_count(), 2u);

  // Opens the gate from inside the pool, which lets the blocked job finish before the test ends.
  EXPECT_EQ(harness_.reply(harness_.send("hardware_key_cancel")), ok_data("null"));
  EXPECT_EQ(harness_.reply(blocked), ok_data("null"));
}

// Builds its own harness because the fixture would already have registered a service.
TEST(DispatchStateTest, ACallBeforeTheStateExistsAnswersNotInitialized) {
  Harness harness(kDispatchTable.view());
  g_jobs_run = 0;
  EXPECT_EQ(harness.reply(harness.send("item_get", R"({"id":"e5"})")),
            R"({"ok":false,"data":null,"error":{"code":"internal","message":"app non inizializzata"}})");
  EXPECT_EQ(g_jobs_run.load(), 0);
  // Arguments are still read first: a refused argument is a rejection, not the envelope.
  EXPECT_EQ(harness.rejection(harness.send("item_get", "{}")),
            "invalid args `id` for command `item_get`: command item_get missing required key id");
  // A command that needs no service answers anyway.
  EXPECT_EQ(harness.reply(harness.send("account_open")), ok_data(R"("account_open")"));

  auto service = testing::fake_service();
  // A null service is refused and does not use up the slot, the first real one is accepted, and a
  // second one is refused.
  EXPECT_FALSE(harness.host().state().register_service(nullptr));
  EXPECT_TRUE(harness.host().state().register_service(service));
  EXPECT_FALSE(harness.host().state().register_service(testing::fake_service()));
  EXPECT_EQ(harness.reply(harness.send("item_get", R"({"id":"e5"})")), ok_data(R"("item_get:e5")"));
}

// A detached job's hook may make the awaited condition hold without posting anything.
TEST(TestLoopTest, AWaitEndsWhenAnotherThreadMakesItsConditionHold) {
  testing::TestLoop loop;
  std::atomic<bool> set{false};
  // Sets the flag without posting to the loop, so run_until has to notice the change by itself.
  // The 60s limit and the 30s check lie far apart, so ending by the limit cannot pass.
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    set = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop.run_until([&] { return set.load(); }, 60s));
  setter.join();
  // Ended by the condition, not by the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ResponderTest, ACallDroppedUnansweredAnswersInterruptedOnce) {
  testing::TestLoop loop;
  auto answer = std::make_shared<Answer>();
  {
    // The inner scope destroys the responder unanswered. Its answer is looked for only while the
    // loop runs, hence the run_until that follows.
    Responder responder(loop, std::make_unique<testing::RecordingResolver>(answer));
  }
  ASSERT_TRUE(loop.run_until([&] { return answer->count > 0; }));
  EXPECT_EQ(answer->text, interrupted_envelope());

  auto once = std::make_shared<Answer>();
  {
    Responder responder(loop, std::make_unique<testing::RecordingResolver>(once));
    // The first answer wins: neither the second reject nor the destruction right after may add
    // another.
    responder.reject("first");
    responder.reject("second");
  }
  loop.run_for(20ms);
  EXPECT_EQ(once->count, 1);
  EXPECT_EQ(once->text, "first");
}

}  // namespace
}  // namespace quorel::commands
