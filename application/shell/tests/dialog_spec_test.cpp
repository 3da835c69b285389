/*
 * Checks what each file dialog asks for and which of its answers are accepted as a path. The first
 * test compares the description of each dialog slot field by field; the second turns the chosen
 * text, a plain path or a file URI, into a local path or nothing.
 */
#include <gtest/gtest.h>

#include "quorel/shell/dialog_spec.hpp"

namespace quorel::shell {
namespace {

using Exts = std::vector<std::string>;

TEST(DialogSpec, TheSevenDialogs) {
  struct Case {
    DialogSlot slot;
    DialogKind kind;
    const char* title;
    std::optional<std::string> filter;
    Exts extensions;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {DialogSlot::SaveEmergencyKit, DialogKind::Save, "Salva il Kit di emergenza", "PDF", {"pdf"}, "kit.pdf"},
      {DialogSlot::PickBackupFolder, DialogKind::Folder, "Cartella del backup", std::nullopt, {}, std::nullopt},
      {DialogSlot::OpenBackup, DialogKind::Open, "Apri un backup di Quorel", "Backup di Quorel", {"quorel-backup"},
       std::nullopt},
      {DialogSlot::PickImportFile, DialogKind::Open, "Importa da un altro gestore di password",
       "Esportazioni (CSV, JSON, XML)", {"csv", "json", "xml"}, std::nullopt},
      {DialogSlot::SaveExport, DialogKind::Save, "Esporta in chiaro", "JSON", {"json"}, "kit.pdf"},
      {DialogSlot::PickQrImage, DialogKind::Open, "Leggi il QR del codice 2FA", "Immagini (PNG, JPEG, BMP)",
       {"png", "jpg", "jpeg", "bmp"}, std::nullopt},
      {DialogSlot::PickVaultFile, DialogKind::Open, "Apri una cassaforte", "Cassaforte di Quorel Vedu", {"quorel"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each slot gets the same name and format, so the rows show which ones use them: only the two
    // save dialogs take the name, which is why the JSON export expects "kit.pdf".
    const auto wanted = dialog_spec(c.slot, "kit.pdf", "json");
    SCOPED_TRACE(c.title);
    EXPECT_EQ(wanted.kind, c.kind);
    EXPECT_EQ(wanted.title, c.title);
    EXPECT_EQ(wanted.filter_name, c.filter);
    EXPECT_EQ(wanted.extensions, c.extensions);
    EXPECT_EQ(wanted.suggested_name, c.name);
  }
  // For the export the format picks both the filter's label and its extension.
  const auto csv = dialog_spec(DialogSlot::SaveExport, "x.csv", "csv");
  EXPECT_EQ(csv.filter_name, "CSV");
  EXPECT_EQ(csv.extensions, Exts{"csv"});
}

TEST(DialogChoicePath, OnlyLocalFiles) {
  EXPECT_EQ(dialog_choice_path("/home/u/a b.csv"), std::filesystem::path("/home/u/a b.csv"));
  // A URI is decoded, so "%20" becomes a space. The scheme may be in capitals and the host may be
  // "localhost".
  EXPECT_EQ(dialog_choice_path("file:///home/u/a%20b.csv"), std::filesystem::path("/home/u/a b.csv"));
  EXPECT_EQ(dialog_choice_path("FILE://localhost/tmp/x"), std::filesystem::path("/tmp/x"));
  // Refused are another host, other schemes, a relative path, an encoded NUL, broken escapes and
  // an empty choice.
  for (const char* other : {"file://server/share/x", "sftp:///tmp/x", "https://example.com/x", "relative/x",
                            "file:///tmp/%00x", "file:///tmp/%zz", "file:///tmp/%2", ""})
    EXPECT_FALSE(dialog_choice_path(other).has_value()) << other;
}

}  // namespace
}  // namespace quorel::shell
