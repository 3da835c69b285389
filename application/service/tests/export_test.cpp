// The plaintext export: the password proved again under the throttle, the path rules, and a write
// that only ever renames a complete private file into place.

#include "export_internal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "open_vault_fixture.hpp"
#include "quorel/core/temp_files.hpp"
#include "quorel/service/leftovers.hpp"
#include "quorel/import/dispatch.hpp"
#include "quorel/import/export.hpp"
#include "quorel/storage/items.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

namespace fs = std::filesystem;
using records::ExportFormatDto;

class ExportTest : public OpenVaultTest {
 protected:
  fs::path out = tmp / "uscita";

  void SetUp() override {
    fs::create_directories(out);
    clock->set_unix(1760000000);
  }

  void add_items() {
    std::lock_guard lock(service->session_lock);
    core::Item login;
    login.title = core::SecretString("Posta");
    login.urls.emplace_back("https://posta.example");
    login.username = core::SecretString("mario");
    login.password = core::SecretString("Segreto, \"citato\"\n");
    login.created_at = 1700000000;
    login.modified_at = 1700000000;
    ASSERT_TRUE(storage::record_update(service->session->db, std::nullopt, login));
    core::Item note;
    note.type = core::ItemKind::Note;
    note.title = core::SecretString("Appunto");
    note.notes = core::SecretString("riga uno\nriga due");
    note.created_at = 1700000001;
    note.modified_at = 1700000001;
    ASSERT_TRUE(storage::record_update(service->session->db, std::nullopt, note));
  }

  auto entries() {
    std::lock_guard lock(service->session_lock);
    return storage::records_read_all(service->session->db).value();
  }

  AppResult<records::ExportResult> run(ExportFormatDto format, std::optional<std::string> path,
                                       std::string_view password = kPassword, const ExportFileSeam& seam = {}) {
    return vault_export_with(*service, format, path, secret(password), std::nullopt, export_writers(), seam);
  }

  std::uint32_t failures() {
    std::lock_guard lock(service->attempts_lock);
    return service->attempts.failures;
  }

  // Writes in a child process killed at `step`; answers whether it was killed there.
  bool killed_at(ExportFileStep step, const fs::path& target, std::span<const std::uint8_t> bytes, bool replace,
                 int unnamed = 0) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ExportFileSeam seam;
      seam.fail = [step, unnamed](ExportFileStep s) {
        if (s == step) ::kill(::getpid(), SIGKILL);
        return s == ExportFileStep::CreateUnnamed ? unnamed : 0;
      };
      (void)export_file_write(target, bytes, replace, seam);
      ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Every name in the output folder.
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ExportTest, EachFormatWrittenPrivatelyAndReadBack) {
  open_shared();
  add_items();
  auto stored = entries();

  auto csv = run(ExportFormatDto::ChromeCsv, (out / "chrome").string());
  ASSERT_TRUE(csv) << csv.error().message;
  EXPECT_EQ(csv->path, (out / "chrome.csv").string());
  EXPECT_EQ(csv->exported, 1U);
  EXPECT_EQ(csv->skipped, 1U);
  EXPECT_TRUE(slurp(out / "chrome.csv") == import::export_simple_csv(stored).value().bytes.view());
  EXPECT_EQ(mode_of(out / "chrome.csv"), 0600U);

  auto bw = run(ExportFormatDto::BitwardenCsv, (out / "bw.json").string());
  ASSERT_TRUE(bw) << bw.error().message;
  EXPECT_EQ(bw->path, (out / "bw.json.csv").string());
  EXPECT_EQ(bw->exported, 2U);
  EXPECT_TRUE(slurp(out / "bw.json.csv") == import::export_bitwarden_csv(stored).value().bytes.view());

  auto own = run(ExportFormatDto::QuorelJson, (out / "mia.JSON").string());
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->path, (out / "mia.JSON").string());
  EXPECT_EQ(own->exported, 2U);
  const std::string text = slurp(out / "mia.JSON");
  auto back = import::import_file(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                  import::ImportFormat::QuorelJson, {});
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 2U);
  std::vector<std::string> titles;
  for (const auto& e : back->entries) titles.emplace_back(e.item.title.view());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Appunto", "Posta"}));
  for (const auto& e : back->entries)
    if (e.item.title.view() == "Posta") {
      EXPECT_TRUE(e.item.password->view() == "Segreto, \"citato\"\n");  // the value stays out of the output
    }

  EXPECT_EQ(listing(), (std::vector<std::string>{"bw.json.csv", "chrome.csv", "mia.JSON"}));  // no temporary left
}

TEST_F(ExportTest, PasswordCheckedBeforeAnythingIsWritten) {
  open_shared();
  const auto target = (out / "x.csv").string();
  EXPECT_EQ(run(ExportFormatDto::ChromeCsv, target, "").error().kind, ErrorKind::InvalidInput);
  std::string long_password;
  for (int i = 0; i < 1025; ++i) long_password += "\xC3\xA8";  // 1025 characters, 2050 bytes
  EXPECT_EQ(run(ExportFormatDto::ChromeCsv, target, long_password).error().message, "password troppo lunga");
  EXPECT_EQ(failures(), 0U);

  auto wrong = run(ExportFormatDto::ChromeCsv, target, "Quercia-sbagliata");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::UnlockFailed);
  EXPECT_EQ(failures(), 1U);
  for (int i = 0; i < 4; ++i) (void)run(ExportFormatDto::ChromeCsv, target, "Quercia-sbagliata");
  EXPECT_EQ(run(ExportFormatDto::ChromeCsv, target).error().kind, ErrorKind::RateLimited);  // even the right one
  EXPECT_TRUE(listing().empty());

  clock->set_unix(clock->unix_now() + 31);
  ASSERT_TRUE(run(ExportFormatDto::ChromeCsv, target));
  EXPECT_EQ(failures(), 0U);  // a right password resets the count
}

TEST_F(ExportTest, GivenPathThatExistsIsRefusedAndLeftAlone) {
  open_shared();
  add_items();
  for (const char* name : {"vecchio.csv", "vecchio.txt.csv"}) {
    spit(out / name, "mio");
    const std::string given = name == std::string_view("vecchio.csv") ? "vecchio.csv" : "vecchio.txt";
    auto r = run(ExportFormatDto::ChromeCsv, (out / given).string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::AlreadyExists);
    EXPECT_EQ(slurp(out / name), "mio");
  }
  // A dangling link is a name in use too: nothing is written through it.
  fs::create_symlink(out / "altrove.csv", out / "link.csv");
  EXPECT_EQ(run(ExportFormatDto::ChromeCsv, (out / "link.csv").string()).error().kind, ErrorKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(out / "altrove.csv"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"link.csv", "vecchio.csv", "vecchio.txt.csv"}));
  EXPECT_EQ(run(ExportFormatDto::ChromeCsv, std::string()).error().message, "percorso vuoto");
}

TEST_F(ExportTest, DialogChoiceThatExistsIsReplacedWhole) {
  open_shared();
  add_items();
  // Longer than the export: an overwrite in place would leave its tail behind.
  spit(out / "scelto.json", std::string(100000, 'z'));
  d.dialogs->answer(out / "scelto.json");
  auto r = run(ExportFormatDto::QuorelJson, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  const std::string text = slurp(out / "scelto.json");
  EXPECT_EQ(text.find('z'), std::string::npos);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(mode_of(out / "scelto.json"), 0600U);

  // A choice without the extension names another file, which must not exist.
  spit(out / "senza.json", "mio");
  d.dialogs->answer(out / "senza");
  EXPECT_EQ(run(ExportFormatDto::QuorelJson, std::nullopt).error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(out / "senza.json"), "mio");
  EXPECT_EQ(listing(), (std::vector<std::string>{"scelto.json", "senza.json"}));
}

TEST_F(ExportTest, CancelledDialogReadsNothing) {
  open_shared();
  std::vector<std::string> calls;
  ExportWriters writers = export_writers();
  writers.simple_csv = [&](std::span<const storage::StoredItem>, std::int64_t) -> std::expected<ExportOutput, ImportError> {
    calls.push_back("read");
    return ExportOutput{};
  };
  d.dialogs->answer(std::nullopt);
  auto r = vault_export_with(*service, ExportFormatDto::ChromeCsv, std::nullopt, secret(kPassword), std::nullopt,
                             writers, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cancelled_error());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(d.dialogs->shown.load(), 1);
}

TEST_F(ExportTest, DefaultNameAndExtensionRules) {
  // Local time: the date is taken at noon UTC, the same calendar day in every zone within ±11 hours.
  const std::int64_t noon = 1760011200;  // 2025-10-09 12:00 UTC
  EXPECT_EQ(export_file_name("Casa", "csv", noon), "Quorel-esportazione-Casa-2025-10-09.csv");
  EXPECT_EQ(export_file_name(" . ", "json", noon), "Quorel-esportazione-cassaforte-2025-10-09.json");
  EXPECT_EQ(export_file_name("a:b/c.", "json", noon), "Quorel-esportazione-a_b_c-2025-10-09.json");
  EXPECT_EQ(export_file_name(std::string(70, 'x'), "csv", noon),
            "Quorel-esportazione-" + std::string(64, 'x') + "-2025-10-09.csv");

  struct Case {
    const char* path;
    const char* ext;
    const char* want;
  };
  for (const auto& c : {Case{"/a/b.CSV", "csv", "/a/b.CSV"}, Case{"/a/b", "csv", "/a/b.csv"},
                        Case{"/a/b.json", "csv", "/a/b.json.csv"}, Case{"/a/.csv", "csv", "/a/.csv.csv"},
                        Case{"/x.y/b", "json", "/x.y/b.json"}, Case{"b.", "json", "b..json"}})
    EXPECT_EQ(export_path_with_extension(c.path, c.ext), c.want) << c.path;
}

// Another vault takes the open one's place while the save dialog is open.
struct SwappingDialogs final : FileDialogs {
  std::function<void()> during;
  std::optional<fs::path> answer;
  std::optional<fs::path> save_emergency_kit(std::string_view) override { return {}; }
  std::optional<fs::path> pick_backup_folder() override { return {}; }
  std::optional<fs::path> open_backup() override { return {}; }
  std::optional<fs::path> pick_import_file() override { return {}; }
  std::optional<fs::path> save_export(std::string_view, std::string_view, std::string_view) override {
    if (during) during();
    return answer;
  }
  std::optional<fs::path> pick_qr_image() override { return {}; }
  std::optional<fs::path> open_vault() override { return {}; }
};

TEST_F(ExportTest, LockedOrAnotherVaultWritesNothing) {
  auto dialogs = std::make_unique<SwappingDialogs>();
  SwappingDialogs* shown = dialogs.get();
  auto adapters = d.adapters();
  adapters.dialogs = std::move(dialogs);
  start_with(std::move(adapters));

  EXPECT_EQ(run(ExportFormatDto::ChromeCsv, (out / "a.csv").string()).error(), vault_locked_error());

  open_shared();
  shown->answer = out / "b.csv";
  shown->during = [this] { open_other(); };
  EXPECT_EQ(run(ExportFormatDto::ChromeCsv, std::nullopt).error(), vault_locked_error());
  EXPECT_TRUE(listing().empty());
}

TEST_F(ExportTest, FailedWriteLeavesNoFileBehind) {
  const std::string bytes = "segreto";
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Both ways of writing: an unnamed temporary file, and the named one of a file system without them.
  for (const int unnamed : {0, EOPNOTSUPP}) {
    for (const auto step : {ExportFileStep::CreateUnnamed, ExportFileStep::Create, ExportFileStep::Write,
                            ExportFileStep::Sync, ExportFileStep::Rename, ExportFileStep::Replace}) {
      if (unnamed != 0 && step == ExportFileStep::CreateUnnamed) continue;
      const std::string label = std::to_string(unnamed) + "/" + std::to_string(static_cast<int>(step));
      ExportFileSeam seam;
      seam.fail = [step, unnamed](ExportFileStep s) {
        if (s == step) return ENOSPC;
        return s == ExportFileStep::CreateUnnamed ? unnamed : 0;
      };
      if (step != ExportFileStep::Replace) {  // a step of replacements only
        auto fresh = export_file_write(out / "nuovo.json", span, false, seam);
        ASSERT_FALSE(fresh) << label;
        EXPECT_EQ(fresh.error().kind, ErrorKind::Io);
        EXPECT_TRUE(listing().empty()) << label;
      }

      // A file chosen in the dialog survives unchanged a replacement that failed.
      spit(out / "tenuto.json", "mio");
      ASSERT_FALSE(export_file_write(out / "tenuto.json", span, true, seam)) << label;
      EXPECT_EQ(slurp(out / "tenuto.json"), "mio");
      EXPECT_EQ(listing(), std::vector<std::string>{"tenuto.json"}) << label;
      fs::remove(out / "tenuto.json");
    }
    // And without a failure: only the target, private, whole.
    ExportFileSeam seam;
    seam.fail = [unnamed](ExportFileStep s) { return s == ExportFileStep::CreateUnnamed ? unnamed : 0; };
    ASSERT_TRUE(export_file_write(out / "nuovo.json", span, false, seam));
    spit(out / "tenuto.json", "mio, più lungo dell'esportazione");
    ASSERT_TRUE(export_file_write(out / "tenuto.json", span, true, seam));
    EXPECT_EQ(slurp(out / "nuovo.json"), bytes);
    EXPECT_EQ(slurp(out / "tenuto.json"), bytes);
    EXPECT_EQ(mode_of(out / "nuovo.json"), 0600U);
    EXPECT_EQ(mode_of(out / "tenuto.json"), 0600U);
    EXPECT_EQ(listing(), (std::vector<std::string>{"nuovo.json", "tenuto.json"}));
    EXPECT_EQ(export_file_write(out / "nuovo.json", span, false, seam).error().kind, ErrorKind::AlreadyExists);
    fs::remove(out / "nuovo.json");
    fs::remove(out / "tenuto.json");
  }
  // Through the whole operation: the failure is answered and nothing is left.
  open_shared();
  add_items();
  ExportFileSeam seam;
  seam.fail = [](ExportFileStep s) { return s == ExportFileStep::Write ? EIO : 0; };
  EXPECT_EQ(run(ExportFormatDto::QuorelJson, (out / "nuovo.json").string(), kPassword, seam).error().kind,
            ErrorKind::Io);
  EXPECT_TRUE(listing().empty());
  // A missing folder is reported as such and creates nothing.
  EXPECT_EQ(export_file_write(out / "manca" / "a.csv", span, false).error().kind, ErrorKind::NotFound);
}

// The process killed while the plain text is in the temporary file (every byte written, or just
// before it gets its name): where the file system has unnamed files, nothing is left behind.
TEST_F(ExportTest, AKilledExportLeavesNoPlainText) {
  const int probe = ::open(out.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files on this file system";
  ::close(probe);
  const std::string bytes(200000, 's');
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (const bool replace : {false, true}) {
    for (const auto step : {ExportFileStep::Sync, ExportFileStep::Rename}) {
      const std::string label = std::to_string(replace) + "/" + std::to_string(static_cast<int>(step));
      if (replace) spit(out / "uscita.csv", "mio");
      EXPECT_TRUE(killed_at(step, out / "uscita.csv", span, replace)) << label;
      if (replace) {
        EXPECT_EQ(listing(), std::vector<std::string>{"uscita.csv"}) << label;
        EXPECT_EQ(slurp(out / "uscita.csv"), "mio") << label;
        fs::remove(out / "uscita.csv");
      } else {
        EXPECT_TRUE(listing().empty()) << label;
      }
    }
  }
}

// A replacement (an export, or the Emergency Kit with its Secret Key, over a file the user chose)
// killed in the one moment the complete file has a name of ours: the copy lies in a private marked
// folder that the next export into that folder removes first, and that the next start removes.
TEST_F(ExportTest, AKilledReplacementLeavesNoCopyBeyondTheNextExportOrStart) {
  start();  // the key that marks our temporary folders, from the application folder
  const std::string bytes(200000, 'k');
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Both ways of writing: an unnamed temporary file, and the named one of a file system without them.
  for (const int unnamed : {0, EOPNOTSUPP}) {
    const std::string label = std::to_string(unnamed);
    spit(out / "Kit.pdf", "vecchio");
    ASSERT_TRUE(killed_at(ExportFileStep::Replace, out / "Kit.pdf", span, true, unnamed)) << label;
    EXPECT_EQ(slurp(out / "Kit.pdf"), "vecchio") << label;
    std::vector<std::string> names = listing();
    ASSERT_EQ(names.size(), 2u) << label;
    const fs::path copy = out / names.front();
    ASSERT_TRUE(names.front().starts_with(".quorel-tmp-")) << names.front();
    EXPECT_EQ(mode_of(copy), 0700U);
    // The next export into the folder.
    spit(out / "altro.csv", "mio");
    ASSERT_TRUE(export_file_write(out / "altro.csv", span, true));
    EXPECT_EQ(listing(), (std::vector<std::string>{"Kit.pdf", "altro.csv"})) << label;

    // The next start, with no export in between.
    ASSERT_TRUE(killed_at(ExportFileStep::Replace, out / "Kit.pdf", span, true, unnamed)) << label;
    EXPECT_EQ(listing().size(), 3u) << label;
    core::temp_places_sweep(leftover_places(*service));
    EXPECT_EQ(listing(), (std::vector<std::string>{"Kit.pdf", "altro.csv"})) << label;
    EXPECT_EQ(slurp(out / "Kit.pdf"), "vecchio") << label;
    fs::remove(out / "Kit.pdf");
    fs::remove(out / "altro.csv");
  }
}

}  // namespace
}  // namespace quorel::service::test
