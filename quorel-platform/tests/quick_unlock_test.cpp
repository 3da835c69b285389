// Quick unlock through polkit and the Secret Service, on a private bus: gnome-keyring for the
// keys, a stand-in of ours for polkit and logind (polkit_standin.py). The session bus of a
// process is fixed at its first use, so each case runs in a child process of this binary whose
// whole environment names the private bus (the "OnBus" cases, skipped when run directly); the
// parent starts the daemons, sets what the stand-in answers and reads the child's verdict.

#include "quorel/platform/quick_unlock.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

#include "dbusmock_bus.hpp"
#include "private_keyring.hpp"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;
using keyring_testing::ChildProcess;
using keyring_testing::PrivateKeyring;

// Only the presence of this variable counts; in_child never looks at its value. run_child sets it,
// and every OnBus case and the parent's fixture branch on it.
constexpr const char* kQuickUnlockChildFlag = "QUOREL_QUICK_UNLOCK_CHILD";
constexpr const char* kKeyName = "Quorel Vedu quick unlock 000102030405060708090a0b0c0d0e0f";

// ---- Child side: runs on the private bus its environment names ----

bool in_child() { return std::getenv(kQuickUnlockChildFlag) != nullptr; }

// Call this in a child only: run_child sets the variable, and a std::string cannot be built from
// the null that getenv gives without it.
std::string boot_file() { return std::getenv("QUOREL_TEST_BOOT_ID"); }

// The user id is fixed, so the results don't depend on the account that runs the tests; the
// availability case shows that 0 is refused. Cases that provoke a hang shorten one of the two
// time-outs.
PolkitQuickUnlockOptions child_options() {
  PolkitQuickUnlockOptions o;
  o.boot_id_path = boot_file();
  o.effective_uid = 1000;
  o.call_timeout = 5s;
  o.prompt_timeout = 5s;
  return o;
}

// A call on the stand-in's control object over the system bus the child was given.
GVariant* control(const char* method, GVariant* args, const char* reply_type = nullptr) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  // Without a reply type any reply is accepted; with one, a reply of another shape counts as a
  // failed call. Failures come back as null with their error dropped. A reply belongs to the
  // caller, who must unref it.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.quorel.Test", "/org/quorel/Test", "org.quorel.Test.Control",
                                            method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  return r;
}
// The assertion needs a function returning void, and it leaves this helper only: the calling test
// records the failure and runs on.
void control_do(const char* method, GVariant* args) {
  GVariant* r = control(method, args);
  ASSERT_NE(r, nullptr) << method;
  g_variant_unref(r);
}
void set_polkit(const char* mode) { control_do("SetPolkit", g_variant_new("(s)", mode)); }
void set_session(const char* id, bool active, bool remote) {
  control_do("SetSession", g_variant_new("(sbb)", id, active, remote));
}
// How many checks polkit was asked, and how many of them might prompt.
std::pair<std::uint32_t, std::uint32_t> polkit_calls() {
  // The reply also carries the action and the subject of a check, skipped here by passing null for
  // them. A failed call reads as {0, 0}.
  GVariant* r = control("Calls", nullptr, "(uuss)");
  if (r == nullptr) return {0, 0};
  guint32 calls = 0, interactive = 0;
  g_variant_get(r, "(uu&s&s)", &calls, &interactive, nullptr, nullptr);
  g_variant_unref(r);
  return {calls, interactive};
}

// Shared by the signing cases, so that two signatures differ only when the key does; one check
// below uses bytes of 0x5b to get another challenge.
const std::vector<std::uint8_t> kChallenge(32, 0x5a);

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would not end the test.
#define CHILD_ONLY() \
  if (!in_child()) GTEST_SKIP() << "runs in a child on a private bus"

// Walks one key through its whole life under a single name: enrol, sign, enrol again, remove. The
// order matters, as each step checks what the one before left in the keyring.
TEST(QuickUnlockOnBus, EnrolledKeySignsDeterministicallyAndIsRemoved) {
  CHILD_ONLY();
  const PolkitQuickUnlock p(child_options());
  set_polkit("yes");
  ASSERT_EQ(p.availability(), std::nullopt);
  ASSERT_TRUE(p.enroll(kKeyName).has_value());
  auto first = p.sign(kKeyName, kChallenge);
  ASSERT_TRUE(first.has_value()) << static_cast<int>(first.error().kind);
  // 2048 bits / 8 = 256 bytes, the length of an RSA signature being that of its modulus.
  EXPECT_EQ(first->size(), 256u);  // RSA-2048
  auto again = p.sign(kKeyName, kChallenge);
  ASSERT_TRUE(again.has_value());
  // The same key and challenge must give the same bytes each time; a signature scheme with random
  // padding would fail here.
  EXPECT_TRUE(*first == *again);
  auto other = p.sign(kKeyName, std::vector<std::uint8_t>(32, 0x5b));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*first == *other);
  // Enrolling again replaces the key: the old signature is gone for good.
  ASSERT_TRUE(p.enroll(kKeyName).has_value());
  auto renewed = p.sign(kKeyName, kChallenge);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_FALSE(*first == *renewed);

  ASSERT_TRUE(p.remove(kKeyName).has_value());
  EXPECT_TRUE(p.remove(kKeyName).has_value());  // a missing key counts as removed
  const auto before = polkit_calls();
  auto missing = p.sign(kKeyName, kChallenge);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, QuickUnlockFailure::KeyMissing);
  EXPECT_EQ(polkit_calls(), before);  // no prompt for a key that is not there
}

TEST(QuickUnlockOnBus, VerificationAsksPolkitForOurBusNameAndMapsItsAnswers) {
  CHILD_ONLY();
  auto options = child_options();
  // Bounds the "hang" row, which ends only when the prompt times out; the 5 s of child_options
  // would be spent waiting.
  options.prompt_timeout = 700ms;
  const PolkitQuickUnlock p(options);
  set_polkit("yes");
  ASSERT_TRUE(p.enroll(kKeyName).has_value());
  // An empty fails means that the signature must succeed.
  struct Row {
    const char* mode;
    std::optional<QuickUnlockFailure> fails;
  };
  const Row rows[] = {{"yes", std::nullopt},
                      {"dismissed", QuickUnlockFailure::Cancelled},
                      {"denied", QuickUnlockFailure::Failed},
                      {"challenge", QuickUnlockFailure::Unavailable},  // no agent took the prompt
                      {"unregistered", QuickUnlockFailure::Unavailable},
                      {"hang", QuickUnlockFailure::Os}};
  for (const auto& row : rows) {
    set_polkit(row.mode);
    const auto before = polkit_calls();
    auto signed_ = p.sign(kKeyName, kChallenge);
    const auto after = polkit_calls();
    // Compares the growth of the interactive count, not its total: each row must add exactly one,
    // whether polkit agrees, refuses or stays silent.
    EXPECT_EQ(after.second, before.second + 1) << row.mode << ": one interactive check";
    if (!row.fails) {
      EXPECT_TRUE(signed_.has_value()) << row.mode;
      // A successful result holds no error, so the checks below must not be reached.
      continue;
    }
    ASSERT_FALSE(signed_.has_value()) << row.mode;
    EXPECT_EQ(signed_.error().kind, *row.fails) << row.mode;
    if (*row.fails == QuickUnlockFailure::Unavailable) {
      EXPECT_EQ(signed_.error().reason, QuickUnlockReason::NotConfigured) << row.mode;
    }
    // The silent polkit is reported as a failed system call that names the D-Bus method, unlike an
    // answer that says no.
    if (*row.fails == QuickUnlockFailure::Os) {
      EXPECT_EQ(signed_.error().operation, "CheckAuthorization");
    }
  }
  // Whom polkit was asked about: our own connection to the system bus, for our action.
  GVariant* r = control("Calls", nullptr, "(uuss)");
  ASSERT_NE(r, nullptr);
  const gchar* action = nullptr;
  const gchar* subject = nullptr;
  // The two strings point into the reply and are not copies, so the reply is released only after
  // both comparisons.
  g_variant_get(r, "(uu&s&s)", nullptr, nullptr, &action, &subject);
  EXPECT_STREQ(action, kQuickUnlockAction);
  EXPECT_STREQ(subject, "system-bus-name:the caller");
  g_variant_unref(r);
}

TEST(QuickUnlockOnBus, AvailabilityRefusesHonestly) {
  CHILD_ONLY();
  auto options = child_options();
  // availability() has to give up on a polkit that never answers; this keeps the last row short.
  options.call_timeout = 700ms;
  // An empty expected means that quick unlock is on offer. A prompt still to come ("challenge")
  // counts as usable here, though the same answer makes a sign fail.
  struct Row {
    const char* what;
    const char* polkit;
    bool active;
    bool remote;
    std::uint32_t uid;
    std::optional<QuickUnlockReason> expected;
  };
  const Row rows[] = {
      {"usable", "yes", true, false, 1000, std::nullopt},
      {"prompt needed", "challenge", true, false, 1000, std::nullopt},
      {"root", "yes", true, false, 0, QuickUnlockReason::NotConfigured},
      {"remote session", "yes", true, true, 1000, QuickUnlockReason::RemoteSession},
      {"inactive session", "yes", false, false, 1000, QuickUnlockReason::NotConfigured},
      {"action not installed", "unregistered", true, false, 1000, QuickUnlockReason::NotConfigured},
      {"refused by policy", "denied", true, false, 1000, QuickUnlockReason::NotConfigured},
      {"polkit hangs", "hang", true, false, 1000, QuickUnlockReason::NotConfigured},
  };
  for (const auto& row : rows) {
    set_polkit(row.polkit);
    set_session("31", row.active, row.remote);
    options.effective_uid = row.uid;
    // A new object for each row, because the user id is among the options handed over at
    // construction.
    EXPECT_EQ(PolkitQuickUnlock(options).availability(), row.expected) << row.what;
  }
  set_session("31", true, false);
}

TEST(QuickUnlockOnBus, ProtectedSecretOpensOnlyInThisBootAndSession) {
  CHILD_ONLY();
  const PolkitQuickUnlock p(child_options());
  set_session("31", true, false);
  const std::vector<std::uint8_t> secret(32, 0x42);
  // The first protects of a log-in, at once: one session key is made, and every blob opens.
  {
    std::vector<std::future<QuickUnlockResult<core::SecretBytes>>> racing;
    // The async policy forces real threads. With the default policy the calls could be put off
    // until get() and run one after another, with no race to test.
    for (int i = 0; i < 4; ++i) racing.push_back(std::async(std::launch::async, [&] { return p.protect(secret); }));
    for (auto& r : racing) {
      auto made = r.get();
      ASSERT_TRUE(made.has_value());
      auto back = p.unprotect(*made);
      // Two layers: the outer value says that the attempt worked, the inner one that the blob
      // opened. A blob that does not open is an outer value with nothing inside.
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(back->has_value()) << "a blob sealed under a session key that was replaced";
    }
  }
  auto blob = p.protect(secret);
  ASSERT_TRUE(blob.has_value());
  ASSERT_EQ(blob->size(), kQuickUnlockBlobSize);
  auto opened = p.unprotect(*blob);
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), (*opened)->begin(), (*opened)->end()));
  // A second protect reuses the session key: both blobs open.
  auto second = p.protect(secret);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(p.unprotect(*blob)->has_value());
  EXPECT_TRUE(p.unprotect(*second)->has_value());

  // Damaged, cut or of another layout version: nothing, never an error.
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{20}, kQuickUnlockBlobSize - 1}) {
    // A fresh copy each time, so every round has exactly one flipped bit, at that position.
    core::SecretBytes bad = *blob;
    bad[at] ^= 1;
    auto r = p.unprotect(bad);
    ASSERT_TRUE(r.has_value()) << at;
    EXPECT_FALSE(r->has_value()) << at;
  }
  EXPECT_FALSE(p.unprotect(std::span(*blob).first(kQuickUnlockBlobSize - 1))->has_value());
  EXPECT_FALSE(p.unprotect({})->has_value());

  // Another boot.
  const std::string other_boot = boot_file() + ".other";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // unprotect reads it.
  std::ofstream(other_boot) << "6a1cbd36-1111-4b4e-9b1e-0d1f2e3c4b5a\n";
  auto options = child_options();
  options.boot_id_path = other_boot;
  // Only the boot id differs: keyring, session and blob are those that opened above, so nothing
  // else can explain the refusal.
  EXPECT_FALSE(PolkitQuickUnlock(options).unprotect(*blob)->has_value());
  // Another logind session of the same user.
  set_session("32", true, false);
  EXPECT_FALSE(p.unprotect(*blob)->has_value());
  set_session("31", true, false);
  // Back in the first session the blob opens again: the refusals above neither used it up nor
  // replaced the session key.
  EXPECT_TRUE(p.unprotect(*blob)->has_value());
}

// The second half of a log-out: the keyring was restarted, its session collection is new.
TEST(QuickUnlockOnBus, BlobOfAnEarlierLoginGivesNothing) {
  CHILD_ONLY();
  const char* path = std::getenv("QUOREL_TEST_BLOB");
  ASSERT_NE(path, nullptr);
  const PolkitQuickUnlock p(child_options());
  std::ifstream in(path, std::ios::binary);
  // Holds the raw bytes of the file, despite its name. In the writing run the file is still empty
  // and this goes unused.
  const std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One case serves two runs of the child: with this variable set it seals and stores a blob,
  // without it the stored blob is tried after the keyring's restart.
  if (std::getenv("QUOREL_TEST_WRITE") != nullptr) {
    auto blob = p.protect(std::vector<std::uint8_t>(32, 7));
    ASSERT_TRUE(blob.has_value());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(blob->data()),
                                                static_cast<std::streamsize>(blob->size()));
    // Proves that the blob opens in the log-in that made it, so the later refusal can be put down
    // to the restart.
    EXPECT_TRUE(p.unprotect(*blob)->has_value());
    return;
  }
  const std::vector<std::uint8_t> blob(hex.begin(), hex.end());
  auto r = p.unprotect(blob);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(QuickUnlockOnBus, WithoutASecretServiceNothingIsOffered) {
  CHILD_ONLY();
  auto options = child_options();
  options.call_timeout = 2s;
  // With polkit agreeing, the absent Secret Service is left as the reason for the refusal.
  set_polkit("yes");
  EXPECT_EQ(PolkitQuickUnlock(options).availability(), QuickUnlockReason::NotConfigured);
}

// ---- Parent side ----

class QuickUnlockPrivateBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (in_child()) return;
    keyring_ = new PrivateKeyring();
    standin_ = new dbusmock_testing::MockChild();
    int out = -1;
    const std::string script = std::string(std::getenv("QUOREL_SOURCE_DIR") ? std::getenv("QUOREL_SOURCE_DIR") : "..") +
                               "/quorel-platform/tests/polkit_standin.py";
    ASSERT_TRUE(standin_->start({"/usr/bin/python3", script, keyring_->address()}, {}, &out));
    ready_ = dbusmock_testing::mock_read_line(out) == "ready";
    ::close(out);
    boot_ = keyring_->bus().root() / "boot_id";
    std::ofstream(boot_) << "0f9e5c8a-2b7d-4e61-a3c4-5d6e7f809a1b\n";
  }
  static void TearDownTestSuite() {
    delete standin_;
    delete keyring_;
    standin_ = nullptr;
    keyring_ = nullptr;
  }
  void SetUp() override {
    if (in_child()) GTEST_SKIP() << "the parent's cases do not run in a child";
    ASSERT_TRUE(ready_) << "the polkit stand-in did not start";
  }

  // Runs one OnBus case in a child on the private bus; true when it passed.
  static bool run_child(const std::string& name, const std::vector<std::string>& extra = {}) {
    char self[4096] = {};
    // readlink writes no terminator, so one byte of the zeroed buffer is kept back for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    auto env = keyring_->bus().env();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + keyring_->address());
    env.push_back(std::string(kQuickUnlockChildFlag) + "=1");
    env.push_back(std::string(keyring_testing::kOwnEnvironment) + "=1");
    env.push_back("QUOREL_TEST_BOOT_ID=" + boot_.string());
    // Keeps GSettings in memory, away from the settings of the user who runs the tests.
    env.push_back("GSETTINGS_BACKEND=memory");
    for (const auto& e : extra) env.push_back(e);
    ChildProcess child;
    int out = -1;
    child.start({self, "--gtest_filter=QuickUnlockOnBus." + name, "--gtest_brief=1"}, env, nullptr, &out);
    std::string text;
    char chunk[512];
    // Reads to the end before waiting: a child with more output than the pipe holds would block on
    // writing while the parent blocked on its exit.
    for (ssize_t got; (got = ::read(out, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    ::close(out);
    const int status = child.wait();
    // The exit status alone is not enough, since gtest also returns 0 when the case was skipped or
    // when the filter matched nothing ("0 tests").
    const bool ran = text.find("1 test") != std::string::npos && text.find("SKIPPED") == std::string::npos;
    if (status != 0 || !ran) ADD_FAILURE() << name << " in the child:\n" << text;
    return status == 0 && ran;
  }

  static inline PrivateKeyring* keyring_ = nullptr;
  static inline dbusmock_testing::MockChild* standin_ = nullptr;
  static inline bool ready_ = false;
  static inline std::filesystem::path boot_;
};

// The name must match an OnBus case exactly, or the filter selects nothing and run_child reports a
// failure. It records failures itself, so the result can be ignored here.
TEST_F(QuickUnlockPrivateBus, SigningKeys) { run_child("EnrolledKeySignsDeterministicallyAndIsRemoved"); }

TEST_F(QuickUnlockPrivateBus, PolkitAnswers) { run_child("VerificationAsksPolkitForOurBusNameAndMapsItsAnswers"); }

TEST_F(QuickUnlockPrivateBus, Availability) { run_child("AvailabilityRefusesHonestly"); }

TEST_F(QuickUnlockPrivateBus, SessionProtection) { run_child("ProtectedSecretOpensOnlyInThisBootAndSession"); }

// Last: it restarts and finally stops the keyring.
TEST_F(QuickUnlockPrivateBus, ZLogOutAndNoKeyring) {
  const auto blob = (keyring_->bus().root() / "blob").string();
  std::ofstream(blob) << "";
  // Must pass before going on: an empty or broken file would also give nothing in the second run
  // and prove nothing about the restart.
  ASSERT_TRUE(run_child("BlobOfAnEarlierLoginGivesNothing", {"QUOREL_TEST_BLOB=" + blob, "QUOREL_TEST_WRITE=1"}));
  keyring_->restart();
  run_child("BlobOfAnEarlierLoginGivesNothing", {"QUOREL_TEST_BLOB=" + blob});
  // The keyring is shared by the suite, so a case placed after this one would find none.
  keyring_->stop();
  run_child("WithoutASecretServiceNothingIsOffered");
}

}  // namespace
}  // namespace quorel::platform
