#pragma once
// A private D-Bus daemon for one test, with python3-dbusmock templates on it: nothing here
// touches the user's own buses.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorel::platform::dbusmock_testing {

// A child process, killed and reaped when the handle goes.
class MockChild {
 public:
  MockChild() = default;
  MockChild(const MockChild&) = delete;
  MockChild& operator=(const MockChild&) = delete;
  ~MockChild() { stop(); }

  // Starts argv with the environment of this process plus `extra` ("NAME=value" entries that
  // replace their namesakes); with `out`, the child's standard output goes to a pipe read here.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}, int* out = nullptr) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& x : extra) replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
      if (!replaced) env_store.push_back(entry);
    }
    env_store.insert(env_store.end(), extra.begin(), extra.end());
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_store) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    int fds[2] = {-1, -1};
    if (out != nullptr && pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 2);
      if (out != nullptr) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
      } else {
        dup2(quiet, 1);
      }
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
    if (out != nullptr) {
      close(fds[1]);
      *out = fds[0];
    }
    const bool rc = pid_ > 0;
    return rc;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Reads one line from the descriptor (blocking), without the newline.
inline std::string mock_read_line(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// A message bus of our own, on a socket in a temporary folder.
class MockBus {
 public:
  MockBus() {
    char tmpl[] = "/tmp/quorel-bus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                        "<allow own=\"*\"/></policy></busconfig>\n";
    int out = -1;
    if (daemon_.start({"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                       "--nopidfile", "--print-address=1"},
                      {}, &out)) {
      address_ = mock_read_line(out);
      close(out);
    }
  }
  ~MockBus() {
    if (control_ != nullptr) {
      g_dbus_connection_close_sync(control_, nullptr, nullptr);
      g_object_unref(control_);
    }
    mock_.stop();
    daemon_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Starts a dbusmock template on this bus and waits (bounded) until it owns its name.
  bool start_mock(const std::string& tmpl, const std::string& name) {
    if (!mock_.start({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", tmpl},
                     {"DBUS_SESSION_BUS_ADDRESS=" + address_, "DBUS_SYSTEM_BUS_ADDRESS=" + address_}))
      return false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", name.c_str()));
      gboolean owned = FALSE;
      if (r != nullptr) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
      }
      if (owned) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // python start-up: nothing to wait on
    }
    return false;
  }

  // A synchronous call on the test's own connection; null (and a test failure) on error.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
    if (control_ == nullptr) {
      control_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (control_ == nullptr) {
        ADD_FAILURE() << "no connection to the private bus";
        if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
      }
    }
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(control_, dest, path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (r == nullptr) {
      if (std::string(method) != "NameHasOwner") ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return r;
  }

  void call_ignore(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
    if (GVariant* r = call(dest, path, iface, method, args)) g_variant_unref(r);
  }

 private:
  std::filesystem::path dir_;
  std::string address_;
  MockChild daemon_;
  MockChild mock_;
  GDBusConnection* control_ = nullptr;
};

}  // namespace quorel::platform::dbusmock_testing
