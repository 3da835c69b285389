/*
 * Checks that the list of command names in kAppCommands agrees with the places that decide whether
 * a page's call goes through: the dispatcher's table, the allowed list, the permission manifest,
 * the main window's capability and the script that filters calls in the page. Near-miss names,
 * window labels and addresses are tried too and must be refused. Adding one command to the list
 * moves the fixed counts here: 73 by one, 142 by two.
 */
#include "quorel/shell/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/commands/command_table.hpp"
#include "quorel/commands/dispatcher.hpp"

namespace quorel::shell {
namespace {

using namespace std::string_literals;

// Runs the work inside post, on the caller's thread, so an answer that goes through the poster is
// there without a running main loop.
class ImmediatePoster final : public commands::MainLoopPoster {
 public:
  void post(std::move_only_function<void()> work) override { work(); }
};

// Writes a rejection into the test's own optional, because the resolver itself is given away with
// the call. The optional must outlive the call; a resolved call leaves it empty, which the test
// then reports.
class Capture final : public commands::CallResolver {
 public:
  explicit Capture(std::optional<std::string>& rejected) : rejected_(rejected) {}
  void resolve(core::SecretString) override {}
  void reject(std::string text) override { rejected_ = std::move(text); }

 private:
  std::optional<std::string>& rejected_;
};

// Every command the dispatcher can run must be allowed; every allowed command it cannot run yet
// is answered "not found" at once rather than left hanging.
TEST(CommandAuthority, AgreesWithTheDispatchersTable) {
  const commands::CommandTableView table = commands::command_table();
  for (const commands::CommandEntry& entry : table.entries()) {
    EXPECT_TRUE(command_allowed(entry.name)) << entry.name << " is dispatched but not allowed";
  }

  ImmediatePoster poster;
  commands::CommandHost host(table, poster);
  for (std::string_view name : kAppCommands) {
    // Commands the table knows are skipped, so none of them is run here with an empty payload.
    if (table.find(name) != nullptr) continue;
    std::optional<std::string> rejected;
    host.sink().call({std::string(name), commands::CallPayload::json("{}"), std::make_unique<Capture>(rejected)});
    ASSERT_TRUE(rejected.has_value()) << name;
    EXPECT_EQ(*rejected, "Command " + std::string(name) + " not found");
  }
}

TEST(CommandAuthority, AllowsExactlyTheAppCommandsAndTheTwoEventCalls) {
  const std::span<const std::string_view> allowed = allowed_commands();
  const std::set<std::string_view> names(allowed.begin(), allowed.end());
  // Both sizes are needed: the set alone would hide a name listed twice. 73 is 71 application
  // commands and the two event calls.
  EXPECT_EQ(names.size(), 73u);
  EXPECT_EQ(allowed.size(), 73u);
  std::set<std::string_view> expected(kAppCommands.begin(), kAppCommands.end());
  expected.insert("plugin:event|listen");
  expected.insert("plugin:event|unlisten");
  EXPECT_EQ(names, expected);
  for (std::string_view name : allowed) EXPECT_TRUE(command_allowed(name)) << name;
}

TEST(CommandAuthority, RefusesEverythingElse) {
  // The s suffix keeps the embedded NUL: "vault_list\0"s has 11 characters, while a plain C string
  // would end at the allowed name "vault_list".
  for (const std::string& name :
       {"plugin:dialog|open"s, "plugin:dialog|save"s, "plugin:updater|check"s, "plugin:updater|download_and_install"s,
        "plugin:window|close"s, "plugin:webview|create_webview"s, "plugin:event|emit"s, "plugin:event|emit_to"s,
        "__quorel_rifiutato__"s, ""s, "VAULT_LIST"s, "vault-list"s, "vault_list "s, " vault_list"s, "vault_lis"s,
        "vault_listx"s, "allow-vault-list"s, "vault_list\0"s, "event|listen"s, "plugin:event|listen "s}) {
    EXPECT_FALSE(command_allowed(name)) << name;
    // Label and address are ones that pass, so only the name can cause the refusal.
    EXPECT_FALSE(call_authorized(name, {"main", "quorel://localhost/index.html"})) << name;
  }
}

TEST(CommandAuthority, OnlyTheMainWindowsOwnPagesMayCall) {
  struct Case {
    std::string_view label;
    std::string_view uri;
    bool ok;
  };
  // The command is an allowed one throughout, so label and address decide. The label must match
  // exactly, case included, and the scheme must be quorel up to its colon: quorelx and a bare
  // "quorel" both fail.
  for (const Case& c : {Case{"main", "quorel://localhost/index.html", true},
                        Case{"main", "quorel:index.html", true},
                        Case{"Main", "quorel://localhost/index.html", false},
                        Case{"main2", "quorel://localhost/index.html", false},
                        Case{"", "quorel://localhost/index.html", false},
                        Case{"main", "https://example.com/", false},
                        Case{"main", "http://localhost:5173/", false},
                        Case{"main", "quorelx://localhost/", false},
                        Case{"main", "quorel", false},
                        Case{"main", "about:blank", false},
                        Case{"main", "", false}}) {
    EXPECT_EQ(call_authorized("vault_list", {c.label, c.uri}), c.ok) << c.label << " " << c.uri;
  }
}

TEST(PermissionManifest, AllowAndDenyPerCommandOrderedByIdentifier) {
  const std::vector<Permission> manifest = app_permission_manifest();
  ASSERT_EQ(manifest.size(), 142u);
  EXPECT_TRUE(std::is_sorted(manifest.begin(), manifest.end(),
                             [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; }));
  // Sorting puts each "allow-" entry before the "deny-" ones, so with 71 commands the pair for
  // index 0 is at 0 and 71. This also requires kAppCommands to be in the order of the identifiers.
  for (std::size_t i = 0; i < kAppCommands.size(); ++i) {
    const Permission& allow = manifest[i];
    const Permission& deny = manifest[i + kAppCommands.size()];
    EXPECT_TRUE(allow.allow);
    EXPECT_FALSE(deny.allow);
    EXPECT_EQ(allow.command, kAppCommands[i]);
    EXPECT_EQ(deny.command, kAppCommands[i]);
    EXPECT_EQ(allow.identifier.find('_'), std::string::npos) << allow.identifier;
    // Cuts "deny-" (5 characters) and "allow-" (6), so both must end in the same command part.
    EXPECT_EQ(deny.identifier.substr(5), allow.identifier.substr(6));
  }
  EXPECT_EQ(permission_identifier(true, "vault_unlock_recovery"), "allow-vault-unlock-recovery");
  EXPECT_EQ(permission_identifier(false, "cloud_backup_delete_all"), "deny-cloud-backup-delete-all");
}

TEST(PermissionManifest, CapabilityGrantsEveryAllowPermissionAndTheTwoEventOnes) {
  const Capability& cap = main_window_capability();
  EXPECT_EQ(cap.identifier, "main-window");
  ASSERT_EQ(cap.windows.size(), 1u);
  EXPECT_EQ(cap.windows[0], "main");
  EXPECT_TRUE(cap.local_only);
  std::vector<std::string> expected;
  for (const Permission& p : app_permission_manifest()) {
    if (p.allow) expected.push_back(p.identifier);
  }
  // Vectors compare in order, so the two event permissions must come last, listen before unlisten.
  expected.emplace_back("core:event:allow-listen");
  expected.emplace_back("core:event:allow-unlisten");
  EXPECT_EQ(cap.permissions, expected);
}

// The page-side filter is built from the same table: its Set names exactly the allowed calls.
TEST(IsolationHook, NamesExactlyTheAllowedCalls) {
  const std::string js = isolation_hook_script();
  const std::size_t open = js.find("new Set([");
  const std::size_t close = js.find("])", open);
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  std::set<std::string> listed;
  // Skips the 9 characters of "new Set([". The view points into js, which must stay unchanged
  // while it is read; the names are copied into the set.
  std::string_view body(js.data() + open + 9, close - open - 9);
  while (!body.empty()) {
    ASSERT_EQ(body.front(), '"');
    const std::size_t end = body.find('"', 1);
    ASSERT_NE(end, std::string_view::npos);
    listed.emplace(body.substr(1, end - 1));
    // Steps over the closing quote and the comma. With "a","b" the first step removes 4
    // characters; the last name has no comma after it, so min stops at the 3 that are left. A
    // space after the comma would fail the check on the opening quote.
    body.remove_prefix(std::min(body.size(), end + 2));
  }
  const std::set<std::string> expected(allowed_commands().begin(), allowed_commands().end());
  EXPECT_EQ(listed, expected);
  // RefusesEverythingElse checks that this same name is not an allowed command.
  EXPECT_NE(js.find("cmd: \"__quorel_rifiutato__\""), std::string::npos);
}

}  // namespace
}  // namespace quorel::shell
