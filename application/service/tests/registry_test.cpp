#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

#include "state_files_internal.hpp"
#include "quorel/core/values.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/records/state_files.hpp"
#include "service_fixture.hpp"
#include "registry_internal.hpp"

namespace quorel::service::test {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ServiceTest {
 protected:
  fs::path elsewhere = tmp / "altrove";

  std::string make(const fs::path& path) {
    fs::create_directories(path.parent_path());
    return core::id_to_hex(vault_file_make(path).id);
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    const auto list = vault_list_run(*service);
    if (!list) return {"(error) " + list.error().message};
    for (const auto& info : *list) out.push_back(info.name);
    return out;
  }
};

// As root the permission bits of a file stop nothing. While one lives, the calling thread alone
// (the one that reads the list) sets aside the two capabilities that pass over them; they stay
// permitted, so they come back without privilege. A normal user holds neither: nothing changes.
class FileBitsApply {
 public:
  FileBitsApply() {
    if (::syscall(SYS_capget, &header_, held_.data()) != 0) throw std::runtime_error("capget");
    auto lowered = held_;
    lowered[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header_, lowered.data()) != 0) throw std::runtime_error("capset");
  }
  ~FileBitsApply() { ::syscall(SYS_capset, &header_, held_.data()); }
  FileBitsApply(const FileBitsApply&) = delete;
  FileBitsApply& operator=(const FileBitsApply&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> held_{};
};

int open_errno(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// A copy of a vault as a program that has it open leaves it: its log beside it, no -shm yet.
void copy_with_log(const fs::path& from, const fs::path& to) {
  auto writer = storage::open_read_write(from);
  if (!writer) throw std::runtime_error("writer");
  if (!writer->execute_script("PRAGMA wal_autocheckpoint = 0; "
                              "INSERT OR REPLACE INTO meta (key, value) VALUES ('created_with', x'6162')"))
    throw std::runtime_error("write");
  fs::copy_file(from, to);
  fs::copy_file(from.native() + "-wal", to.native() + "-wal");
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Listing reads each vault without writing beside it: vaults at rest keep no -wal or -shm, and a
// folder it cannot write still lists them all.
TEST_F(RegistryTest, ListingWritesNothingBesideTheVaults) {
  start();
  make(vaults / "alfa.quorel");
  make(vaults / "beta.quorel");
  const std::vector<std::string> files{"alfa.quorel", "beta.quorel"};
  ASSERT_EQ(files_in(vaults), files);
  EXPECT_EQ(names(), (std::vector<std::string>{"alfa", "beta"}));
  EXPECT_EQ(files_in(vaults), files);

  // As root the permission bits of a folder stop nothing: a read-only bind mount of it does.
  if (::mount(vaults.c_str(), vaults.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount possible here: the read-only folder case is not run";
  const bool read_only = ::mount(nullptr, vaults.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  const auto listed = names();
  ::umount2(vaults.c_str(), MNT_DETACH);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(listed, (std::vector<std::string>{"alfa", "beta"}));
}

TEST_F(RegistryTest, NoVaultsFolderIsAnEmptyList) {
  auto& s = start();
  auto list = vault_list_run(s);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(RegistryTest, ScanTakesOnlyLowerCaseExtensionButOpeningByPathAcceptsAnyCase) {
  auto& s = start();
  make(vaults / "Beta.quorel");
  make(vaults / "alfa.quorel");
  make(vaults / "Maiuscolo.QUOREL");
  fs::create_directories(vaults / "cartella.quorel");
  spit(vaults / "note.txt", "x");
  EXPECT_EQ(names(), (std::vector<std::string>{"alfa", "Beta"}));
  // What opens is usable: the scan does not find it, so it is kept by its path like any file
  // from elsewhere, listed, and found by its id.
  auto opened = vault_open_file_run(s, (vaults / "Maiuscolo.QUOREL").string());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->name, "Maiuscolo");
  EXPECT_TRUE(opened->external);
  EXPECT_EQ(names(), (std::vector<std::string>{"alfa", "Beta", "Maiuscolo"}));
  auto found = vault_find(s, opened->id);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->path, vaults / "Maiuscolo.QUOREL");
  // Forgetting it takes it off the list again, and it comes back the same way.
  ASSERT_TRUE(vault_forget_run(s, opened->id));
  EXPECT_EQ(names(), (std::vector<std::string>{"alfa", "Beta"}));
  EXPECT_TRUE(vault_open_file_run(s, (vaults / "Maiuscolo.QUOREL").string()));
  EXPECT_EQ(names(), (std::vector<std::string>{"alfa", "Beta", "Maiuscolo"}));
  // A lower-case file of the folder stays a scanned one, never an external entry.
  ASSERT_TRUE(vault_open_file_run(s, (vaults / "alfa.quorel").string()));
  EXPECT_EQ(s.registry.data.external, std::vector<fs::path>{vaults / "Maiuscolo.QUOREL"});
}

TEST_F(RegistryTest, OpenFileRefusals) {
  auto& s = start();
  make(elsewhere / "Altro.quorel");
  spit(elsewhere / "vuoto.quorel", "not a database at all, just text");
  spit(elsewhere / "x.txt", "x");
  struct Case {
    std::optional<std::string> path;
    AppError error;
  };
  const Case cases[] = {
      {"relativo/Altro.quorel", {"serve il percorso completo del file", ErrorKind::InvalidInput}},
      {(elsewhere / "x.txt").string(), {"non è un file di cassaforte di Quorel Vedu (.quorel)", ErrorKind::InvalidInput}},
      {(elsewhere / "assente.quorel").string(), {"file non trovato", ErrorKind::NotFound}},
      {(elsewhere / "vuoto.quorel").string(),
       {"il file non è una cassaforte di Quorel Vedu o è danneggiato", ErrorKind::InvalidInput}},
      {std::nullopt, cancelled_error()},
  };
  for (const auto& c : cases) {
    auto r = vault_open_file_run(s, c.path);
    ASSERT_FALSE(r) << c.path.value_or("(dialog)");
    EXPECT_EQ(r.error(), c.error);
  }
  d.dialogs->answer(elsewhere / "Altro.quorel");
  auto picked = vault_open_file_run(s, std::nullopt);
  ASSERT_TRUE(picked) << picked.error().message;
  EXPECT_TRUE(picked->external);
  EXPECT_EQ(names(), std::vector<std::string>{"Altro"});
}

// A listed file that cannot be read stays in the list the front end gets, with the reason and no
// id; a file gone since it was listed is not there. Callers that work by vault id never see either.
TEST_F(RegistryTest, UnreadableFilesAreListedWithTheirErrorAndGoneFilesAreNot) {
  auto& s = start();
  const std::string good_id = make(vaults / "buona.quorel");
  make(elsewhere / "sparita.quorel");
  ASSERT_TRUE(vault_open_file_run(s, (elsewhere / "sparita.quorel").string()));
  fs::remove(elsewhere / "sparita.quorel");
  make(elsewhere / "guasta.quorel");
  ASSERT_TRUE(vault_open_file_run(s, (elsewhere / "guasta.quorel").string()));
  std::string noise(4096, '\0');
  std::mt19937 bytes(7);
  for (auto& c : noise) c = static_cast<char>(bytes());
  spit(vaults / "rumore.quorel", noise);
  const std::string whole = slurp(vaults / "buona.quorel");
  spit(vaults / "tronca.quorel", std::string_view(whole).substr(0, 64));
  spit(elsewhere / "guasta.quorel", noise);

  const std::string damaged = "il file non è una cassaforte di Quorel Vedu o è danneggiato";
  struct Row {
    std::string id, name;
    fs::path path;
    std::optional<std::string> error;
    bool external;
  };
  const std::vector<Row> expected{
      {good_id, "buona", vaults / "buona.quorel", std::nullopt, false},
      {"", "guasta", elsewhere / "guasta.quorel", damaged, true},
      {"", "rumore", vaults / "rumore.quorel", damaged, false},
      {"", "tronca", vaults / "tronca.quorel", damaged, false},
  };
  auto list = vault_list_run(s);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = (*list)[i];
    const auto& want = expected[i];
    EXPECT_EQ(got.id, want.id) << want.name;
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.path, want.path.string()) << want.name;
    EXPECT_EQ(got.error, want.error) << want.name;
    EXPECT_EQ(got.external, want.external) << want.name;
    if (want.error) {
      EXPECT_FALSE(got.quick_unlock_enabled || got.requires_hardware_key) << want.name;
    }
  }

  // Backups, renames and opening by id go by the readable vaults alone.
  auto readable = vault_list_readable(s);
  ASSERT_TRUE(readable) << readable.error().message;
  ASSERT_EQ(readable->size(), 1u);
  EXPECT_EQ(readable->front().id, good_id);
  auto headers = vault_list_build(s);
  ASSERT_TRUE(headers) << headers.error().message;
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ(core::id_to_hex(headers->front().vault_id), good_id);
  EXPECT_FALSE(vault_find(s, ""));
  auto taken = vault_name_taken(s, "rumore", std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
}

// A sound vault that cannot be read here says why, never that it is damaged: a person told so may
// delete it. Once it can be read again it lists as before.
TEST_F(RegistryTest, AVaultThisUserCannotReadIsNamedSoNotDamaged) {
  auto& s = start();
  const AppError denied{
      "permesso negato: questo utente non può leggere il file della cassaforte o i file -wal e -shm accanto",
      ErrorKind::Io};
  make(vaults / "chiusa.quorel");
  make(elsewhere / "origine.quorel");
  copy_with_log(elsewhere / "origine.quorel", vaults / "registro.quorel");
  struct Case {
    const char* name;
    const char* closed;  // the file this user may not read
  };
  const Case cases[] = {{"chiusa", "chiusa.quorel"}, {"registro", "registro.quorel-wal"}};
  for (const auto& c : cases) fs::permissions(vaults / c.closed, fs::perms::none);
  std::map<std::string, std::optional<std::string>> errors;
  std::map<std::string, AppResult<records::VaultInfo>> opened;
  {
    FileBitsApply bits;
    ASSERT_EQ(open_errno(vaults / "chiusa.quorel"), EACCES) << "the mode bits must stop this thread";
    auto list = vault_list_run(s);
    ASSERT_TRUE(list) << list.error().message;
    for (const auto& info : *list) errors[info.name] = info.error;
    for (const auto& c : cases)
      opened.emplace(c.name, vault_open_file_run(s, (vaults / (std::string(c.name) + ".quorel")).string()));
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(errors.contains(c.name)) << c.name;
    EXPECT_EQ(errors[c.name], std::optional(denied.message)) << c.name;
    ASSERT_FALSE(opened.at(c.name)) << c.name;
    EXPECT_EQ(opened.at(c.name).error(), denied) << c.name;
  }
  for (const auto& c : cases) fs::permissions(vaults / c.closed, fs::perms::owner_read | fs::perms::owner_write);
  auto list = vault_list_run(s);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  for (const auto& info : *list) EXPECT_FALSE(info.error) << info.name << ": " << *info.error;
}

// A vault with a log beside it needs its -shm to be read; in a folder that cannot be written a
// missing one cannot be made, and the row says so.
TEST_F(RegistryTest, AVaultInAReadOnlyFolderWithoutItsShmIsNamedSo) {
  auto& s = start();
  const AppError read_only{
      "cartella in sola lettura: per leggere la cassaforte serve il file -shm accanto, che manca e qui non si può creare",
      ErrorKind::Io};
  make(elsewhere / "origine.quorel");
  fs::create_directories(vaults);
  copy_with_log(elsewhere / "origine.quorel", vaults / "registro.quorel");
  ASSERT_FALSE(fs::exists(vaults / "registro.quorel-shm"));
  // As root only a read-only mount stops a write; a normal user is stopped by the folder's bits.
  const bool root = ::geteuid() == 0;
  if (root) {
    if (::mount(vaults.c_str(), vaults.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "no bind mount possible here: the read-only folder case is not run";
    ASSERT_EQ(::mount(nullptr, vaults.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  } else {
    fs::permissions(vaults, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto list = vault_list_run(s);
  auto opened = vault_open_file_run(s, (vaults / "registro.quorel").string());
  if (root) {
    ::umount2(vaults.c_str(), MNT_DETACH);
  } else {
    fs::permissions(vaults, fs::perms::owner_all);
  }
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().error, std::optional(read_only.message));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), read_only);

  list = vault_list_run(s);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(list->front().error);
  EXPECT_EQ(list->front().name, "registro");
}

TEST_F(RegistryTest, DuplicateVaultIdsFirstWins) {
  auto& s = start();
  make(vaults / "Originale.quorel");
  fs::copy_file(vaults / "Originale.quorel", vaults / "Zcopia.quorel");
  EXPECT_EQ(names(), std::vector<std::string>{"Originale"});
  fs::create_directories(elsewhere);
  fs::copy_file(vaults / "Originale.quorel", elsewhere / "Copia.quorel");
  auto r = vault_open_file_run(s, (elsewhere / "Copia.quorel").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::AlreadyExists);
  // The same file opened again changes nothing.
  auto same = vault_open_file_run(s, (vaults / "Originale.quorel").string());
  ASSERT_TRUE(same);
  EXPECT_FALSE(fs::exists(app / "vaults.json"));
}

TEST_F(RegistryTest, CapOf256ExternalEntriesLeavesTheFileUnchanged) {
  fs::create_directories(app);
  records::RegistryData full;
  for (int i = 0; i < 300; ++i) full.external.push_back(elsewhere / ("v" + std::to_string(i) + ".quorel"));
  spit(app / "vaults.json", records::registry_data_write(full)->view());
  auto& s = start();
  EXPECT_EQ(s.registry.data.external.size(), 256u);
  // Write the capped registry once, then try one more.
  full.external.resize(256);
  spit(app / "vaults.json", records::registry_data_write(full)->view());
  const auto before = slurp(app / "vaults.json");
  make(elsewhere / "Nuova.quorel");
  auto r = vault_open_file_run(s, (elsewhere / "Nuova.quorel").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AppError{"troppe casseforti nell'elenco", ErrorKind::InvalidInput}));
  EXPECT_EQ(slurp(app / "vaults.json"), before);
  EXPECT_EQ(s.registry.data.external.size(), 256u);
}

TEST_F(RegistryTest, NamesThatBreakTheRulesAreDroppedAtLoad) {
  fs::create_directories(app);
  records::RegistryData data;
  data.names["/a.quorel"] = std::string(65, 'n');
  data.names["/b.quorel"] = "Buono";
  data.names["/c.quorel"] = "con\ttab";
  spit(app / "vaults.json", records::registry_data_write(data)->view());
  auto& s = start();
  EXPECT_EQ(s.registry.data.names, (std::map<std::string, std::string>{{"/b.quorel", "Buono"}}));
}

TEST_F(RegistryTest, RenameRules) {
  auto& s = start();
  const auto a = make(vaults / "Casa.quorel");
  make(elsewhere / "Ufficio.quorel");
  ASSERT_TRUE(vault_open_file_run(s, (elsewhere / "Ufficio.quorel").string()));
  // Another vault's name in another case is taken.
  EXPECT_EQ(vault_rename_run(s, a, std::string("  UFFICIO ")).error(),
            (AppError{"esiste già una cassaforte con questo nome", ErrorKind::AlreadyExists}));
  // Its own name in another case is fine, and is kept as the display name.
  auto own = vault_rename_run(s, a, std::string("CASA"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name, "CASA");
  EXPECT_EQ(s.registry.data.names.size(), 1u);
  EXPECT_EQ(mode_of(app / "vaults.json"), 0600u);
  // The file stem, or a blank name, removes the kept name.
  ASSERT_TRUE(vault_rename_run(s, a, std::string("Casa")));
  EXPECT_TRUE(s.registry.data.names.empty());
  ASSERT_TRUE(vault_rename_run(s, a, std::string("Seconda casa")));
  ASSERT_TRUE(vault_rename_run(s, a, std::string("   ")));
  EXPECT_TRUE(s.registry.data.names.empty());
  EXPECT_EQ(vault_rename_run(s, a, std::string(65, 'x')).error().message, "il nome supera i 64 caratteri");
  EXPECT_EQ(vault_rename_run(s, a, std::string("a\x01")).error().message, "il nome contiene caratteri non ammessi");
  EXPECT_EQ(vault_rename_run(s, "xyz", std::string("A")).error(), (AppError{"id non valido", ErrorKind::InvalidInput}));
  EXPECT_EQ(vault_rename_run(s, std::string(32, '0'), std::string("A")).error(),
            (AppError{"cassaforte sconosciuta", ErrorKind::NotFound}));
  // Names sort the list, lower-cased.
  ASSERT_TRUE(vault_rename_run(s, a, std::string("zeta")));
  EXPECT_EQ(names(), (std::vector<std::string>{"Ufficio", "zeta"}));
}

TEST_F(RegistryTest, AFailedRegistryWriteRestoresTheSnapshot) {
  auto& s = start();
  const auto a = make(vaults / "Casa.quorel");
  ASSERT_TRUE(vault_rename_run(s, a, std::string("Prima")));
  const auto before = slurp(app / "vaults.json");
  // The write cannot reach the disk.
  detail::set_sync_function([](int) {
    errno = EIO;
    return -1;
  });
  auto r = vault_rename_run(s, a, std::string("Dopo"));
  detail::set_sync_function(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(slurp(app / "vaults.json"), before);
  EXPECT_EQ(names(), std::vector<std::string>{"Prima"});
}

TEST_F(RegistryTest, ForgetAndComeBack) {
  auto& s = start();
  const auto folder_vault = make(vaults / "Casa.quorel");
  const auto external = make(elsewhere / "Fuori.quorel");
  ASSERT_TRUE(vault_open_file_run(s, (elsewhere / "Fuori.quorel").string()));
  ASSERT_TRUE(vault_rename_run(s, external, std::string("Lontana")));
  ASSERT_TRUE(vault_forget_run(s, folder_vault));
  ASSERT_TRUE(vault_forget_run(s, external));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(s.registry.data.names.empty());
  EXPECT_EQ(s.registry.data.hidden.size(), 1u);
  // Opened again by path, the folder vault comes back; a newly made one is taken off the hidden list.
  ASSERT_TRUE(vault_open_file_run(s, (vaults / "Casa.quorel").string()));
  EXPECT_TRUE(s.registry.data.hidden.empty());
  ASSERT_TRUE(vault_forget_run(s, folder_vault));
  registry_vault_add(s, vaults / "Casa.quorel");
  EXPECT_EQ(names(), std::vector<std::string>{"Casa"});
}

// A file that cannot be read has no id: its external entry is forgotten by its path (as listed,
// or naming the same file), and its kept name with it. A folder file is no external entry.
TEST_F(RegistryTest, AnExternalEntryIsForgottenByItsPath) {
  auto& s = start();
  make(vaults / "Casa.quorel");
  const auto far = make(elsewhere / "Lontana.quorel");
  make(elsewhere / "Vicina.quorel");
  for (const char* name : {"Lontana.quorel", "Vicina.quorel"})
    ASSERT_TRUE(vault_open_file_run(s, (elsewhere / name).string()));
  ASSERT_TRUE(vault_rename_run(s, far, std::string("Rotta")));
  spit(elsewhere / "Lontana.quorel", "non più una cassaforte");
  fs::create_directories(elsewhere / "sotto");

  const AppError unknown{"cassaforte sconosciuta", ErrorKind::NotFound};
  for (const auto& path : {(vaults / "Casa.quorel").string(), (elsewhere / "Altra.quorel").string(),
                           std::string("altrove/Lontana.quorel")}) {
    auto r = vault_forget_path_run(s, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), unknown) << path;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Casa", "Rotta", "Vicina"}));

  auto forgotten = vault_forget_path_run(s, (elsewhere / "Lontana.quorel").string());
  ASSERT_TRUE(forgotten) << forgotten.error().message;
  EXPECT_EQ(names(), (std::vector<std::string>{"Casa", "Vicina"}));
  EXPECT_TRUE(s.registry.data.names.empty());
  forgotten = vault_forget_path_run(s, (elsewhere / "sotto" / ".." / "Vicina.quorel").string());
  ASSERT_TRUE(forgotten) << forgotten.error().message;
  EXPECT_EQ(names(), std::vector<std::string>{"Casa"});
  EXPECT_TRUE(s.registry.data.external.empty());
  EXPECT_EQ(vault_forget_path_run(s, (elsewhere / "Lontana.quorel").string()).error(), unknown);
}

// The open vault stays listed however it is named: by the id its file holds, or, once the file at
// its path cannot be read, by the path.
TEST_F(RegistryTest, TheOpenVaultIsNotForgottenByItsPath) {
  auto& s = start();
  const auto [id, secret_key] = create("Lavoro");
  lock_vault(s);
  fs::create_directories(elsewhere);
  fs::rename(vaults / "Lavoro.quorel", elsewhere / "Lavoro.quorel");
  const auto path = (elsewhere / "Lavoro.quorel").string();
  ASSERT_TRUE(vault_open_file_run(s, path));
  ASSERT_TRUE(unlock(id, secret_key));
  const AppError open{"la cassaforte è aperta: bloccala prima di toglierla dall'elenco", ErrorKind::InvalidInput};
  EXPECT_EQ(vault_forget_path_run(s, path).error(), open);
  // The session keeps the file it opened; what now lies at its path is no vault.
  fs::rename(path, path + ".via");
  spit(path, "non più una cassaforte");
  auto refused = vault_forget_path_run(s, path);
  fs::rename(path + ".via", path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), open);
  EXPECT_EQ(s.registry.data.external, std::vector<fs::path>{path});
  lock_vault(s);
  ASSERT_TRUE(vault_forget_path_run(s, path));
  EXPECT_TRUE(s.registry.data.external.empty());
}

TEST(PathHelpers, SanitizeAndSame) {
  std::string out;
  sanitize_file_name("a<b>c:d\"e/f\\g|h?i*j\x01k\xC2\x85l\xC3\xA8", out);
  EXPECT_EQ(out, "a_b_c_d_e_f_g_h_i_j_k_l\xC3\xA8");
  TempFolder t;
  spit(t / "f.quorel", "x");
  fs::create_directories(t / "sub");
  EXPECT_TRUE(path_same(t / "f.quorel", t / "sub" / ".." / "f.quorel"));
  EXPECT_FALSE(path_same(t / "f.quorel", t / "F.quorel"));
  EXPECT_TRUE(path_same(t / "missing", t / "missing"));
  EXPECT_FALSE(path_same(t / "missing", t / "sub" / ".." / "missing"));
}

TEST(VaultFilesCollect, RegularFilesWithTheExactExtensionLinksFollowed) {
  TempFolder t;
  spit(t / "data.bin", "x");
  for (const char* name : {"a.quorel", "b.QUOREL", "c.quorel.bak", "d.quorelx", ".quorel", "equorel"})
    spit(t / name, "x");
  fs::create_directories(t / "cartella.quorel");
  fs::create_symlink(t / "data.bin", t / "link.quorel");
  fs::create_symlink(t / "cartella.quorel", t / "link-cartella.quorel");
  fs::create_symlink(t / "manca.bin", t / "rotto.quorel");  // its target cannot be read
  std::error_code error;
  auto found = vault_files_collect(t.path(), error);
  EXPECT_FALSE(error);
  std::vector<std::string> names;
  for (const auto& p : found) {
    EXPECT_EQ(p.parent_path(), t.path());
    names.push_back(p.filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.quorel", "link.quorel"}));

  EXPECT_TRUE(vault_files_collect(t / "manca", error).empty());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorel::service::test
