#pragma once
// The seven file dialogs the service may ask for, each a fixed kind, title and file filter, and
// how a chosen file becomes a path. No GTK here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::shell {

enum class DialogSlot : std::uint8_t {
  SaveEmergencyKit,
  PickBackupFolder,
  OpenBackup,
  PickImportFile,
  SaveExport,
  PickQrImage,
  PickVaultFile,
};
inline constexpr int kDialogSlotCount = 7;

enum class DialogKind : std::uint8_t { Open, Save, Folder };

struct DialogSpec {
  DialogKind kind = DialogKind::Open;
  std::string title;
  std::optional<std::string> filter_name;  // none: no filter
  std::vector<std::string> extensions;     // without dots, in order
  std::optional<std::string> suggested_name;
};

// The dialog of one slot. `default_name` is used by the two save dialogs, `extension` by the
// export one (its filter is named by the extension with a-z in upper case).
DialogSpec dialog_spec(DialogSlot slot, std::string_view default_name = {}, std::string_view extension = {});

// A chosen file as a local path: a plain absolute path as it is; a "file:" URL only with an empty
// host or "localhost" (percent-decoded); anything else none.
std::optional<std::filesystem::path> dialog_choice_path(std::string_view choice);

}  // namespace quorel::shell
