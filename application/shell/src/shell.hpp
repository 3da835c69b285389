#pragma once
// The program window and what hangs on it: the GTK main loop, the browser view serving the
// embedded front end, the command bridge in its script world, events to the page, window events,
// and the adapters that need the window (file dialogs, main-window probe, page events).
// Everything here but `MainLoop::post` and the adapters' entry points runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorel/commands/commands.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/platform/session_monitor.hpp"
#include "quorel/service/adapters.hpp"
#include "quorel/shell/bridge_protocol.hpp"
#include "quorel/shell/dialog_spec.hpp"
#include "quorel/shell/single_instance.hpp"
#include "window_guard.hpp"

namespace quorel::service {
class AppService;
}

namespace quorel::shell {

struct ShellOptions {
  bool automation = false;  // tests only: WebDriver may drive the window
  bool fast_kdf = false;    // tests only: new vaults skip the key-derivation calibration
  std::string sync_origin;  // tests only (with automation): the account server started by the test
};

// Posts work to the GTK main loop from any thread (g_idle_add_full on the default context).
class MainLoop final : public commands::MainLoopPoster {
 public:
  void post(std::move_only_function<void()> work) override;
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The window, its browser view, the scheme and the bridge; the page starts loading. The error
  // text says what could not be made.
  std::expected<void, std::string> window_build();
  // Watches the single-instance socket: each hand-over brings the window forward.
  void instance_watch(InstanceListener& listener);
  // Runs the main loop until the window is gone, then the exit lock.
  void run();
  // The way out of a quit signal or a closed window, on the main thread: the clipboard emptied and
  // the vault closed to waiting work at once, the window hidden, queued work dropped; the work
  // under way (an unlock, say) is let end for a while, then the window goes and the loop ends.
  void exit_begin();

  // Main thread.
  void emit(std::string_view event, const core::SecretString& payload);
  // The answer to call `id` for the page `page` (a value of `page_`); none once that page is gone.
  // Every answer given after its message's handler has returned comes this way: a message reply
  // kept past its handler brings WebKit down once it has dropped the context the message came in.
  void reply_deliver(std::uint64_t page, std::uint64_t id, const core::SecretString& text);
  void bring_forward();
  GtkWindow* main_window() const noexcept { return window_; }
  bool on_main_thread() const noexcept { return std::this_thread::get_id() == main_thread_; }

  MainLoop& loop() noexcept { return loop_; }
  commands::CommandHost& host() noexcept { return host_; }
  const ShellOptions& options() const noexcept { return options_; }

  // The adapters that reach the window, for the service.
  std::shared_ptr<service::UiEvents> page_events();
  std::unique_ptr<service::FileDialogs> file_dialogs();
  std::unique_ptr<service::MainWindowProbe> main_window_probe();

  // Open file dialogs (main thread), so the test build can close them.
  std::set<GtkFileChooserNative*> open_dialogs;

 private:
  friend struct ShellSignals;
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void call_answer(WebKitScriptMessageReply* reply, JSCValue* value, const core::SecretString& text);
  void event_call(const BridgeCall& call, WebKitScriptMessageReply* reply, JSCValue* value);
  bool test_call(const BridgeCall& call, WebKitScriptMessageReply* reply, JSCValue* value);
  void minimised();
  void exit_lock();
  void exit_wait();
  void page_serve(WebKitURISchemeRequest* request);
  void page_refuse(WebKitURISchemeRequest* request, Refusal why);
  void held_pages_release();
  void web_process_ended(WebKitWebProcessTerminationReason reason);

  ShellOptions options_;
  std::thread::id main_thread_;
  MainLoop loop_;
  commands::CommandHost host_;
  ListenerRegistry listeners_;
  // Counts the pages shown (a load committed, a web process ended): answers reach only the page
  // that asked.
  std::uint64_t page_ = 0;
  std::string world_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GMainLoop* main_loop_ = nullptr;
  bool automation_view_given_ = false;
  WebProcessGuard guard_;
  // Requests for our pages that came before the web process's report, and the wait for it.
  std::vector<WebKitURISchemeRequest*> held_pages_;
  guint report_wait_ = 0;
  bool exiting_ = false;
  std::chrono::steady_clock::time_point exit_deadline_;
  std::deque<std::chrono::steady_clock::time_point> restarts_;  // of the web process, last minute
#ifdef QUOREL_TEST_SEAMS
  // Test build, for the window tests: the message whose handler runs now, the message replies
  // answered outside their own handler, and the ids of the last answers handed to the delivery
  // (delivered or dropped).
  WebKitScriptMessageReply* handling_ = nullptr;
  std::size_t late_message_replies_ = 0;
  std::deque<std::uint64_t> answers_handled_;
#endif

 public:
  // Kept for the whole run and released first: its thread holds the service only weakly.
  std::optional<platform::SessionMonitor> session_monitor;
};

// The file dialogs over GtkFileChooserNative. A request on the main thread is a fault of the
// caller: it is refused (the dialog could never be answered there).
enum class DialogError : std::uint8_t { MainThread };
std::expected<std::optional<std::filesystem::path>, DialogError> dialog_request(Shell& shell, const DialogSpec& wanted);

}  // namespace quorel::shell
