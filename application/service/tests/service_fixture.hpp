/*
 * Supplies the base fixture and file helpers for the service tests. A test first adjusts the
 * members it cares about, such as the hooks or the application folder switch, then calls start,
 * which copies them into a new service. The helpers that create, unlock or look at the session
 * dereference that service, so they must come after start.
 */
#pragma once
// A service on a private application folder with the in-memory adapters and a hand-moved clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "create_internal.hpp"
#include "locking_internal.hpp"
#include "registry_internal.hpp"
#include "quorel/service/service.hpp"
#include "state_files_internal.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "unlock_internal.hpp"
#include "print.hpp"

namespace quorel::service::test {

using namespace quorel::service::testing;

// Test-only credentials; they protect nothing.
inline constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";

// A file that cannot be opened reads as an empty string, so an empty answer does not prove that
// the file exists.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Answers 0 when stat fails. It follows links, and the mask drops the file type and the setuid,
// setgid and sticky bits.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

inline core::SecretString secret(std::string_view text) { return core::SecretString(text); }

class ServiceTest : public ::testing::Test {
 protected:
  // Must stay declared before app and vaults, whose initialisers read it.
  TempFolder tmp;
  std::filesystem::path app = tmp / "Quorel";
  std::filesystem::path vaults = app / "vaults";
  Doubles d;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ServiceHooks hooks;
  bool with_app_folder = true;
  std::shared_ptr<AppService> service;

  AppService& start() { return start_with(d.adapters()); }

  // The service on the test's folders, clock and hooks, with the adapters given.
  AppService& start_with(Adapters adapters, std::string_view version = "0.1.0") {
    ServiceFolders folders;
    folders.vaults = vaults;
    folders.app_version = std::string(version);
    if (with_app_folder) folders.app_folder = app;
    ServiceOptions options;
    options.clock = clock;
    options.hooks = hooks;
    // On a second start the new service is built before the old pointer is let go; references from
    // the earlier start may then dangle.
    service = service_new(std::move(folders), std::move(adapters), std::move(options));
    return *service;
  }

  // A new vault through the service (one key derivation); answers its id text and Secret Key text.
  std::pair<std::string, std::string> create(std::string_view name) {
    auto made = vault_create_run(*service, name, secret(kPassword));
    // Throws because the fatal ASSERT macros of GoogleTest work only in functions returning void.
    if (!made) throw std::runtime_error("create: " + made.error().message);
    return {made->vault.id, std::string(made->secret_key.view())};
  }

  AppResult<records::UnlockResult> unlock(const std::string& id, std::optional<std::string> secret_key = std::nullopt,
                                  records::UnlockOptions options = {}, std::string_view password = kPassword) {
    std::optional<core::SecretString> sk;
    if (secret_key) sk = secret(*secret_key);
    return vault_unlock_run(*service, id, secret(password), sk, options);
  }

  bool is_open() {
    std::lock_guard lock(service->session_lock);
    return service->session.has_value();
  }

  core::Id id_of(const std::string& hex) {
    auto id = id_from_hex_for_tests(hex);
    return id;
  }

  static core::Id id_from_hex_for_tests(const std::string& hex) {
    core::Id id{};
    // Two hex digits make one byte: "0a1f..." gives id[0] = 10 and id[1] = 31. The text needs 32
    // digits; below 31 substr or stoi throws, and digits past 32 are ignored.
    for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return id;
  }
};

}  // namespace quorel::service::test
