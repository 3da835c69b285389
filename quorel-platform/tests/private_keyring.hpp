#pragma once
// A private session bus and a gnome-keyring daemon on it, for tests: everything lives in a
// temporary folder (HOME and the XDG folders point there), nothing is inherited from the user's
// session, and everything is stopped and removed at the end. The bus has no activation folders,
// so nothing is ever started behind the test's back.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorel::platform::keyring_testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // Starts argv with exactly env; stdin_text (when given) is written to its standard input, and
  // its standard output is handed back through out_fd when asked for.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string* stdin_text,
             int* out_fd) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> a = argv;
    std::vector<std::string> e = env;
    std::vector<char*> av;
    std::vector<char*> ev;
    for (auto& s : a) av.push_back(s.data());
    for (auto& s : e) ev.push_back(s.data());
    av.push_back(nullptr);
    ev.push_back(nullptr);
    const std::string program = argv[0].starts_with("/") ? argv[0] : "/usr/bin/" + argv[0];
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec. The child dies with the test, even when the test
      // is killed, and never holds the test's own output open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(null_fd, 2);
      ::execve(program.c_str(), av.data(), ev.data());
      ::_exit(127);
    }
    ::close(null_fd);
    ::close(in[0]);
    ::close(out[1]);
    if (stdin_text != nullptr && !stdin_text->empty()) {
      if (::write(in[1], stdin_text->data(), stdin_text->size()) < 0) { /* the child reports it */ }
    }
    ::close(in[1]);
    if (out_fd != nullptr) {
      *out_fd = out[0];
    } else {
      ::close(out[0]);
    }
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }

  // Waits for the child to end by itself; its exit status, or -1.
  int wait() {
    int status = 0;
    const bool ended = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A private dbus-daemon of the session type.
class PrivateBus {
 public:
  PrivateBus() {
    char pattern[] = "/tmp/quorel-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    for (const char* sub : {"home", "data", "config", "cache", "runtime"}) {
      std::filesystem::create_directory(root_ / sub);
      ::chmod((root_ / sub).c_str(), 0700);
    }
    const auto config = root_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << root_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int out = -1;
    daemon_.start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, base_env(),
                  nullptr, &out);
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    if (line.empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = line;
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    daemon_.stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& address() const { return address_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }

  // The whole environment of a program run on this bus: nothing of the user's own.
  std::vector<std::string> env() const {
    auto e = base_env();
    e.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return e;
  }

  // A new connection to the bus (the caller unrefs it).
  GDBusConnection* connect() const {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (c == nullptr) {
      g_error_free(error);
      throw std::runtime_error("cannot reach the private bus");
    }
    return c;
  }

  bool name_owned(const char* name) const {
    GDBusConnection* c = connect();
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return owned;
  }

 private:
  std::vector<std::string> base_env() const {
    return {"PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "HOME=" + (root_ / "home").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string()};
  }

  std::filesystem::path root_;
  std::string address_;
  ChildProcess daemon_;
};

// gnome-keyring's secrets component on a private bus, with an unlocked login collection (made
// on first start with a throw-away password, which is no secret) as the default collection.
class PrivateKeyring {
 public:
  static constexpr const char* kKeyringPassword = "quorel-test-keyring";

  PrivateKeyring() { start(); }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const PrivateBus& bus() const { return bus_; }
  const std::string& address() const { return bus_.address(); }

  // Stops the daemon and starts it again: the login collection opens unlocked again.
  void restart() {
    keyring_.stop();
    for (int i = 0; i < 500 && bus_.name_owned("org.freedesktop.secrets"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    start();
  }

  void stop() { keyring_.stop(); }

  // Locks the login collection, as the desktop does when the screen locks.
  void lock_default_collection() const {
    GDBusConnection* c = bus_.connect();
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", "/org/freedesktop/secrets/collection/login");
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) g_variant_unref(reply);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    if (error != nullptr) {
      g_error_free(error);
      throw std::runtime_error("cannot lock the collection");
    }
  }

 private:
  void start() {
    const std::string password = kKeyringPassword;
    keyring_.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, bus_.env(), &password,
                   nullptr);
    // Ready once the service owns its name and the login collection is the default one.
    for (int i = 0; i < 1000; ++i) {
      if (bus_.name_owned("org.freedesktop.secrets") && default_alias_set()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("gnome-keyring-daemon did not come up");
  }

  bool default_alias_set() const {
    GDBusConnection* c = bus_.connect();
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "ReadAlias",
                                                  g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    bool set = false;
    if (reply != nullptr) {
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      set = std::string(path) != "/";
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return set;
  }

  PrivateBus bus_;
  ChildProcess keyring_;
};

// Runs a program with exactly `env` and answers what it wrote on its standard output.
inline std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ChildProcess child;
  int out = -1;
  child.start(argv, env, nullptr, &out);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(out, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(out);
  child.wait();
  return text;
}

// The keyring this test process reaches as its session bus. The session bus of a process is
// fixed at its first use, and the environment may change only while no other thread can read it,
// so the keyring is started before the first test (by the environment below) and kept to the end;
// the process's own environment then names that bus and those folders.
class SessionKeyring {
 public:
  static PrivateKeyring& get() {
    if (keyring_ == nullptr) start();
    return *keyring_;
  }

  // Runs before any test of a binary that includes this header: no other thread exists yet.
  static void start() {
    if (keyring_ != nullptr) return;
    keyring_ = new PrivateKeyring();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->address().c_str(), 1);
    const auto root = keyring_->bus().root();
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // GTK in these tests opens its display by name and must reach nothing of the user's.
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
  }

  // Ends the daemons; the process's session-bus connection must not end the process with them.
  static void release() {
    if (keyring_ == nullptr) return;
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    delete keyring_;
    keyring_ = nullptr;
  }

 private:
  static inline PrivateKeyring* keyring_ = nullptr;
};

// Set in a test's child process that was handed an environment of its own: no keyring is
// started for it and its environment stays as given.
inline constexpr const char* kOwnEnvironment = "QUOREL_TEST_OWN_ENVIRONMENT";

class SessionKeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kOwnEnvironment) == nullptr) SessionKeyring::start();
  }
  void TearDown() override { SessionKeyring::release(); }
};
inline ::testing::Environment* const kSessionKeyringEnvironment =
    ::testing::AddGlobalTestEnvironment(new SessionKeyringEnvironment);

}  // namespace quorel::platform::keyring_testing
