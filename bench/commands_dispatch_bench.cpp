/*
 * Measures how long a `vault_list` command takes from the call into the host's sink until its
 * answer has been seen, and adds the median and 99th percentile to the library's own figure. The
 * benchmark thread sends a call, then runs posted work one piece at a time until the resolver has
 * set a flag on its stack. The queue between the threads is guarded by one mutex, and waiting on
 * it is how the benchmark thread sleeps until there is work.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quorel/commands/command_table.hpp"
#include "quorel/commands/dispatcher.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace {

using namespace quorel::commands;

// The bench thread plays the main loop.
class Loop final : public MainLoopPoster {
 public:
  void post(std::move_only_function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ready_.notify_one();
  }
  // Blocks until something has been posted, then runs one piece of work, oldest first. The
  // predicate covers work posted before the wait as well as spurious wakeups.
  void run_one() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    auto work = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked before the call, because work that posts again would otherwise lock a mutex its own
    // thread holds.
    lock.unlock();
    work();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
};

class Resolver final : public CallResolver {
 public:
  explicit Resolver(bool& answered) : answered_(answered) {}
  void resolve(quorel::core::SecretString reply) override {
    benchmark::DoNotOptimize(reply.data());
    answered_ = true;
  }
  void reject(std::string) override { answered_ = true; }

 private:
  // Refers to a local of the timed loop, which must outlive the resolver. It is a plain bool, so
  // the reply has to be delivered on the thread that reads it, inside run_one.
  bool& answered_;
};

// One call round trip of `vault_list` with no vault registered, through the real table and
// service: the front door, the dispatcher, a pool thread (arguments, state, job, envelope) and
// the answer posted back to the main loop. Target: p50 under 0.2 ms.
void BM_CommandRoundTrip(benchmark::State& state) {
  namespace svc = quorel::service;
  svc::testing::TempFolder home;
  svc::testing::Doubles doubles;
  svc::ServiceFolders folders;
  folders.app_folder = home / "Quorel";
  // Built from app_folder, so that field must be set first.
  folders.vaults = *folders.app_folder / "vaults";
  auto app = svc::service_new(std::move(folders), doubles.adapters());
  if (!app) {
    state.SkipWithError("the service could not be built");
    return;
  }
  // Declared before the host that is given it, so it is destroyed after the host.
  Loop loop;
  CommandHost host(command_table(), loop);
  host.state().register_service(app);
  std::vector<double> micros;
  // Room for 1,048,576 samples, so up to that count no reallocation falls inside the library's
  // timing.
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool answered = false;
    host.sink().call(Call{"vault_list", CallPayload::json("{}"), std::make_unique<Resolver>(answered)});
    while (!answered) loop.run_one();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // With no samples, index 0 would already be out of range. With 1,000 sorted samples the two
  // figures are those at index 500 and 990.
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
