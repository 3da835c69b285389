// The native file dialogs, and the test build's calls that open and close them.

#include <algorithm>
#include <future>
#include <string>
#include <utility>

#include "quorel/core/json/reader.hpp"
#include "quorel/core/json/writer.hpp"
#include "quorel/shell/permissions.hpp"
#include "shell.hpp"

namespace quorel::shell {
namespace {

using core::SecretString;

struct PendingDialog {
  Shell* shell;
  std::promise<std::optional<std::filesystem::path>> answer;
};

// "*.[pP][dD][fF]": the extension in either case.
std::string pattern_any_case(std::string_view extension) {
  std::string out = "*.";
  for (const char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      out.push_back('[');
      out.push_back(lower ? c : static_cast<char>(c - 'A' + 'a'));
      out.push_back(lower ? static_cast<char>(c - 'a' + 'A') : c);
      out.push_back(']');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Where a test's answer to an open dialog is kept until its response is handled.
constexpr const char* kTestAnswer = "quorel-test-answer";

void dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  std::optional<std::filesystem::path> path;
  const auto* answered = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), kTestAnswer));
  if (response == GTK_RESPONSE_ACCEPT && answered != nullptr) {
    path = dialog_choice_path(answered);
  } else if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* local = g_file_get_path(file)) {
        path = dialog_choice_path(local);
        g_free(local);
      } else if (char* uri = g_file_get_uri(file)) {
        path = dialog_choice_path(uri);
        g_free(uri);
      }
      g_object_unref(file);
    }
  }
  pending->shell->open_dialogs.erase(GTK_FILE_CHOOSER_NATIVE(dialog));
  pending->answer.set_value(std::move(path));
  delete pending;
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

// On the main thread: builds and shows one dialog; its answer arrives through `pending`.
void dialog_show(Shell& shell, const DialogSpec& wanted, PendingDialog* pending) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (wanted.kind == DialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (wanted.kind == DialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkWindow* parent = shell.main_window();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(wanted.title.c_str(), parent, action, nullptr, nullptr);
  if (parent != nullptr) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (wanted.filter_name) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.filter_name->c_str());
    for (const auto& extension : wanted.extensions) gtk_file_filter_add_pattern(filter, pattern_any_case(extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
  }
  if (wanted.suggested_name) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), wanted.suggested_name->c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(dialog_response), pending);
  shell.open_dialogs.insert(dialog);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// What a test reads back from an open dialog: its title, kind, filter and suggested name.
void dialog_describe(core::json::JsonWriter& w, GtkFileChooserNative* dialog) {
  w.begin_object();
  w.key("title");
  const char* title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(dialog));
  w.string_value(title != nullptr ? title : "");
  w.key("visible");
  w.bool_value(gtk_native_dialog_get_visible(GTK_NATIVE_DIALOG(dialog)) != FALSE);
  w.key("kind");
  switch (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog))) {
    case GTK_FILE_CHOOSER_ACTION_SAVE:
      w.string_value("save");
      break;
    case GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER:
      w.string_value("folder");
      break;
    default:
      w.string_value("open");
      break;
  }
  w.key("filter");
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  if (filters == nullptr) {
    w.null_value();
  } else {
    GVariant* described = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(filters->data));
    const char* name = nullptr;
    GVariantIter* rules = nullptr;
    g_variant_get(described, "(&sa(us))", &name, &rules);
    w.begin_object();
    w.key("name");
    w.string_value(name != nullptr ? name : "");
    w.key("patterns");
    w.begin_array();
    guint32 kind = 0;
    const char* pattern = nullptr;
    while (g_variant_iter_next(rules, "(u&s)", &kind, &pattern)) {
      w.element();
      w.string_value(pattern);
    }
    w.end_array();
    w.end_object();
    g_variant_iter_free(rules);
    g_variant_unref(described);
  }
  g_slist_free(filters);
  w.key("name");
  char* current = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SAVE
                      ? gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog))
                      : nullptr;
  if (current != nullptr) {
    w.string_value(current);
    g_free(current);
  } else {
    w.null_value();
  }
  w.end_object();
}

// The open dialogs, described as a JSON array.
SecretString dialogs_describe(const std::set<GtkFileChooserNative*>& dialogs) {
  SecretString json;
  core::json::JsonWriter w(json);
  w.begin_array();
  for (GtkFileChooserNative* dialog : dialogs) {
    w.element();
    dialog_describe(w, dialog);
  }
  w.end_array();
  return json;
}

// The non-negative whole number `name` of a call's arguments.
std::optional<std::uint64_t> number_arg(std::string_view args, std::string_view name) {
  core::json::JsonReader reader(args);
  if (!reader.object_begin()) return std::nullopt;
  std::optional<std::uint64_t> found;
  for (;;) {
    std::string key;
    auto next = reader.object_next(key);
    if (!next || !*next) break;
    if (key == name) {
      auto number = reader.number_read();
      if (!number || number->sort != core::json::NumberSort::NonNegative) return std::nullopt;
      found = number->magnitude;
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  return found;
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, DialogError> dialog_request(Shell& shell, const DialogSpec& wanted) {
  if (shell.on_main_thread()) return std::unexpected(DialogError::MainThread);
  auto* pending = new PendingDialog{&shell, {}};
  auto answer = pending->answer.get_future();
  shell.loop().post([&shell, wanted, pending] { dialog_show(shell, wanted, pending); });
  return answer.get();
}

// Only with the automation flag (the window tests): "test:dialog" {slot} opens that dialog from a pool
// thread and answers {"path": …}; "test:dialog_main" asks for one on the main thread and answers whether it
// was refused; "test:dialogs_open" describes the open dialogs; "test:dialogs_close" describes them and
// cancels them; "test:dialogs_answer" {path} does the same but chooses that path in them; "test:minimise"
// hands the window the state change a window manager sends when it minimises it (there is none under the
// test's X server); "test:hide" hides the window (as a second start finds it when it was closed to the
// background); "test:raw" {cmd, args} sends a call on past the page-side filter, as a hostile page script
// would, so that only the C++ check stands. In the test build, "test:replies" {id} answers how many message
// replies were given outside their own handler ("late") and whether the answer to call `id` has been handed
// to the delivery, to its page or dropped for a page gone ("handled").
bool Shell::test_call(const BridgeCall& call, WebKitScriptMessageReply* reply, JSCValue* value) {
  if (call.cmd == "test:dialog") {
    const auto slot = number_arg(call.args.view(), "slot");
    if (!slot || *slot >= static_cast<std::uint64_t>(kDialogSlotCount)) {
      call_answer(reply, value, SecretString(bridge_reply_refused(call.id, "slot non valido")));
      return true;
    }
    // Answered long after this handler returns: as a reply event, like every pooled call.
    const auto id = call.id;
    const auto page = page_;
    const auto wanted = dialog_spec(static_cast<DialogSlot>(*slot), "prova", "json");
    const bool taken = host_.pool().submit([this, id, page, wanted] {
      auto answer = dialog_request(*this, wanted);
      SecretString json;
      core::json::JsonWriter w(json);
      w.begin_object();
      w.key("path");
      if (answer && *answer) {
        w.string_value((*answer)->native());
      } else {
        w.null_value();
      }
      w.end_object();
      loop_.post([this, id, page, text = bridge_reply_ok(id, json.view())] { reply_deliver(page, id, text); });
    });
    if (!taken) call_answer(reply, value, SecretString(bridge_reply_refused(call.id, "pool chiuso")));
    return true;
  }
#ifdef QUOREL_TEST_SEAMS
  if (call.cmd == "test:replies") {
    const auto asked = number_arg(call.args.view(), "id");
    if (!asked) {
      call_answer(reply, value, SecretString(bridge_reply_refused(call.id, "id non valido")));
      return true;
    }
    SecretString json;
    core::json::JsonWriter w(json);
    w.begin_object();
    w.key("late");
    w.u64_value(late_message_replies_);
    w.key("handled");
    w.bool_value(std::ranges::find(answers_handled_, *asked) != answers_handled_.end());
    w.end_object();
    call_answer(reply, value, bridge_reply_ok(call.id, json.view()));
    return true;
  }
#endif
  if (call.cmd == "test:dialog_main") {
    const bool refused = !dialog_request(*this, dialog_spec(DialogSlot::PickVaultFile)).has_value();
    call_answer(reply, value, bridge_reply_ok(call.id, refused ? "true" : "false"));
    return true;
  }
  if (call.cmd == "test:dialogs_open") {
    call_answer(reply, value, bridge_reply_ok(call.id, dialogs_describe(open_dialogs).view()));
    return true;
  }
  if (call.cmd == "test:dialogs_close") {
    const std::set<GtkFileChooserNative*> open = open_dialogs;
    const SecretString json = dialogs_describe(open);
    for (GtkFileChooserNative* dialog : open) g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
    call_answer(reply, value, bridge_reply_ok(call.id, json.view()));
    return true;
  }
  if (call.cmd == "test:dialogs_answer") {
    // Chooses the given path in every open dialog, as a person choosing it there would.
    std::string chosen;
    core::json::JsonReader reader(call.args.view());
    bool ok = static_cast<bool>(reader.object_begin());
    while (ok) {
      std::string key;
      auto next = reader.object_next(key);
      if (!next || !*next) break;
      ok = key == "path" ? static_cast<bool>(reader.string_read(chosen)) : static_cast<bool>(reader.skip_value());
    }
    if (!ok || chosen.empty()) {
      call_answer(reply, value, SecretString(bridge_reply_refused(call.id, "percorso non valido")));
      return true;
    }
    const std::set<GtkFileChooserNative*> open = open_dialogs;
    const SecretString json = dialogs_describe(open);
    for (GtkFileChooserNative* dialog : open) {
      g_object_set_data_full(G_OBJECT(dialog), kTestAnswer, g_strdup(chosen.c_str()), g_free);
      g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_ACCEPT);
    }
    call_answer(reply, value, bridge_reply_ok(call.id, json.view()));
    return true;
  }
  if (call.cmd == "test:minimise") {
    GdkWindow* gdk = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    if (gdk != nullptr) {
      GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
      event->window_state.window = GDK_WINDOW(g_object_ref(gdk));
      event->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
      event->window_state.new_window_state = GDK_WINDOW_STATE_ICONIFIED;
      gboolean handled = FALSE;
      g_signal_emit_by_name(window_, "window-state-event", event, &handled);
      gdk_event_free(event);
    }
    call_answer(reply, value, bridge_reply_ok(call.id, gdk != nullptr ? "true" : "false"));
    return true;
  }
  if (call.cmd == "test:hide") {
    if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
    call_answer(reply, value, bridge_reply_ok(call.id, "null"));
    return true;
  }
  if (call.cmd == "test:raw") {
    core::json::JsonReader reader(call.args.view());
    BridgeCall inner;
    inner.id = call.id;
    bool ok = static_cast<bool>(reader.object_begin());
    while (ok) {
      std::string key;
      auto next = reader.object_next(key);
      if (!next || !*next) break;
      if (key == "cmd") {
        ok = static_cast<bool>(reader.string_read(inner.cmd));
      } else if (key == "args") {
        const std::size_t start = reader.offset();
        ok = static_cast<bool>(reader.skip_value());
        inner.args.assign(call.args.view().substr(start, reader.offset() - start));
      } else {
        ok = static_cast<bool>(reader.skip_value());
      }
    }
    if (!ok || inner.cmd.starts_with("test:")) {
      call_answer(reply, value, SecretString(bridge_reply_refused(call.id, "chiamata non valida")));
      return true;
    }
    if (inner.args.empty()) inner.args.assign(std::string_view("{}"));
    SecretString text;
    core::json::JsonWriter w(text);
    w.begin_object();
    w.key("id");
    w.u64_value(inner.id);
    w.key("cmd");
    w.string_value(inner.cmd);
    w.key("args");
    w.raw(inner.args.view());
    w.end_object();
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* forwarded = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
    g_bytes_unref(bytes);
    const bool was = options_.automation;
    options_.automation = false;  // the inner call gets no test names
    on_script_message(forwarded, reply);
    options_.automation = was;
    g_object_unref(forwarded);
    return true;
  }
  return false;
}

}  // namespace quorel::shell
