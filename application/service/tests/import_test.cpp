/*
 * Drives the two import entry points, import_preview_build and import_commit_apply, against a
 * vault opened by the fixture and small CSV files written to its temporary folder. A preview
 * reports the detected format with either record counts or the raw CSV shape, and a commit reads
 * the same path again and stores the records. Results are checked twice, in the database through
 * stored_count and in the session's in-memory index through the class helpers. Those helpers need
 * an open vault and take session_lock themselves, so the tests call them without holding it.
 */
#include <sqlite3.h>

#include "import_internal.hpp"
#include "vault_fixture.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

using records::ImportFormatDto;
using records::ImportOptionsDto;

constexpr const char* kChrome =
    "name,url,username,password,note\n"
    "Alpha,https://alpha.example,ann,pw-alpha-1,\n"
    "Beta,https://beta.example,bob,pw-beta-2,nota\n"
    "\"Rotta,https://broken.example,x\n";

class ImportTest : public VaultTest {
 protected:
  std::filesystem::path file(std::string_view name, std::string_view text) {
    const auto p = tmp / name;
    spit(p, text);
    return p;
  }
  // Lists all index entries, trashed ones and folders included, and sorts them so that
  // expectations don't depend on the index's own order.
  std::vector<std::string> titles() {
    std::lock_guard lock(service->session_lock);
    std::vector<std::string> out;
    for (const auto& [id, e] : service->session->index) out.push_back(e.title);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Matches the title byte for byte and passes over trashed folders, which lets a test tell a new
  // folder from a trashed one of the same name.
  std::optional<core::Id> live_folder(std::string_view title) {
    std::lock_guard lock(service->session_lock);
    for (const auto& [id, e] : service->session->index)
      if (e.kind == records::ItemKind::Folder && !e.trashed && e.title == title) return id;
    return std::nullopt;
  }
  // An unknown title gives nullopt, so a test comparing two lookups first asserts that one of them
  // has a value; otherwise two misses would compare equal.
  std::optional<core::Id> folder_of(std::string_view title) {
    std::lock_guard lock(service->session_lock);
    for (const auto& [id, e] : service->session->index)
      if (e.title == title) return e.folder;
    return std::nullopt;
  }
};

TEST_F(ImportTest, PreviewWritesNothingAndCommitStoresEverything) {
  open_vault();
  const auto path = file("chrome.csv", kChrome);
  ImportOptionsDto options;
  options.skip_existing = false;
  // Called on the spot so that the lock is released before the import calls run.
  const auto counter_before = [&] {
    std::lock_guard lock(service->session_lock);
    return service->session->db.last_counter();
  }();
  auto preview = import_preview_build(*service, path.string(), options);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_EQ(preview->format, ImportFormatDto::Chrome);
  ASSERT_TRUE(preview->counts.has_value());
  EXPECT_EQ(preview->counts->logins, 2u);
  // A recognised layout yields counts and no CSV shape; the unknown layout in
  // ArgumentsFormatsAndLockedVault yields the reverse.
  EXPECT_FALSE(preview->csv.has_value());
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_EQ(index_size(), 0u);

  auto result = import_commit_apply(*service, path.string(), options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->imported, 2u);
  EXPECT_EQ(result->folders_created, 0u);
  EXPECT_EQ(stored_count(), 2u);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Beta"}));
  // One write for the whole import.
  std::lock_guard lock(service->session_lock);
  // The counter was read before the preview, so a write made by the preview would show here as an
  // extra step, as would one write per item.
  EXPECT_EQ(service->session->db.last_counter(), counter_before + 1);
}

TEST_F(ImportTest, FailedCommitChangesNothing) {
  open_vault();
  put_one(login_item({"Esistente", "", "ann", "x", ""}));
  const auto path = file("chrome.csv", kChrome);
  // Another writer moves the vault's counter: the counted write refuses and rolls back.
  {
    // A second connection to the same database file, closed at the end of the block before the
    // commit starts. The open session still holds the counter value from before this update.
    auto other = storage::open_read_write(vault_path);
    ASSERT_TRUE(other.has_value());
    ASSERT_EQ(sqlite3_exec(other->handle(), "UPDATE integrity SET counter = counter + 1", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ImportOptionsDto options;
  options.skip_existing = false;
  auto result = import_commit_apply(*service, path.string(), options);
  ASSERT_FALSE(result.has_value());
  // The count covers the rolled-back database and the titles cover the index, which must not show
  // records that were never stored.
  EXPECT_EQ(stored_count(), 1u);
  EXPECT_EQ(titles(), std::vector<std::string>{"Esistente"});
}

TEST_F(ImportTest, SkipExistingAgainstLiveAndTrashedItems) {
  open_vault();
  // Same address, user and password as "Alpha" but another title, so the title plays no part in
  // finding a duplicate.
  put_one(login_item({"Viva", "https://alpha.example", "ann", "pw-alpha-1", ""}));
  // Matches "Beta" in the same way but is trashed, so it doesn't block the import and "Beta" is
  // stored beside it.
  put_one(login_item({"Cestino", "https://beta.example/", "bob", "pw-beta-2", "", 1'700'000'000, true}));
  const auto path = file("chrome.csv", kChrome);
  ImportOptionsDto options;  // skipExisting on by default
  auto preview = import_preview_build(*service, path.string(), options);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  ASSERT_TRUE(preview->counts.has_value());
  EXPECT_EQ(preview->counts->logins, 1u);
  EXPECT_EQ(preview->counts->duplicates, 1u);
  // Sorted by record: the duplicate (line 2) before the malformed record (line 4).
  ASSERT_EQ(preview->counts->warnings.size(), 2u);
  // Record numbers follow the lines of the file with the header as 1, so "Alpha" is 2.
  EXPECT_EQ(preview->counts->warnings[0].record, 2u);
  EXPECT_EQ(preview->counts->warnings[0].code, records::ImportWarningCode::Duplicate);
  EXPECT_EQ(preview->counts->warnings[1].record, 4u);

  auto result = import_commit_apply(*service, path.string(), options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->imported, 1u);
  EXPECT_EQ(result->duplicates, 1u);
  // Skipped covers both the duplicate and the malformed record: 1 + 1.
  EXPECT_EQ(result->skipped, 2u);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Beta", "Cestino", "Viva"}));
}

TEST_F(ImportTest, FoldersReusedOnlyByExactLiveTitle) {
  open_vault();
  const auto work = put_one(kind_item(core::ItemKind::Folder, "Lavoro"));
  const auto home = put_one(kind_item(core::ItemKind::Folder, "Casa", true));
  const auto bank = put_one(kind_item(core::ItemKind::Folder, "banca"));
  const auto path = file("generic.csv",
                         "titolo;sito;utente;password;cartella\n"
                         "Uno;https://uno.example;u1;p1;Lavoro\n"
                         "Due;https://due.example;u2;p2;Casa\n"
                         "Tre;https://tre.example;u3;p3;Banca\n"
                         "Quattro;https://quattro.example;u4;p4;Lavoro\n");
  ImportOptionsDto options;
  options.format = ImportFormatDto::Generic;
  records::ColumnMapping mapping;
  mapping.delimiter = U';';
  mapping.has_header = true;
  // Column numbers start at 0, in the order titolo, sito, utente, password, cartella.
  mapping.title = 0;
  mapping.url = 1;
  mapping.username = 2;
  mapping.password = 3;
  mapping.folder = 4;
  options.mapping = mapping;
  auto result = import_commit_apply(*service, path.string(), options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->imported, 4u);
  // Counts folders, not records: "Uno" and "Quattro" share "Lavoro", which is counted once.
  EXPECT_EQ(result->folders_reused, 1u);
  EXPECT_EQ(result->folders_created, 2u);
  EXPECT_EQ(folder_of("Uno"), work);
  EXPECT_EQ(folder_of("Quattro"), work);
  // The trashed "Casa" and the live "banca" are not reused: new live folders hold the entries.
  ASSERT_TRUE(live_folder("Casa").has_value());
  EXPECT_NE(live_folder("Casa"), home);
  EXPECT_EQ(folder_of("Due"), live_folder("Casa"));
  ASSERT_TRUE(live_folder("Banca").has_value());
  EXPECT_EQ(folder_of("Tre"), live_folder("Banca"));
  EXPECT_NE(folder_of("Tre"), bank);
  // Three folders put in beforehand, two created by the import and four logins make nine.
  EXPECT_EQ(stored_count(), 3u + 2u + 4u);
}

TEST_F(ImportTest, ArgumentsFormatsAndLockedVault) {
  open_vault();
  const auto csv = file("altro.csv", "colonna uno,colonna due\nx,y\n");
  // The explicit length keeps the zero byte in the content; without it the string would end after
  // two bytes.
  const auto junk = file("junk.bin", std::string("\xff\xfe\x00\x01", 4));
  ImportOptionsDto options;

  // No format given, a CSV of no known layout: generic with the first row, no counts.
  auto preview = import_preview_build(*service, csv.string(), options);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_EQ(preview->format, ImportFormatDto::Generic);
  EXPECT_FALSE(preview->counts.has_value());
  ASSERT_TRUE(preview->csv.has_value());
  EXPECT_EQ(preview->csv->columns, 2u);
  EXPECT_EQ(preview->path, csv.string());

  EXPECT_EQ(import_preview_build(*service, junk.string(), options).error(),
            (AppError{"formato del file non riconosciuto", ErrorKind::InvalidInput}));
  options.format = ImportFormatDto::Generic;
  // The preview could show this file without a mapping, but a commit can't tell which column is
  // which and refuses.
  EXPECT_EQ(import_commit_apply(*service, csv.string(), options).error(),
            (AppError{"formato non riconosciuto: scegli il formato o la mappatura", ErrorKind::InvalidInput}));
  EXPECT_EQ(import_preview_build(*service, std::string(), options).error(),
            (AppError{"percorso vuoto", ErrorKind::InvalidInput}));
  // A missing path asks the file dialog, unlike the empty path above, which is an error. An answer
  // of nothing means the user cancelled.
  d.dialogs->answer(std::nullopt);
  EXPECT_EQ(import_commit_apply(*service, std::nullopt, options).error(), cancelled_error());
  EXPECT_EQ(import_preview_build(*service, tmp.path().string(), options).error(),
            (AppError{"il percorso non è un file", ErrorKind::InvalidInput}));
  EXPECT_EQ(import_preview_build(*service, (tmp / "manca.csv").string(), options).error().kind, ErrorKind::NotFound);

  lock_vault(*service);
  // Remembered to show that the lock is tested before the dialog opens: with no path given, a
  // later test would raise this number.
  const int shown = d.dialogs->shown;
  EXPECT_EQ(import_preview_build(*service, std::nullopt, options).error(), vault_locked_error());
  EXPECT_EQ(import_commit_apply(*service, std::nullopt, options).error(), vault_locked_error());
  EXPECT_EQ(d.dialogs->shown, shown);
}

}  // namespace
}  // namespace quorel::service::test
