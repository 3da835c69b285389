#include "window_guard.hpp"

#include <glib-unix.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../extension/hardening.hpp"
#include "shell.hpp"

extern char** environ;

namespace quorel::shell {

namespace {

constexpr std::string_view kInspectorPrefix = "WEBKIT_INSPECTOR";
constexpr const char* kInjectedBundle = "WEBKIT_INJECTED_BUNDLE_PATH";
constexpr const char* kExtensionFolder = "webkit-extensions";
constexpr const char* kFreezeScript = "Object.freeze(Object.prototype);";
// WebKit enforces frame-ancestors only for loads that pass its network process, and our scheme is
// served by the program itself: a page of ours in a frame stops before anything of it is parsed.
constexpr const char* kFramedStopScript =
    "if (window.top !== window.self) { window.stop(); }";

gboolean quit_signal(gpointer data) {
  static_cast<Shell*>(data)->exit_begin();
  return G_SOURCE_CONTINUE;
}

void document_start_script_add(WebKitUserContentManager* content, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void refusal_log(Refusal why) {
  std::string line = "quorel: la finestra non mostra la pagina: ";
  line.append(refusal_text(why));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void inspector_environment_clear() noexcept {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(kInspectorPrefix)) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

void injected_bundle_environment_clear() noexcept { ::unsetenv(kInjectedBundle); }

std::filesystem::path extension_folder() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return program.parent_path() / kExtensionFolder;
}

std::expected<void, std::string> extension_folder_check(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("cartella " + folder.native() + " non leggibile: " + ec.message());
  bool ours = false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    if (name != hardening::kModuleFile) return std::unexpected("file estraneo " + name + " in " + folder.native());
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(name + " in " + folder.native() + " non è un file regolare");
    ours = true;
  }
  if (ec) return std::unexpected("cartella " + folder.native() + " non leggibile: " + ec.message());
  if (!ours) return std::unexpected(std::string(hardening::kModuleFile) + " manca in " + folder.native());
  return {};
}

std::string_view refusal_text(Refusal why, bool english) noexcept {
  switch (why) {
    case Refusal::Folder:
      return english ? "the webkit-extensions folder beside the program is missing or holds something besides Quorel's extension"
                     : "la cartella webkit-extensions accanto al programma manca o non contiene soltanto l'estensione di Quorel";
    case Refusal::Silent:
      return english ? "the extension that protects the web process did not load"
                     : "l'estensione che protegge il processo web non si è caricata";
    case Refusal::NotHardened:
      return english ? "the extension could not protect the web process"
                     : "l'estensione non ha potuto proteggere il processo web";
  }
  return {};
}

std::string refusal_page(Refusal why) {
  std::string page =
      "<!doctype html>\n<html lang=\"it\"><head><meta charset=\"utf-8\"><title>Quorel</title></head>\n"
      "<body><main id=\"quorel-refused\">\n"
      "<h1>Quorel non può mostrare la finestra</h1>\n<p>Il processo che mostrerebbe le tue password non è "
      "protetto dagli altri programmi: ";
  page.append(refusal_text(why));
  page.append(".</p>\n<p>Reinstalla Quorel e riavvialo.</p>\n"
              "<div lang=\"en\"><h1>Quorel cannot show its window</h1>\n<p>The process that would show your "
              "passwords is not protected from other programs: ");
  page.append(refusal_text(why, true));
  page.append(".</p>\n<p>Reinstall Quorel and start it again.</p></div>\n</main></body></html>\n");
  return page;
}

void WebProcessGuard::attach(WebKitWebContext* context, const std::filesystem::path& folder, bool console_to_output) {
  folder_ = folder;
  if (auto checked = extension_folder_check(folder); !checked) {
    std::fprintf(stderr, "quorel: %s\n", checked.error().c_str());
    refusal_ = Refusal::Folder;
    refusal_log(*refusal_);
    return;
  }
  std::array<unsigned char, 16> random{};
  randombytes_buf(random.data(), random.size());
  std::array<char, 2 * 16 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  token_.assign(hex.data());
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(hardening::kStartType, token_.c_str(), console_to_output ? TRUE : FALSE));
}

bool WebProcessGuard::report(WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string_view(name) != hardening::kReportName) return false;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (refusal_ == Refusal::Folder || token_.empty() || parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(hardening::kReportType)))
    return true;
  const char* token = nullptr;
  gboolean closed = FALSE;
  g_variant_get(parameters, "(&sb)", &token, &closed);
  if (token == nullptr || std::string_view(token) != token_) return true;
  if (closed == FALSE) {
    hardened_ = false;
    if (refusal_ != Refusal::NotHardened) refusal_log(Refusal::NotHardened);
    refusal_ = Refusal::NotHardened;
    return true;
  }
  hardened_ = true;
  refusal_.reset();
  return true;
}

void WebProcessGuard::process_ended() {
  hardened_ = false;
  if (refusal_ == Refusal::Folder) return;
  refusal_.reset();
  if (auto checked = extension_folder_check(folder_); !checked) {
    std::fprintf(stderr, "quorel: %s\n", checked.error().c_str());
    refusal_ = Refusal::Folder;
    refusal_log(*refusal_);
  }
}

void WebProcessGuard::silent() noexcept {
  if (hardened_ || refusal_) return;
  refusal_ = Refusal::Silent;
  refusal_log(Refusal::Silent);
}

void prototype_freeze_add(WebKitUserContentManager* content) { document_start_script_add(content, kFreezeScript); }

void framing_refuse_add(WebKitUserContentManager* content) { document_start_script_add(content, kFramedStopScript); }

void quit_signals_watch(Shell& shell) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, quit_signal, &shell);
}

}  // namespace quorel::shell
