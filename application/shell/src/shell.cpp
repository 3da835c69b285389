#include "shell.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <utility>

#include "quorel/core/secret.hpp"
#include "quorel/records/events.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/state_files.hpp"
#include "quorel/shell/assets.hpp"
#include "quorel/shell/config.hpp"
#include "quorel/shell/permissions.hpp"
#include "webkit_tuning.hpp"
#include "window_guard.hpp"
#include "world_script.hpp"

namespace quorel::shell {
namespace {

using core::SecretString;

constexpr std::string_view kPageHost = "app";
constexpr const char* kStartPage = "quorel://app/index.html";
constexpr const char* kHandlerName = "quorel";
constexpr const char* kDeliverBody = "document.dispatchEvent(new CustomEvent('quorel:event', {detail: detail}));";
constexpr const char* kReplyBody = "document.dispatchEvent(new CustomEvent('quorel:reply', {detail: detail}));";
// The page after its web process ended: the front end says why the vault is locked.
constexpr const char* kRestartedPage = "quorel://app/index.html?restarted=1";
// How long requests for our pages wait for the web process's report before they are refused: a
// report comes before the process asks for anything, so only a process without our extension
// keeps them waiting this long.
constexpr guint kReportWaitSeconds = 5;
// How long the exit lets work under way end (an unlock's key derivation, a save) before the
// program ends regardless, and how often it looks.
constexpr auto kExitWait = std::chrono::seconds(10);
constexpr guint kExitLookMs = 20;
// A web process that keeps ending is replaced after a pause, not in a tight loop.
constexpr std::size_t kQuickRestarts = 3;
constexpr guint kRestartPauseMs = 10000;

// Finishes a request for one of our addresses with the given bytes.
void request_answer(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& extra) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void request_fail(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "risorsa non disponibile");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "interrotto";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "memoria esaurita";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "chiuso";
  }
  return "terminato";
}

bool own_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  const std::string prefix = std::string(kAppScheme) + "://" + std::string(kPageHost) + "/";
  return text.starts_with(prefix);
}

// One call's way back to the page. Answered once; a call dropped without an answer is refused,
// so the page never waits for ever. The answer comes as a reply event, never through the
// message's own reply: WebKit drops the JavaScript context that message came in after a few
// seconds without messages, and a reply built in that context after a long call brings its VM
// down under a newer one (a crash seconds later). Answers go to the page that asked only.
class PageResolver final : public commands::CallResolver {
 public:
  PageResolver(Shell& shell, std::uint64_t id, std::uint64_t page) : shell_(shell), id_(id), page_(page) {}
  PageResolver(const PageResolver&) = delete;
  PageResolver& operator=(const PageResolver&) = delete;
  ~PageResolver() override {
    if (answered_) return;
    auto finish = [&shell = shell_, page = page_, id = id_, text = SecretString(bridge_reply_refused(id_, "operazione interrotta"))] {
      shell.reply_deliver(page, id, text);
    };
    if (shell_.on_main_thread()) {
      finish();
    } else {
      shell_.loop().post(std::move(finish));
    }
  }

  void resolve(SecretString reply) override { answer(bridge_reply_ok(id_, reply.view())); }
  void reject(std::string text) override { answer(SecretString(bridge_reply_refused(id_, text))); }

  // Only inside the message's own handler, where its value's context is WebKit's current one.
  static void reply_answer(WebKitScriptMessageReply* reply, JSCValue* value, const SecretString& text) {
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* answer = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  }

 private:
  // On the main loop (the dispatcher posts answers there).
  void answer(const SecretString& text) {
    answered_ = true;
    shell_.reply_deliver(page_, id_, text);
  }

  Shell& shell_;
  std::uint64_t id_;
  std::uint64_t page_;
  bool answered_ = false;
};

// A GVariant string over a copy of `text` that wipes itself when the variant lets it go. Bytes
// that are not UTF-8 are replaced, as the page's string would have them.
GVariant* wiped_string_variant(const SecretString& text) {
  auto* copy = new SecretString();
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    copy->append(text.view());
  } else {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    const std::size_t size = std::strlen(valid);
    copy->append(std::string_view(valid, size));
    core::secure_wipe(valid, size);
    g_free(valid);
  }
  copy->push_back('\0');
  GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(), [](gpointer data) { delete static_cast<SecretString*>(data); }, copy);
  GVariant* variant = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return variant;
}

class PageEvents final : public service::UiEvents {
 public:
  explicit PageEvents(Shell& shell) : shell_(shell) {}
  void on_locked(records::LockReason reason) override { send(records::kLockedEvent, records::locked_payload(reason)); }
  void on_clipboard_cleared(bool cleared) override {
    send(records::kClipboardClearedEvent, records::clipboard_cleared_payload(cleared));
  }
  void on_sync_state_changed(const records::SyncStatus& status) override {
    send(records::kSyncStateChangedEvent, records::sync_state_payload(status));
  }

 private:
  // From any thread; delivered on the main loop. A page that is gone misses it.
  void send(std::string_view name, SecretString payload) {
    shell_.loop().post([&shell = shell_, name = std::string(name), payload = std::move(payload)] {
      shell.emit(name, payload);
    });
  }
  Shell& shell_;
};

class GtkFileDialogs final : public service::FileDialogs {
 public:
  explicit GtkFileDialogs(Shell& shell) : shell_(shell) {}
  std::optional<std::filesystem::path> save_emergency_kit(std::string_view default_name) override {
    return show(dialog_spec(DialogSlot::SaveEmergencyKit, default_name));
  }
  std::optional<std::filesystem::path> pick_backup_folder() override {
    return show(dialog_spec(DialogSlot::PickBackupFolder));
  }
  std::optional<std::filesystem::path> open_backup() override { return show(dialog_spec(DialogSlot::OpenBackup)); }
  std::optional<std::filesystem::path> pick_import_file() override {
    return show(dialog_spec(DialogSlot::PickImportFile));
  }
  // The filter is named from the extension, as every export dialog is.
  std::optional<std::filesystem::path> save_export(std::string_view, std::string_view extension,
                                                   std::string_view default_name) override {
    return show(dialog_spec(DialogSlot::SaveExport, default_name, extension));
  }
  std::optional<std::filesystem::path> pick_qr_image() override { return show(dialog_spec(DialogSlot::PickQrImage)); }
  std::optional<std::filesystem::path> open_vault() override { return show(dialog_spec(DialogSlot::PickVaultFile)); }

 private:
  std::optional<std::filesystem::path> show(const DialogSpec& wanted) {
    auto answer = dialog_request(shell_, wanted);
    if (!answer) {
      // A caller's fault: the main thread would wait for an answer only it can produce.
      std::fputs("quorel: file dialog requested on the main thread; refused\n", stderr);
      return std::nullopt;
    }
    return *answer;
  }
  Shell& shell_;
};

// The X11 window id of the main window, asked on the main thread; none elsewhere (Wayland).
std::optional<std::uintptr_t> native_handle(Shell& shell) {
  GtkWindow* window = shell.main_window();
  if (window == nullptr) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  return static_cast<std::uintptr_t>(gdk_x11_window_get_xid(gdk));
}

class MainWindowHandle final : public service::MainWindowProbe {
 public:
  explicit MainWindowHandle(Shell& shell) : shell_(shell) {}
  std::optional<std::uintptr_t> call() override {
    if (shell_.on_main_thread()) return native_handle(shell_);
    std::promise<std::optional<std::uintptr_t>> answer;
    auto future = answer.get_future();
    shell_.loop().post([this, &answer] { answer.set_value(native_handle(shell_)); });
    return future.get();
  }

 private:
  Shell& shell_;
};

}  // namespace

struct ShellSignals {
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
#ifdef QUOREL_TEST_SEAMS
    auto* shell = static_cast<Shell*>(self);
    shell->handling_ = reply;
    shell->on_script_message(value, reply);
    shell->handling_ = nullptr;
#else
    static_cast<Shell*>(self)->on_script_message(value, reply);
#endif
    return TRUE;
  }

  // Our pages are served only to a web process that said it closed itself; before its report they
  // are held for it, and when it cannot come they are refused with a page that says why.
  static void scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (shell->guard_.hardened()) return shell->page_serve(request);
    if (const auto& why = shell->guard_.refusal()) return shell->page_refuse(request, *why);
    shell->held_pages_.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    if (shell->report_wait_ == 0) shell->report_wait_ = g_timeout_add_seconds(kReportWaitSeconds, report_late, shell);
  }

  static gboolean report_late(gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    shell->report_wait_ = 0;
    shell->guard_.silent();
    shell->held_pages_release();
    return G_SOURCE_REMOVE;
  }

  static gboolean user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (!shell->guard_.report(message)) return FALSE;
    shell->held_pages_release();
    return TRUE;
  }

  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    static_cast<Shell*>(self)->web_process_ended(reason);
  }

  // Only our own pages are ever shown: no remote page, no file (a dropped one included), no download.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (own_page(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          // The scheme only: the rest of an address may carry what the page was given.
          g_autofree char* scheme = g_uri_parse_scheme(uri != nullptr ? uri : "");
          std::fprintf(stderr, "quorel: navigazione rifiutata (%s)\n", scheme != nullptr ? scheme : "?");
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new page: the old page's callbacks are gone with it.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* shell = static_cast<Shell*>(self);
    shell->listeners_.clear();
    ++shell->page_;
  }

  static void view_close(WebKitWebView*, gpointer self) { static_cast<Shell*>(self)->exit_begin(); }

  static gboolean window_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Shell*>(self)->exit_begin();
    return TRUE;  // the window goes once the exit has let the work under way end
  }

  static void window_destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    if (shell->main_loop_ != nullptr) g_main_loop_quit(shell->main_loop_);
  }

  static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0)
      static_cast<Shell*>(self)->minimised();
    return FALSE;
  }

  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<Shell*>(self)->view_;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorel");
    const auto& version = app_config().package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(version.major), static_cast<guint64>(version.minor),
                                        static_cast<guint64>(version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), self);
  }
};

void MainLoop::post(std::move_only_function<void()> work) {
  using Work = std::move_only_function<void()>;
  auto* boxed = new Work(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<Work*>(data); });
}

Shell::Shell(ShellOptions options)
    : options_(options), main_thread_(std::this_thread::get_id()), host_(commands::command_table(), loop_) {}

std::expected<void, std::string> Shell::window_build() {
  const auto& config = app_config();
  world_ = std::string(isolation_world_name());

  context_ = webkit_context_new(options_.automation);
  if (context_ == nullptr) return std::unexpected("contesto della vista web non creato");
  guard_.attach(context_, extension_folder(), options_.automation);
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), ShellSignals::scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(ShellSignals::automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  if (config.security.freeze_prototype) prototype_freeze_add(content_);
  framing_refuse_add(content_);
  const std::string script = world_script(options_.automation);
  const std::string allow = std::string(kAppScheme) + "://" + std::string(kPageHost) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_.c_str(), allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(ShellSignals::script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, world_.c_str()))
    return std::unexpected("canale dei comandi non registrato");

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  if (view_ == nullptr) return std::unexpected("vista web non creata");
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_tune(settings);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Console messages reach the output only in the test build, where the window tests read them:
  // the extension writes each as one line "CONSOLE LEVEL text (source:line)".
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, config.window.javascript_disabled ? FALSE : TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(ShellSignals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(ShellSignals::create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(ShellSignals::load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(ShellSignals::view_close), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(ShellSignals::user_message), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(ShellSignals::web_process_terminated), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const std::string title(config.window.title);
  gtk_window_set_title(window_, title.c_str());
  gtk_window_set_default_size(window_, config.window.width, config.window.height);
  GdkGeometry hints{};
  hints.min_width = config.window.min_width;
  hints.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.window.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window_, config.window.resizable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // A file dropped on the window reaches neither the page nor a navigation.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(ShellSignals::window_destroy), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(ShellSignals::window_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(ShellSignals::window_state), this);

  webkit_web_view_load_uri(view_, kStartPage);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

void Shell::instance_watch(InstanceListener& listener) {
  // The arguments and folder of the later start change nothing here.
  listener.handovers_watch([this](std::string) { loop_.post([this] { bring_forward(); }); });
}

void Shell::run() {
  main_loop_ = g_main_loop_new(nullptr, FALSE);
  if (window_ != nullptr) g_main_loop_run(main_loop_);
  exit_lock();
}

void Shell::exit_begin() {
  if (exiting_) return;
  exiting_ = true;
  if (auto service = host_.state().app_state_lookup()) service::service_exit_begin(*service);
  (void)host_.pool().queue_close();
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
  // A job waiting for a file dialog ends with it.
  const std::set<GtkFileChooserNative*> open = open_dialogs;
  for (GtkFileChooserNative* dialog : open) g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
  exit_deadline_ = std::chrono::steady_clock::now() + kExitWait;
  exit_wait();
}

void Shell::exit_wait() {
  if (host_.pool().running_count() > 0 && std::chrono::steady_clock::now() < exit_deadline_) {
    g_timeout_add(
        kExitLookMs,
        [](gpointer self) -> gboolean {
          static_cast<Shell*>(self)->exit_wait();
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  if (window_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(window_));
  } else if (main_loop_ != nullptr) {
    g_main_loop_quit(main_loop_);
  }
}

void Shell::page_serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = asset_lookup(path != nullptr ? std::string_view(path) : std::string_view("/"));
  if (!served) return request_fail(request);
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  request_answer(request, bytes, std::string(served->mime), served->headers);
  g_bytes_unref(bytes);
}

void Shell::page_refuse(WebKitURISchemeRequest* request, Refusal why) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = asset_lookup(path != nullptr ? std::string_view(path) : std::string_view("/"));
  // A page gets the refusal page in its place, with the same policy; anything else nothing.
  if (!served || served->mime != "text/html") return request_fail(request);
  // The theme the front end would show: the saved setting, or its default before the settings load.
  auto theme = records::ThemeSetting::Dark;
  if (auto service = host_.state().app_state_lookup()) theme = service::settings_current(*service).theme;
  const std::string page = refusal_page(why, guard_.fault(), theme);
  GBytes* bytes = g_bytes_new(page.data(), page.size());
  request_answer(request, bytes, "text/html", served->headers);
  g_bytes_unref(bytes);
}

void Shell::held_pages_release() {
  if (!guard_.hardened() && !guard_.refusal()) return;
  if (report_wait_ != 0) {
    g_source_remove(report_wait_);
    report_wait_ = 0;
  }
  std::vector<WebKitURISchemeRequest*> held;
  held.swap(held_pages_);
  for (WebKitURISchemeRequest* request : held) {
    if (guard_.hardened()) {
      page_serve(request);
    } else {
      page_refuse(request, *guard_.refusal());
    }
    g_object_unref(request);
  }
}

void Shell::web_process_ended(WebKitWebProcessTerminationReason reason) {
  const auto after = guard_.process_ended();
  listeners_.clear();
  ++page_;
  if (exiting_ || view_ == nullptr) return;
  // The guard gave up on web processes that end before they report: none served a page of ours
  // since the last end, whose lock has run. The refusal page once, at once; then nothing more.
  if (after != WebProcessGuard::AfterEnd::Reload) {
    if (after == WebProcessGuard::AfterEnd::ShowRefusal) webkit_web_view_load_uri(view_, kRestartedPage);
    return;
  }
  std::fprintf(stderr, "quorel: processo web %s: cassaforte bloccata, pagina ricaricata\n", termination_text(reason));
  const auto now = std::chrono::steady_clock::now();
  while (!restarts_.empty() && now - restarts_.front() > std::chrono::minutes(1)) restarts_.pop_front();
  restarts_.push_back(now);
  const guint pause = restarts_.size() > kQuickRestarts ? kRestartPauseMs : 0;
  auto reload = [this, pause] {
    g_timeout_add(
        pause,
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<Shell*>(self);
          if (shell->view_ != nullptr && !shell->exiting_) webkit_web_view_load_uri(shell->view_, kRestartedPage);
          return G_SOURCE_REMOVE;
        },
        this);
  };
  auto service = host_.state().app_state_lookup();
  if (!service) return reload();
  // The page held the vault's secrets. As at the quit: the clipboard emptied at once, its calls
  // not yet begun dropped, those waiting finding the vault locked; the lock itself on the pool, as
  // it waits for the operation under way, and a new page only once it is done.
  service::lock_begin(*service);
  (void)host_.pool().queue_drop();
  const bool queued = host_.pool().submit([this, service, reload] {
    service::lock_end(*service);
    loop_.post(reload);
  });
  if (!queued) {
    service::lock_end(*service);
    reload();
  }
}

void Shell::exit_lock() {
  // The plain lock and the clipboard clearing: no backup, no event.
  if (auto service = host_.state().app_state_lookup()) service::service_exit(*service);
}

void Shell::bring_forward() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void Shell::minimised() {
  auto service = host_.state().app_state_lookup();
  if (!service) return;
  const bool lock = service::settings_current(*service).lock_on_minimize;
  // On the pool: the lock may run a backup first, and a job that needs the main thread (a dialog,
  // the window handle) could otherwise wait on us while we wait on its lock.
  if (lock) (void)host_.pool().submit([service] { (void)service::lock_with_hooks(*service, records::LockReason::Minimize); });
}

void Shell::emit(std::string_view event, const SecretString& payload) {
  if (view_ == nullptr) return;
  for (const std::uint64_t handler : listeners_.handlers_for(event)) {
    const SecretString detail = bridge_delivery(handler, event, payload.view());
    const std::string text(detail.view());
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "detail", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, g_variant_builder_end(&args),
                                                   world_.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
}

void Shell::reply_deliver(std::uint64_t page, [[maybe_unused]] std::uint64_t id, const SecretString& text) {
#ifdef QUOREL_TEST_SEAMS
  answers_handled_.push_back(id);
  if (answers_handled_.size() > 4096) answers_handled_.pop_front();
#endif
  if (view_ == nullptr || page != page_) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "detail", wiped_string_variant(text));
  webkit_web_view_call_async_javascript_function(view_, kReplyBody, -1, g_variant_builder_end(&args), world_.c_str(),
                                                 nullptr, nullptr, nullptr, nullptr);
}

void Shell::call_answer(WebKitScriptMessageReply* reply, JSCValue* value, const SecretString& text) {
#ifdef QUOREL_TEST_SEAMS
  if (reply != handling_) ++late_message_replies_;
#endif
  PageResolver::reply_answer(reply, value, text);
}

void Shell::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only a page in a web process that closed itself reaches the commands.
  if (!guard_.hardened()) {
    webkit_script_message_reply_return_error_message(reply, "finestra non protetta");
    return;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "messaggio non valido");
    return;
  }
  SecretString text;
  {
    char* raw = jsc_value_to_string(value);
    text.assign(std::string_view(raw));
    core::secure_wipe(raw, text.size());
    g_free(raw);
  }
  auto call = bridge_call_parse(text.view());
  if (!call) {
    // Without an id there is no call to answer.
    webkit_script_message_reply_return_error_message(reply, call.error().c_str());
    return;
  }
  if (options_.automation && test_call(*call, reply, value)) return;
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  const CallOrigin origin{kMainWindowLabel, uri != nullptr ? std::string_view(uri) : std::string_view()};
  if (!call_authorized(call->cmd, origin)) {
    call_answer(reply, value, SecretString(bridge_reply_refused(call->id, refusal_text(call->cmd))));
    return;
  }
  if (call->cmd == kEventListen || call->cmd == kEventUnlisten) {
    event_call(*call, reply, value);
    return;
  }
  std::string name = call->cmd;
  host_.sink().call(commands::Call{std::move(name), commands::CallPayload{commands::CallPayload::Form::Json, std::move(call->args)},
                                   std::make_unique<PageResolver>(*this, call->id, page_)});
  // The message's reply goes unanswered (the page then gets "undefined", which it passes over):
  // the answer comes as a reply event.
}

void Shell::event_call(const BridgeCall& call, WebKitScriptMessageReply* reply, JSCValue* value) {
  if (call.cmd == kEventListen) {
    auto args = listen_args_parse(call.args.view());
    if (!args) {
      call_answer(reply, value, SecretString(bridge_reply_refused(call.id, args.error())));
      return;
    }
    const std::uint64_t id = listeners_.add(std::move(args->event), args->handler);
    call_answer(reply, value, bridge_reply_ok(call.id, std::to_string(id)));
    return;
  }
  auto args = unlisten_args_parse(call.args.view());
  if (!args) {
    call_answer(reply, value, SecretString(bridge_reply_refused(call.id, args.error())));
    return;
  }
  listeners_.remove(args->event, args->listener);
  call_answer(reply, value, bridge_reply_ok(call.id, "null"));
}

std::shared_ptr<service::UiEvents> Shell::page_events() { return std::make_shared<PageEvents>(*this); }
std::unique_ptr<service::FileDialogs> Shell::file_dialogs() { return std::make_unique<GtkFileDialogs>(*this); }
std::unique_ptr<service::MainWindowProbe> Shell::main_window_probe() { return std::make_unique<MainWindowHandle>(*this); }

}  // namespace quorel::shell
