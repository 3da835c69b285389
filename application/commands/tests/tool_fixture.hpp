#pragma once
// A real service with the in-memory adapters and a clock moved by hand, behind the program's
// command table; a vault can be opened by its key, without key derivation.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "envelopes.hpp"
#include "harness.hpp"
#include "quorel/commands/command_table.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/registry.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/unlock.hpp"

namespace quorel::commands::testing {


// The RFC 6238 seed for SHA-1 ("12345678901234567890") in Base32, as an 8-digit otpauth URI.
inline constexpr std::string_view kRfcTotp =
    "otpauth://totp/Prova:mario?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8&period=30&algorithm=SHA1";

class ToolCommandsTest : public ::testing::Test {
 protected:
  ToolCommandsTest() : harness_(command_table()) {
    auto folders = service_folders_in(tmp_.path());
    service::ServiceOptions options;
    options.clock = clock_;
    service_ = service::service_new(std::move(folders), doubles_.adapters(), std::move(options));
    harness_.host().state().register_service(service_);
  }

  std::string reply(std::string_view command, std::string_view payload = "{}") {
    return harness_.reply(harness_.send(std::string(command), payload));
  }
  std::string rejection(std::string_view command, std::string_view payload) {
    return harness_.rejection(harness_.send(std::string(command), payload));
  }

  // A vault made without key derivation, opened by its key as the session.
  void open_vault() {
    const auto path = tmp_ / "Quorel" / "vaults" / "Prova.quorel";
    std::filesystem::create_directories(path.parent_path());
    auto made = service::testing::vault_file_make(path);
    auto header = storage::open_vault(path);
    ASSERT_TRUE(header);
    auto db = storage::vault_open_with_key(*header, made.vmk);
    ASSERT_TRUE(db);
    auto info = service::vault_info_build(*service_, *header);
    service::VaultSession session{header->path, std::move(*db), std::move(info), std::nullopt, {}};
    ASSERT_TRUE(service::session_set(*service_, std::move(session)));
  }

  // Saves a login through the command and answers its id.
  std::string save_login(std::string_view fields) {
    const std::string got = reply("item_save", R"({"item":{"kind":"login",)" + std::string(fields) + "}}");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(got, m, std::regex(R"re(^\{"ok":true,"data":\{"id":"([0-9a-f]{32})")re")))
        << "item_save failed";
    return m.empty() ? std::string() : std::string(m[1]);
  }

  void breach_check_enable() {
    service::testing::settings_edit(*service_, [](service::Settings& s) { s.breach_check = true; });
  }

  std::chrono::nanoseconds last_activity() {
    std::lock_guard lock(service_->activity_lock);
    return service_->last_activity;
  }

  service::testing::TempFolder tmp_;
  service::testing::Doubles doubles_;
  std::shared_ptr<service::testing::ManualClock> clock_ = std::make_shared<service::testing::ManualClock>();
  std::shared_ptr<service::AppService> service_;
  Harness harness_;
};

}  // namespace quorel::commands::testing
