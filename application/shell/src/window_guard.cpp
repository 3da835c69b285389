#include "window_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "../extension/hardening.hpp"
#include "shell.hpp"

extern char** environ;

namespace quorel::shell {

namespace {

constexpr std::string_view kInspectorPrefix = "WEBKIT_INSPECTOR";
constexpr const char* kInjectedBundle = "WEBKIT_INJECTED_BUNDLE_PATH";
constexpr const char* kExtensionFolder = "webkit-extensions";
// Processes given our module that end in a row without a report before the guard gives up: a
// module that kills each web process as it loads would otherwise have the window reload for ever.
constexpr std::size_t kQuietEnds = 3;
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

void refusal_log(Refusal why, const FolderFault* fault) {
  std::string line = "quorel: la finestra non mostra la pagina: ";
  line.append(refusal_text(why));
  if (fault != nullptr) line.append(" (" + folder_fault_text(*fault) + ")");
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

namespace {

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) noexcept : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  void reset(int f) noexcept {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

enum class Object : std::uint8_t { FolderAbove, ExtensionFolder, Module };

// What is wrong with an object as its descriptor shows it, or nothing. A folder above the
// extension folder may also be root's with the sticky bit: there no one but its owner and root
// may move or remove what is in it.
std::optional<std::string> strict_modes(const struct stat& st, Object object) {
  if (object == Object::Module ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
    return object == Object::Module ? "non è un file regolare" : "non è una cartella";
  if (object == Object::FolderAbove && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return "appartiene a un altro utente (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "è scrivibile dal gruppo o da altri";
  return std::nullopt;
}

// Why opening `name` without following links failed.
std::string open_failure(int dir, const char* name, int err) {
  struct stat st{};
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return "è un collegamento simbolico";
  return std::string("non si apre: ") + std::strerror(err);
}

std::unexpected<FolderFault> fault_at(const std::filesystem::path& where, std::string why) {
  return std::unexpected(FolderFault{where, std::move(why)});
}

// The object's own modes, read through its descriptor.
std::expected<void, FolderFault> modes_check(int fd, const std::filesystem::path& where, Object object) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fault_at(where, std::strerror(errno));
  if (auto wrong = strict_modes(st, object)) return fault_at(where, *wrong);
  return {};
}

bool plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

std::string folder_fault_text(const FolderFault& fault) {
  // A name may hold any byte: none of it starts a line of its own on the log.
  std::string where = fault.where.native();
  for (char& c : where)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return where + ": " + fault.why;
}

std::expected<void, FolderFault> extension_folder_check(const std::filesystem::path& folder) {
  if (!folder.is_absolute() || !plain_name(folder.filename().native())) return fault_at(folder, "non è un percorso assoluto e diretto");
  // From "/" down to the program's folder, each opened from the one above without following a
  // link: what is checked is what the next step opens.
  std::filesystem::path at = "/";
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fault_at(at, std::string("non si apre: ") + std::strerror(errno));
  if (auto checked = modes_check(dir.fd, at, Object::FolderAbove); !checked) return checked;
  const std::filesystem::path above = folder.parent_path().relative_path();
  for (const auto& part : above) {
    const std::string& name = part.native();
    if (name.empty()) continue;
    at /= part;
    if (!plain_name(name)) return fault_at(at, "non è un percorso diretto");
    const int next = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fault_at(at, open_failure(dir.fd, name.c_str(), errno));
    dir.reset(next);
    if (auto checked = modes_check(dir.fd, at, Object::FolderAbove); !checked) return checked;
  }

  const Fd extensions(::openat(dir.fd, folder.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (extensions.fd < 0) return fault_at(folder, open_failure(dir.fd, folder.filename().c_str(), errno));
  if (auto checked = modes_check(extensions.fd, folder, Object::ExtensionFolder); !checked) return checked;

  DIR* listing = ::fdopendir(::dup(extensions.fd));  // the listing closes its own copy
  if (listing == nullptr) return fault_at(folder, std::string("non leggibile: ") + std::strerror(errno));
  std::expected<void, FolderFault> verdict = fault_at(folder, std::string(hardening::kModuleFile) + " manca");
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::filesystem::path file = folder / entry->d_name;
    if (name != hardening::kModuleFile) {
      verdict = fault_at(file, "file estraneo");
      break;
    }
    const Fd module(::openat(extensions.fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (module.fd < 0) {
      verdict = fault_at(file, open_failure(extensions.fd, entry->d_name, errno));
      break;
    }
    verdict = modes_check(module.fd, file, Object::Module);
    if (!verdict) break;
    errno = 0;
  }
  if (errno != 0 && verdict) verdict = fault_at(folder, std::string("non leggibile: ") + std::strerror(errno));
  ::closedir(listing);
  return verdict;
}

std::string_view refusal_text(Refusal why, bool english) noexcept {
  switch (why) {
    case Refusal::Folder:
      return english ? "the webkit-extensions folder beside the program is missing or holds something besides Quorel's extension, "
                       "or it or a folder above it is open to other users"
                     : "la cartella webkit-extensions accanto al programma manca o non contiene soltanto l'estensione di Quorel, "
                       "oppure essa o una cartella che la contiene è aperta ad altri utenti";
    case Refusal::Silent:
      return english ? "the extension that protects the web process did not load"
                     : "l'estensione che protegge il processo web non si è caricata";
    case Refusal::NotHardened:
      return english ? "the extension could not protect the web process"
                     : "l'estensione non ha potuto proteggere il processo web";
  }
  return {};
}

namespace {

// `text` as HTML text; bytes that are not UTF-8 (a folder's name may hold any) shown replaced.
std::string html_text(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* escaped = g_markup_escape_text(valid, -1);
  std::string out(escaped);
  g_free(escaped);
  g_free(valid);
  return out;
}

// The page's colours as the front end chooses them: its own setting, or the system's preference
// (dark unless the system asks for light). The page's policy admits no style of its own, so the
// engine's colours for the scheme do it.
const char* color_scheme(records::ThemeSetting theme) {
  switch (theme) {
    case records::ThemeSetting::Dark: return "dark";
    case records::ThemeSetting::Light: return "light";
    case records::ThemeSetting::System: return "dark light";
  }
  return "dark";
}

}  // namespace

std::string refusal_page(Refusal why, const FolderFault* fault, records::ThemeSetting theme) {
  std::string page = "<!doctype html>\n<html lang=\"it\"><head><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"";
  page.append(color_scheme(theme));
  page.append("\"><title>Quorel</title></head>\n<body><main id=\"quorel-refused\">\n"
              "<h1>Quorel non può mostrare la finestra</h1>\n<p>Il processo che mostrerebbe le tue password non è "
              "protetto dagli altri programmi: ");
  page.append(refusal_text(why));
  page.append(".</p>\n");
  if (fault != nullptr)
    page.append("<p>Percorso: <code class=\"quorel-refused-path\">" + html_text(fault->where.native()) + "</code> (" +
                html_text(fault->why) + ").</p>\n");
  page.append("<p>Reinstalla Quorel e riavvialo.</p>\n"
              "<div lang=\"en\"><h1>Quorel cannot show its window</h1>\n<p>The process that would show your "
              "passwords is not protected from other programs: ");
  page.append(refusal_text(why, true));
  page.append(".</p>\n");
  if (fault != nullptr) page.append("<p>Path: <code class=\"quorel-refused-path\">" + html_text(fault->where.native()) + "</code></p>\n");
  page.append("<p>Reinstall Quorel and start it again.</p></div>\n</main></body></html>\n");
  return page;
}

namespace {

void web_process_starting(WebKitWebContext* context, gpointer data) {
  auto* guard = static_cast<WebProcessGuard*>(data);
  const auto token = guard->process_starting();
  // A folder with no module in it: WebKit loads nothing from a folder it cannot open.
  webkit_web_context_set_web_extensions_directory(context, token ? guard->folder().c_str() : "");
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(hardening::kStartType, token ? token->c_str() : "", guard->console_to_output() ? TRUE : FALSE));
}

}  // namespace

void WebProcessGuard::attach(WebKitWebContext* context, const std::filesystem::path& folder, bool console_to_output) {
  folder_ = folder;
  console_to_output_ = console_to_output;
  if (context != nullptr) g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(web_process_starting), this);
}

std::optional<std::string> WebProcessGuard::process_starting() {
  token_.clear();
  if (given_up_) return std::nullopt;
  // Checked as late as can be: the process scans the folder right after this.
  if (auto checked = extension_folder_check(folder_); !checked) {
    refuse(Refusal::Folder, std::move(checked.error()));
    return std::nullopt;
  }
  std::array<unsigned char, 16> random{};
  randombytes_buf(random.data(), random.size());
  std::array<char, 2 * 16 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  token_.assign(hex.data());
  return token_;
}

void WebProcessGuard::refuse(Refusal why, std::optional<FolderFault> fault) {
  hardened_ = false;
  if (refusal_) {  // the first reason stands; what else is wrong is said all the same
    if (fault) std::fprintf(stderr, "quorel: %s\n", folder_fault_text(*fault).c_str());
    return;
  }
  refusal_ = why;
  fault_ = std::move(fault);
  refusal_log(why, fault_ ? &*fault_ : nullptr);
}

bool WebProcessGuard::report(WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string_view(name) != hardening::kReportName) return false;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (token_.empty() || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(hardening::kReportType)))
    return true;
  const char* token = nullptr;
  gboolean closed = FALSE;
  GVariant* objects = nullptr;
  g_variant_get(parameters, "(&sb@as)", &token, &closed, &objects);
  const bool ours = token != nullptr && std::string_view(token) == token_;
  std::vector<std::string> others;
  bool alone = false;
  if (ours) {
    GVariantIter it;
    g_variant_iter_init(&it, objects);
    const char* object = nullptr;
    while (g_variant_iter_next(&it, "&s", &object)) {
      if (std::string_view(object) == hardening::kModuleFile) {
        alone = true;
      } else {
        others.emplace_back(object);
      }
    }
  }
  g_variant_unref(objects);
  if (!ours) return true;  // a process of the past, or not ours at all
  reported_ = true;
  if (closed == FALSE) {
    refuse(Refusal::NotHardened);
  } else if (!alone || !others.empty()) {
    std::string loaded;
    if (!others.empty()) loaded = "caricati nel processo web anche:";
    for (const auto& other : others) loaded += " " + other;
    if (!alone) loaded += std::string(loaded.empty() ? "" : "; ") + hardening::kModuleFile + " non è caricato nel processo web";
    refuse(Refusal::Folder, FolderFault{folder_, std::move(loaded)});
  } else if (!refusal_) {
    // A report after a refusal (a late one, or a second page's) does not lift it.
    hardened_ = true;
  }
  return true;
}

WebProcessGuard::AfterEnd WebProcessGuard::process_ended() {
  hardened_ = false;
  // Only a process given our module could have reported.
  if (!token_.empty()) quiet_ends_ = reported_ ? 0 : quiet_ends_ + 1;
  token_.clear();
  reported_ = false;
  if (given_up_) return AfterEnd::Stay;
  refusal_.reset();
  fault_.reset();
  if (quiet_ends_ < kQuietEnds) return AfterEnd::Reload;
  given_up_ = true;
  refuse(Refusal::Silent);
  return AfterEnd::ShowRefusal;
}

void WebProcessGuard::silent() noexcept {
  if (hardened_ || refusal_) return;
  refuse(Refusal::Silent);
}

void prototype_freeze_add(WebKitUserContentManager* content) { document_start_script_add(content, kFreezeScript); }

void framing_refuse_add(WebKitUserContentManager* content) { document_start_script_add(content, kFramedStopScript); }

void quit_signals_watch(Shell& shell) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, quit_signal, &shell);
}

}  // namespace quorel::shell
