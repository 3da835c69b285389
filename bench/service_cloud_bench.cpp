// Server backups over loopback: a large backup uploaded to and downloaded from the local account
// server through the program's own HTTP transport, beside `curl` moving the same file with the same
// headers to the same server. Counters: the program's and curl's rates (MiB/s) and how far the
// process's resident peak rose during one transfer (MiB), which stays flat as the size grows when
// the transfer is streamed. The server lives in this process and keeps its copies in a folder, so
// the peak is the client's and the server's together: an upper bound for the client.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quorel/adapters/sync_transport.hpp"
#include "quorel/service/cloud_backup.hpp"
#include "quorel/service/create.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/sync_account.hpp"
#include "quorel/service/testing/account_server.hpp"
#include "quorel/service/testing/doubles.hpp"

extern char** environ;

namespace {

using namespace quorel;
using namespace quorel::service;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bench-only value; it protects nothing.
constexpr std::string_view kBenchPassword = "Bench-Pioppo-Laguna-Faro-2042";

// Forwards to the real transport and keeps the headers of the last request of each method, so
// curl can repeat the very request (session token and signature included).
class KeepingTransport final : public SyncTransport {
 public:
  explicit KeepingTransport(std::shared_ptr<SyncTransport> inner) : inner_(std::move(inner)) {}
  std::optional<SyncHttpReply> send(const SyncHttpRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      last_[request.method] = {request.url, request.headers};
    }
    return inner_->send(request);
  }
  std::pair<std::string, std::vector<std::pair<std::string, std::string>>> last(const std::string& method) {
    std::lock_guard lock(mutex_);
    return last_[method];
  }

 private:
  std::shared_ptr<SyncTransport> inner_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> last_;
};

struct CloudFixture {
  testing::TempFolder tmp;
  testing::AccountServer server;
  testing::Doubles doubles;
  std::shared_ptr<KeepingTransport> transport;
  std::shared_ptr<AppService> service;
  fs::path large;  // a backup container grown to the size measured
  core::Id vault{};
  std::uint64_t counter = 0;
};

// A linked service with an open vault, and that vault's server backup grown to `mib` MiB with
// filler after its header (the server reads only the header; the client hashes and sends it all).
std::unique_ptr<CloudFixture> cloud_fixture(std::int64_t mib) {
  auto f = std::make_unique<CloudFixture>();
  fs::create_directories(f->tmp / "server");
  f->server.backup_folder(f->tmp / "server");
  f->server.repeated_signatures_allowed(true);  // curl sends the program's last upload again
  ServiceFolders folders;
  folders.app_folder = f->tmp / "app";
  folders.vaults = f->tmp / "app" / "vaults";
  folders.sync_origin = f->server.origin();
  folders.app_version = "bench";
  Adapters adapters = f->doubles.adapters();
  adapters::SyncTransportOptions options;
  options.allow_loopback_http = true;
  f->transport = std::make_shared<KeepingTransport>(std::make_shared<adapters::CurlSyncTransport>(options));
  adapters.sync_transport = f->transport;
  f->service = service_new(std::move(folders), std::move(adapters));
  if (!f->service) return nullptr;
  if (!vault_create_run(*f->service, "Banco", core::SecretString(kBenchPassword))) return nullptr;
  auto ticket = sync_link_start_run(*f->service, records::NotesLanguage::It, false);
  if (!ticket || f->server.approve(ticket->code).empty() || !sync_link_poll_run(*f->service)) return nullptr;

  auto built = cloud_backup_build(*f->service);
  if (!built) return nullptr;
  f->vault = built->vault_id;
  f->counter = built->counter;
  f->large = f->tmp / "large.quorel-backup";
  fs::copy_file(built->file, f->large);
  built->folder.release();
  std::ofstream out(f->large, std::ios::binary | std::ios::app);
  std::vector<char> block(1 << 20);
  randombytes_buf(block.data(), block.size());
  for (std::int64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return out ? std::move(f) : nullptr;
}

// A fresh work folder holding a copy of the large file, as a staged backup (the upload removes it).
std::optional<StagedBackup> staged_copy(CloudFixture& f) {
  auto folder = cloud_tmp_dir_create(*f.service->cloud.temp_folder);
  if (!folder) return std::nullopt;
  const fs::path file = folder->path() / "server.quorel-backup";
  StagedBackup staged{std::move(*folder), file, f.vault, f.counter};
  fs::copy_file(f.large, staged.file);
  return staged;
}

// Runs curl with these arguments; the headers go through a private file, not the command line.
bool curl_run(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& headers,
              const fs::path& output, std::vector<std::string> args) {
  // The file carries the session token: made private before anything is written to it.
  const fs::path header_file = dir / "curl-headers";
  {
    std::string text;
    for (const auto& [n, v] : headers) {
      if (n != "Content-Length") text += n + ": " + v + "\n";
    }
    text += "Expect:\n";  // no 100-continue round trip, as the program sends none
    text += "User-Agent: Quorel-Vedu\n";  // the account server speaks only to the program's own
    const int fd = ::open(header_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      fs::remove(header_file);
      return false;
    }
  }
  std::vector<std::string> argv_text{"curl", "--silent", "--fail", "--output", output.string(), "--header",
                                     "@" + header_file.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    fs::remove(header_file);
    return false;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove(header_file);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double mib_per_s(std::uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(took).count();
}

void BM_CloudUploadLoopback(benchmark::State& state) {
  auto f = cloud_fixture(state.range(0));
  if (!f) {
    state.SkipWithError("fixture");
    return;
  }
  const std::uint64_t size = fs::file_size(f->large);
  double peak = 0;
  Clock::duration ours{};
  Clock::duration theirs{};
  for (auto _ : state) {
    auto staged = staged_copy(*f);
    if (!staged) {
      state.SkipWithError("staging");
      return;
    }
    malloc_trim(0);
    const std::int64_t base = bench::peak_start();
    const auto start = Clock::now();
    auto sent = cloud_backup_upload(*f->service, std::move(*staged), 0);
    const auto took = Clock::now() - start;
    peak = std::max(peak, static_cast<double>(bench::peak_growth_kib(base)) / 1024.0);
    if (!sent) {
      state.SkipWithError("upload failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ours += took;

    // The same request again by curl, within the signature's time window.
    auto [url, headers] = f->transport->last("POST");
    const auto curl_start = Clock::now();
    if (!curl_run(f->tmp.path(), headers, "/dev/null", {"--request", "POST", "--upload-file", f->large.string(), url})) {
      state.SkipWithError("curl upload failed");
      return;
    }
    theirs += Clock::now() - curl_start;
  }
  const auto n = static_cast<std::uint64_t>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(size * n));
  state.counters["ours_MiB/s"] = mib_per_s(size * n, ours);
  state.counters["curl_MiB/s"] = mib_per_s(size * n, theirs);
  state.counters["rss_peak_growth_MiB"] = peak;
}
BENCHMARK(BM_CloudUploadLoopback)->Arg(10)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CloudDownloadLoopback(benchmark::State& state) {
  auto f = cloud_fixture(state.range(0));
  if (!f) {
    state.SkipWithError("fixture");
    return;
  }
  auto staged = staged_copy(*f);
  if (!staged) {
    state.SkipWithError("staging");
    return;
  }
  auto sent = cloud_backup_upload(*f->service, std::move(*staged), 0);
  if (!sent) {
    state.SkipWithError("upload failed");
    return;
  }
  const std::string id = sent->entry.id;
  const std::uint64_t size = fs::file_size(f->large);
  double peak = 0;
  Clock::duration ours{};
  Clock::duration theirs{};
  for (auto _ : state) {
    auto folder = cloud_tmp_dir_create(f->tmp / "down");
    if (!folder) {
      state.SkipWithError("work folder");
      return;
    }
    malloc_trim(0);
    const std::int64_t base = bench::peak_start();
    const auto start = Clock::now();
    auto got = cloud_backup_download(*f->service, id, folder->path(), kCloudDownloadLimit);
    const auto took = Clock::now() - start;
    peak = std::max(peak, static_cast<double>(bench::peak_growth_kib(base)) / 1024.0);
    if (!got || fs::file_size(*got) != size) {
      state.SkipWithError("download failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ours += took;
    folder->release();

    auto [url, headers] = f->transport->last("GET");
    const fs::path target = f->tmp / "curl.quorel-backup";
    const auto curl_start = Clock::now();
    if (!curl_run(f->tmp.path(), headers, target, {url})) {
      state.SkipWithError("curl download failed");
      return;
    }
    theirs += Clock::now() - curl_start;
    fs::remove(target);
  }
  const auto n = static_cast<std::uint64_t>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(size * n));
  state.counters["ours_MiB/s"] = mib_per_s(size * n, ours);
  state.counters["curl_MiB/s"] = mib_per_s(size * n, theirs);
  state.counters["rss_peak_growth_MiB"] = peak;
}
BENCHMARK(BM_CloudDownloadLoopback)->Arg(10)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
