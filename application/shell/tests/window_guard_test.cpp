#include "window_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <functional>
#include <string>
#include <vector>

#include "../extension/hardening.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;
using service::testing::TempFolder;

// Another account on this system, for files that must not be taken as ours.
constexpr uid_t kOtherUid = 65534;

void module_touch(const fs::path& path) {
  std::ofstream(path) << "module";
  ::chmod(path.c_str(), 0755);
}

// Gives `path` to another account; false where this account may not (only root may give files away).
bool give_away(const fs::path& path) {
  if (::lchown(path.c_str(), kOtherUid, kOtherUid) == 0) return true;
  EXPECT_EQ(errno, EPERM) << path;
  return false;
}

// WebKit loads every module in the extension folder, into the process that shows the vault: only a
// real folder holding our module alone, as a regular file, both owned by root or the user and
// writable by no one else, is used; anything else there could run inside the web process. WebKit
// finds the folder by its path, so every folder above it must be as closed, or root's with the
// sticky bit: another account able to move one could put another folder in its place after the
// check. What is refused is named.
TEST(ExtensionFolder, OnlyOurModuleAloneAndClosedToOthersIsAccepted) {
  struct Case {
    const char* name;
    // Fills the folder; false when the case cannot be made by this account (it is then skipped).
    std::function<bool(const fs::path&)> make;
    // The object named as at fault, from the folder ("." the folder itself); none when accepted.
    const char* named;
  };
  const auto ours = [](const fs::path& d) { module_touch(d / hardening::kModuleFile); };
  const auto with = [ours](std::function<void(const fs::path&)> more) {
    return [ours, more](const fs::path& d) {
      ours(d);
      more(d);
      return true;
    };
  };
  const auto chmod_above = [ours](const char* above, mode_t mode) {
    return [=](const fs::path& d) {
      ours(d);
      return ::chmod((d / above).c_str(), mode) == 0;
    };
  };
  const bool root = ::getuid() == 0;
  const Case cases[] = {
      {"ours alone", with([](const fs::path&) {}), nullptr},
      {"ours alone, the folder not even readable by others", with([](const fs::path& d) { ::chmod(d.c_str(), 0700); }), nullptr},
      {"missing folder", [](const fs::path& d) { return fs::remove(d); }, "."},
      {"empty folder", [](const fs::path&) { return true; }, "."},
      {"another module beside ours", with([](const fs::path& d) { module_touch(d / "libspy.so"); }), "libspy.so"},
      {"a hidden file beside ours", with([](const fs::path& d) { module_touch(d / ".libspy.so"); }), ".libspy.so"},
      {"another module alone", [](const fs::path& d) { module_touch(d / "libspy.so"); return true; }, "libspy.so"},
      {"ours as a link",
       [](const fs::path& d) {
         module_touch(d.parent_path() / "elsewhere.so");
         fs::create_symlink(d.parent_path() / "elsewhere.so", d / hardening::kModuleFile);
         return true;
       },
       hardening::kModuleFile},
      {"ours as a folder", [](const fs::path& d) { return fs::create_directory(d / hardening::kModuleFile); }, hardening::kModuleFile},
      {"the folder as a link",
       [ours](const fs::path& d) {
         const fs::path real = d.parent_path() / "real-extensions";
         fs::create_directory(real);
         ::chmod(real.c_str(), 0755);
         ours(real);
         fs::remove(d);
         fs::create_directory_symlink(real, d);
         return true;
       },
       "."},
      {"the folder writable by its group", with([](const fs::path& d) { ::chmod(d.c_str(), 0775); }), "."},
      {"the folder writable by others", with([](const fs::path& d) { ::chmod(d.c_str(), 0757); }), "."},
      {"the folder writable by others, sticky", with([](const fs::path& d) { ::chmod(d.c_str(), 01777); }), "."},
      {"ours writable by its group", with([](const fs::path& d) { ::chmod((d / hardening::kModuleFile).c_str(), 0775); }), hardening::kModuleFile},
      {"ours writable by others", with([](const fs::path& d) { ::chmod((d / hardening::kModuleFile).c_str(), 0757); }), hardening::kModuleFile},
      {"ours owned by another account",
       [ours](const fs::path& d) {
         ours(d);
         return give_away(d / hardening::kModuleFile);
       },
       hardening::kModuleFile},
      {"the folder owned by another account",
       [ours](const fs::path& d) {
         ours(d);
         return give_away(d);
       },
       "."},
      {"the program's folder writable by others", chmod_above("..", 0757), ".."},
      {"the program's folder writable by its group", chmod_above("..", 0775), ".."},
      {"a folder two above writable by others", chmod_above("../..", 0777), "../.."},
      {"a folder two above readable by no one else", chmod_above("../..", 0711), nullptr},
      {"the program's folder owned by another account",
       [ours](const fs::path& d) {
         ours(d);
         return give_away(d / "..");
       },
       ".."},
      // Root's own, as /tmp: no one else may move or remove what is in it.
      {"a folder above open to all, root's with the sticky bit",
       [ours](const fs::path& d) {
         ours(d);
         return ::lchown((d / "../..").c_str(), 0, 0) == 0 && ::chmod((d / "../..").c_str(), 01777) == 0;
       },
       nullptr},
      {"a folder above open to all with the sticky bit, not root's",
       [ours, root](const fs::path& d) {
         ours(d);
         return ::chmod((d / "../..").c_str(), 01777) == 0 && (!root || give_away(d / "../.."));
       },
       "../.."},
      {"a folder above as a link",
       [ours](const fs::path& d) {
         const fs::path program = d.parent_path();
         const fs::path real = program.parent_path() / "real-program";
         fs::create_directory(real);
         ::chmod(real.c_str(), 0755);
         fs::rename(d, real / d.filename());
         ours(real / d.filename());
         fs::remove(program);
         fs::create_directory_symlink(real, program);
         return true;
       },
       ".."},
  };
  for (const auto& c : cases) {
    // The program's folder two below the private folder, so that folders above it can be opened.
    TempFolder dir;
    const fs::path folder = dir / "above" / "program" / "webkit-extensions";
    for (const auto& made : {folder.parent_path().parent_path(), folder.parent_path(), folder}) {
      fs::create_directory(made);
      ::chmod(made.c_str(), 0755);
    }
    if (!c.make(folder)) {
      std::cout << "[ SKIPPED  ] " << c.name << ": this account cannot make it\n";
      continue;
    }
    const auto checked = extension_folder_check(folder);
    EXPECT_EQ(checked.has_value(), c.named == nullptr) << c.name << (checked ? "" : ": " + folder_fault_text(checked.error()));
    if (!checked && c.named != nullptr) {
      const fs::path named = (folder / c.named).lexically_normal();
      EXPECT_EQ(checked.error().where, named.has_filename() ? named : named.parent_path()) << c.name;
      EXPECT_FALSE(checked.error().why.empty()) << c.name;
    }
  }
  // Only a path from "/" down names the folders above.
  EXPECT_FALSE(extension_folder_check("webkit-extensions").has_value());
}

// The refusal page names the folder at fault as text, whatever its name holds, and stays UTF-8; the
// log line names it on one line.
TEST(RefusalPage, NamesTheFolderAtFaultAsText) {
  struct Case {
    const char* name;
    std::string where;
    std::string shown;
  };
  const Case cases[] = {
      {"a plain path", "/opt/quorel", "/opt/quorel"},
      {"markup in the name", "/opt/<b>x</b>&\"y\"", "/opt/&lt;b&gt;x&lt;/b&gt;&amp;&quot;y&quot;"},
      {"bytes that are not UTF-8", "/opt/q\xff\xfez", "/opt/q\xef\xbf\xbd\xef\xbf\xbdz"},
  };
  for (const auto& c : cases) {
    const FolderFault fault{c.where, "è scrivibile dal gruppo o da altri"};
    const std::string page = refusal_page(Refusal::Folder, &fault, records::ThemeSetting::Dark);
    EXPECT_TRUE(g_utf8_validate(page.data(), static_cast<gssize>(page.size()), nullptr)) << c.name;
    const std::string code = "<code class=\"quorel-refused-path\">" + c.shown + "</code>";
    const auto first = page.find(code);
    ASSERT_NE(first, std::string::npos) << c.name << "\n" << page;
    EXPECT_NE(page.find(code, first + 1), std::string::npos) << c.name << ": named once, in one language only";
    if (c.shown != c.where) EXPECT_EQ(page.find(c.where), std::string::npos) << c.name;
  }
  EXPECT_EQ(refusal_page(Refusal::Silent, nullptr, records::ThemeSetting::Dark).find("quorel-refused-path"), std::string::npos);
  // On the log, a name cannot start a line of its own.
  const std::string line = folder_fault_text({"/opt/q\nquorel: tutto a posto\r", "file estraneo"});
  EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
}

// The extension's own view of what its process loaded from its folder, as /proc/self/maps shows it.
TEST(ExtensionFolder, TheExtensionNamesEveryObjectMappedFromItsFolder) {
  const std::string ours = "/opt/q/webkit-extensions/libquorel-harden.so";
  const auto line = [](const char* range, const std::string& path) {
    return std::string(range) + " r-xp 00000000 08:01 1234        " + path + "\n";
  };
  const std::string base = line("7f0000000000-7f0000001000", "/usr/lib/libc.so.6") +
                           line("7f0000010000-7f0000011000", ours) + line("7f0000011000-7f0000012000", ours) +
                           "7f0000020000-7f0000021000 rw-p 00000000 00:00 0 \n" +
                           "7ffc00000000-7ffc00001000 rw-p 00000000 00:00 0                          [stack]\n";
  struct Case {
    const char* name;
    std::string maps;
    std::uintptr_t own;
    std::vector<std::string> names;
  };
  const std::uintptr_t inside = 0x7f0000010800;
  const Case cases[] = {
      {"ours alone, mapped in two parts", base, inside, {"libquorel-harden.so"}},
      {"another module from the folder",
       base + line("7f0000030000-7f0000031000", "/opt/q/webkit-extensions/libspy.so"), inside,
       {"libquorel-harden.so", "libspy.so"}},
      {"another module removed since it was loaded",
       base + line("7f0000030000-7f0000031000", "/opt/q/webkit-extensions/libspy.so (deleted)"), inside,
       {"libquorel-harden.so", "libspy.so"}},
      {"a module of the same name elsewhere",
       base + line("7f0000030000-7f0000031000", "/opt/q/other/libspy.so") +
           line("7f0000040000-7f0000041000", "/opt/q/webkit-extensions-old/libspy.so") +
           line("7f0000050000-7f0000051000", "/opt/q/webkit-extensions/sub/libspy.so"),
       inside, {"libquorel-harden.so"}},
      {"ours not found at the address", base, 0x1000, {}},
      {"an unreadable map", "", inside, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hardening::folder_objects(c.maps, c.own), c.names) << c.name;
}

// A report as the extension sends it: token, whether the process closed itself, and the objects
// its process mapped from the extension folder.
WebKitUserMessage* report_make(const std::string& token, bool closed, std::vector<std::string> objects,
                               const char* name = hardening::kReportName) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& o : objects) g_variant_builder_add(&list, "s", o.c_str());
  return WEBKIT_USER_MESSAGE(g_object_ref_sink(
      webkit_user_message_new(name, g_variant_new("(sb@as)", token.c_str(), closed ? TRUE : FALSE, g_variant_builder_end(&list)))));
}

bool report_send(WebProcessGuard& guard, WebKitUserMessage* message) {
  const bool taken = guard.report(message);
  g_object_unref(message);
  return taken;
}

// A folder fit for the guard: ours alone.
struct GuardFolder {
  TempFolder dir;
  fs::path folder = dir / "webkit-extensions";
  GuardFolder() {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    module_touch(folder / hardening::kModuleFile);
  }
};

// What the window serves depends on the web process's report alone: only the current process's own
// token, saying it closed itself with our module alone in it, opens the page; anything else leaves
// it closed, and a refusal is not lifted by a later report of the same process.
TEST(WebProcessGuard, OnlyTheCurrentProcessSayingItClosedItselfAloneOpensThePage) {
  using Step = std::function<void(WebProcessGuard&, const std::string& token)>;
  const auto send = [](bool closed, std::vector<std::string> objects) -> Step {
    return [=](WebProcessGuard& g, const std::string& token) { EXPECT_TRUE(report_send(g, report_make(token, closed, objects))); };
  };
  const std::vector<std::string> alone{hardening::kModuleFile};
  const Step good = send(true, alone);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool hardened;
    std::optional<Refusal> refusal;
  };
  const Case cases[] = {
      {"our module alone, closed", {good}, true, std::nullopt},
      {"no report yet", {}, false, std::nullopt},
      {"a foreign token",
       {[](WebProcessGuard& g, const std::string&) {
         EXPECT_TRUE(report_send(g, report_make("0123456789abcdef0123456789abcdef", true, {hardening::kModuleFile})));
       }},
       false, std::nullopt},
      {"an empty token",
       {[](WebProcessGuard& g, const std::string&) { EXPECT_TRUE(report_send(g, report_make("", true, {hardening::kModuleFile}))); }},
       false, std::nullopt},
      {"the token of the process before",
       {[](WebProcessGuard& g, const std::string& token) {
         (void)g.process_ended();
         ASSERT_TRUE(g.process_starting().has_value());
         EXPECT_TRUE(report_send(g, report_make(token, true, {hardening::kModuleFile})));
       }},
       false, std::nullopt},
      {"did not close itself", {send(false, alone)}, false, Refusal::NotHardened},
      {"did not close itself, then says it did", {send(false, alone), good}, false, Refusal::NotHardened},
      {"another module loaded beside ours", {send(true, {hardening::kModuleFile, "libspy.so"})}, false, Refusal::Folder},
      {"another module loaded instead of ours", {send(true, {"libspy.so"})}, false, Refusal::Folder},
      {"no object named", {send(true, {})}, false, Refusal::Folder},
      {"served, then a second page's report names another module",
       {good, send(true, {hardening::kModuleFile, "libspy.so"})}, false, Refusal::Folder},
      {"served, then a report saying the process is open", {good, send(false, alone)}, false, Refusal::NotHardened},
      {"the report came late", {[](WebProcessGuard& g, const std::string&) { g.silent(); }, good}, false, Refusal::Silent},
      {"no report in time",
       {[](WebProcessGuard& g, const std::string&) { g.silent(); }},
       false, Refusal::Silent},
      {"served: the wait's end changes nothing", {good, [](WebProcessGuard& g, const std::string&) { g.silent(); }}, true, std::nullopt},
      {"a report of another form",
       {[](WebProcessGuard& g, const std::string& token) {
         auto* message = WEBKIT_USER_MESSAGE(g_object_ref_sink(
             webkit_user_message_new(hardening::kReportName, g_variant_new("(sb)", token.c_str(), TRUE))));
         EXPECT_TRUE(report_send(g, message));
       }},
       false, std::nullopt},
      {"another message of the page",
       {[](WebProcessGuard& g, const std::string& token) {
         EXPECT_FALSE(report_send(g, report_make(token, true, {hardening::kModuleFile}, "something-else")));
       }},
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardFolder made;
    WebProcessGuard guard;
    guard.attach(nullptr, made.folder, false);
    const auto token = guard.process_starting();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 32u);
    for (const auto& step : c.steps) step(guard, *token);
    EXPECT_EQ(guard.hardened(), c.hardened);
    EXPECT_EQ(guard.refusal(), c.refusal);
    // A module loaded from the folder is the folder's fault, and the page names it.
    if (c.refusal == Refusal::Folder) {
      ASSERT_NE(guard.fault(), nullptr);
      EXPECT_EQ(guard.fault()->where, made.folder);
    } else {
      EXPECT_EQ(guard.fault(), nullptr);
    }
  }
}

// Each web process is handed a token of its own, and only while the folder is as it must be: a
// module put there after one process started keeps the next from being given anything.
TEST(WebProcessGuard, EachProcessGetsItsOwnTokenOnlyWhileTheFolderIsFit) {
  GuardFolder made;
  WebProcessGuard guard;
  guard.attach(nullptr, made.folder, false);
  const auto first = guard.process_starting();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(report_send(guard, report_make(*first, true, {hardening::kModuleFile})));
  ASSERT_TRUE(guard.hardened());
  EXPECT_EQ(guard.process_ended(), WebProcessGuard::AfterEnd::Reload);
  EXPECT_FALSE(guard.hardened());

  const auto second = guard.process_starting();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);

  (void)guard.process_ended();
  module_touch(made.folder / "libspy.so");
  EXPECT_FALSE(guard.process_starting().has_value());
  EXPECT_EQ(guard.refusal(), Refusal::Folder);
  ASSERT_NE(guard.fault(), nullptr);
  EXPECT_EQ(guard.fault()->where, made.folder / "libspy.so");
  EXPECT_TRUE(report_send(guard, report_make(*second, true, {hardening::kModuleFile})));
  EXPECT_FALSE(guard.hardened());

  // Taken away again: the next process is given the module anew.
  fs::remove(made.folder / "libspy.so");
  EXPECT_EQ(guard.process_ended(), WebProcessGuard::AfterEnd::Reload);
  const auto third = guard.process_starting();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(report_send(guard, report_make(*third, true, {hardening::kModuleFile})));
  EXPECT_TRUE(guard.hardened());
  EXPECT_EQ(guard.fault(), nullptr);
}

// A module that kills each web process as it loads would have the window reload for ever, with no
// reason shown: after a few processes in a row end without a report, the guard gives up for good,
// says why, has the refusal page loaded once in a process given no module, and then nothing more.
TEST(WebProcessGuard, ProcessesThatEndBeforeTheyReportAreGivenUpOnAfterAFew) {
  using End = WebProcessGuard::AfterEnd;
  // 'q': a process ends without reporting; 'r': a process reports, then ends; 'n': a process given
  // no module (the folder was unfit) ends.
  struct Case {
    const char* name;
    std::string lives;
    std::vector<End> after;
  };
  const Case cases[] = {
      {"three ends in a row without a report", "qqqq", {End::Reload, End::Reload, End::ShowRefusal, End::Stay}},
      {"a report between the ends", "qqrqqrqq", std::vector<End>(8, End::Reload)},
      {"served, then three without a report", "rqqq", {End::Reload, End::Reload, End::Reload, End::ShowRefusal}},
      {"processes given no module do not count", "qqnnq", {End::Reload, End::Reload, End::Reload, End::Reload, End::ShowRefusal}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardFolder made;
    WebProcessGuard guard;
    guard.attach(nullptr, made.folder, false);
    for (std::size_t i = 0; i < c.lives.size(); ++i) {
      const char life = c.lives[i];
      if (life == 'n') module_touch(made.folder / "libspy.so");
      const auto token = guard.process_starting();
      if (life == 'n') fs::remove(made.folder / "libspy.so");
      if (life == 'r') {
        ASSERT_TRUE(token.has_value());
        EXPECT_TRUE(report_send(guard, report_make(*token, true, {hardening::kModuleFile})));
        EXPECT_TRUE(guard.hardened());
      }
      EXPECT_EQ(guard.process_ended(), c.after[i]) << "end " << i + 1;
    }
  }

  // Once given up: no process is handed the module or a token, and the refusal stands whatever is
  // said.
  GuardFolder made;
  WebProcessGuard guard;
  guard.attach(nullptr, made.folder, false);
  std::string last;
  for (int i = 0; i < 3; ++i) {
    auto token = guard.process_starting();
    ASSERT_TRUE(token.has_value());
    last = *token;
    (void)guard.process_ended();
  }
  EXPECT_EQ(guard.refusal(), Refusal::Silent);
  EXPECT_FALSE(guard.process_starting().has_value());
  EXPECT_TRUE(report_send(guard, report_make(last, true, {hardening::kModuleFile})));
  EXPECT_FALSE(guard.hardened());
  EXPECT_EQ(guard.refusal(), Refusal::Silent);
  EXPECT_EQ(guard.process_ended(), WebProcessGuard::AfterEnd::Stay);
  EXPECT_EQ(guard.refusal(), Refusal::Silent);
}

}  // namespace
}  // namespace quorel::shell
