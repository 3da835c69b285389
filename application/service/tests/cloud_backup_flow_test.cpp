// Server backups end to end against the local account server: upload, list, download and restore
// as a new vault; a paused device; cut, mislabelled and oversize downloads.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backup_ops_internal.hpp"
#include "cloud_backup_internal.hpp"
#include "locking_internal.hpp"
#include "sync_account_internal.hpp"
#include "sync_state_internal.hpp"
#include "quorel/service/testing/account_server.hpp"
#include "cloud_fixture.hpp"

namespace quorel::service::test {
namespace {

using Shape = AccountServer::DownloadShape;

// Joins a real service to the local account server over loopback HTTP. Linking and opening a vault
// are left to each test, since some need a link without an open vault.
class CloudBackupFlowTest : public CloudVaultTest {
 protected:
  AccountServer server;

  void SetUp() override {
    // The server follows the test's hand-moved clock, so times it checks or returns agree with the
    // service's. The lambda holds its own copy of the clock pointer.
    server.clock([c = clock] { return c->unix_now(); });
    auto adapters = d.adapters();
    adapters.sync_transport = std::make_shared<LoopbackSyncTransport>();
    start_with(std::move(adapters), "1.4.2");
    // The server's port is known at run time, so its origin is put in the service after the start
    // and before the first request.
    service->cloud.origin = server.origin();
  }

  // Plays both sides of linking: the service asks for a code, the server approves it as the user
  // would in the browser, and one poll completes the link. Returns the id the server gave the
  // device, which a test can use to pause it.
  std::string link() {
    auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
    EXPECT_TRUE(ticket) << (ticket ? "" : ticket.error().message);
    const std::string id = server.approve(ticket->code);
    auto polled = sync_link_poll_run(*service);
    EXPECT_TRUE(polled && polled->state == records::LinkPollState::Approved);
    return id;
  }
};

TEST_F(CloudBackupFlowTest, UploadListDownloadAndRestoreAsANewVault) {
  link();
  open_shared();
  auto sent = cloud_backup_now_run(*service);
  // The server's first refusal is added to the message, because the client's error alone does not
  // tell which check failed.
  ASSERT_TRUE(sent) << sent.error().message << (server.refusals().empty() ? "" : server.refusals().front());
  EXPECT_FALSE(sent->unchanged) << "201: a new copy";
  EXPECT_EQ(sent->entry.vault_id, core::id_to_hex(vault));
  EXPECT_EQ(sent->entry.local_vault_name, "Prova");
  EXPECT_EQ(sent->entry.app_version, "1.4.2");
  EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
  ASSERT_EQ(server.backups().size(), 1u);
  EXPECT_EQ(record().last_upload_at, clock->unix_now());
  // The folder the backup was built in is gone once the upload has ended.
  EXPECT_TRUE(work_entries().empty());

  auto listed = cloud_backup_list_run(*service);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, sent->entry.id);
  EXPECT_EQ((*listed)[0].local_vault_name, "Prova");

  // The computer lost its vault: the server copy comes back as a new vault, without one open.
  lock_vault(*service);
  std::filesystem::remove(file);
  records::RestoreCredentials credentials;
  credentials.password = secret(kPassword);
  auto restored = cloud_backup_restore_run(*service, sent->entry.id, records::RestoreStrategy::NewVault, credentials, {});
  ASSERT_TRUE(restored) << restored.error().message;
  ASSERT_TRUE(restored->vault);
  // The same id as the lost vault: the copy is that vault's own backup, so the master password
  // alone opens it and no new one is asked for.
  EXPECT_EQ(restored->vault->id, core::id_to_hex(vault));
  EXPECT_TRUE(std::filesystem::exists(restored->vault->path));
  EXPECT_FALSE(credentials.password);
  EXPECT_TRUE(work_entries().empty()) << "the downloaded copy is removed";

  ASSERT_TRUE(cloud_backup_delete_run(*service, sent->entry.id));
  EXPECT_TRUE(server.backups().empty());
  EXPECT_TRUE(cloud_backup_list_run(*service)->empty());
}

TEST_F(CloudBackupFlowTest, APausedDeviceIsRecordedWithTheVaultsLastError) {
  const std::string self = link();
  open_shared();
  server.device_pause(self, std::nullopt);
  auto sent = cloud_backup_now_run(*service);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::SyncDevicePaused);
  // The server's refusal is kept in two places: the device's state, which stops later uploads, and
  // the vault's last error, which the user sees.
  EXPECT_EQ(sync_state_load(*service).value()->last_state, SyncDeviceState::Paused);
  EXPECT_EQ(record().last_error, ErrorKind::SyncDevicePaused);
  EXPECT_EQ(record().last_attempt_at, clock->unix_now());
  EXPECT_FALSE(record().last_upload_at);
  EXPECT_TRUE(work_entries().empty());
  // Ten spacings later both the wait after a failure and the wait between uploads are over, so it
  // is the pause that keeps the backup from being due.
  EXPECT_FALSE(cloud_backup_due(*service, clock->unix_now() + 10 * kCloudUploadSpacing));
}

TEST_F(CloudBackupFlowTest, CutMislabelledAndOversizeDownloadsLeaveNothingBehind) {
  link();
  // 10,000 bytes, so that a cut after 4000 falls well inside the body.
  const std::string bytes(10'000, 'b');
  const std::string id = server.backup_add({.id = {}, .device = {}, .vault = std::string(32, 'a'), .created_at = 1,
                                            .uploaded_at = 2, .app_version = {}, .size = 0, .sha256 = {},
                                            .weekly = false, .data = bytes});
  struct Case {
    const char* what;
    Shape shape;
    ErrorKind kind;
  };
  // A body that ends early is a connection fault and can be tried again, with or without a length
  // known beforehand. A body that arrives whole but has a wrong or empty digest is an invalid
  // backup.
  const std::vector<Case> cases = {
      {"cut short", Shape{.cut_after = 4000, .sha256_header = {}, .zeros = {}, .chunked = false}, ErrorKind::SyncOffline},
      {"cut short, chunked", Shape{.cut_after = 4000, .sha256_header = {}, .zeros = {}, .chunked = true},
       ErrorKind::SyncOffline},
      {"wrong digest", Shape{.cut_after = {}, .sha256_header = std::string(64, '0'), .zeros = {}, .chunked = false},
       ErrorKind::BackupInvalid},
      {"no digest", Shape{.cut_after = {}, .sha256_header = std::string(), .zeros = {}, .chunked = false},
       ErrorKind::BackupInvalid},
  };
  for (const auto& c : cases) {
    server.download_shape(c.shape);
    records::RestoreCredentials credentials;
    // Set anew in each round, as the restore wipes the credentials it is given.
    credentials.password = secret(kPassword);
    auto got = cloud_backup_restore_run(*service, id, records::RestoreStrategy::NewVault, credentials, {});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what << ": " << got.error().message;
    EXPECT_TRUE(work_entries().empty()) << c.what;
  }
  // The limit, at a size a test can afford: exact passes, one byte more fails, with or without a length.
  for (const bool chunked : {false, true}) {
    // 20,000 bytes equal the limit passed below and are accepted; 20,001 are one too many. The
    // chunked round has no length to refuse at the start, so the bytes have to be counted as they
    // come.
    for (const std::uint64_t size : {std::uint64_t{20'000}, std::uint64_t{20'001}}) {
      server.download_shape(Shape{.cut_after = {}, .sha256_header = {}, .zeros = size, .chunked = chunked});
      TempFolder folder;
      auto got = cloud_backup_download(*service, id, folder.path(), 20'000);
      if (size == 20'000) {
        EXPECT_TRUE(got) << chunked << ": " << (got ? "" : got.error().message);
      } else {
        ASSERT_FALSE(got) << chunked;
        EXPECT_EQ(got.error().message, "backup scaricato non valido: troppo grande") << chunked;
      }
    }
  }
  EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
}

// While a server copy travels, another program on this computer unlinks it and links it anew: the
// transfer's contact, made as the old device, is not recorded on the new one.
class CloudTransferTest : public CloudBackupFlowTest {
 protected:
  const CredentialEntry entry{CredentialKind::SyncDevice, std::nullopt};

  // Reads the identity straight from the credential store and not from the service, so it shows
  // what another program would find there.
  SyncIdentity stored() { return sync_identity_decode(d.store->raw(entry).value(), server.origin()).value(); }

  // Links, then exchanges the stored identity while the server handles the next request to the
  // endpoint, so the transfer ends with another device in the store than the one it began with.
  // The transfer itself must still succeed.
  void relinked_during(const char* endpoint, const std::function<AppResult<void>()>& transfer) {
    const std::string other_device = "0b5e1c9a-7d3f-4e2a-9c61-5f8e2d4a7b10";
    link();
    open_shared();
    clock->advance(std::chrono::seconds(400));  // far enough for a contact to reach the store
    const auto before = stored();
    server.on_next(endpoint, [&] {
      // A copy of the old identity with another device id: the last contact stays equal, so any
      // change to it afterwards comes from the transfer.
      SyncIdentity other = before;
      other.device_id = other_device;
      const auto encoded = sync_identity_encode(other);
      d.store->raw_set(entry, {encoded.begin(), encoded.end()});
    });
    const auto done = transfer();
    ASSERT_TRUE(done) << done.error().message;
    // Proves that the hook ran; without it the contact check below could pass for the wrong
    // reason.
    EXPECT_EQ(stored().device_id, other_device) << "the other program's link was not made mid-transfer";
    EXPECT_EQ(stored().last_contact_at, before.last_contact_at) << "the old device's contact was recorded on the new one";
  }
};

TEST_F(CloudTransferTest, AnUploadRecordsItsContactOnlyOnTheDeviceThatMadeIt) {
  relinked_during(AccountServer::kBackupUpload, [&]() -> AppResult<void> {
    auto sent = cloud_backup_now_run(*service);
    if (!sent) return std::unexpected(sent.error());
    return {};
  });
}

TEST_F(CloudTransferTest, ADownloadRecordsItsContactOnlyOnTheDeviceThatMadeIt) {
  // Put on the server before linking; its content need not be a real backup, because the download
  // checks the digest and does not open the file.
  const std::string copy = server.backup_add({.id = {}, .device = {}, .vault = std::string(32, 'a'), .created_at = 1,
                                              .uploaded_at = 2, .app_version = {}, .size = 0, .sha256 = {},
                                              .weekly = false, .data = std::string(100, 'c')});
  TempFolder folder;
  relinked_during(AccountServer::kBackupDownload, [&]() -> AppResult<void> {
    auto got = cloud_backup_download(*service, copy, folder.path(), kCloudDownloadLimit);
    if (!got) return std::unexpected(got.error());
    return {};
  });
}

}  // namespace
}  // namespace quorel::service::test
