// The data folders from the environment, the application folder's creation, capture protection
// and the platform error's texts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quorel/platform/capture.hpp"
#include "quorel/platform/folders.hpp"

namespace quorel::platform {
namespace {

namespace fs = std::filesystem;

// An environment of the test's own: the process's variables stay untouched.
EnvLookup fake_env(std::optional<std::string> data, std::optional<std::string> home) {
  // The closure owns both strings, so the pointers it hands out stay valid as long as the closure
  // itself; an unset variable gives nullptr, as getenv does.
  return [data = std::move(data), home = std::move(home)](const char* name) -> const char* {
    // Comparing through a string_view compares the characters; comparing the two pointers would
    // compare addresses.
    const std::string_view wanted(name);
    if (wanted == "XDG_DATA_HOME" && data) return data->c_str();
    if (wanted == "HOME" && home) return home->c_str();
    return nullptr;
  };
}

TEST(Folders, DataFolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> data;
    std::optional<std::string> home;
    std::string roaming;
  };
  // An absolute XDG_DATA_HOME wins over HOME; an unset or relative one falls back to .local/share
  // below HOME.
  const Case cases[] = {
      {"/srv/dati", "/home/anna", "/srv/dati"},
      {std::nullopt, "/home/anna", "/home/anna/.local/share"},
      {"", "/home/anna", "/home/anna/.local/share"},
      {"relativa/dati", "/home/anna", "/home/anna/.local/share"},  // relative paths are ignored
  };
  for (const auto& c : cases) {
    const auto env = fake_env(c.data, c.home);
    auto roaming = roaming_folder(env);
    // Stops the test before the dereference below when no folder was found.
    ASSERT_TRUE(roaming.has_value());
    EXPECT_EQ(*roaming, fs::path(c.roaming));
    EXPECT_EQ(*vaults_folder(env), fs::path(c.roaming) / "Quorel" / "vaults");
  }
}

TEST(Folders, ApplicationFolderIsPrivate) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("quorel-folders-" + std::to_string(::getpid()));
  // Process ids come round again, so a folder left by an interrupted run is cleared first.
  fs::remove_all(root);
  // Neither root nor share exists at this point, so the call has to make the parents as well.
  auto made = application_folder_create(root / "share");
  ASSERT_TRUE(made.has_value()) << platform_error_text(made.error());
  EXPECT_EQ(*made, root / "share" / "Quorel");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries; what remains must grant access to
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(application_folder_create(root / "share").has_value());  // already there

  // A file where the folder should be is refused.
  std::ofstream(root / "file") << "x";
  // Here the parent is a regular file, so no Quorel folder can be made below it and the failure
  // comes back as an Io error.
  auto refused = application_folder_create(root / "file");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PlatformErrorKind::Io);
  fs::remove_all(root);
}

TEST(Capture, ReportedUnsupported) {
  auto set = set_capture_protection(0x1234, true);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(platform_error_text(set.error()), "funzione non disponibile su questo sistema operativo");
}

TEST(PlatformErrorText, TextsAndDiagnosticForm) {
  using K = PlatformErrorKind;
  EXPECT_EQ(platform_error_text(PlatformError::os("avvio del monitor di sessione", 11)),
            "operazione di sistema non riuscita: avvio del monitor di sessione (codice 11)");
  // The arguments are the last counter seen and then the one found, while the text names the found
  // one first: rollback(9, 4) reads "contatore 4, ultimo visto 9".
  EXPECT_EQ(platform_error_text(PlatformError::rollback(9, 4)),
            "la cassaforte è una copia più vecchia dell'ultima aperta su questo dispositivo (contatore 4, ultimo "
            "visto 9)");
  EXPECT_EQ(platform_error_text(PlatformError::clear_delay(10, 90)),
            "il tempo di svuotamento degli appunti deve essere tra 10 e 90 secondi");
  EXPECT_EQ(platform_error_text(PlatformError::of(K::NoDataDir)), "cartella dei dati dell'utente non trovata");
  EXPECT_EQ(platform_error_text(PlatformError::of(K::InvalidVaultName, "il nome è vuoto")),
            "nome della cassaforte non valido: il nome è vuoto");
  // The expected wording is lower case, unlike glibc's own "Permission denied", so the system
  // message cannot be passed through unchanged.
  EXPECT_EQ(platform_error_text(platform_error_from_io(std::make_error_code(std::errc::permission_denied))),
            "errore di accesso ai file: permission denied");
  // The diagnostic form keeps field names and quotes the operation; it is separate from the
  // Italian text, and changing one must leave the other as it is.
  EXPECT_EQ(platform_error_debug(PlatformError::os("GetDIBits", 5)), "Os { op: \"GetDIBits\", code: 5 }");
  EXPECT_EQ(platform_error_debug(PlatformError::rollback(9, 4)), "Rollback { seen: 9, found: 4 }");
}

}  // namespace
}  // namespace quorel::platform
