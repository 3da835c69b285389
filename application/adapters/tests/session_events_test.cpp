// Session events from the monitor reach the service's lock with the settings' rules, and a
// service that is gone is left alone.

#include "quorel/adapters/session_events.hpp"

#include <gtest/gtest.h>

#include "quorel/service/testing/doubles.hpp"

namespace quorel::adapters {
namespace {

using platform::SessionEvent;

// Drives session events through the listener into a service built on test doubles and reads the
// result from the clipboard double's count of clears. One test walks a table of events and
// settings, then calls a listener whose service has already been destroyed; the other starts a
// monitor on an unreachable bus address and expects an empty result.
TEST(SessionEventsTest, EachEventReachesTheServiceLockAsItsOwn) {
  service::testing::TempFolder folder;
  service::testing::Doubles d;
  service::ServiceFolders folders;
  folders.vaults = folder / "vaults";
  folders.app_version = "0.1.0";
  auto svc = service::service_new(std::move(folders), d.adapters());
  auto listener = session_event_listener(svc);

  // Every lock clears the clipboard, open vault or not: that is what the test counts.
  struct Case {
    SessionEvent event;
    bool on_screen_lock;
    bool on_sleep;
    bool locks;
  };
  // Locked and Suspended run with the two settings opposed, so a listener consulting the wrong one
  // fails its row. Disconnected and LoggedOff lock with both off, and Unlocked does not lock with
  // both on.
  const Case cases[] = {
      {SessionEvent::Locked, true, false, true},        {SessionEvent::Locked, false, true, false},
      {SessionEvent::Suspended, false, true, true},     {SessionEvent::Suspended, true, false, false},
      {SessionEvent::Unlocked, true, true, false},      {SessionEvent::Disconnected, false, false, true},
      {SessionEvent::LoggedOff, false, false, true},
  };
  for (const auto& c : cases) {
    service::testing::settings_edit(*svc, [&](service::Settings& s) {
      s.lock_on_screen_lock = c.on_screen_lock;
      s.lock_on_sleep = c.on_sleep;
    });
    // The counter keeps growing across rows, so each row compares against its own starting value.
    const int before = d.clipboard->clears;
    listener(c.event);
    EXPECT_EQ(d.clipboard->clears, before + (c.locks ? 1 : 0)) << static_cast<int>(c.event);
  }

  const int before = d.clipboard->clears;
  std::weak_ptr<service::AppService> gone;
  {
    service::testing::Doubles others;
    auto other = service::service_new(service::ServiceFolders{folder / "other", "0.1.0", {}, {}}, others.adapters());
    // Only a weak reference leaves this block, so the listener below finds the service expired.
    gone = other;
  }
  session_event_listener(gone)(SessionEvent::LoggedOff);
  EXPECT_EQ(d.clipboard->clears, before);
}

TEST(SessionEventsTest, AMonitorThatCannotStartIsNoneAndNoError) {
  platform::SessionMonitorOptions options;
  options.bus_address = "unix:path=/nonexistent/quorel-test-bus";
  EXPECT_FALSE(adapters::start_session_monitor(std::weak_ptr<service::AppService>{}, options).has_value());
}

}  // namespace
}  // namespace quorel::adapters
