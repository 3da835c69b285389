#pragma once
// The command authority: which calls a page may make. The permission manifest holds an "allow-"
// and a "deny-" permission for every application command; the one capability "main-window"
// grants the allow permissions and the two event-listening calls to the window "main" for the
// application's own content. The resolved table, 73 names, is what every call is checked
// against, in C++, before anything runs: the page-side filter in the script world is a second,
// independent check, never the only one.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::shell {

inline constexpr std::size_t kAppCommandCount = 71;

// The application commands, in manifest order (sorted by name).
inline constexpr std::array<std::string_view, kAppCommandCount> kAppCommands{
    "account_open",         "backup_auto_get",       "backup_auto_run_now",   "backup_auto_set",
    "backup_create",        "backup_restore",        "backup_verify",         "breach_check",
    "clipboard_copy",       "cloud_backup_delete",   "cloud_backup_delete_all", "cloud_backup_list",
    "cloud_backup_restore", "cloud_backup_run_now",  "cloud_backup_set",      "cloud_backup_status",
    "emergency_kit_save",   "export_file",           "generator_generate",    "hardware_key_add",
    "hardware_key_cancel",  "hardware_key_disable",  "hardware_key_enable",   "hardware_key_remove",
    "hardware_key_status",  "import_commit",         "import_preview",        "installation_info",
    "item_copy",            "item_delete",           "item_get",              "item_restore",
    "item_reveal",          "item_save",             "item_trash",            "items_counts",          "items_search",
    "items_window",
    "master_password_change", "password_health",     "quick_unlock_set",      "quick_unlock_status",
    "recovery_code_create", "recovery_finish",       "session_touch",         "settings_get",
    "settings_set",         "strength_estimate",     "sync_device_rename",    "sync_device_revoke",
    "sync_link_cancel",     "sync_link_open",        "sync_link_poll",        "sync_link_start",
    "sync_refresh",         "sync_status",           "sync_unlink_local",     "totp_code",
    "totp_qr_discard",      "totp_qr_scan",          "trash_empty",           "update_check",
    "update_install",       "vault_create",          "vault_forget",          "vault_list",
    "vault_lock",           "vault_open_file",       "vault_rename",          "vault_unlock",
    "vault_unlock_recovery",
};

inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";

// The name the page-side filter puts in place of a command it does not know, so that the call is
// refused at once instead of hanging. It is never allowed.
inline constexpr std::string_view kRefusedCommand = "__quorel_rifiutato__";

inline constexpr std::string_view kCapabilityId = "main-window";
inline constexpr std::string_view kMainWindowLabel = "main";

struct Permission {
  std::string identifier;      // "allow-vault-unlock-recovery"
  std::string_view command;    // "vault_unlock_recovery"
  bool allow = true;           // false: a deny permission (denies `command`, allows nothing)
};

// "allow-" or "deny-" and the command name with every "_" replaced by "-".
std::string permission_identifier(bool allow, std::string_view command);

// The application's permission manifest: 142 permissions ordered by identifier (every allow
// permission, then every deny permission, each group in command-name order).
std::vector<Permission> app_permission_manifest();

struct Capability {
  std::string_view identifier;                 // "main-window"
  std::span<const std::string_view> windows;   // { "main" }
  bool local_only = true;                      // no remote address may call
  std::vector<std::string> permissions;        // every "allow-…" of the manifest, then the two event ones
};

const Capability& main_window_capability();

// The resolved table: the 71 application commands by their own names, then the two event calls.
std::span<const std::string_view> allowed_commands() noexcept;

// Whether `name` (exact bytes) is a key of the resolved table.
bool command_allowed(std::string_view name) noexcept;

// Where a call came from: the label of the window whose page sent it, and the address of that
// page (or frame).
struct CallOrigin {
  std::string_view window_label;
  std::string_view page_uri;
};

// The whole check made for every call: the window is "main", the page is the application's own
// (scheme "quorel"), and the name is allowed. False means refuse before any command code runs.
bool call_authorized(std::string_view name, const CallOrigin& origin) noexcept;

// The words of a refusal, as the page's call layer shows them (no secret: only the name).
std::string refusal_text(std::string_view name);

// The page-side filter for the script world's bridge: JavaScript text that defines
// `__quorelAllowed` (a Set of exactly the resolved names) and `__quorelIsolationHook(call)`,
// which returns `call` unchanged when `call.cmd` is an allowed text, else a shallow copy with
// `cmd` set to "__quorel_rifiutato__". Built from the same table as `command_allowed`.
std::string isolation_hook_script();

}  // namespace quorel::shell
