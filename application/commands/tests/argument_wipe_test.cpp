// Secret arguments are overwritten on every path that releases them: a later argument refused,
// no service registered yet, and after the job.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "harness.hpp"
#include "quorel/commands/command_table.hpp"

namespace quorel::commands {
namespace {

// The release observer is a plain function without a context argument, so it reaches the running
// test through these globals. The mutex guards both pointers and the list behind the first.
std::mutex g_mutex;
// One entry per released buffer: its address and whether every byte was zero. Null while no
// fixture is listening.
std::vector<std::pair<const void*, bool>>* g_released = nullptr;
const void* g_secret_buffer = nullptr;  // where the last read password lives

// Reads the buffer's bytes, so it has to be called while the memory is still valid.
void observe(const void* p, std::size_t bytes) {
  std::lock_guard lock(g_mutex);
  if (g_released == nullptr) return;
  const auto* b = static_cast<const unsigned char*>(p);
  g_released->emplace_back(p, std::all_of(b, b + bytes, [](unsigned char c) { return c == 0; }));
}

struct UnlockArgs {
  core::SecretString master_password;
  bool quick = false;
};

// The password is read before the flag on purpose: a call without quickUnlock is then refused
// while a password is already held.
std::expected<UnlockArgs, std::string> read_unlock(const CallArgs& args) {
  UnlockArgs out;
  auto password = args.required<core::SecretString>("masterPassword");
  if (!password) return std::unexpected(std::move(password.error()));
  out.master_password = std::move(*password);
  {
    // Noted after the move, when the buffer is in its final owner, and before the flag is read, so
    // the refusal path has an address to look for as well.
    std::lock_guard lock(g_mutex);
    g_secret_buffer = out.master_password.data();
  }
  auto quick = args.required<bool>("quickUnlock");
  if (!quick) return std::unexpected(std::move(quick.error()));
  out.quick = *quick;
  return out;
}

// Leaves the password where it is: the frame must release it.
std::expected<void, records::ErrorReply> unlock_job(const std::shared_ptr<service::AppService>&, UnlockArgs&) {
  return std::unexpected(records::ErrorReply{records::ErrorKind::UnlockFailed, "password o Secret Key errata"});
}

constexpr auto kTable = make_command_table(std::array{job_command<&read_unlock, &unlock_job>("vault_unlock")});

class ArgumentWipeTest : public ::testing::Test {
 protected:
  ArgumentWipeTest() : harness_(kTable.view()) {
    // Room for 65536 entries up front, so that recording a release does not have to grow the list
    // until then.
    released_.reserve(1 << 16);
    std::lock_guard lock(g_mutex);
    g_released = &released_;
    core::detail::set_release_observer(&observe);
  }
  // The observer goes first, then the pointer. released_ is destroyed before harness_, so a secret
  // released by the harness's own destruction must no longer find the list.
  ~ArgumentWipeTest() override {
    core::detail::set_release_observer(nullptr);
    std::lock_guard lock(g_mutex);
    g_released = nullptr;
  }

  // Whether the buffer of the password read by the last call was released, overwritten.
  bool secret_released_wiped() {
    std::lock_guard lock(g_mutex);
    const auto it = std::find_if(released_.begin(), released_.end(),
                                 [](const auto& r) { return r.first == g_secret_buffer; });
    // The null test matters when no password was read: a release recorded with a null address
    // would otherwise match.
    return g_secret_buffer != nullptr && it != released_.end() && it->second;
  }
  // Both are reset between calls, because the allocator may hand out the same address again and an
  // old wiped entry would then pass for the new password's release.
  void forget() {
    std::lock_guard lock(g_mutex);
    released_.clear();
    g_secret_buffer = nullptr;
  }

  testing::Harness harness_;
  std::vector<std::pair<const void*, bool>> released_;
};

TEST_F(ArgumentWipeTest, OnEveryPath) {
  const char* payload = R"({"masterPassword":"correct horse battery staple","quickUnlock":false})";

  // A later argument refused: the password read before it goes.
  EXPECT_EQ(harness_.rejection(harness_.send("vault_unlock", R"({"masterPassword":"correct horse battery staple"})")),
            "invalid args `quickUnlock` for command `vault_unlock`: command vault_unlock missing required key quickUnlock");
  EXPECT_TRUE(secret_released_wiped());

  // The arguments are now complete, but no service is registered: the password is read in full and
  // must be released without the job having run.
  forget();
  EXPECT_EQ(harness_.reply(harness_.send("vault_unlock", payload)),
            R"({"ok":false,"data":null,"error":{"code":"internal","message":"app non inizializzata"}})");
  EXPECT_TRUE(secret_released_wiped());

  forget();
  // Registered only now, since the step before needs its absence. From here unlock_job runs and
  // fails with the password still in its arguments.
  ASSERT_TRUE(harness_.host().state().register_service(testing::fake_service()));
  EXPECT_EQ(harness_.reply(harness_.send("vault_unlock", payload)),
            R"({"ok":false,"data":null,"error":{"code":"unlock_failed","message":"password o Secret Key errata"}})");
  EXPECT_TRUE(secret_released_wiped());
}

}  // namespace
}  // namespace quorel::commands
