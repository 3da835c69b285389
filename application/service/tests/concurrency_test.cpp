/*
 * Drives one service from five threads that share its session, settings and attempt counter. The
 * unlocking thread sets the pace: after three rounds it raises the stop flag, and the other four
 * loop until they see it. Once all are joined, the vault is locked again and the end state is
 * checked from a single thread.
 */
#include <thread>

#include "quorel/core/item.hpp"
#include "quorel/storage/items.hpp"
#include "service_fixture.hpp"
#include "unlock_internal.hpp"

namespace quorel::service::test {
namespace {

class ConcurrencyTest : public ServiceTest {};

// Unlocks, locks, item reads, settings saves, list and idle checks from several threads at once:
// under the sanitizers this finds unguarded members, and a wrong lock order shows as a hang.
TEST_F(ConcurrencyTest, UnlockLockReadsAndSettingsTogether) {
  auto& s = start();
  auto [id, key] = create("Condivisa");
  core::Id item_id{};
  {
    std::lock_guard lock(s.session_lock);
    core::Item item;
    item.title = core::SecretString("Banca");
    auto written = storage::record_update(s.session->db, std::nullopt, item);
    ASSERT_TRUE(written);
    item_id = written->id;
    // Done under the same lock as the write, so no other holder of the lock sees the item written
    // but the counter not yet saved.
    rollback_counter_save(s, s.session->db);
  }
  lock_vault(s);

  std::atomic<bool> stop{false};
  std::atomic<int> unlocked{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      auto r = unlock(id);
      if (r) ++unlocked;
      else EXPECT_EQ(r.error().kind, ErrorKind::HardwareKeyCancelled);
    }
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop) {
      lock_with_hooks(s, records::LockReason::Manual);
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      {
        std::lock_guard lock(s.session_lock);
        // The session can vanish between two rounds, so it is tested and used under one hold of
        // the lock.
        if (s.session) {
          activity_touch(s);
          auto item = storage::record_read(s.session->db, item_id);
          EXPECT_TRUE(item.has_value());
          ++reads;
        }
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    std::uint32_t minutes = 1;
    while (!stop) {
      records::SettingsInput in;
      // Runs through 1 to 199, then 0, and starts over.
      in.auto_lock_minutes = minutes++ % 200;
      in.clipboard_clear_seconds = 30;
      EXPECT_TRUE(settings_set_run(s, in));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      idle_lock_check(s);
      (void)totp_qr_discard_run(s, "t");
      (void)vault_list_run(s);
      session_event_lock(s, SessionEvent::Unlocked);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (auto& t : threads) t.join();
  lock_vault(s);
  EXPECT_FALSE(is_open());
  // Cancelled unlocks must not count as failed attempts.
  EXPECT_EQ(s.attempts.failures, 0u);
}

}  // namespace
}  // namespace quorel::service::test
