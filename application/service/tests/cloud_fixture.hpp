#pragma once
// The server-backup tests' fixture: an open vault, with its server-backup record and the work
// folder read back.

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "cloud_backup_internal.hpp"
#include "open_vault_fixture.hpp"

namespace quorel::service::test {

class CloudVaultTest : public OpenVaultTest {
 protected:
  records::CloudVaultState record() {
    std::lock_guard lock(service->cloud.lock);
    return cloud_state_get(service->cloud.state.vaults, vault);
  }

  // Entries of the work folder ("cloud-tmp"), none when it does not exist.
  std::vector<std::string> work_entries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(app / "cloud-tmp", ec)) out.push_back(e.path().string());
    return out;
  }
};

}  // namespace quorel::service::test
