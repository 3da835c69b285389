/*
 * Decides which commands a page may call and tells the page side the same. One table, the app's
 * commands followed by the two event calls, is built at compile time and feeds both the C++ check
 * in call_authorized and the script of isolation_hook_script. The manifest and the capability are
 * built from the same command list, so a command added there reaches them all.
 */
#include "quorel/shell/permissions.hpp"

#include <algorithm>

#include "quorel/shell/config.hpp"

namespace quorel::shell {


namespace {

// The manifest is ordered by identifier and each group by command name: both orders must agree,
// and no name may repeat.
consteval bool dashed_less(std::string_view a, std::string_view b) {
  // An underscore sorts after digits but a dash before them: "a1" precedes "a_b" as written, yet
  // "a-b" precedes "a1" as an identifier. A list holding both names fails the build.
  auto dashed = [](char ch) { return static_cast<unsigned char>(ch == '_' ? '-' : ch); };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return dashed(x) < dashed(y); });
}

consteval bool manifest_order_holds() {
  for (std::size_t i = 1; i < kAppCommands.size(); ++i) {
    // Strictly less, so a repeated name fails here too.
    if (!(kAppCommands[i - 1] < kAppCommands[i])) return false;
    if (!dashed_less(kAppCommands[i - 1], kAppCommands[i])) return false;
  }
  return true;
}
static_assert(manifest_order_holds());

constexpr std::size_t kAllowedCount = kAppCommandCount + 2;

// The resolved table, in the order the capability grants it.
constexpr std::array<std::string_view, kAllowedCount> make_allowed(
    const std::array<std::string_view, kAppCommandCount>& commands) {
  std::array<std::string_view, kAllowedCount> out{};
  std::copy(commands.begin(), commands.end(), out.begin());
  out[kAppCommandCount] = kEventListen;
  out[kAppCommandCount + 1] = kEventUnlisten;
  return out;
}

constexpr std::array<std::string_view, kAllowedCount> kAllowed = make_allowed(kAppCommands);

constexpr std::array<std::string_view, 1> kCapabilityWindows{kMainWindowLabel};

// Page addresses are the program's own exactly when they use its scheme: "quorel:…".
bool local_content(std::string_view uri) noexcept {
  // The size test comes first because the index would otherwise run past an address that is only
  // the scheme. The colon keeps out longer schemes that merely start with ours.
  return uri.size() > kAppScheme.size() && uri.starts_with(kAppScheme) && uri[kAppScheme.size()] == ':';
}

}  // namespace

std::string permission_identifier(bool allow, std::string_view command) {
  std::string id = allow ? "allow-" : "deny-";
  for (char ch : command) id.push_back(ch == '_' ? '-' : ch);
  return id;
}

// All allow entries come first, then all deny entries, each half in command order.
std::vector<Permission> app_permission_manifest() {
  std::vector<Permission> out;
  out.reserve(2 * kAppCommandCount);
  for (bool allow : {true, false}) {
    for (std::string_view command : kAppCommands) out.push_back({permission_identifier(allow, command), command, allow});
  }
  return out;
}

const Capability& main_window_capability() {
  // Built once, on the first call; the reference stays valid for later callers.
  static const Capability capability = [] {
    Capability c{kCapabilityId, kCapabilityWindows, true, {}};
    c.permissions.reserve(kAllowedCount);
    for (std::string_view command : kAppCommands) c.permissions.push_back(permission_identifier(true, command));
    // These two match the event calls that make_allowed appends by hand: change both places
    // together.
    c.permissions.emplace_back("core:event:allow-listen");
    c.permissions.emplace_back("core:event:allow-unlisten");
    return c;
  }();
  return capability;
}

std::span<const std::string_view> allowed_commands() noexcept { return kAllowed; }

bool command_allowed(std::string_view name) noexcept {
  // Few enough names that a scan costs nothing beside a call's JSON.
  return std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
}

// All three must hold. An empty address, which the shell passes when it has no view, is refused.
bool call_authorized(std::string_view name, const CallOrigin& origin) noexcept {
  return origin.window_label == kMainWindowLabel && local_content(origin.page_uri) && command_allowed(name);
}

std::string refusal_text(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" not allowed");
  return text;
}

// An unlisted call is not dropped: the hook returns a copy with only its cmd replaced, so the id
// survives and the refusal can be answered.
std::string isolation_hook_script() {
  std::string js = "const __quorelAllowed = new Set([";
  for (std::size_t i = 0; i < kAllowed.size(); ++i) {
    if (i != 0) js += ',';
    // Every name is plain ASCII without quotes or backslashes: written as is.
    js.append("\"").append(kAllowed[i]).append("\"");
  }
  js += "]);\n"
        "function __quorelIsolationHook(call) {\n"
        "  \"use strict\";\n"
        "  if (call && typeof call.cmd === \"string\" && __quorelAllowed.has(call.cmd)) return call;\n"
        "  return Object.assign({}, call, { cmd: \"";
  js.append(kRefusedCommand);
  js += "\" });\n"
        "}\n";
  return js;
}

}  // namespace quorel::shell
