/*
 * Pins the exact JSON text of the event payloads and the event names, so that a changed key, key
 * order or spelling fails.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "quorel/records/events.hpp"

namespace quorel::records {
namespace {

// The two-word reasons are written in snake case, so ScreenLock must give "screen_lock".
TEST(EventPayloads, LockedCarriesTheReasonAlone) {
  const struct {
    LockReason reason;
    std::string_view payload;
  } cases[] = {
      {LockReason::Manual, R"({"reason":"manual"})"},
      {LockReason::Idle, R"({"reason":"idle"})"},
      {LockReason::Sleep, R"({"reason":"sleep"})"},
      {LockReason::ScreenLock, R"({"reason":"screen_lock"})"},
      {LockReason::SessionChange, R"({"reason":"session_change"})"},
      {LockReason::Minimize, R"({"reason":"minimize"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(locked_payload(c.reason).view(), c.payload);
}

TEST(EventPayloads, ClipboardClearedAndSyncState) {
  EXPECT_EQ(clipboard_cleared_payload(true).view(), R"({"cleared":true})");
  EXPECT_EQ(clipboard_cleared_payload(false).view(), R"({"cleared":false})");

  // A default status is unlinked, and its unset members are written as null and not left out, so
  // the four keys are present either way.
  EXPECT_EQ(sync_state_payload(SyncStatus{}).view(),
            R"({"state":"unlinked","accountEmail":null,"deviceId":null,"lastContactAt":null})");
  // The -1 shows that a negative time is written as it stands and not taken for unset.
  const SyncStatus paused{SyncState::Paused, "ada@example.org", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", -1};
  EXPECT_EQ(sync_state_payload(paused).view(),
            R"({"state":"paused","accountEmail":"ada@example.org","deviceId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","lastContactAt":-1})");
  // The event carries exactly what the sync status command answers.
  EXPECT_EQ(sync_state_payload(paused).view(), compact_write(paused).view());
}

TEST(EventPayloads, EventNames) {
  EXPECT_STREQ(kLockedEvent, "quorel://locked");
  EXPECT_STREQ(kClipboardClearedEvent, "quorel://clipboard-cleared");
  EXPECT_STREQ(kSyncStateChangedEvent, "sync-state-changed");
}

}  // namespace
}  // namespace quorel::records
