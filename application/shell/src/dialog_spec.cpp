/*
 * Describes each file dialog the application can open and turns what the user chose back into a
 * path. The first half picks title, filter, extensions and suggested name for a slot. The second
 * accepts an absolute path or a local file URL, and refuses other text with an empty optional.
 */
#include "quorel/shell/dialog_spec.hpp"

#include "quorel/core/text.hpp"
#include "quorel/import/format_table.hpp"
#include "percent_decode.hpp"

namespace quorel::shell {

namespace {

std::string upper_cased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = core::text::ascii_upper(c);
  return upper;
}

}  // namespace

// The suggested name matters only for the two save dialogs, and the extension only for the export.
DialogSpec dialog_spec(DialogSlot slot, std::string_view default_name, std::string_view extension) {
  DialogSpec s;
  switch (slot) {
    case DialogSlot::SaveEmergencyKit:
      s = {DialogKind::Save, "Salva il Kit di emergenza", "PDF", {"pdf"}, std::string(default_name)};
      break;
    case DialogSlot::PickBackupFolder:
      s = {DialogKind::Folder, "Cartella del backup", std::nullopt, {}, std::nullopt};
      break;
    case DialogSlot::OpenBackup:
      s = {DialogKind::Open, "Apri un backup di Quorel", "Backup di Quorel", {"quorel-backup"}, std::nullopt};
      break;
    case DialogSlot::PickImportFile: {
      // The extensions of every import format, named in the filter in upper case.
      s = {DialogKind::Open, "Importa da un altro gestore di password", std::nullopt, {}, std::nullopt};
      std::string filter = "Esportazioni (";
      for (const std::string_view format_extension : import::import_file_extensions()) {
        // The list is still empty on the first pass, so the comma comes only between names: csv
        // and json give "Esportazioni (CSV, JSON)".
        if (!s.extensions.empty()) filter += ", ";
        filter += upper_cased(format_extension);
        s.extensions.emplace_back(format_extension);
      }
      s.filter_name = filter + ")";
      break;
    }
    case DialogSlot::SaveExport:
      s = {DialogKind::Save, "Esporta in chiaro", upper_cased(extension), {std::string(extension)},
           std::string(default_name)};
      break;
    case DialogSlot::PickQrImage:
      s = {DialogKind::Open, "Leggi il QR del codice 2FA", "Immagini (PNG, JPEG, BMP)", {"png", "jpg", "jpeg", "bmp"},
           std::nullopt};
      break;
    case DialogSlot::PickVaultFile:
      s = {DialogKind::Open, "Apri una cassaforte", "Cassaforte di Quorel Vedu", {"quorel"}, std::nullopt};
      break;
  }
  return s;
}

std::optional<std::filesystem::path> dialog_choice_path(std::string_view choice) {
  if (choice.starts_with("/")) return std::filesystem::path(std::string(choice));
  constexpr std::string_view kFile = "file://";
  if (choice.size() < kFile.size()) return std::nullopt;
  for (std::size_t i = 0; i < kFile.size(); ++i) {
    char c = choice[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFile[i]) return std::nullopt;
  }
  std::string_view rest = choice.substr(kFile.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  // A URL that names another machine has no local path here.
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  // Cut before decoding, so a '#' in a file name survives when it is written as "%23".
  if (const std::size_t cut = encoded.find_first_of("?#"); cut != std::string_view::npos) encoded = encoded.substr(0, cut);
  // A NUL byte would end the path early wherever it is handed on.
  const std::optional<std::string> path = percent_decode(encoded);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*path);
}

}  // namespace quorel::shell
