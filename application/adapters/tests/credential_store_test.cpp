// The service's credential store on the Secret Service: the platform's errors keep their texts
// on the way up, and the entries the service names reach a real keyring.

#include <gtest/gtest.h>

#include "private_keyring.hpp"
#include "quorel/adapters/credential_store.hpp"
#include "quorel/adapters/platform_error.hpp"

namespace quorel::adapters {
namespace {

using platform::PlatformError;
using platform::PlatformErrorKind;

// Runs platform errors through the mapping and compares both the kind and the finished text.
// HardwareKey is not in the list; the mapping treats it separately by filling in the nested device
// error.
TEST(PlatformErrorMapping, TheServiceShowsThePlatformsText) {
  using K = PlatformErrorKind;
  std::vector<PlatformError> errors = {
      PlatformError::os("avvio del monitor di sessione", 11),
      PlatformError::keychain("valore troppo grande"),
      PlatformError::of(K::CorruptEntry),
      PlatformError::rollback(9, 4),
      PlatformError::of(K::ClipboardBusy),
      PlatformError::clear_delay(10, 90),
      PlatformError::of(K::UnsupportedWindow),
      PlatformError::of(K::NotMainThread),
      PlatformError::of(K::Unsupported),
      PlatformError::of(K::NoDataDir),
      PlatformError::of(K::InvalidVaultName, "il nome è vuoto"),
      PlatformError::of(K::Io, "permission denied"),
      PlatformError::of(K::Random),
      PlatformError::of(K::InvalidImage, "formato non riconosciuto"),
  };
  for (const auto& e : errors) {
    const auto mapped = service_error_from_platform(e);
    // Pins the order of the two enums: for these kinds, the service's number is the platform's
    // minus one. Inserting a kind in only one enum breaks this for the kinds after it.
    EXPECT_EQ(static_cast<int>(mapped.kind), static_cast<int>(e.kind) - 1) << platform::platform_error_debug(e);
    // Comparing the rendered texts also catches a lost or swapped field wherever the text prints
    // it, for example the 9 and 4 given to the rollback error.
    EXPECT_EQ(service::platform_error_text(mapped), platform::platform_error_text(e)) << platform::platform_error_debug(e);
  }
}

class SecretServiceCredentialStoreTest : public ::testing::Test {
 protected:
  // Fetches the shared test keyring before a test body runs, so that it is in place before the
  // first store call.
  void SetUp() override { platform::keyring_testing::SessionKeyring::get(); }
};


TEST_F(SecretServiceCredentialStoreTest, EntriesRoundTrip) {
  SecretServiceCredentialStore store;
  core::Id id{};
  id[15] = 9;
  const service::CredentialEntry counter{service::CredentialKind::Counter, id};
  const service::CredentialEntry device{service::CredentialKind::SyncDevice, std::nullopt};
  // The zero bytes in the middle matter: a value handled as a C string would be cut after the 1,
  // and the comparison below would fail.
  const std::vector<std::uint8_t> value = {1, 0, 0, 0, 0, 0, 0, 0, 42};
  ASSERT_TRUE(store.write(counter, value).has_value());
  // An empty value with no vault id must still create an entry; the read below expects it to be
  // present with zero length, not absent.
  ASSERT_TRUE(store.write(device, std::span<const std::uint8_t>{}).has_value());
  auto read = store.read(counter);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*read)->begin(), (*read)->end()), value);
  auto empty = store.read(device);
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  ASSERT_TRUE(store.remove(counter).has_value());
  // Reading a removed entry succeeds with an empty optional. Dereferencing the outer result relies
  // on that, since a failed read would hold no optional to ask.
  EXPECT_FALSE(store.read(counter)->has_value());

  // A value of 2561 bytes is too large for the store. The message checked below joins the
  // service's keyring wording with the platform's own text, so it covers the whole path of an
  // error up to the user.
  auto refused = store.write(counter, std::vector<std::uint8_t>(2561));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(service::app_error_from_platform(refused.error()).message,
            "portachiavi del sistema non disponibile: valore troppo grande");
}

}  // namespace
}  // namespace quorel::adapters
