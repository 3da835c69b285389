/*
 * Holds the application's fixed settings, built at compile time, and turns them into what the
 * shell needs at start. The context is made only after the version, the development address, the
 * isolation name and the presence of the main page have been checked; the first failure is
 * returned as text. The parsers for versions, addresses and UUIDs are strict and accept one
 * spelling only. The release content security policy is joined into a header once and then shared.
 */
#include "quorel/shell/config.hpp"

#include "quorel/shell/assets.hpp"
#include "quorel/shell/permissions.hpp"
#include "quorel/version.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace quorel::shell {

namespace {

// Script and style sources lack 'unsafe-inline', so the page's scripts and styles must come from
// files it loads. Kinds of content not listed, such as media, fall back to default-src.
constexpr std::array<CspDirective, 10> kReleaseCsp{{
    {"base-uri", "'none'"},
    {"connect-src", "ipc: http://ipc.localhost"},
    {"default-src", "'self'"},
    {"font-src", "'self'"},
    {"form-action", "'none'"},
    {"frame-ancestors", "'none'"},
    {"img-src", "'self'"},
    {"object-src", "'none'"},
    {"script-src", "'self'"},
    {"style-src", "'self'"},
}};

// Differs from the release policy by allowing inline script and style and a WebSocket to port
// 5173, the port of dev_url below; change both together.
constexpr std::array<CspDirective, 9> kDevCsp{{
    {"base-uri", "'none'"},
    {"connect-src", "'self' ipc: http://ipc.localhost ws://localhost:5173"},
    {"default-src", "'self'"},
    {"font-src", "'self'"},
    {"form-action", "'none'"},
    {"img-src", "'self'"},
    {"object-src", "'none'"},
    {"script-src", "'self' 'unsafe-inline'"},
    {"style-src", "'self' 'unsafe-inline'"},
}};

constexpr std::array<std::string_view, 1> kCapabilities{"main-window"};

constexpr std::array<std::string_view, 5> kIcons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

// Two adjacent literals join into one address, so the array has one element. The parts in double
// braces are kept here as plain text.
constexpr std::array<std::string_view, 1> kUpdateEndpoints{
    "https://updates.quorel.app/v1/{{target}}/{{arch}}/{{current_version}}"
    "?canale=stable&pacchetto={{bundle_type}}&lingua=it",
};

// No signing key in this build: the update check answers "unsupported" until one is set.
constexpr std::string_view kUpdatePubkey = "SEGNAPOSTO";

constexpr AppConfig make_config() {
  AppConfig c{};
  c.product_name = "Quorel Vedu";
  c.version = kAppVersion;
  c.identifier = "app.quorel.vedu";

  WindowConfig& w = c.window;
  w.label = "main";
  w.url = "index.html";
  w.drag_drop_enabled = false;
  w.center = true;
  w.width = 1200;
  w.height = 780;
  w.min_width = 860;
  w.min_height = 560;
  w.title = "Quorel\u00ae Vedu";
  w.zoom_hotkeys_enabled = false;

  c.security.csp = kReleaseCsp;
  c.security.dev_csp = kDevCsp;
  c.security.pattern = Pattern::Isolation;
  c.security.isolation_dir = "isolation";
  c.security.capabilities = kCapabilities;

  c.build.dev_url = "http://localhost:5173/";
  c.build.frontend_dist = "../ui/dist";

  c.icons = kIcons;

  c.updater.endpoints = kUpdateEndpoints;
  c.updater.pubkey = kUpdatePubkey;
  c.updater.require_signed_version = true;
  c.updater.windows_install_mode = "passive";

  c.package.name = "Quorel Vedu";
  c.package.version = {kAppVersionMajor, kAppVersionMinor, kAppVersionPatch};
  c.package.description = "App desktop di Quorel\u00ae Vedu (WebKitGTK 2): stato di sessione, comandi, updater.";
  c.package.package_name = "quorel-app";
  return c;
}

// Being a compile-time constant, it is ready before any static initialiser runs, and references to
// it stay valid for the whole run.
constexpr AppConfig kConfig = make_config();

bool parse_number(std::string_view text, std::uint32_t& out) noexcept {
  // No sign, no leading zero (except "0" itself), digits only.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  // Digits alone do not rule out overflow: 4294967295 fits, 4294967296 comes back as out of range
  // and is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool http_url(std::string_view url) noexcept {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!url.starts_with(scheme)) continue;
    const std::string_view host = url.substr(scheme.size(), url.find_first_of("/?#", scheme.size()) - scheme.size());
    // Refusing '@' keeps out addresses with a user name before the host.
    return !host.empty() && host.find_first_of(" \t\r\n@") == std::string_view::npos;
  }
  return false;
}

// Accepts the 8-4-4-4-12 layout with lower-case hex digits only; upper case is refused, and the
// version digit is not looked at.
bool uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const AppConfig& app_config() noexcept { return kConfig; }

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) noexcept {
  std::array<std::uint32_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    if (!parse_number(text.substr(0, dot), parts[i])) return std::nullopt;
    text = last ? std::string_view{} : text.substr(dot + 1);
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

std::string csp_header_value(std::span<const CspDirective> policy) {
  std::string out;
  for (const CspDirective& d : policy) {
    // The separator goes between directives, not after the last: "base-uri 'none'; connect-src
    // ...".
    if (!out.empty()) out += "; ";
    out.append(d.name).append(" ").append(d.sources);
  }
  return out;
}

// The context keeps a pointer to the asset table, so the table must outlive it.
std::expected<AppContext, std::string> generate_context(const AssetTable& assets, std::string_view isolation_world) {
  const AppConfig& config = app_config();
  if (!parse_semantic_version(config.version)) return std::unexpected("configurazione non valida: versione");
  if (!http_url(config.build.dev_url)) return std::unexpected("configurazione non valida: indirizzo di sviluppo");
  // The prefix is 10 characters long; testing it first also guarantees that substr(10) is within
  // range.
  if (!isolation_world.starts_with("isolation-") || !uuid_text(isolation_world.substr(10))) {
    return std::unexpected("configurazione non valida: nome dell'isolamento");
  }
  // asset_lookup falls back to this entry for unknown paths, so a table without it could not
  // answer them.
  const bool has_page = std::any_of(assets.entries.begin(), assets.entries.end(),
                                    [](const AssetEntry& e) { return e.path == "/index.html"; });
  if (!has_page) return std::unexpected("configurazione non valida: manca /index.html");

  AppContext context;
  context.config = &config;
  context.package = &config.package;
  context.capability = &main_window_capability();
  context.allowed_commands = allowed_commands();
  context.isolation_world = isolation_world;
  context.isolation_script = isolation_hook_script();
  context.assets = &assets;
  return context;
}

const std::string& release_csp_header() noexcept {
  // Built on the first call, which is safe from several threads at once, and reused for each HTML
  // response.
  static const std::string header = csp_header_value(kConfig.security.csp);
  return header;
}

}  // namespace quorel::shell
