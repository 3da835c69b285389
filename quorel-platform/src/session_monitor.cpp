/*
 * Turns logind's D-Bus signals about the desktop session and system sleep into SessionEvent
 * values. start_session_monitor spawns a thread that connects to the bus, subscribes, looks for
 * the session, takes a sleep inhibitor and reports back before it enters its GLib loop. From then
 * on a signal passes through signal_cb and on_signal to dispatch, and from there to the callback,
 * which for RegistryCallback calls the registered listeners. Listeners thus run on the monitor
 * thread, not on the caller's. The two threads share the GLib context and loop, through which stop
 * queues a quit before it joins.
 */
#include "quorel/platform/session_monitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>

namespace quorel::platform {

std::shared_ptr<SessionListeners> session_listeners_new() { return std::make_shared<SessionListeners>(); }

// The callback sits behind a shared_ptr so that session_listeners_notify can copy the list cheaply
// and keep a listener alive while it runs. The id is drawn under the lock, so two threads adding
// at once get different ones.
std::uint64_t session_listener_add(SessionListeners& listeners, SessionListener callback) {
  std::lock_guard lock(listeners.mutex);
  const std::uint64_t id = listeners.next_id++;
  listeners.listeners.emplace_back(id, std::make_shared<const SessionListener>(std::move(callback)));
  return id;
}

// Copies the list under the lock and calls from the copy without it, so a listener may add another
// without a deadlock. One added during a round is first called at the next event.
void session_listeners_notify(SessionListeners& listeners, SessionEvent event) {
  std::vector<std::shared_ptr<const SessionListener>> copy;
  {
    std::lock_guard lock(listeners.mutex);
    copy.reserve(listeners.listeners.size());
    for (const auto& entry : listeners.listeners) copy.push_back(entry.second);
  }
  for (auto& listener : copy) {
    (*listener)(event);
    // Dropped right after its call, so that what a listener captured isn't kept until the slower
    // ones behind it have returned.
    listener.reset();
  }
}

namespace {

// Adapts the listener list to the callback interface the monitor expects; sharing ownership keeps
// the list alive as long as the monitor thread may still notify it.
class RegistryCallback final : public SessionEventCallback {
 public:
  explicit RegistryCallback(std::shared_ptr<SessionListeners> listeners) : listeners_(std::move(listeners)) {}
  void notify(SessionEvent event) override { session_listeners_notify(*listeners_, event); }

 private:
  std::shared_ptr<SessionListeners> listeners_;
};

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Os with the step's name and GLib's code (GLib's message text is dropped).
PlatformError error_from(const char* op, GError* error) {
  // Takes ownership of the error and frees it, so callers must not use it afterwards. A null error
  // gives code 0.
  std::int64_t code = 0;
  if (error != nullptr) {
    code = error->code;
    g_error_free(error);
  }
  return PlatformError::os(op, code);
}

// Everything of a running monitor; lives on the monitor thread's stack.
struct Monitor {
  std::shared_ptr<SessionEventCallback> callback;
  SessionMonitorOptions options;
  GDBusConnection* connection = nullptr;
  // Empty while no session is known; on_signal then acts on the manager's signals alone.
  std::string session_path;
  std::vector<guint> subscriptions;
  // A descriptor owned here, or -1 while no lock is held. logind ties the lock to the open
  // descriptor, so closing it is what releases the lock.
  int inhibitor = -1;
  // Last values logind reported, empty until the first one; note_properties compares against them
  // to tell a change from a repeat.
  std::optional<bool> locked_hint;
  std::optional<bool> active;

  // Runs on the monitor thread. Signals are unsubscribed before the connection goes, because their
  // callbacks carry a raw pointer to this object.
  ~Monitor() {
    if (connection != nullptr) {
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
      // With no callback given, the close isn't waited for; run_session_monitor empties the
      // context afterwards.
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    inhibitor_release();
  }

  // A listener's exception must not unwind through GLib's C frames: it is dropped.
  void dispatch(SessionEvent event) {
    try {
      callback->notify(event);
    } catch (...) {
    }
  }

  // Blocks for at most options.call_timeout, in milliseconds. GLib consumes the floating args and
  // turns a reply of another type than reply_type into an error, so a non-null result can be
  // unpacked without checking its type again. The caller owns that result.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, const char* reply_type,
                 GError** error) {
    return g_dbus_connection_call_sync(connection, kLogind, path, iface, method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       static_cast<gint>(options.call_timeout.count()), nullptr, error);
  }

  std::string object_path_of(GVariant* reply) {
    const gchar* path = nullptr;
    // The & borrows the string from the reply, so it must be copied before the unref below. The
    // reply is used up here.
    g_variant_get(reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(reply);
    return out;
  }

  // Our session: the one named, then $XDG_SESSION_ID, then the session of this process, then the
  // user's graphical session. Empty when none is found (sleep is then still watched).
  std::string find_session() {
    std::string id = options.session_id;
    if (id.empty()) {
      if (const char* env = options.env("XDG_SESSION_ID")) id = env;
    }
    if (!id.empty()) {
      // An id logind doesn't know, such as a stale one from the environment, isn't an error: the
      // search goes on with this process's session.
      if (GVariant* r = call(kManagerPath, kManager, "GetSession", g_variant_new("(s)", id.c_str()), "(o)", nullptr))
        return object_path_of(r);
    }
    if (GVariant* r = call(kManagerPath, kManager, "GetSessionByPID",
                           g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)", nullptr))
      return object_path_of(r);
    if (GVariant* r = call(kManagerPath, kManager, "GetUser", g_variant_new("(u)", static_cast<guint32>(getuid())),
                           "(o)", nullptr)) {
      const std::string user = object_path_of(r);
      GVariant* display = call(user.c_str(), kProperties, "Get", g_variant_new("(ss)", "org.freedesktop.login1.User",
                                                                                "Display"),
                               "(v)", nullptr);
      if (display != nullptr) {
        GVariant* inner = nullptr;
        // The reply is a tuple around a variant; this takes the value out of the variant, and
        // inner then needs its own unref.
        g_variant_get(display, "(v)", &inner);
        std::string path;
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE("(so)"))) {
          const gchar* p = nullptr;
          g_variant_get(inner, "(&s&o)", nullptr, &p);
          // logind gives the path "/" when the user has no graphical session, which becomes an
          // empty path here.
          if (std::strcmp(p, "/") != 0) path = p;
        }
        g_variant_unref(inner);
        g_variant_unref(display);
        return path;
      }
    }
    return {};
  }

  // Sets the baseline that later PropertiesChanged signals are compared with. If the call fails,
  // both values stay empty and the first signal decides.
  void read_session_state() {
    GVariant* all = call(session_path.c_str(), kProperties, "GetAll", g_variant_new("(s)", kSession), "(a{sv})",
                         nullptr);
    if (all == nullptr) return;
    GVariant* dict = g_variant_get_child_value(all, 0);
    // Silent, since a session that is already locked at the start is a state and not a change.
    note_properties(dict, false);
    g_variant_unref(dict);
    g_variant_unref(all);
  }

  // Records LockedHint and Active; with `announce`, a change becomes an event.
  void note_properties(GVariant* dict, bool announce) {
    gboolean value = FALSE;
    if (g_variant_lookup(dict, "LockedHint", "b", &value)) {
      // A first value counts as a change. Known false then true gives Locked, true then true gives
      // nothing.
      const bool changed = !locked_hint || *locked_hint != static_cast<bool>(value);
      locked_hint = value;
      if (announce && changed) dispatch(value ? SessionEvent::Locked : SessionEvent::Unlocked);
    }
    if (g_variant_lookup(dict, "Active", "b", &value)) {
      // An unknown earlier state is taken as active, so a first report of false still gives
      // Disconnected. A repeated false doesn't, and neither does a return to true.
      const bool went_away = !value && active.value_or(true);
      active = value;
      if (announce && went_away) dispatch(SessionEvent::Disconnected);
    }
  }

  void inhibitor_take() {
    // Keeps a second call from overwriting, and so leaking, a descriptor that is still open.
    if (inhibitor >= 0) return;
    GUnixFDList* fds = nullptr;
    // A "delay" lock makes logind announce the sleep and then wait, up to its own limit, until the
    // descriptor is closed. If the call fails, inhibitor stays -1 and the monitor works on without
    // holding sleep back.
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, kLogind, kManagerPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Quorel Vedu", "blocco della cassaforte prima della sospensione", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(options.call_timeout.count()), nullptr, &fds,
        nullptr, nullptr);
    if (r != nullptr) {
      gint32 index = -1;
      g_variant_get(r, "(h)", &index);
      // The reply carries an index into the descriptor list, not a descriptor. The getter returns
      // a duplicate, so ours stays open when the list is freed below.
      if (fds != nullptr) inhibitor = g_unix_fd_list_get(fds, index, nullptr);
      g_variant_unref(r);
    }
    if (fds != nullptr) g_object_unref(fds);
  }

  // Can be called repeatedly: setting -1 keeps the same descriptor number from being closed twice,
  // when it might already belong to something else.
  void inhibitor_release() {
    if (inhibitor >= 0) close(inhibitor);
    inhibitor = -1;
  }

  // Handles the manager's signals first, as they don't depend on a known session, then those of
  // our session's object. Parameter types are checked before unpacking, because g_variant_get
  // requires a format that matches the value.
  void on_signal(const gchar* path, const gchar* iface, const gchar* member, GVariant* params) {
    if (std::strcmp(iface, kManager) == 0) {
      if (std::strcmp(member, "PrepareForSleep") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
        gboolean starting = FALSE;
        g_variant_get(params, "(b)", &starting);
        if (starting) {
          // The order matters: dispatch returns when the listeners are done, and the release then
          // lets the sleep go ahead. Released first, the computer could sleep before they had
          // finished.
          dispatch(SessionEvent::Suspended);
          inhibitor_release();  // the lock is done: the computer may sleep now
        } else {
          inhibitor_take();  // resumed: no event, ready for the next sleep
        }
      } else if (std::strcmp(member, "SessionRemoved") == 0 &&
                 g_variant_is_of_type(params, G_VARIANT_TYPE("(so)"))) {
        const gchar* removed = nullptr;
        g_variant_get(params, "(&s&o)", nullptr, &removed);
        // The signal is sent for other users' sessions too, so the removed path must be ours.
        if (!session_path.empty() && session_path == removed) dispatch(SessionEvent::LoggedOff);
      }
      return;
    }
    if (session_path.empty() || session_path != path) return;
    if (std::strcmp(iface, kSession) == 0) {
      // These are logind's requests to lock or unlock; the resulting state arrives separately as
      // LockedHint.
      if (std::strcmp(member, "Lock") == 0) dispatch(SessionEvent::Locked);
      else if (std::strcmp(member, "Unlock") == 0) dispatch(SessionEvent::Unlocked);
      return;
    }
    if (std::strcmp(iface, kProperties) == 0 && std::strcmp(member, "PropertiesChanged") == 0 &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
      const gchar* changed_iface = nullptr;
      GVariant* dict = nullptr;
      // The @ forms hand over whole values without unpacking them; the null skips the list of
      // invalidated names.
      g_variant_get(params, "(&s@a{sv}@as)", &changed_iface, &dict, nullptr);
      if (std::strcmp(changed_iface, kSession) == 0) note_properties(dict, true);
      g_variant_unref(dict);
    }
  }

  // GLib needs a plain C function, so the object travels as the user data given in subscribe.
  static void signal_cb(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
                        GVariant* params, gpointer self) {
    static_cast<Monitor*>(self)->on_signal(path, iface, member, params);
  }

  // A null member, path or arg0 matches everything. GLib delivers the signals on the context that
  // is the thread's default at this moment, so call it after run_session_monitor has pushed its
  // own. As `this` is registered, the Monitor must stay at the same address.
  void subscribe(const char* iface, const char* member, const char* path, const char* arg0) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kLogind, iface, member, path, arg0,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, signal_cb, this, nullptr));
  }
};

// Filled in by the connect callback while connect_bounded waits; it lives on that function's
// stack.
struct ConnectWait {
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

// Connects on the thread's own context, giving up after the time-out (a bus that accepts the
// socket but never answers must not hold the start).
std::expected<GDBusConnection*, PlatformError> connect_bounded(GMainContext* context, const std::string& address,
                                                                     std::chrono::milliseconds timeout) {
  GCancellable* cancel = g_cancellable_new();
  ConnectWait wait;
  // The result is delivered on the thread's default context, which must be the `context` iterated
  // below or the wait wouldn't end.
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<ConnectWait*>(data);
        w->connection = g_dbus_connection_new_for_address_finish(result, &w->error);
        w->done = true;
      },
      &wait);
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer c) -> gboolean {
        // Cancelling doesn't end the wait by itself. It makes the connect finish with an error,
        // whose callback sets done, so `wait` is still there when the callback writes to it.
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, context);
  while (!wait.done) g_main_context_iteration(context, TRUE);
  // Destroyed before the cancellable is released, since the timer holds a bare pointer to it.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  // A time-out comes out here as well, with GLib's code for a cancelled operation.
  if (wait.connection == nullptr) return std::unexpected(error_from("connessione al bus di sistema", wait.error));
  return wait.connection;
}

}  // namespace

// Shared by the SessionMonitor and its thread, so the context and loop last until both have let
// go. The loop is released before the context it runs on.
struct SessionMonitor::Running {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  ~Running() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

std::shared_ptr<SessionEventCallback> session_event_callback_new(std::shared_ptr<SessionListeners> listeners) {
  return std::make_shared<RegistryCallback>(std::move(listeners));
}

namespace {

using StartPromise = std::promise<std::expected<void, PlatformError>>;

void run_session_monitor(std::shared_ptr<SessionMonitor::Running> running, std::shared_ptr<SessionEventCallback> callback,
                         SessionMonitorOptions options, StartPromise& started) {
  // Makes this context the thread's default, so that GLib delivers the connect result and the
  // signals here and not on the application's main context.
  g_main_context_push_thread_default(running->context);
  {
    // Scoped so that it is destroyed, and its connection closed, while the context is still the
    // thread's default and can be drained below.
    Monitor m;
    m.callback = std::move(callback);
    m.options = std::move(options);
    std::string address = m.options.bus_address;
    std::optional<PlatformError> failure;
    if (address.empty()) {
      GError* error = nullptr;
      gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
      if (system == nullptr) {
        failure = error_from("indirizzo del bus di sistema", error);
      } else {
        address = system;
        g_free(system);
      }
    }
    if (!failure) {
      auto conn = connect_bounded(running->context, address, m.options.call_timeout);
      if (!conn)
        failure = conn.error();
      else
        m.connection = *conn;
    }
    if (failure) {
      // The thread then runs out by itself, and start_session_monitor joins it.
      started.set_value(std::unexpected(*failure));
    } else {
      // Subscribed before the session is looked up, its state read and the inhibitor taken: a
      // signal that comes during those blocking calls waits on the context and is handled once the
      // loop runs.
      m.subscribe(kManager, "PrepareForSleep", kManagerPath, nullptr);
      m.subscribe(kManager, "SessionRemoved", kManagerPath, nullptr);
      m.session_path = m.find_session();
      if (!m.session_path.empty()) {
        m.subscribe(kSession, nullptr, m.session_path.c_str(), nullptr);
        // The session's interface as first argument keeps out property changes of other interfaces
        // on the same object.
        m.subscribe(kProperties, "PropertiesChanged", m.session_path.c_str(), kSession);
        m.read_session_state();
      }
      m.inhibitor_take();
      // Sent when the setup is complete, so a caller that gets a monitor knows its subscriptions
      // are in place. A missing session or inhibitor doesn't count as a failure.
      started.set_value({});
      g_main_loop_run(running->loop);
    }
  }
  // Drop what the closed connection left queued on this context before the thread ends.
  while (g_main_context_iteration(running->context, FALSE)) {
  }
  g_main_context_pop_thread_default(running->context);
}

}  // namespace

SessionMonitor::SessionMonitor(std::shared_ptr<Running> running, std::thread thread)
    : running_(std::move(running)), thread_(std::move(thread)) {}

SessionMonitor::SessionMonitor(SessionMonitor&&) noexcept = default;

SessionMonitor& SessionMonitor::operator=(SessionMonitor&& other) noexcept {
  if (this != &other) {
    // Our own thread must be joined first, since assigning over a joinable std::thread ends the
    // program.
    stop();
    running_ = std::move(other.running_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

SessionMonitor::~SessionMonitor() { stop(); }

// Returns once the thread has ended, so no listener runs after it. A second call, or one on a
// moved-from monitor, finds no joinable thread and does nothing. Call it from outside the
// listeners: they run on the very thread it joins.
void SessionMonitor::stop() {
  if (!thread_.joinable()) return;
  // Queued on the monitor's context: a stop sent before the loop runs ends it at its first turn.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(running_->loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(quit, running_->context);
  // The context keeps its own reference to the attached source, so ours can go.
  g_source_unref(quit);
  thread_.join();
}

// Blocks until the thread has reported success or failure.
PlatformResult<SessionMonitor> start_session_monitor(std::shared_ptr<SessionEventCallback> callback,
                                                                        SessionMonitorOptions options) {
  auto running = std::make_shared<SessionMonitor::Running>();
  auto started = std::make_shared<StartPromise>();
  auto result = started->get_future();
  std::thread thread;
  try {
    // The lambda is mutable so that the callback and options it owns can be moved on into
    // run_session_monitor.
    thread = std::thread([running, callback = std::move(callback), options = std::move(options), started]() mutable {
      pthread_setname_np(pthread_self(), "quorel-session-");  // "quorel-session-monitor" cut to 15 bytes
      try {
        run_session_monitor(running, std::move(callback), std::move(options), *started);
      } catch (...) {
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(platform_error_from_io(e.code()));
  }
  std::expected<void, PlatformError> outcome;
  try {
    outcome = result.get();
  } catch (const std::future_error&) {  // the thread ended without a word
    outcome = std::unexpected(PlatformError::os("avvio del monitor di sessione", 0));
  }
  if (!outcome) {
    // A failed start leaves no thread behind; destroying a joinable std::thread would end the
    // program.
    thread.join();
    return std::unexpected(outcome.error());
  }
  return SessionMonitor(std::move(running), std::move(thread));
}

}  // namespace quorel::platform
