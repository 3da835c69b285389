#include "quorel/shell/config.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace quorel::shell {

namespace {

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

constexpr std::array<std::string_view, 1> kUpdateEndpoints{
    "https://updates.quorel.app/v1/{{target}}/{{arch}}/{{current_version}}"
    "?canale=stable&pacchetto={{bundle_type}}&lingua=it",
};

// No signing key in this build: the update check answers "unsupported" until one is set.
constexpr std::string_view kUpdatePubkey = "SEGNAPOSTO";

constexpr AppConfig make_config() {
  AppConfig c{};
  c.product_name = "Quorel Vedu";
  c.version = "0.1.5";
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
  c.package.version = {0, 1, 5};
  c.package.description = "App desktop di Quorel\u00ae Vedu (WebKitGTK 2): stato di sessione, comandi, updater.";
  c.package.package_name = "quorel-app";
  return c;
}

constexpr AppConfig kConfig = make_config();

bool parse_number(std::string_view text, std::uint32_t& out) noexcept {
  // No sign, no leading zero (except "0" itself), digits only.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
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
    if (!out.empty()) out += "; ";
    out.append(d.name).append(" ").append(d.sources);
  }
  return out;
}

const std::string& release_csp_header() noexcept {
  static const std::string header = csp_header_value(kConfig.security.csp);
  return header;
}

}  // namespace quorel::shell
