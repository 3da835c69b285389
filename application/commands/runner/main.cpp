// quorel-commands: the command layer without a window. Reads one call a line from standard input,
// {"cmd": NAME, "args": {...}}, hands it to the real command layer and service, and writes one line
// a call, {"cmd": NAME, "reply": ENVELOPE} or {"cmd": NAME, "rejected": TEXT}, and one line an
// event, {"event": NAME, "payload": PAYLOAD}. Adapters without a Linux layer yet are the in-memory
// ones of the tests; the credential store is too, living only as long as the process, unless
// --system-store asks for the user's keyring on the Secret Service; hardware keys are one simulated
// key unless --fido2 asks for the keys plugged into the computer; --system-quick-unlock asks for
// quick unlock through polkit and the Secret Service.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quorel/adapters/credential_store.hpp"
#include "quorel/adapters/hardware_keys.hpp"
#include "quorel/adapters/quick_unlock.hpp"
#include "quorel/adapters/sync_transport.hpp"
#include "quorel/commands/commands.hpp"
#include "quorel/core/heap.hpp"
#include "quorel/core/json/reader.hpp"
#include "quorel/core/json/writer.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/platform/breach_client.hpp"
#include "quorel/platform/folders.hpp"
#include "quorel/platform/platform_error.hpp"
#include "quorel/records/events.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/version.hpp"

namespace {

namespace fs = std::filesystem;
using quorel::core::SecretString;

constexpr std::string_view kUsage =
    "usage: quorel-commands [--fast-kdf] [--concurrent] [--system-store] [--fido2] [--system-quick-unlock] [--dialog PATH]... [--breach-url URL]\n"
    "                       [--update-origin URL] [--update-pubkey KEY] [--update-ca FILE]\n"
    "                       [--update-install-path PATH] [--url-handler PATH]\n"
    "  reads one call a line, {\"cmd\": NAME, \"args\": {...}}, and writes one line a reply or event\n"
    "  --fast-kdf     new vaults take the smallest key-derivation cost, without calibration (tests only)\n"
    "  --concurrent   send each call as soon as it is read; answers are written as they arrive\n"
    "  --system-store keep Secret Keys and counters in the user's keyring (Secret Service on the\n"
    "                 session bus) instead of in memory, so a later run finds them\n"
    "  --fido2        use the FIDO2 keys plugged into this computer (libfido2) instead of the one\n"
    "                 simulated key that is plugged in by default\n"
    "  --system-quick-unlock  quick unlock through polkit (system bus) and the Secret Service\n"
    "                 instead of an unavailable stand-in\n"
    "  --dialog PATH  the answer of the next file dialog (repeatable; cancelled when none is left)\n"
    "  --breach-url URL  the range service's base address, ending in \"/range/\" (default: the real\n"
    "                 service); plain http is admitted only to 127.0.0.1, for a test server\n"
    "  --update-origin URL  the update server's https origin (tests only; default: the real one)\n"
    "  --update-pubkey KEY  the updater's public key, base64 of a minisign public-key file (default:\n"
    "                 none configured, as in a build without a signing key: update_check is unsupported)\n"
    "  --update-ca FILE     trust this CA file for the update server (tests only)\n"
    "  --update-install-path PATH  the program file an installed update replaces (default: none)\n"
    "  --url-handler PATH   the program that opens customer-area pages (default: xdg-open)\n"
    "The application folder is $XDG_DATA_HOME/Quorel (default ~/.local/share/Quorel).\n"
    "The account server is QUOREL_DEV_SYNC_ORIGIN when set (plain http only to 127.0.0.1).\n";

struct RunnerOptions {
  bool fast_kdf = false;
  bool concurrent = false;
  bool system_store = false;
  bool fido2 = false;
  bool system_quick_unlock = false;
  std::deque<fs::path> dialogs;
  std::optional<std::string> breach_url;
  std::optional<std::string> update_origin;
  std::string update_pubkey = "SEGNAPOSTO";
  std::string update_ca;
  fs::path update_install_path;
  std::optional<std::string> url_handler;
};

// Every line goes out whole, however many threads write.
class LineOut {
 public:
  void write(const SecretString& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

void json_text_append(SecretString& out, std::string_view text) { quorel::core::json::json_string_append(out, text); }

class EventLines final : public quorel::service::UiEvents {
 public:
  explicit EventLines(LineOut& out) : out_(out) {}
  void on_locked(quorel::records::LockReason reason) override {
    emit(quorel::records::kLockedEvent, quorel::records::locked_payload(reason));
  }
  void on_clipboard_cleared(bool cleared) override {
    emit(quorel::records::kClipboardClearedEvent, quorel::records::clipboard_cleared_payload(cleared));
  }
  void on_sync_state_changed(const quorel::records::SyncStatus& status) override {
    emit(quorel::records::kSyncStateChangedEvent, quorel::records::sync_state_payload(status));
  }

 private:
  void emit(std::string_view name, const SecretString& payload) {
    SecretString line("{\"event\":");
    json_text_append(line, name);
    line.append(",\"payload\":");
    line.append(payload.view());
    line.push_back('}');
    out_.write(line);
  }
  LineOut& out_;
};

// Each dialog answers the next path given on the command line; with none left, it is closed.
class QueuedDialogs final : public quorel::service::FileDialogs {
 public:
  explicit QueuedDialogs(std::deque<fs::path> answers) : answers_(std::move(answers)) {}
  std::optional<fs::path> save_emergency_kit(std::string_view) override { return next(); }
  std::optional<fs::path> pick_backup_folder() override { return next(); }
  std::optional<fs::path> open_backup() override { return next(); }
  std::optional<fs::path> pick_import_file() override { return next(); }
  std::optional<fs::path> save_export(std::string_view, std::string_view, std::string_view) override { return next(); }
  std::optional<fs::path> pick_qr_image() override { return next(); }
  std::optional<fs::path> open_vault() override { return next(); }

 private:
  std::optional<fs::path> next() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return std::nullopt;
    fs::path path = std::move(answers_.front());
    answers_.pop_front();
    return path;
  }
  std::mutex mutex_;
  std::deque<fs::path> answers_;
};

// The main loop: the main thread runs what is posted, in order.
class RunnerLoop final : public quorel::commands::MainLoopPoster {
 public:
  void post(std::move_only_function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ready_.notify_one();
  }

  template <class Done>
  void run_until(Done done) {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty() || done(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
    }
  }

  // Wakes the loop so that it looks at its end condition again.
  void nudge() { post([] {}); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
};

// Calls sent and not yet answered; the reader waits on it in the ordered mode.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }
  bool idle() {
    std::lock_guard lock(mutex_);
    return count_ == 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long count_ = 0;
};

void answer_line_write(LineOut& out, const std::optional<std::string>& cmd, std::string_view key, std::string_view value,
                       bool value_is_json) {
  SecretString line("{\"cmd\":");
  if (cmd) {
    json_text_append(line, *cmd);
  } else {
    line.append("null");
  }
  line.append(",\"");
  line.append(key);
  line.append("\":");
  if (value_is_json) {
    line.append(value);
  } else {
    json_text_append(line, value);
  }
  line.push_back('}');
  out.write(line);
}

class LineResolver final : public quorel::commands::CallResolver {
 public:
  LineResolver(std::string cmd, LineOut& out, Outstanding& outstanding)
      : cmd_(std::move(cmd)), out_(out), outstanding_(outstanding) {}
  void resolve(SecretString reply) override {
    answer_line_write(out_, cmd_, "reply", reply.view(), true);
    outstanding_.done();
  }
  void reject(std::string text) override {
    answer_line_write(out_, cmd_, "rejected", text, false);
    outstanding_.done();
  }

 private:
  std::string cmd_;
  LineOut& out_;
  Outstanding& outstanding_;
};

// One input line taken apart: the command's name and the raw text of its arguments.
struct ParsedLine {
  std::optional<std::string> cmd;
  SecretString args;
  std::string fault;  // empty when the line is a call
};

ParsedLine line_parse(std::string_view text) {
  using quorel::core::json::JsonKind;
  using quorel::core::json::JsonReader;
  ParsedLine out;
  JsonReader reader(text);
  auto fail = [&](std::string reason) {
    out.fault = "not a call: " + std::move(reason);
    return std::move(out);
  };
  if (auto kind = reader.peek_kind(); !kind || *kind != JsonKind::Object) return fail("expected a JSON object");
  if (auto begun = reader.object_begin(); !begun) return fail(begun.error().text);
  bool seen_cmd = false;
  bool seen_args = false;
  for (;;) {
    std::string key;
    auto next = reader.object_next(key);
    if (!next) return fail(next.error().text);
    if (!*next) break;
    if (key == "cmd" || key == "args") {
      bool& seen = key == "cmd" ? seen_cmd : seen_args;
      if (seen) return fail("duplicate field `" + key + "`");
      seen = true;
    }
    if (key == "cmd") {
      auto kind = reader.peek_kind();
      if (!kind) return fail(kind.error().text);
      if (*kind != JsonKind::String) return fail("`cmd` is not a string");
      std::string cmd;
      if (auto read = reader.string_read(cmd); !read) return fail(read.error().text);
      out.cmd = std::move(cmd);
    } else if (key == "args") {
      const std::size_t start = reader.offset();
      if (auto skipped = reader.skip_value(); !skipped) return fail(skipped.error().text);
      out.args.assign(text.substr(start, reader.offset() - start));
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return fail(skipped.error().text);
    }
  }
  if (auto end = reader.finish(); !end) return fail(end.error().text);
  if (!out.cmd) return fail("missing field `cmd`");
  return out;
}

// The range client. Only a test server named on the command line may be plain http, on 127.0.0.1.
std::unique_ptr<quorel::service::BreachApi> breach_api_new(const std::optional<std::string>& url) {
  quorel::platform::BreachClientOptions client;
  client.base_url = url ? *url : std::string(quorel::platform::kBreachRangeBaseUrl);
  client.allow_loopback_http = url.has_value();
  return std::make_unique<quorel::platform::CurlBreachApi>(std::move(client));
}

// No browser opens from a script: the link page's address is in the link reply.
class NoBrowser final : public quorel::service::BrowserOpener {
 public:
  bool open(std::string_view) override { return true; }
};

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Flags; none when the command line is not understood.
std::optional<RunnerOptions> options_parse(int argc, char** argv, bool& help) {
  RunnerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--fast-kdf") {
      options.fast_kdf = true;
    } else if (arg == "--concurrent") {
      options.concurrent = true;
    } else if (arg == "--system-store") {
      options.system_store = true;
    } else if (arg == "--fido2") {
      options.fido2 = true;
    } else if (arg == "--system-quick-unlock") {
      options.system_quick_unlock = true;
    } else if (arg == "--dialog") {
      if (i + 1 >= argc) return std::nullopt;
      options.dialogs.emplace_back(argv[++i]);
    } else if (arg.starts_with("--dialog=")) {
      options.dialogs.emplace_back(std::string(arg.substr(9)));
    } else if (arg == "--breach-url") {
      if (i + 1 >= argc) return std::nullopt;
      options.breach_url = argv[++i];
    } else if (arg.starts_with("--breach-url=")) {
      options.breach_url = std::string(arg.substr(13));
    } else if (arg == "--update-origin" || arg == "--update-pubkey" || arg == "--update-ca" ||
               arg == "--update-install-path" || arg == "--url-handler") {
      if (i + 1 >= argc) return std::nullopt;
      const std::string value = argv[++i];
      if (arg == "--update-origin") options.update_origin = value;
      if (arg == "--update-pubkey") options.update_pubkey = value;
      if (arg == "--update-ca") options.update_ca = value;
      if (arg == "--update-install-path") options.update_install_path = value;
      if (arg == "--url-handler") options.url_handler = value;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else {
      return std::nullopt;
    }
  }
  if (options.breach_url && !options.breach_url->ends_with("/range/")) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorel;
  core::heap_tune();
  bool help = false;
  auto options = options_parse(argc, argv, help);
  if (help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const auto home = platform::roaming_folder();
  if (!home) {
    std::fprintf(stderr, "quorel-commands: %s\n", platform::platform_error_text(home.error()).c_str());
    return 1;
  }

  LineOut out;
  service::ServiceFolders folders;
  folders.app_folder = *home / "Quorel";
  folders.vaults = *folders.app_folder / "vaults";
  // A test's account server; the program itself never reads this variable.
  if (const char* origin = std::getenv("QUOREL_DEV_SYNC_ORIGIN"); origin != nullptr && *origin != '\0')
    folders.sync_origin = origin;
  folders.app_version = std::string(quorel::kAppVersion);
  // Without calibration a new vault gets the default cost, which is the least the format admits.
  if (!options->fast_kdf) folders.kdf_calibration_target = std::chrono::seconds(1);

  service::testing::Doubles doubles;
  service::Adapters adapters = doubles.adapters();
  adapters.events = std::make_shared<EventLines>(out);
  adapters.dialogs = std::make_unique<QueuedDialogs>(std::move(options->dialogs));
  adapters.breach = breach_api_new(options->breach_url);
  if (options->fido2) {
    adapters.hardware_keys = std::make_shared<quorel::adapters::FidoKeyProvider>();
  } else {
    doubles.hardware_keys->plug_new();
  }
  // The account server: "QUOREL_DEV_SYNC_ORIGIN" may name a test server on http://127.0.0.1.
  quorel::adapters::SyncTransportOptions sync;
  sync.allow_loopback_http = true;
  adapters.sync_transport = std::make_shared<quorel::adapters::CurlSyncTransport>(std::move(sync));
  adapters.browser = std::make_shared<NoBrowser>();
  if (options->system_store) adapters.credential_store = std::make_unique<quorel::adapters::SecretServiceCredentialStore>();
  if (options->system_quick_unlock) {
    platform::PolkitQuickUnlockOptions quick;
#ifdef QUOREL_TEST_SEAMS
    // Test builds only: judge as another user, since the tests may run as root, whom quick unlock refuses.
    if (const char* uid = std::getenv("QUOREL_TEST_EFFECTIVE_UID"))
      quick.effective_uid = static_cast<std::uint32_t>(std::strtoul(uid, nullptr, 10));
#endif
    adapters.quick_unlock = std::make_shared<quorel::adapters::PolkitQuickUnlockProvider>(std::move(quick));
  }
  auto app = service::service_new(std::move(folders), std::move(adapters));
  if (!app) {
    std::fputs("quorel-commands: the service could not be built\n", stderr);
    return 1;
  }

  RunnerLoop loop;
  Outstanding outstanding;
  std::atomic<bool> input_done{false};
  {
    commands::CommandHost host(commands::command_table(), loop);
    auto& facilities = host.facilities();
    facilities.updater.pubkey = options->update_pubkey;
    facilities.updater.current_version = std::string(quorel::kAppVersion);
    facilities.updater.install_path = options->update_install_path;
    if (!options->update_install_path.empty())
      (void)platform::update_temp_files_sweep(options->update_install_path.parent_path());
    facilities.updater.http.ca_file = options->update_ca;
    if (options->update_origin) facilities.update_origin = *options->update_origin;
    if (options->url_handler) facilities.url_handler = *options->url_handler;
    commands::update_hooks_attach(host, *app);
    host.state().register_service(app);

    const bool concurrent = options->concurrent;
    std::jthread reader([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!blank(line)) {
          outstanding.add();
          loop.post([&host, &out, &outstanding, parsed = line_parse(line)]() mutable {
            if (!parsed.fault.empty()) {
              answer_line_write(out, parsed.cmd, "rejected", parsed.fault, false);
              return outstanding.done();
            }
            std::string name = *parsed.cmd;
            host.sink().call(commands::Call{std::move(name), commands::CallPayload::json(parsed.args.view()),
                                            std::make_unique<LineResolver>(std::move(*parsed.cmd), out, outstanding)});
          });
          if (!concurrent) outstanding.wait_idle();
        }
        core::secure_wipe(line.data(), line.capacity());
        line.clear();
      }
      input_done = true;
      loop.nudge();
    });

    loop.run_until([&] { return input_done.load() && outstanding.idle(); });
    reader.join();
    // Like the window's exit: the open vault is closed and wiped, without hooks or events.
    service::service_exit(*app);
  }
  return 0;
}
