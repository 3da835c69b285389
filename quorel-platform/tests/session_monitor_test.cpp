// The session monitor against logind as python3-dbusmock plays it on a private bus.

#include "quorel/platform/session_monitor.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>

#include "dbusmock_bus.hpp"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;
using dbusmock_testing::MockBus;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
// dbusmock's own control interface, served on the mocked objects themselves: the tests call it to
// add sessions, change properties and send signals.
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

// Collects the events in order and lets the test wait for a count of them.
struct Recorder {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SessionEvent> events;
  // Runs before the event is recorded and without the lock, so it is finished once wait_for has
  // seen that event. Set it before the monitor starts.
  std::function<void(SessionEvent)> also;

  SessionListener listener() {
    // Captures the recorder by address. The tests keep the monitor in a local variable, which is
    // gone before the fixture and its recorder.
    return [this](SessionEvent e) {
      if (also) also(e);
      {
        std::lock_guard lock(mutex);
        events.push_back(e);
      }
      arrived.notify_all();
    };
  }
  std::vector<SessionEvent> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // After 20 s it gives up and returns what there is, so a missing event shows as a shorter list
    // in the caller's comparison and not as a hang.
    arrived.wait_for(lock, 20s, [&] { return events.size() >= count; });
    return events;
  }
};

class SessionMonitorBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ASSERT_TRUE(bus.start_mock("logind", kLogind)) << "dbusmock's logind did not start";
    // c1 is the session the monitor follows; c2 belongs to another user and supplies signals that
    // must be ignored.
    bus.call_ignore(kLogind, kManagerPath, kMock, "AddSession", g_variant_new("(ssusb)", "c1", "seat0", 1000u, "someone", TRUE));
    bus.call_ignore(kLogind, kManagerPath, kMock, "AddSession", g_variant_new("(ssusb)", "c2", "seat0", 1001u, "other", TRUE));
  }

  // Overwrites the caller's bus address with the private one. The recorder is added before the
  // start, so no early event can slip past it.
  std::optional<SessionMonitor> start(SessionMonitorOptions options) {
    options.bus_address = bus.address();
    auto listeners = session_listeners_new();
    session_listener_add(*listeners, recorder.listener());
    auto monitor = start_session_monitor(session_event_callback_new(listeners), options);
    // EXPECT, because an ASSERT cannot be used in a function that returns a value; the empty
    // optional then stops the test at its own ASSERT_TRUE.
    EXPECT_TRUE(monitor.has_value()) << (monitor ? "" : platform_error_debug(monitor.error()));
    if (!monitor) return std::nullopt;
    return std::move(*monitor);
  }

  void emit(const char* path, const char* iface, const char* name, const char* signature, GVariant* args) {
    // args must be an array of variants ("av"), one for each argument, while signature gives the
    // types the signal really carries: "b" for one boolean.
    bus.call_ignore(kLogind, path, kMock, "EmitSignal", g_variant_new("(sss@av)", iface, name, signature, args));
  }
  void emit_sleep(bool starting) {
    // Wrapped in a variant to fit the "av" that emit passes on; the array takes its element type
    // from this one child.
    GVariant* v = g_variant_new_variant(g_variant_new_boolean(starting));
    emit(kManagerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", "b", g_variant_new_array(nullptr, &v, 1));
  }
  void emit_session(const char* path, const char* name) {
    // An empty array has no child to take its type from, so the type is named.
    emit(path, kSessionIface, name, "", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  }
  void set_session_property(const char* name, bool value) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", name, g_variant_new_boolean(value));
    // Passing the builder's address for a{sv} ends the builder and frees it, so no clear is
    // needed.
    bus.call_ignore(kLogind, kSessionPath, kMock, "UpdateProperties", g_variant_new("(sa{sv})", kSessionIface, &props));
  }
  void emit_removed(const char* id, const char* path) {
    GVariant* args[] = {g_variant_new_variant(g_variant_new_string(id)),
                        g_variant_new_variant(g_variant_new_object_path(path))};
    emit(kManagerPath, "org.freedesktop.login1.Manager", "SessionRemoved", "so", g_variant_new_array(nullptr, args, 2));
  }

  // The sleep inhibitors logind holds for us: (what, mode) pairs.
  std::vector<std::pair<std::string, std::string>> inhibitors() {
    std::vector<std::pair<std::string, std::string>> out;
    GVariant* r = bus.call(kLogind, kManagerPath, "org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
    if (r == nullptr) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(ssssuu))", &it);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    // The strings are borrowed from the reply. emplace_back copies them, which lets the pairs
    // outlive the unref below.
    while (g_variant_iter_loop(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
      if (std::string(who) == "Quorel Vedu") out.emplace_back(what, mode);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }
  // The mock learns of a released inhibitor from its pipe closing: poll, bounded.
  bool inhibitor_count_becomes(std::size_t n) {
    // Uses the steady clock, so a change of the system time can neither cut the wait short nor
    // stretch it.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (inhibitors().size() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Each test gets a bus and a mock of its own, so sessions removed or made inactive in one test
  // don't carry over to the next.
  MockBus bus;
  Recorder recorder;
};

// Sends twelve signals that must give seven events. The five that must give none stand before or
// between the others, so a stray event shifts the recorded list and fails the comparison; the
// log-off comes last to cover them all.
TEST_F(SessionMonitorBus, EverySignalReachesTheListenersAsItsEvent) {
  SessionMonitorOptions options;
  options.session_id = "c1";
  auto monitor = start(options);
  ASSERT_TRUE(monitor);
  const auto names = dbusmock_testing::thread_names();
  // Linux keeps 15 characters of a thread name, and this is exactly that many: the name is looked
  // for as the system cuts it.
  EXPECT_NE(std::find(names.begin(), names.end(), "quorel-session-"), names.end());

  using E = SessionEvent;
  emit_sleep(false);                      // resume: nothing
  emit_session(kSessionPath, "Lock");     // Locked
  emit_session("/org/freedesktop/login1/session/c2", "Lock");  // another session: nothing
  emit_session(kSessionPath, "Unlock");   // Unlocked
  set_session_property("LockedHint", true);   // Locked
  set_session_property("LockedHint", false);  // Unlocked
  set_session_property("Active", false);      // Disconnected
  set_session_property("Active", true);       // back: nothing
  emit_sleep(true);                            // Suspended
  emit_sleep(false);                           // resume: nothing
  emit_removed("c2", "/org/freedesktop/login1/session/c2");  // another session: nothing
  emit_removed("c1", kSessionPath);                          // LoggedOff
  const std::vector<E> expected = {E::Locked, E::Unlocked, E::Locked, E::Unlocked, E::Disconnected, E::Suspended,
                                   E::LoggedOff};
  EXPECT_EQ(recorder.wait_for(expected.size()), expected);
}

TEST_F(SessionMonitorBus, HoldsTheSleepDelayUntilTheLockIsDoneAndTakesItAgainAfterResume) {
  std::vector<std::size_t> held_during_listener;
  // Asks logind from inside the listener, the one moment that shows whether the delay is still
  // held while the lock is being done.
  recorder.also = [&](SessionEvent e) {
    if (e == SessionEvent::Suspended) held_during_listener.push_back(inhibitors().size());
  };
  SessionMonitorOptions options;
  options.session_id = "c1";
  auto monitor = start(options);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(inhibitors(), (std::vector<std::pair<std::string, std::string>>{{"sleep", "delay"}}));

  emit_sleep(true);
  ASSERT_EQ(recorder.wait_for(1).size(), 1u);
  // Safe to read without a lock of its own: the vector was filled before the event was recorded
  // under the recorder's mutex, which wait_for has taken since.
  EXPECT_EQ(held_during_listener, std::vector<std::size_t>{1});
  EXPECT_TRUE(inhibitor_count_becomes(0));
  emit_sleep(false);
  // Without a new inhibitor after the resume, the next suspend would not wait for the lock.
  EXPECT_TRUE(inhibitor_count_becomes(1));
  monitor.reset();  // stopping lets it go
  EXPECT_TRUE(inhibitor_count_becomes(0));
}

TEST_F(SessionMonitorBus, FindsItsSessionByProcessWhenNoneIsNamed) {
  // Teaches the mock the method: it takes a process id ("u") and returns an object path ("o"),
  // here c1 whatever the id.
  bus.call_ignore(kLogind, kManagerPath, kMock, "AddMethod",
                  g_variant_new("(sssss)", "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                                "ret = '/org/freedesktop/login1/session/c1'"));
  SessionMonitorOptions options;
  // Answers null for every name, so a session id in the environment of whoever runs the tests
  // can't be picked up and skip the lookup.
  options.env = [](const char*) -> const char* { return nullptr; };  // no $XDG_SESSION_ID
  auto monitor = start(options);
  ASSERT_TRUE(monitor);
  emit_session("/org/freedesktop/login1/session/c2", "Lock");
  emit_session(kSessionPath, "Lock");
  EXPECT_EQ(recorder.wait_for(1), std::vector<SessionEvent>{SessionEvent::Locked});
}

TEST(SessionMonitorStart, WithoutABusTheStartFailsAtOnce) {
  // A writable array, since mkdtemp puts the real name over the X's.
  char dir_tmpl[] = "/tmp/quorel-nobus-XXXXXX";
  const std::string dir = mkdtemp(dir_tmpl);
  // A socket that accepts connections but never speaks: the start gives up after its time-out.
  const std::string silent = dir + "/silent";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silent.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody calls accept: the kernel completes the connection from the backlog, so the client
  // connects and then waits for an answer that never comes.
  ASSERT_EQ(listen(listener, 4), 0);

  // Three ways to fail: no socket at the path, a socket that stays silent, and an address that
  // can't be parsed. All must give the same error kind and call no listener.
  for (const std::string& address : {"unix:path=" + dir + "/missing", "unix:path=" + silent, std::string("nonsense")}) {
    SessionMonitorOptions options;
    options.bus_address = address;
    options.call_timeout = 500ms;
    bool called = false;
    auto listeners = session_listeners_new();
    session_listener_add(*listeners, [&](SessionEvent) { called = true; });
    const auto began = std::chrono::steady_clock::now();
    auto monitor = start_session_monitor(session_event_callback_new(listeners), options);
    // Ten times the call time-out, which leaves room for a slow machine and still catches a start
    // that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << address;
    ASSERT_FALSE(monitor.has_value()) << address;
    EXPECT_EQ(monitor.error().kind, PlatformErrorKind::Os) << address;
    EXPECT_FALSE(called);
  }
  close(listener);
  std::filesystem::remove_all(dir);
}

TEST(SessionListenersTest, ListenersRunInOrderAndOneAddedDuringANotificationWaitsForTheNext) {
  auto listeners = session_listeners_new();
  std::vector<std::string> calls;
  const auto first = session_listener_add(*listeners, [&](SessionEvent e) {
    calls.push_back("first " + std::to_string(static_cast<int>(e)));
    // Adds on the first event only; otherwise the second notification would add yet another
    // listener and the id checked at the end would be higher.
    if (e == SessionEvent::Locked)
      session_listener_add(*listeners, [&](SessionEvent e2) { calls.push_back("added " + std::to_string(static_cast<int>(e2))); });
  });
  const auto second =
      session_listener_add(*listeners, [&](SessionEvent e) { calls.push_back("second " + std::to_string(static_cast<int>(e))); });
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  auto callback = session_event_callback_new(listeners);
  callback->notify(SessionEvent::Locked);
  callback->notify(SessionEvent::Unlocked);
  // Locked prints as 0 and Unlocked as 1. The listener added during the first round is absent from
  // it and runs last in the second, after those added earlier.
  EXPECT_EQ(calls, (std::vector<std::string>{"first 0", "second 0", "first 1", "second 1", "added 1"}));
  // Ids count up from 0 in the order of adding: 0 and 1 for the first two, 2 for the one added
  // during the notification, so this one gets 3.
  EXPECT_EQ(session_listener_add(*listeners, [](SessionEvent) {}), 3u);
}

}  // namespace
}  // namespace quorel::platform
