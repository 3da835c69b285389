#pragma once
// What keeps the window's processes and page closed to the rest of the machine: the inspector and
// bundle environment, the web-process extension and its report, the page's frozen object
// prototype and the signals a session sends at log-out.

#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::shell {

class Shell;

// Removes every WEBKIT_INSPECTOR* variable from the environment, so WebKit opens no inspector
// server. Call first thing in main, before any thread exists (unsetenv is not thread-safe).
void inspector_environment_clear() noexcept;

// Removes WEBKIT_INJECTED_BUNDLE_PATH, which replaces WebKit's own bundle (the one that loads our
// extension) by any other. Same rules as above.
void injected_bundle_environment_clear() noexcept;

// The folder WebKit loads web-process extensions from: "webkit-extensions" beside the program.
std::filesystem::path extension_folder();

// WebKit loads every module in the folder: it must hold our module alone, a regular file (no
// link), or the error text says what is wrong.
std::expected<void, std::string> extension_folder_check(const std::filesystem::path& folder);

// Why the window shows no page of ours.
enum class Refusal : std::uint8_t {
  Folder,       // the extension folder is missing or holds something besides our module
  Silent,       // the web process never said it closed itself: our module did not load
  NotHardened,  // the module loaded but could not close the process
};

// The reason, for the log line and the page (Italian, English).
std::string_view refusal_text(Refusal why, bool english = false) noexcept;
// The page shown in place of ours: what happened and why, in Italian and English, no script.
std::string refusal_page(Refusal why);

// The web process's hardening as the window knows it. The extension reports for each page its
// process makes, with a token handed to it at start; until a report says the current process
// closed itself, no page of ours is served. Main thread.
class WebProcessGuard {
 public:
  // Checks the folder and points the context at it with a fresh token (and, in the test build,
  // the wish for the page's console messages on the output); when the folder is not as it must
  // be, nothing is loaded from it and the refusal is recorded.
  void attach(WebKitWebContext* context, const std::filesystem::path& folder, bool console_to_output);
  // Takes a message from the page's process: true when it was the extension's report.
  bool report(WebKitUserMessage* message);
  // The web process ended: the next one must report anew, and loads the folder anew, so it is
  // checked again.
  void process_ended();
  // No report came in time.
  void silent() noexcept;

  bool hardened() const noexcept { return hardened_; }
  const std::optional<Refusal>& refusal() const noexcept { return refusal_; }

 private:
  std::filesystem::path folder_;
  std::string token_;
  bool hardened_ = false;
  std::optional<Refusal> refusal_;
};

// Freezes Object.prototype in the page's own world before any of the page's scripts run.
void prototype_freeze_add(WebKitUserContentManager* content);

// A page of ours loaded in a frame stops before it is parsed: the policy's frame-ancestors does not
// reach loads of our own scheme.
void framing_refuse_add(WebKitUserContentManager* content);

// SIGTERM, SIGINT and SIGHUP close the window as the user would: the clipboard is emptied first,
// queued work dropped, work under way let end, then the exit lock runs and the program ends with
// status 0.
void quit_signals_watch(Shell& shell);

}  // namespace quorel::shell
