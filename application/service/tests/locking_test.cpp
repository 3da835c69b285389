#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "item_writes_internal.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/unlock.hpp"
#include "service_fixture.hpp"
#include "error_internal.hpp"
#include "session_frame.hpp"

namespace quorel::service::test {
namespace {

using records::LockReason;

class LockingTest : public ServiceTest {
 protected:
  // A session on a vault file made without key derivation. Locking never reads the vault, so the
  // handle needs no verified key.
  void open_session() {
    std::filesystem::create_directories(vaults);
    const auto path = vaults / ("Prova" + std::to_string(++made_) + ".quorel");
    vault_file_make(path);
    auto db = opened_handle(path);
    ASSERT_TRUE(session_set(*service, VaultSession{path, std::move(*db), {}, std::nullopt, {}}));
  }

  std::optional<storage::VaultDb> opened_handle(const std::filesystem::path& path) {
    auto c = storage::open_read_write(path);
    if (!c) return std::nullopt;
    core::Id id{};
    return storage::VaultDb(path, std::move(*c), core::Key(), id, 0, storage::FORMAT_VERSION);
  }

  int made_ = 0;
};

TEST_F(LockingTest, EmitRulePerReason) {
  auto& s = start();
  struct Case {
    LockReason reason;
    bool open;
    bool emits;
  };
  const Case cases[] = {
      {LockReason::Manual, false, true},        {LockReason::Manual, true, true},
      {LockReason::Idle, false, false},         {LockReason::Idle, true, true},
      {LockReason::Sleep, false, false},        {LockReason::Sleep, true, true},
      {LockReason::ScreenLock, false, false},   {LockReason::ScreenLock, true, true},
      {LockReason::SessionChange, false, false}, {LockReason::SessionChange, true, true},
      {LockReason::Minimize, false, false},     {LockReason::Minimize, true, true},
  };
  for (const auto& c : cases) {
    if (c.open) open_session();
    d.events->clear();
    const int clears = d.clipboard->clears;
    const int cancels = d.hardware_keys->cancels;
    const auto generation = s.lock_generation.load();
    EXPECT_EQ(lock_with_hooks(s, c.reason), c.open);
    EXPECT_FALSE(is_open());
    EXPECT_EQ(d.events->locked(), c.emits ? std::vector<LockReason>{c.reason} : std::vector<LockReason>{})
        << records::enum_name(c.reason) << " open " << c.open;
    EXPECT_EQ(d.clipboard->clears, clears + 1);
    EXPECT_EQ(d.hardware_keys->cancels, cancels + 1);
    EXPECT_EQ(s.lock_generation.load(), generation + 1);
  }
}

TEST_F(LockingTest, PendingRecoveryCountsAsOpen) {
  auto& s = start();
  std::filesystem::create_directories(vaults);
  vault_file_make(vaults / "R.quorel");
  {
    std::lock_guard lock(s.recovery_lock);
    s.pending_recovery.emplace(PendingRecovery{vaults / "R.quorel", std::move(*opened_handle(vaults / "R.quorel")), {}});
  }
  EXPECT_FALSE(idle_lock_check(s));  // looks only at the session
  clock->advance(std::chrono::hours(2));
  EXPECT_FALSE(idle_lock_check(s));
  EXPECT_TRUE(lock_with_hooks(s, LockReason::Sleep));
  EXPECT_EQ(d.events->locked(), std::vector<LockReason>{LockReason::Sleep});
  std::lock_guard lock(s.recovery_lock);
  EXPECT_FALSE(s.pending_recovery);
}

TEST_F(LockingTest, IdleLockOnTheActivityClock) {
  auto& s = start();
  {
    std::lock_guard lock(s.settings_lock);
    s.settings.settings.auto_lock_minutes = 1;
  }
  open_session();
  clock->advance(std::chrono::seconds(59));
  EXPECT_FALSE(idle_lock_check(s));
  EXPECT_TRUE(is_open());
  activity_touch(s);
  clock->advance(std::chrono::milliseconds(59'999));
  EXPECT_FALSE(idle_lock_check(s));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(idle_lock_check(s));
  EXPECT_FALSE(is_open());
  EXPECT_EQ(d.events->locked(), std::vector<LockReason>{LockReason::Idle});
  // Never with 0 minutes.
  {
    std::lock_guard lock(s.settings_lock);
    s.settings.settings.auto_lock_minutes = 0;
  }
  open_session();
  clock->advance(std::chrono::hours(100));
  EXPECT_FALSE(idle_lock_check(s));
  EXPECT_TRUE(is_open());
}

TEST_F(LockingTest, SessionEventsFollowTheSettings) {
  auto& s = start();
  struct Case {
    SessionEvent event;
    bool on_sleep;
    bool on_screen_lock;
    std::optional<LockReason> locks;
  };
  const Case cases[] = {
      {SessionEvent::Locked, true, true, LockReason::ScreenLock},
      {SessionEvent::Locked, true, false, std::nullopt},
      {SessionEvent::Unlocked, true, true, std::nullopt},
      {SessionEvent::Suspended, true, true, LockReason::Sleep},
      {SessionEvent::Suspended, false, true, std::nullopt},
      {SessionEvent::Disconnected, false, false, LockReason::SessionChange},
      {SessionEvent::LoggedOff, false, false, LockReason::SessionChange},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(s.settings_lock);
      s.settings.settings.lock_on_sleep = c.on_sleep;
      s.settings.settings.lock_on_screen_lock = c.on_screen_lock;
    }
    open_session();
    d.events->clear();
    EXPECT_EQ(session_event_lock(s, c.event), c.locks.has_value()) << static_cast<int>(c.event);
    EXPECT_EQ(is_open(), !c.locks.has_value());
    EXPECT_EQ(d.events->locked(), c.locks ? std::vector<LockReason>{*c.locks} : std::vector<LockReason>{});
    lock_vault(s);
  }
}

TEST_F(LockingTest, ExitLocksWithoutHooksOrEvent) {
  int hook_runs = 0;
  hooks.auto_backup_due_check = [&](AppService&, std::int64_t) { ++hook_runs; };
  auto& s = start();
  open_session();
  const int before = hook_runs;
  service_exit(s);
  EXPECT_FALSE(is_open());
  EXPECT_EQ(hook_runs, before);
  EXPECT_TRUE(d.events->locked().empty());
  EXPECT_GE(d.clipboard->clears, 1);
}

// A quit signal, or the end of the page that held the vault's secrets, while operations wait for
// the open vault behind one under way: the clipboard is emptied without waiting for any of them,
// and none that waits gets the vault afterwards, so the lock waits for the one under way only.
// Only the quit is for good: once the page's lock is done, a vault opens again.
TEST_F(LockingTest, ALockBegunAtOnceEmptiesTheClipboardAndWaitingOperationsFindTheVaultLocked) {
  struct Way {
    const char* name;
    void (*begin)(AppService&);
    void (*end)(AppService&);
    bool for_good;
  };
  auto& s = start();
  // The quit last, as it is for good.
  for (const Way& way : {Way{"page gone", lock_begin, lock_end, false}, Way{"exit", service_exit_begin, service_exit, true}}) {
    SCOPED_TRACE(way.name);
    open_session();
    std::unique_lock under_way(s.session_lock);
    std::atomic<int> bodies = 0;
    std::atomic<int> refused = 0;
    std::vector<std::jthread> waiting;
    for (int i = 0; i < 20; ++i) {
      waiting.emplace_back([&] {
        auto r = with_open_session(s, [&](VaultSession&) -> AppResult<void> {
          ++bodies;
          return {};
        });
        if (!r && r.error() == vault_locked_error()) ++refused;
      });
    }
    const int clears = d.clipboard->clears;
    auto begun = std::async(std::launch::async, [&] { way.begin(s); });
    const bool at_once = begun.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(at_once) << "the lock's first steps waited for the operation under way";
    if (at_once) {
      EXPECT_EQ(d.clipboard->clears, clears + 1) << "the clipboard was not emptied at once";
    }
    under_way.unlock();
    begun.wait();
    waiting.clear();
    EXPECT_EQ(bodies.load(), 0) << "an operation that was waiting still reached the vault";
    EXPECT_EQ(refused.load(), 20);
    // An unlock that ends before the lock is done installs nothing.
    if (!way.for_good) {
      std::filesystem::create_directories(vaults);
      const auto path = vaults / "Tardiva.quorel";
      vault_file_make(path);
      auto late = session_set(s, VaultSession{path, std::move(*opened_handle(path)), {}, std::nullopt, {}});
      EXPECT_FALSE(late.has_value()) << "a session was installed while the lock was begun";
    }
    way.end(s);
    EXPECT_FALSE(is_open());
    auto after = with_open_session(s, [&](VaultSession&) -> AppResult<void> { return {}; });
    EXPECT_FALSE(after.has_value());
    if (!way.for_good) {
      open_session();
      auto reopened = with_open_session(s, [&](VaultSession&) -> AppResult<void> { return {}; });
      EXPECT_TRUE(reopened.has_value()) << "the vault stays locked for good after the page's lock";
    }
  }
}

// An unlock under way when the program begins to end runs to its end, installs no session and
// leaves its vault file closed (no log beside it), so the exit that waits for it leaves nothing open.
TEST_F(LockingTest, AnUnlockUnderWayWhenTheExitBeginsEndsWithItsVaultFileClosed) {
  std::promise<void> reached;
  std::promise<void> resume;
  auto resumed = resume.get_future().share();
  hooks.quick_unlock_renew = [&](AppService&, storage::VaultDb&) {
    reached.set_value();
    resumed.wait();
  };
  auto& s = start();
  auto made = vault_create_run(s, "Prova", secret(kPassword));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  lock_vault(s);
  const std::string id = made->vault.id;
  auto unlocking = std::async(std::launch::async, [&] { return vault_unlock_run(s, id, secret(kPassword), std::nullopt, {}); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the unlock never ran";
  bool log_while_open = false;
  for (const auto& entry : std::filesystem::directory_iterator(vaults))
    log_while_open = log_while_open || entry.path().native().ends_with("-wal");
  EXPECT_TRUE(log_while_open) << "the unlock had no vault file open";
  service_exit_begin(s);
  resume.set_value();
  const auto result = unlocking.get();
  EXPECT_FALSE(result.has_value()) << "the unlock installed its session after the exit began";
  EXPECT_FALSE(is_open());
  for (const auto& entry : std::filesystem::directory_iterator(vaults)) {
    const auto& name = entry.path().native();
    EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm")) << "left open: " << entry.path().filename();
  }
}

TEST_F(LockingTest, BackupHooksRunWhileTheVaultIsStillOpen) {
  std::vector<bool> seen_open;
  hooks.auto_backup_due_check = [&](AppService& s, std::int64_t) {
    std::lock_guard lock(s.session_lock);
    seen_open.push_back(s.session.has_value());
  };
  auto& s = start();
  open_session();
  seen_open.clear();
  lock_with_hooks(s, LockReason::Manual);
  EXPECT_EQ(seen_open, std::vector<bool>{true});
}

TEST_F(LockingTest, QrDiscardNeedsTheExactToken) {
  auto& s = start();
  EXPECT_EQ(totp_qr_discard_run(s, "x").error(), vault_locked_error());
  open_session();
  {
    std::lock_guard lock(s.session_lock);
    s.session->pending_qr = PendingQrScan{"token-123", core::SecretString("otpauth://totp/x?secret=AAAA"), std::nullopt};
  }
  for (std::string_view wrong : {"token-12", "token-124", "token-1234", ""}) {
    ASSERT_TRUE(totp_qr_discard_run(s, wrong));
    std::lock_guard lock(s.session_lock);
    EXPECT_TRUE(s.session->pending_qr.has_value()) << wrong;
  }
  ASSERT_TRUE(totp_qr_discard_run(s, "token-123"));
  std::lock_guard lock(s.session_lock);
  EXPECT_FALSE(s.session->pending_qr.has_value());
}

// A save through the service, as the page makes it.
AppResult<records::ItemDetail> save_login(AppService& s, std::string_view title) {
  records::ItemInput in;
  in.kind = records::ItemKind::Login;
  in.title.assign(title);
  return item_save_run(s, std::move(in));
}

// The items in the vault file at `path`, read through a handle of its own.
std::size_t items_in(const std::filesystem::path& path, const core::Key& vmk) {
  auto header = storage::open_vault(path);
  if (!header) return 0;
  auto db = storage::vault_open_with_key(*header, vmk);
  if (!db) return 0;
  auto count = storage::count_records(db->connection());
  return count ? static_cast<std::size_t>(*count) : 0;
}

// The vault file replaced (a sync tool renames a changed copy over it) or moved (the user renames
// it) while the vault is unlocked: once locked, the path holds the replacement as it was written,
// and the moved file every save acknowledged before the move.
TEST_F(LockingTest, AVaultFileReplacedOrMovedWhileOpenKeepsWhatWasWritten) {
  auto& s = start();
  std::filesystem::create_directories(vaults);
  const auto path = vaults / "Viaggi.quorel";
  const auto made = vault_file_make(path);
  auto open_at = [&](const std::filesystem::path& p) {
    auto header = storage::open_vault(p);
    ASSERT_TRUE(header);
    auto db = storage::vault_open_with_key(*header, made.vmk);
    ASSERT_TRUE(db);
    ASSERT_TRUE(session_set(s, VaultSession{p, std::move(*db), {}, std::nullopt, {}}));
  };
  open_at(path);
  for (const char* title : {"Treno", "Aereo"}) ASSERT_TRUE(save_login(s, title));

  // Replaced: a copy of the vault gets three more items through a handle of its own.
  const auto copy = app / "copia-in-arrivo";
  {
    auto src = storage::open_read_only(path);
    auto dst = storage::Connection::open(copy.c_str(), storage::open_mode_flags(storage::OpenMode::create));
    ASSERT_TRUE(src && dst);
    auto backup = storage::snapshot_backup_begin(*src, "main", *dst, "main");
    ASSERT_TRUE(backup && backup->run_to_completion());
  }
  {
    auto header = storage::open_vault(copy);
    ASSERT_TRUE(header);
    auto other = storage::vault_open_with_key(*header, made.vmk);
    ASSERT_TRUE(other);
    core::Item item;
    item.title = core::SecretString("Dall'altro computer");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(storage::record_update(*other, std::nullopt, item));
  }
  ASSERT_EQ(std::rename(copy.c_str(), path.c_str()), 0);
  auto refused = save_login(s, "Nave");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "la cassaforte è stata modificata da un altro programma: riaprila");
  EXPECT_TRUE(lock_with_hooks(s, LockReason::Manual));
  EXPECT_EQ(items_in(path, made.vmk), 5u);

  // Moved: two more saves, then the file is renamed while open.
  open_at(path);
  for (const char* title : {"Bici", "Auto"}) ASSERT_TRUE(save_login(s, title));
  const auto moved = vaults / "Viaggi vecchi.quorel";
  ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
  EXPECT_TRUE(lock_with_hooks(s, LockReason::Manual));
  EXPECT_EQ(items_in(moved, made.vmk), 7u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

}  // namespace
}  // namespace quorel::service::test
