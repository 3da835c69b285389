// Server-backup transfers over loopback through the curl transport: a 100 MiB backup uploaded and
// downloaded, with the resident memory each transfer adds at its peak (flat: streamed, not held
// whole), beside curl moving the same bytes to the same server with the same headers.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quorel/adapters/sync_transport.hpp"
#include "quorel/service/backup_helpers.hpp"
#include "quorel/service/cloud_backup.hpp"
#include "quorel/service/sync_account.hpp"
#include "quorel/service/sync_request.hpp"
#include "quorel/service/testing/account_server.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/create.hpp"

namespace {

using namespace quorel;
using service::testing::AccountServer;

constexpr std::uint64_t kBackupBytes = 100ull << 20;

// One linked service, one server keeping its copies in a folder, one 100 MiB copy on it.
struct CloudRig {
  service::testing::TempFolder tmp;
  AccountServer server;
  service::testing::Doubles doubles;
  std::shared_ptr<service::AppService> service;
  std::string copy;
  std::filesystem::path file;

  CloudRig() {
    std::filesystem::create_directories(tmp / "server");
    server.backup_folder(tmp / "server");
    service::ServiceFolders folders;
    folders.vaults = tmp / "vaults";
    folders.app_version = "1.0.0";
    folders.app_folder = tmp / "app";
    auto adapters = doubles.adapters();
    adapters.sync_transport =
        std::make_shared<adapters::CurlSyncTransport>(adapters::SyncTransportOptions{.allow_loopback_http = true, .ca_file = {}});
    service = service::service_new(std::move(folders), std::move(adapters));
    service->cloud.origin = server.origin();
    auto ticket = service::sync_link_start_run(*service, records::NotesLanguage::It, false);
    if (!ticket) throw std::runtime_error("link");
    server.approve(ticket->code);
    if (!service::sync_link_poll_run(*service)) throw std::runtime_error("poll");
    copy = server.backup_add({.id = {}, .device = {}, .vault = std::string(32, 'a'), .created_at = 1, .uploaded_at = 2,
                              .app_version = {}, .size = 0, .sha256 = {}, .weekly = false,
                              .data = std::string(kBackupBytes, 'q')});
    // The upload: a real backup container (the server reads its header), filled out to 100 MiB.
    auto kdf = core::kdf_params_default();
    if (!kdf) throw std::runtime_error("kdf");
    auto vault = storage::create_vault(tmp / "v.quorel", "Password-di-prova-1234", *kdf);
    if (!vault) throw std::runtime_error("vault");
    std::filesystem::create_directories(tmp / "made");
    storage::BackupRequest request;
    request.destination = tmp / "made";
    request.vault_name = "cassaforte";
    request.app_version = "1.0.0";
    request.created_at = 1'750'000'000;
    request.local_time = service::backup_local_time(service::local_datetime_at(request.created_at));
    file = bench::check(storage::create_backup(vault->db, request)).path;
    const auto made = std::filesystem::file_size(file);
    if (made < kBackupBytes) std::ofstream(file, std::ios::binary | std::ios::app) << std::string(kBackupBytes - made, 'f');
  }

  // The headers a request of the service carries, for curl.
  std::vector<std::pair<std::string, std::string>> headers(service::SyncMethod method, const std::string& path,
                                                           const service::SyncRequestBody& body) {
    service::DeviceKey key;
    auto creds = service::sync_device_credentials(*service);
    if (!creds) throw std::runtime_error("credentials");
    key = service::device_key_from_seed(creds->seed);
    std::optional<core::SecretArray<32>> token;
    {
      std::lock_guard lock(service->sync.session_lock);
      if (service->sync.session) token = service->sync.session->token;
    }
    if (!token) throw std::runtime_error("session");
    auto built = service::sync_request_build(*service, method, path, body,
                                             method == service::SyncMethod::Post ? &key : nullptr, &*token, true);
    if (!built) throw std::runtime_error("build");
    return built->headers;
  }
};

CloudRig& rig() {
  static CloudRig made;
  return made;
}

void curl_run(const std::vector<std::string>& args) {
  std::string line = "curl -s -f -o /dev/null";
  for (const auto& a : args) line += " '" + a + "'";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("curl");
}

void BM_CloudDownload(benchmark::State& state) {
  auto& r = rig();
  double peak = 0;
  for (auto _ : state) {
    service::testing::TempFolder folder;
    peak = std::max(peak, bench::peak_mib([&] {
      if (!service::cloud_backup_download(*r.service, r.copy, folder.path(), service::kCloudDownloadLimit))
        throw std::runtime_error("download");
    }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBackupBytes));
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_CloudDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CurlDownload(benchmark::State& state) {
  auto& r = rig();
  std::vector<std::string> args;
  for (const auto& [n, v] : r.headers(service::SyncMethod::Get, "/v1/backup/" + r.copy, {}))
    args.push_back("-H" + n + ": " + v);
  args.push_back(r.server.origin() + "/v1/backup/" + r.copy);
  // To a file, as the service's download writes one.
  args.push_back("-o" + (r.tmp / "curl.out").string());
  for (auto _ : state) curl_run(args);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBackupBytes));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CloudUpload(benchmark::State& state) {
  auto& r = rig();
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = service::cloud_tmp_dir_create(r.tmp / "work");
    if (!folder) throw std::runtime_error("folder");
    std::filesystem::create_hard_link(r.file, *folder / "b.quorel-backup");
    service::StagedBackup staged{*folder, *folder / "b.quorel-backup", core::Id{}, 1};
    state.ResumeTiming();
    peak = std::max(peak, bench::peak_mib([&] {
      if (!service::cloud_backup_upload(*r.service, staged, r.service->now())) throw std::runtime_error("upload");
    }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBackupBytes));
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_CloudUpload)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CurlUpload(benchmark::State& state) {
  auto& r = rig();
  service::SyncRequestBody body;
  body.kind = service::SyncRequestBody::Kind::Upload;
  body.upload_path = r.file.string();
  body.upload_size = std::filesystem::file_size(r.file);
  {
    std::ifstream in(r.file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    crypto_hash_sha256(body.upload_sha256.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::vector<std::string> args{"-XPOST", "-T" + r.file.string(), "-HExpect:"};
  for (const auto& [n, v] : r.headers(service::SyncMethod::Post, "/v1/backup", body)) args.push_back("-H" + n + ": " + v);
  args.push_back(r.server.origin() + "/v1/backup");
  for (auto _ : state) curl_run(args);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBackupBytes));
}
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
