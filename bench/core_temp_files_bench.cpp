// The start's sweep of temporary folders at 1,000, 10,000 and 100,000: that many leftovers of ours
// in one folder, and one leftover holding that many subfolders. Each folder is listed once, so the
// time per folder should stay flat as the count grows (items_per_second). Building the leftovers is
// not timed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "quorel/core/temp_files.hpp"

namespace qc = quorel::core;
namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "quorel-bench-temp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// A marked folder as a killed process leaves it, with one small file inside; answers its path.
fs::path leftover(const fs::path& folder) {
  auto dir = qc::TempDir::create(folder);
  if (!dir) throw std::runtime_error("temporary folder not made: " + dir.error().message());
  const int fd = ::openat(dir->fd(), "cassaforte.quorel", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("file not made");
  ::close(fd);
  fs::path path = dir->path();
  qc::temp_dir_abandon(*dir);
  return path;
}

void BM_SweepManyLeftovers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fs::path root = scratch();
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < n; ++i) (void)leftover(root);
    state.ResumeTiming();
    const std::size_t removed = qc::temp_sweep(root);
    if (removed != n) state.SkipWithError("not every leftover was swept");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SweepManyLeftovers)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_SweepOneLeftoverWithManySubfolders(benchmark::State& state) {
  const auto n = state.range(0);
  const fs::path root = scratch();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path made = leftover(root);
    const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::int64_t i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "d%lld", static_cast<long long>(i));
      (void)::mkdirat(fd, name, 0700);
    }
    ::close(fd);
    state.ResumeTiming();
    if (qc::temp_sweep(root) != 1) state.SkipWithError("the leftover was not swept");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SweepOneLeftoverWithManySubfolders)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
