/*
 * Covers making a new vault: the name rules, the refusals, the clean-up after a failed credential
 * write, and the choice of key derivation cost. Refusals are compared by exact text and kind, and
 * by their order when an input breaks several rules at once. After a failure the tests look at the
 * folder, the credential store and the vault list, since a leftover in one of them could block the
 * next try with the same name. The cost tests swap in a counting calibrator, so they depend on no
 * real timing.
 */
#include "service_fixture.hpp"
#include "create_internal.hpp"

namespace quorel::service::test {
namespace {

namespace fs = std::filesystem;

class CreateTest : public ServiceTest {};

TEST_F(CreateTest, RefusalsInTheirOrder) {
  auto& s = start();
  const auto pw = secret(kPassword);
  // A long password is refused before the name is looked at.
  EXPECT_EQ(vault_create_run(s, "", secret(std::string(1025, 'p'))).error(),
            (AppError{"password troppo lunga", ErrorKind::InvalidInput}));
  struct Case {
    std::string name;
    std::string message;
  };
  // The password is acceptable here, so the name alone decides. The message is the bare reason;
  // the prefix naming the vault name as the culprit is added in the comparison.
  const Case cases[] = {
      {"   ", "il nome è vuoto"},
      {std::string(65, 'a'), "il nome supera i 64 caratteri"},
      {".nascosta", "il nome non può iniziare o finire con un punto"},
      {"a/b", "il nome contiene caratteri non ammessi (< > : \" / \\ | ? * o di controllo)"},
      {"com1.vecchia", "il nome è riservato dal sistema operativo"},
      {"Nul", "il nome è riservato dal sistema operativo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault_create_run(s, c.name, pw).error(),
              (AppError{"nome della cassaforte non valido: " + c.message, ErrorKind::InvalidInput}))
        << c.name;
  }
  // A weak password is refused after the name checks; nothing is left behind.
  auto weak = vault_create_run(s, "Buona", secret("corta"));
  EXPECT_EQ(weak.error().kind, ErrorKind::WeakPassword);
  EXPECT_FALSE(fs::exists(vaults / "Buona.quorel"));
  // An existing file, and another listed vault's name in another case.
  fs::create_directories(vaults);
  // The content is no vault at all: the mere presence of the file takes the name.
  spit(vaults / "Lavoro.quorel", "x");
  EXPECT_EQ(vault_create_run(s, "Lavoro", pw).error(),
            (AppError{"esiste già una cassaforte con questo nome", ErrorKind::AlreadyExists}));
  fs::create_directories(tmp / "altrove");
  vault_file_make(tmp / "altrove" / "Esterna.quorel");
  auto external = vault_open_file_run(s, (tmp / "altrove" / "Esterna.quorel").string());
  ASSERT_TRUE(external);
  // This vault's file lies outside the vaults folder and is called Esterna, so a look at file
  // names would miss the clash. Only the listed name CASA, compared without regard to case, can
  // refuse "casa".
  ASSERT_TRUE(vault_rename_run(s, external->id, std::string("CASA")));
  EXPECT_EQ(vault_create_run(s, "casa", pw).error().kind, ErrorKind::AlreadyExists);
  EXPECT_FALSE(is_open());
}

// Blanks at both ends are trimmed before the rules apply. Where a name breaks two rules the table
// fixes which one answers: "NUL." reports the full stop, not the reserved name, and ".a|" reports
// the character.
TEST(ValidateVaultName, RulesInTheirOrder) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string forbidden = "il nome contiene caratteri non ammessi (< > : \" / \\ | ? * o di controllo)";
  const std::string reserved = "il nome è riservato dal sistema operativo";
  const std::string full_stop = "il nome non può iniziare o finire con un punto";
  struct Case {
    std::string name;
    std::string result;  // the file name, or the refusal's text
  };
  // Length is limited twice, in characters and in bytes. 63 four-byte characters pass the limit of
  // 64, but 63 * 4 + 7 for ".quorel" is 259 bytes, over 255. Reserved names are matched without
  // case on the part before the dot, less its trailing blank, so "aux .backup" is refused while
  // "CONSOLE" is not. U+0085 is trimmed at the end of a name but forbidden inside it.
  const Case cases[] = {
      {"  Lavoro  ", "Lavoro.quorel"},
      {"   ", "il nome è vuoto"},
      {repeat("\xC3\xA0", 64), repeat("\xC3\xA0", 64) + ".quorel"},  // 64 characters, 128 bytes
      {repeat("\xC3\xA0", 65), "il nome supera i 64 caratteri"},
      // A file name holds 255 bytes: 62 four-byte characters and ".quorel" fill it exactly.
      {repeat(grin, 62), repeat(grin, 62) + ".quorel"},
      {repeat(grin, 63), "il nome è troppo lungo per un nome di file"},
      {repeat(grin, 64), "il nome è troppo lungo per un nome di file"},
      {"con", reserved},
      {"Con.txt", reserved},
      {"LPT9", reserved},
      {"aux .backup", reserved},
      {"NUL.", full_stop},
      {"COM0", "COM0.quorel"},
      {"CONSOLE", "CONSOLE.quorel"},
      {"PRN1", "PRN1.quorel"},
      {"a\tb", forbidden},
      {"a\xC2\x85" "b", forbidden},
      {"a|b", forbidden},
      {"\tLavoro\xC2\x85", "Lavoro.quorel"},
      {".a", full_stop},
      {"a.", full_stop},
      {".a|", forbidden},  // the character rule comes before the full-stop rule
      {"a.b", "a.b.quorel"},
  };
  for (const auto& c : cases) {
    auto file = validate_vault_name(c.name);
    EXPECT_EQ(file ? *file : file.error().detail, c.result) << c.name;
  }
}

TEST_F(CreateTest, AStoreFailureTakesTheNewVaultBack) {
  auto& s = start();
  // Each round lets a different credential write fail. Both use the same name, so the second round
  // would also trip over anything the first had left.
  for (auto kind : {CredentialKind::SecretKey, CredentialKind::Counter}) {
    d.store->fail_writes = true;
    d.store->fail_write_kind = kind;
    auto r = vault_create_run(s, "Fragile", secret(kPassword));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (AppError{"portachiavi del sistema non disponibile: servizio non raggiungibile",
                                   ErrorKind::Internal}));
    EXPECT_FALSE(fs::exists(vaults / "Fragile.quorel"));
    // Nor the folder the vault was built in.
    EXPECT_TRUE(fs::is_empty(vaults));
    // Zero means that an entry stored before the failing write has been removed again too.
    EXPECT_EQ(d.store->size(), 0u);
    EXPECT_FALSE(is_open());
    EXPECT_TRUE(vault_list_run(s)->empty());
  }
  // The failing kind stays set to Counter; clearing this switch is enough to let writes through.
  d.store->fail_writes = false;
  // Nothing stale stands in the way of the next try.
  auto made = vault_create_run(s, "Fragile", secret(kPassword));
  ASSERT_TRUE(made) << made.error().message;
}

TEST_F(CreateTest, CreatingReplacesTheOpenSession) {
  auto& s = start();
  auto [first, k1] = create("Prima");
  auto [second, k2] = create("Seconda");
  // The session is shared state, so its members are read under the lock.
  std::lock_guard lock(s.session_lock);
  ASSERT_TRUE(s.session);
  EXPECT_EQ(s.session->info.id, second);
  EXPECT_TRUE(s.session->index.empty());
  // Only the owner may enter, list or change the vaults folder.
  EXPECT_EQ(mode_of(vaults), 0700u);
}

TEST_F(CreateTest, CalibrationRunsOnceAndAFailureIsRetried) {
  int calls = 0;
  bool fail_first = true;
  ServiceFolders folders;
  folders.vaults = vaults;
  folders.kdf_calibration_target = std::chrono::seconds(1);
  ServiceOptions options;
  options.clock = clock;
  // Fails on the first call and gives 7 from then on, counting both kinds of call.
  options.calibrate = [&](std::chrono::nanoseconds target) -> core::CoreResult<std::uint32_t> {
    EXPECT_EQ(target, std::chrono::seconds(1));
    ++calls;
    if (fail_first) {
      fail_first = false;
      return std::unexpected(core::CoreError(core::CoreErrorKind::Kdf));
    }
    return 7u;
  };
  service = service_new(std::move(folders), d.adapters(), std::move(options));
  auto failed = kdf_params_choose(*service);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Internal);
  auto a = kdf_params_choose(*service);
  auto b = kdf_params_choose(*service);
  ASSERT_TRUE(a && b);
  // The failed first choice is not remembered, so the second one calibrates again. The third
  // reuses its 7, which leaves the count at 2 instead of 3.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(a->iterations, 7u);
  EXPECT_EQ(b->iterations, 7u);
  EXPECT_EQ(a->memory_kib, 262'144u);
  EXPECT_EQ(a->parallelism, 4u);
  // Only the iteration count is reused; the salt must be new for every choice, or vaults would
  // share one.
  EXPECT_NE(a->salt, b->salt);
}

TEST_F(CreateTest, WithoutATargetTheDefaultCost) {
  auto& s = start();
  auto p = kdf_params_choose(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->iterations, 3u);
  // Zero here means that no calibration result has been kept; the default of 3 is not recorded as
  // one.
  EXPECT_EQ(s.calibrated_iterations.load(), 0u);
}

}  // namespace
}  // namespace quorel::service::test
