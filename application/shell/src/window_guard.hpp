#pragma once
// What keeps the window's processes and page closed to the rest of the machine: the inspector and
// bundle environment, the web-process extension and its report, the page's frozen object
// prototype and the signals a session sends at log-out.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/records/enums.hpp"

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

// What is wrong with the extension folder: the folder or file at fault and why (Italian).
struct FolderFault {
  std::filesystem::path where;
  std::string why;
};
// "<where>: <why>", for the log: one line, whatever the names hold.
std::string folder_fault_text(const FolderFault& fault);

// WebKit loads every module in the folder by its path, and the module runs in the process that
// shows the vault: the folder must be a real folder (no link), owned by root or the user and
// writable by no one else, and hold our module alone, a regular file (no link) held to the same
// rules. Every folder above it, from "/" down, must be owned by root or the user and writable by
// no one else, or else be root's with the sticky bit (as /tmp): otherwise another account could
// put another folder in its place between this check and WebKit's scan. Looked at through
// descriptors opened one folder at a time without following links, as ssh's StrictModes looks at
// its files. The folder must be an absolute path.
std::expected<void, FolderFault> extension_folder_check(const std::filesystem::path& folder);

// Why the window shows no page of ours.
enum class Refusal : std::uint8_t {
  Folder,       // the extension folder is missing, open to others, or holds something besides our module
  Silent,       // the web process never said it closed itself: our module did not load
  NotHardened,  // the module loaded but could not close the process
};

// The reason, for the log line and the page (Italian, English).
std::string_view refusal_text(Refusal why, bool english = false) noexcept;
// The page shown in place of ours: what happened and why, in Italian and English, naming the folder
// or file at fault when there is one, no script; in the theme the front end would show (the
// setting, or the system's preference where the setting follows it).
std::string refusal_page(Refusal why, const FolderFault* fault, records::ThemeSetting theme);

// The web process's hardening as the window knows it. Each web process is handed, as it starts, a
// token of its own and the extension folder, checked then; the extension reports for each page the
// process makes. Until a report says the current process closed itself with our module alone in
// it, no page of ours is served; a refusal holds until that process ends. Main thread.
class WebProcessGuard {
 public:
  // What the window does once a web process has ended.
  enum class AfterEnd : std::uint8_t {
    Reload,       // load the page anew in a new process
    ShowRefusal,  // the guard gave up: load once more, for the refusal page, in a process given no module
    Stay,         // the guard has given up and the refusal was shown: load nothing more
  };

  // Remembers the folder and, for each web process the context starts, hands it the folder and a
  // fresh token (and, in the test build, the wish for the page's console messages on the output),
  // or nothing to load when the folder is not as it must be. A null context (the tests) only sets
  // the folder.
  void attach(WebKitWebContext* context, const std::filesystem::path& folder, bool console_to_output);
  // A web process is about to start: the token to hand it, or nothing when no module may load in
  // it (the folder is not as it must be, or the guard has given up).
  std::optional<std::string> process_starting();
  // Takes a message from the page's process: true when it was the extension's report.
  bool report(WebKitUserMessage* message);
  // The web process ended: the next one must report anew. After a few processes in a row that
  // ended without a report (a module that kills each one as it loads) the guard gives up.
  AfterEnd process_ended();
  // No report came in time.
  void silent() noexcept;

  bool hardened() const noexcept { return hardened_; }
  const std::optional<Refusal>& refusal() const noexcept { return refusal_; }
  // The folder or file at fault, for a refusal of the folder.
  const FolderFault* fault() const noexcept { return fault_ ? &*fault_ : nullptr; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  bool console_to_output() const noexcept { return console_to_output_; }

 private:
  void refuse(Refusal why, std::optional<FolderFault> fault = std::nullopt);

  std::filesystem::path folder_;
  bool console_to_output_ = false;
  std::string token_;         // the current process's; empty when it was given no module
  bool hardened_ = false;
  bool reported_ = false;     // the current process reported
  std::size_t quiet_ends_ = 0;  // processes given the module that ended in a row without a report
  bool given_up_ = false;
  std::optional<Refusal> refusal_;
  std::optional<FolderFault> fault_;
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
