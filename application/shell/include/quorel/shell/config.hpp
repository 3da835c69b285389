#pragma once
// The application configuration: the fixed record from which start-up builds the window, its
// browser view and the served pages. Compiled in; nothing here is read at run time or depends on
// the user's settings. Pure data: no GTK.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorel::shell {

// The scheme under which the window's own pages are served. Content is local (the application's
// own) exactly when its address has this scheme.
inline constexpr std::string_view kAppScheme = "quorel";

struct SemanticVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
};

// The one window. Sizes are logical pixels. Settings the Linux window has no use for
// (Windows- or macOS-only) are left out; every other "not set" is the toolkit's default.
struct WindowConfig {
  std::string_view label;  // "main"
  bool create = true;      // created at start-up
  std::string_view url;    // "index.html": a path of the embedded assets
  bool drag_drop_enabled = false;  // the framework takes no dropped files (see the shell's drop guard)
  bool center = true;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;  // none: no maximum size
  std::optional<int> max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string_view title;  // "Quorel® Vedu"
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;  // applied later by the setup hook from the user's setting
  bool skip_taskbar = false;
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;  // Ctrl +/-/0 and Ctrl+wheel do not zoom
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
};

// One directive of a content-security policy and its sources, as one text.
struct CspDirective {
  std::string_view name;
  std::string_view sources;
};

enum class Pattern : std::uint8_t { Brownfield, Isolation };

struct SecurityConfig {
  std::span<const CspDirective> csp;      // release policy, ten directives
  std::span<const CspDirective> dev_csp;  // development policy, nine directives
  bool freeze_prototype = true;
  bool csp_modification_allowed = true;  // served HTML may get asset hashes and nonces added
  bool asset_protocol_enabled = false;   // the page reads no local files
  Pattern pattern = Pattern::Isolation;
  std::string_view isolation_dir;  // "isolation"
  std::span<const std::string_view> capabilities;  // { "main-window" }
};

struct BuildConfig {
  std::string_view dev_url;       // "http://localhost:5173/": development builds only
  std::string_view frontend_dist;  // "../ui/dist", relative to the configuration's folder
};

struct UpdaterConfig {
  std::span<const std::string_view> endpoints;  // one template with {{target}}, {{arch}}, ...
  std::string_view pubkey;  // empty while no signing key is configured: updates are then off
  bool require_signed_version = true;
  std::string_view windows_install_mode;  // "passive"
};

struct PackageInfo {
  std::string_view name;     // "Quorel Vedu"
  SemanticVersion version;   // 0.1.5
  std::string_view description;
  std::string_view package_name;  // "quorel-app"
};

struct AppConfig {
  std::string_view product_name;  // "Quorel Vedu"
  std::string_view version;       // "0.1.5"
  std::string_view identifier;    // reverse-domain; the single-instance guard derives its names from it
  WindowConfig window;
  SecurityConfig security;
  BuildConfig build;
  std::span<const std::string_view> icons;  // packaging icon list, in order
  UpdaterConfig updater;
  PackageInfo package;
  bool with_global_script_interface = false;  // the page calls through its own modules only
};

// The program's configuration. Constant; safe from any thread.
const AppConfig& app_config() noexcept;

// The version text read as a semantic version ("0.1.5" gives 0.1.5); none for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) noexcept;

// A policy as the header value: "name sources; name sources; ...", in the given order.
std::string csp_header_value(std::span<const CspDirective> policy);

// The release policy as it goes out with every served page.
const std::string& release_csp_header() noexcept;

struct AssetTable;
struct Capability;

// Everything start-up builds the window from, assembled once per process (on the start-up thread
// with the large stack). The isolation frame's place is taken by the bridge's script world: its
// name and the page-side filter script travel here.
struct AppContext {
  const AppConfig* config = nullptr;
  const PackageInfo* package = nullptr;
  const Capability* capability = nullptr;
  std::span<const std::string_view> allowed_commands;  // the authority's resolved table
  std::string_view isolation_world;                     // "isolation-<uuid>"
  std::string isolation_script;                         // the filter for that world
  const AssetTable* assets = nullptr;
};

// Fails (with a text for the start-up failure line) only on a build fault: a version that is not a
// semantic version, a development address that is not an http(s) URL, an isolation world name
// that is not "isolation-" and a UUID, or an asset table without "/index.html".
std::expected<AppContext, std::string> generate_context(const AssetTable& assets, std::string_view isolation_world);

}  // namespace quorel::shell
