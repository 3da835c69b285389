// The Secret Service credential store against a real gnome-keyring daemon on a private bus, and
// against buses where no service, or a service that never answers, is found.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "private_keyring.hpp"
#include "quorel/platform/credential_store.hpp"

namespace quorel::platform {
namespace {

using keyring_testing::PrivateBus;
using keyring_testing::PrivateKeyring;
using keyring_testing::SessionKeyring;

// Fills the id with consecutive bytes from `first`, so the expected names can be read off by eye:
// 0 gives 00 01 02 and so on, and 0xf0 ends at 0xff in a 16-byte id. The cast wraps anything
// higher back to 0. Ids with different `first` values differ at every position.
core::Id id_of(std::uint8_t first) {
  core::Id id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

CredentialEntry entry(CredentialKind kind, std::uint8_t first = 0) { return {kind, id_of(first)}; }

// Each byte is the seed plus 31 times its index, cut to 8 bits: with seed 7 the bytes run 7, 38,
// 69, and index 9 wraps from 286 to 30. As 31 is odd, values repeat only after 256 positions, so a
// shifted or shortened value does not compare equal.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

// Copies the secret into an ordinary vector so that EXPECT_EQ can compare and print it; the values
// here are only test patterns.
std::vector<std::uint8_t> plain(const core::SecretBytes& b) { return {b.begin(), b.end()}; }

TEST(CredentialNames, EntryAndTargetNames) {
  EXPECT_EQ(credential_target_name(entry(CredentialKind::SecretKey)), "Quorel/sk/000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(credential_entry_name(entry(CredentialKind::Counter, 0xf0)), "counter/f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(credential_entry_name(entry(CredentialKind::HardwareKey)), "hw/000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(credential_entry_name(entry(CredentialKind::QuickUnlock)), "qu/000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(credential_entry_name(entry(CredentialKind::SecretKeyPending)), "sk-pending/000102030405060708090a0b0c0d0e0f");
  // The sync device entry belongs to no vault, so its name carries no id, while a secret key
  // without an id has no name at all and gives nullopt.
  EXPECT_EQ(credential_target_name({CredentialKind::SyncDevice, std::nullopt}), "Quorel/sync-device");
  EXPECT_EQ(credential_entry_name({CredentialKind::SecretKey, std::nullopt}), std::nullopt);
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  // The keyring outlives a single test, so each test keeps to ids of its own (1 to 3, 0x40, 0x50,
  // 0x60). A new test that reuses one of them with the same kind could meet entries left behind by
  // another.
  void SetUp() override { keyring_ = &SessionKeyring::get(); }

  // Builds a fresh store for each call. The five-second limit keeps a test from hanging when an
  // unlock request gets no answer.
  static SecretServiceStore store(bool unlock = true) {
    SecretServiceOptions options;
    options.unlock = unlock;
    options.unlock_timeout = std::chrono::seconds(5);
    return SecretServiceStore(options);
  }

  PrivateKeyring* keyring_ = nullptr;
};


TEST_F(SecretServiceStoreTest, WritesReadsReplacesAndRemoves) {
  const auto s = store();
  const auto e = entry(CredentialKind::SecretKey, 1);
  const auto first = bytes_of(17, 1);
  const auto second = bytes_of(9, 2);
  ASSERT_TRUE(s.write(e, first).has_value());
  auto read = s.read(e);
  ASSERT_TRUE(read.has_value());
  // Two layers are checked in turn: the outer one says the call worked, the inner one that the
  // entry exists. Only then may `**read` be used.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(plain(**read), first);

  // Another kind of the same vault and the same kind of another vault are other entries.
  ASSERT_TRUE(s.write(entry(CredentialKind::Counter, 1), second).has_value());
  ASSERT_TRUE(s.write(entry(CredentialKind::SecretKey, 2), second).has_value());
  ASSERT_TRUE(s.write({CredentialKind::SyncDevice, std::nullopt}, second).has_value());
  EXPECT_EQ(plain(**s.read(e)), first);

  ASSERT_TRUE(s.write(e, second).has_value());  // replaced, not added beside
  EXPECT_EQ(plain(**s.read(e)), second);
  EXPECT_EQ(plain(**s.read({CredentialKind::SyncDevice, std::nullopt})), second);

  ASSERT_TRUE(s.remove(e).has_value());
  auto gone = s.read(e);
  // A removed entry is a successful read with nothing in it, not an error.
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(plain(**s.read(entry(CredentialKind::Counter, 1))), second);
}

TEST_F(SecretServiceStoreTest, SizeLimitAndEmptyValue) {
  const auto s = store();
  const auto e = entry(CredentialKind::QuickUnlock, 3);
  const auto largest = bytes_of(kCredentialValueMax);
  ASSERT_TRUE(s.write(e, largest).has_value());
  EXPECT_EQ(plain(**s.read(e)), largest);

  // One byte over the limit is refused before the stored value is touched, which the read after it
  // confirms.
  auto refused = s.write(e, bytes_of(kCredentialValueMax + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(platform_error_text(refused.error()), "portachiavi del sistema non disponibile: valore troppo grande");
  EXPECT_EQ(plain(**s.read(e)), largest);  // nothing was written

  // The empty value overwrites the largest one, and must come back as present with length zero,
  // distinct from a missing entry.
  ASSERT_TRUE(s.write(e, std::span<const std::uint8_t>{}).has_value());
  auto empty = s.read(e);
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value()) << "an empty value read back as missing";
  EXPECT_TRUE((*empty)->empty());
}

TEST_F(SecretServiceStoreTest, MissingEntryReadsNothingAndRemovesCleanly) {
  const auto s = store();
  const auto e = entry(CredentialKind::HardwareKey, 0x40);
  auto read = s.read(e);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  // Removing what is not there counts as success, so callers need not check first.
  EXPECT_TRUE(s.remove(e).has_value());
}

TEST_F(SecretServiceStoreTest, LockedCollectionIsNotMissing) {
  const auto s = store();
  const auto e = entry(CredentialKind::SecretKey, 0x50);
  ASSERT_TRUE(s.write(e, bytes_of(17)).has_value());
  keyring_->lock_default_collection();

  // No prompter on this bus: unlocking fails, and every operation says so.
  for (const bool unlock : {false, true}) {
    const auto locked = store(unlock);
    auto read = locked.read(e);
    ASSERT_FALSE(read.has_value()) << "a locked entry read as " << (read->has_value() ? "present" : "missing");
    EXPECT_EQ(read.error().kind, PlatformErrorKind::Keychain);
    auto removed = locked.remove(e);
    EXPECT_FALSE(removed.has_value());
    auto written = locked.write(e, bytes_of(3));
    EXPECT_FALSE(written.has_value());
  }
  // Calling error() straight away is fine here because the loop above has already shown that this
  // read fails.
  EXPECT_EQ(platform_error_text(store(false).read(e).error()),
            "portachiavi del sistema non disponibile: portachiavi bloccato");

  // Opens the login collection again, with the entry as it was. The session `s` kept is gone with
  // the old daemon.
  keyring_->restart();
  auto again = s.read(e);
  ASSERT_TRUE(again.has_value()) << platform_error_text(again.error());
  ASSERT_TRUE(again->has_value());
  // The original 17 bytes also prove that the refused removals and the refused 3-byte writes
  // changed nothing.
  EXPECT_EQ(plain(**again), bytes_of(17));
}

// The sessions the service holds open: one node each under its session path.
std::size_t service_sessions(const PrivateKeyring& keyring) {
  // Asks over a connection of its own, closed before returning, so the count does not go through
  // the store being measured. A failed or unreadable reply counts as 0.
  GDBusConnection* c = keyring.bus().connect();
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets/session",
                                                "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  std::size_t n = 0;
  if (reply != nullptr) {
    const gchar* xml = nullptr;
    // "&s" lends a pointer into the reply instead of copying, so the reply must be released only
    // after the XML has been parsed.
    g_variant_get(reply, "(&s)", &xml);
    if (GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr)) {
      for (GDBusNodeInfo** node = info->nodes; node != nullptr && *node != nullptr; ++node) ++n;
      g_dbus_node_info_unref(info);
    }
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return n;
}

// Each session costs a key exchange, and the service keeps it until the program ends.
TEST_F(SecretServiceStoreTest, CallsFromManyThreadsShareOneSession) {
  const auto s = store();
  const auto e = entry(CredentialKind::Counter, 0x60);
  ASSERT_TRUE(s.write(e, bytes_of(8)).has_value());
  // Counted after the first write, so the session `s` opened for it is already included and any
  // later growth means an extra one.
  const std::size_t before = service_sessions(*keyring_);

  std::atomic<int> right{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto read = s.read(e);
        // Threads only count correct reads, and the main thread judges the total after joining: 4
        // threads times 5 reads is 20. A failed, missing or wrong read leaves it short.
        if (read && *read && plain(**read) == bytes_of(8)) ++right;
      }
    });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(right.load(), 20);
  ASSERT_TRUE(s.write(e, bytes_of(4)).has_value());
  ASSERT_TRUE(s.remove(e).has_value());
  EXPECT_EQ(service_sessions(*keyring_), before);
}

std::vector<std::string> env_with_bus(const PrivateBus& bus, const std::string& address) {
  auto env = bus.env();
  // Overwrites the last entry by position, not by name, so this relies on env() putting the bus
  // address last.
  env.back() = "DBUS_SESSION_BUS_ADDRESS=" + address;
  return env;
}

// Each probe runs in a process of its own: a process keeps the first session bus it reached.
TEST(SecretServiceStoreAbsent, NoServiceOrNoBus) {
  PrivateBus bus;
  EXPECT_EQ(keyring_testing::run_capture({QUOREL_CREDENTIAL_STORE_PROBE}, bus.env()),
            "error: portachiavi del sistema non disponibile: nessun Secret Service in ascolto\n");
  // Here the address names a socket path with no bus behind it, which must give a different
  // message from a working bus without the service.
  EXPECT_EQ(keyring_testing::run_capture({QUOREL_CREDENTIAL_STORE_PROBE},
                                 env_with_bus(bus, "unix:path=" + (bus.root() / "no-bus").string())),
            "error: portachiavi del sistema non disponibile: bus di sessione non raggiungibile\n");
}

// Drops every call addressed to this connection, so its name owner never answers.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // A filter that returns null drops the message and must release it itself. Without this, GDBus
  // would answer an unknown call with an error and the caller would not have to wait. Replies
  // still pass, so this connection's own RequestName call can complete.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

TEST(SecretServiceStoreAbsent, SilentServiceTimesOut) {
  PrivateBus bus;
  GDBusConnection* silent = bus.connect();
  // Installed before the name is requested, so no call can slip in and be answered once the name
  // is owned.
  g_dbus_connection_add_filter(silent, swallow_calls, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(silent, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keyring_testing::run_capture({QUOREL_CREDENTIAL_STORE_PROBE, "300"}, bus.env()),
            "error: portachiavi del sistema non disponibile: il servizio non risponde\n");
  // The bound covers the start of the probe process as well, so it is far looser than the wait
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The connection stays open until the probe has finished, because closing it gives up the name
  // and the case would turn into an absent service.
  g_dbus_connection_close_sync(silent, nullptr, nullptr);
  g_object_unref(silent);
}

}  // namespace
}  // namespace quorel::platform
