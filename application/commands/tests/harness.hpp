#pragma once
// A main loop the test thread runs by hand, resolvers that record what they were answered, and a
// host that sends calls through the front door the way the window's bridge does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "quorel/commands/dispatcher.hpp"
#include "quorel/commands/transport.hpp"
#include "quorel/service/service.hpp"

namespace quorel::commands::testing {

using namespace std::chrono_literals;

class TestLoop final : public MainLoopPoster {
 public:
  void post(std::move_only_function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ready_.notify_all();
  }

  // Runs posted work on the calling thread until `done` holds or the time is up. Another thread
  // may make `done` hold without posting anything (a detached job's hook), so it is looked at
  // again every few milliseconds. The limit only ends a hang: a sanitized build on a busy machine
  // can take many seconds over one command.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::unique_lock lock(mutex_);
      if (!ready_.wait_until(lock, std::min(deadline, now + 5ms), [this] { return !queue_.empty(); })) continue;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
    }
  }

  // Runs whatever is posted within `span` (to see that nothing more arrives).
  void run_for(std::chrono::milliseconds span) { run_until([] { return false; }, span); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
};

struct Answer {
  enum class Kind { None, Resolved, Rejected };
  Kind kind = Kind::None;
  std::string text;
  int count = 0;
  std::thread::id thread;
};

class RecordingResolver final : public CallResolver {
 public:
  explicit RecordingResolver(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
  void resolve(core::SecretString reply) override { record(Answer::Kind::Resolved, std::string(reply.view())); }
  void reject(std::string text) override { record(Answer::Kind::Rejected, std::move(text)); }

 private:
  void record(Answer::Kind kind, std::string text) {
    ++answer_->count;
    answer_->kind = kind;
    answer_->text = std::move(text);
    answer_->thread = std::this_thread::get_id();
  }
  std::shared_ptr<Answer> answer_;
};

// The folders of a service whose application folder is "Quorel" inside `root`.
inline service::ServiceFolders service_folders_in(const std::filesystem::path& root) {
  service::ServiceFolders folders;
  folders.app_folder = root / "Quorel";
  folders.vaults = root / "Quorel" / "vaults";
  folders.app_version = "0.1.0";
  return folders;
}

// A stand-in for the service handle: the jobs of the test table only compare it, never use it.
inline std::shared_ptr<service::AppService> fake_service() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<service::AppService>(owner, reinterpret_cast<service::AppService*>(owner.get()));
}

class Harness {
 public:
  explicit Harness(CommandTableView table, BlockingPool::Options pool = {}) : host_(table, loop_, std::move(pool)) {}

  std::shared_ptr<Answer> send(std::string name, std::string_view payload = "{}") {
    return send(std::move(name), CallPayload::json(payload));
  }
  std::shared_ptr<Answer> send(std::string name, CallPayload payload) {
    auto answer = std::make_shared<Answer>();
    host_.sink().call(Call{std::move(name), std::move(payload), std::make_unique<RecordingResolver>(answer)});
    return answer;
  }

  // Runs the loop until the call is answered; the answer must come on this thread.
  const Answer& await(const std::shared_ptr<Answer>& answer) {
    EXPECT_TRUE(loop_.run_until([&] { return answer->count > 0; })) << "no answer";
    if (answer->count > 0) {
      EXPECT_EQ(answer->thread, std::this_thread::get_id());
    }
    return *answer;
  }

  // The reply text of a call that must resolve.
  std::string reply(const std::shared_ptr<Answer>& answer) {
    const Answer& a = await(answer);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << a.text;
    return a.text;
  }
  std::string rejection(const std::shared_ptr<Answer>& answer) {
    const Answer& a = await(answer);
    EXPECT_EQ(a.kind, Answer::Kind::Rejected) << a.text;
    return a.text;
  }

  TestLoop& loop() { return loop_; }
  CommandHost& host() { return host_; }

 private:
  TestLoop loop_;
  CommandHost host_;
};

}  // namespace quorel::commands::testing
