// Temporary files: what a sweep may take (only folders we marked, held by nobody, of the age asked
// for), how it takes them (each level checked to be what was judged, no link followed, no other
// mount entered), and the writing side that puts a file in place whole.

#include "quorel/core/temp_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorel::core {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86400;

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "quorel-core-temp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void set_mtime(const fs::path& p, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// A temporary folder of ours as a killed process leaves it: marked, held by nobody, with a partial
// file inside. Renamed to `name` when one is given.
fs::path leftover(const fs::path& folder, const std::string& name = {}) {
  auto dir = TempDir::create(folder);
  EXPECT_TRUE(dir.has_value());
  if (!dir) return {};
  fs::path path = dir->path();
  put(path / "cassaforte.quorel", "partial");
  temp_dir_abandon(*dir);
  if (!name.empty()) {
    fs::rename(path, folder / name);
    path = folder / name;
  }
  return path;
}

// Every test marks with the key of an application folder of its own.
class TempFilesTest : public ::testing::Test {
 protected:
  Folder app;
  Folder root;
  Folder elsewhere;
  void SetUp() override {
    ASSERT_FALSE(temp_key_load(app.path()));
    put(elsewhere / "precious", "p");
  }
};

// What may lie in a folder under our names; each case under its own name.
enum class Kind {
  Ours,           // a leftover of ours
  Young,          // ours, changed within the age asked for
  Unmarked,       // someone's folder renamed to our name
  ForgedMarker,   // a marker file that the key did not make
  CopiedMarker,   // our marker copied into another folder
  EmptyMarker,    // the marker of a maker caught before it wrote it
  MarkerIsLink,   // the marker a link to one of ours
  Renamed,        // ours under a name we never make
  LinkToOurs,     // a link named like ours, to a leftover of ours
  File,           // a file named like ours
};

struct Case {
  const char* name;
  Kind kind;
  bool swept;
};

constexpr Case kCases[] = {
    {".quorel-tmp-Ab3dE9", Kind::Ours, true},
    {".quorel-tmp-zz0000", Kind::Ours, true},
    {".quorel-tmp-Young1", Kind::Young, false},
    {".quorel-tmp-Privat", Kind::Unmarked, false},
    {".quorel-tmp-Forged", Kind::ForgedMarker, false},
    {".quorel-tmp-Copied", Kind::CopiedMarker, false},
    {".quorel-tmp-Empty0", Kind::EmptyMarker, false},
    {".quorel-tmp-MLink0", Kind::MarkerIsLink, false},
    {".quorel-tmp-Longer7", Kind::Renamed, false},
    {".quorel-tmp-", Kind::Renamed, false},
    {".quorel-tmp-ab.de9", Kind::Renamed, false},
    {"quorel-tmp-Ab3dE9", Kind::Renamed, false},
    {".quorel-tmp-Link03", Kind::LinkToOurs, false},
    {".quorel-tmp-File04", Kind::File, false},
};

TEST_F(TempFilesTest, ASweepTakesOnlyTheLeftoversItsKeyMarked) {
  const fs::path aside = elsewhere / "aside";
  fs::create_directory(aside);
  const fs::path target_of_link = leftover(aside);
  for (const auto& c : kCases) {
    const fs::path p = root / c.name;
    switch (c.kind) {
      case Kind::Ours:
      case Kind::Young:
      case Kind::Renamed:
        leftover(root.path(), c.name);
        break;
      case Kind::Unmarked:
        fs::create_directory(p);
        put(p / "diario.txt", "not ours");
        break;
      case Kind::ForgedMarker:
        fs::create_directory(p);
        put(p / std::string(kTempMarkerName), std::string(32, 'x'));
        break;
      case Kind::CopiedMarker: {
        const fs::path ours = leftover(aside);
        fs::create_directory(p);
        fs::copy_file(ours / std::string(kTempMarkerName), p / std::string(kTempMarkerName));
        break;
      }
      case Kind::EmptyMarker:
        fs::create_directory(p);
        put(p / std::string(kTempMarkerName), "");
        break;
      case Kind::MarkerIsLink:
        fs::create_directory(p);
        fs::create_symlink(target_of_link / std::string(kTempMarkerName), p / std::string(kTempMarkerName));
        break;
      case Kind::LinkToOurs:
        fs::create_directory_symlink(target_of_link, p);
        break;
      case Kind::File:
        put(p, "f");
        break;
    }
    set_mtime(p, c.kind == Kind::Young ? kNow - kDay + 60 : kNow - 2 * kDay);
  }
  std::size_t expected = 0;
  for (const auto& c : kCases) expected += c.swept ? 1 : 0;

  EXPECT_EQ(temp_sweep_at(root.path(), kDay, kNow), expected);
  for (const auto& c : kCases) EXPECT_EQ(present(root / c.name), !c.swept) << c.name;
  EXPECT_TRUE(present(target_of_link / "cassaforte.quorel"));
  EXPECT_EQ(text_of(root / ".quorel-tmp-Privat" / "diario.txt"), "not ours");
  EXPECT_EQ(temp_sweep_at(root / "no-such-folder", kDay, kNow), 0u);
}

// The marker proves the folder ours only under the key of the application folder that made it.
TEST_F(TempFilesTest, AnotherApplicationFoldersKeyTakesNothing) {
  const fs::path ours = leftover(root.path());
  Folder other_app;
  ASSERT_FALSE(temp_key_load(other_app.path()));
  EXPECT_EQ(temp_sweep(root.path()), 0u);
  EXPECT_TRUE(present(ours));
  // The same folder gives the same key back, to this process or the next one.
  ASSERT_FALSE(temp_key_load(app.path()));
  struct stat st {};
  ASSERT_EQ(::stat((app / std::string(kTempKeyFileName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(temp_sweep(root.path()), 1u);
  EXPECT_FALSE(present(ours));
}

// Each level of a leftover is removed only if the name still holds the folder the sweep judged.
struct Swap {
  static inline fs::path from;        // what is put in place of the judged folder
  static inline std::string at;       // the judged name to swap
  static inline bool done = false;
  static void hook(int parent, std::string_view name) {
    if (done || name != at) return;
    done = true;
    const std::string aside = std::string(name) + "-judged";
    ASSERT_EQ(::renameat(parent, std::string(name).c_str(), parent, aside.c_str()), 0);
    ASSERT_EQ(::renameat(AT_FDCWD, from.c_str(), parent, std::string(name).c_str()), 0);
  }
};

struct SwapSeam {
  SwapSeam(fs::path from, std::string at) {
    Swap::from = std::move(from);
    Swap::at = std::move(at);
    Swap::done = false;
    detail::set_sweep_judged_hook(&Swap::hook);
  }
  ~SwapSeam() { detail::set_sweep_judged_hook(nullptr); }
};

TEST_F(TempFilesTest, AFolderSwappedInAfterTheJudgingIsNotRemoved) {
  // At the top: an old leftover judged, a young one of ours (marked, free) put under its name.
  const fs::path old_one = leftover(root.path(), ".quorel-tmp-OldOne");
  set_mtime(old_one, kNow - 2 * kDay);
  const fs::path young = leftover(elsewhere.path(), ".quorel-tmp-Young1");
  {
    SwapSeam seam(young, ".quorel-tmp-OldOne");
    EXPECT_EQ(temp_sweep_at(root.path(), kDay, kNow), 0u);
    EXPECT_TRUE(Swap::done);
  }
  EXPECT_TRUE(present(old_one / "cassaforte.quorel"));  // the young one, under the judged name
  EXPECT_TRUE(present(root / ".quorel-tmp-OldOne-judged" / "cassaforte.quorel"));

  // Inside: a subfolder judged, someone else's folder put under its name before it is opened.
  Folder other_root;
  const fs::path inner = leftover(other_root.path());
  fs::create_directories(inner / "sub");
  put(inner / "sub" / "f", "x");
  const fs::path foreign = elsewhere / "foreign";
  fs::create_directory(foreign);
  put(foreign / "keep", "k");
  {
    SwapSeam seam(foreign, "sub");
    EXPECT_EQ(temp_sweep(other_root.path()), 0u);
    EXPECT_TRUE(Swap::done);
  }
  EXPECT_EQ(text_of(inner / "sub" / "keep"), "k");
  EXPECT_TRUE(present(inner / std::string(kTempMarkerName)));  // kept whole enough for a later sweep
}

TEST_F(TempFilesTest, NeverEntersAnotherMount) {
  const fs::path stale = leftover(root.path());
  fs::create_directories(stale / "m");
  if (::mount(elsewhere.path().c_str(), (stale / "m").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  const std::size_t removed = temp_sweep(root.path());
  ::umount2((stale / "m").c_str(), MNT_DETACH);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(text_of(elsewhere / "precious"), "p");
}

// A leftover deeper than any path we could name at once is removed whole; links met on the way
// are removed, never followed.
TEST_F(TempFilesTest, RemovesAnyDepthWithoutFollowingLinks) {
  const fs::path stale = leftover(root.path());
  constexpr int kDepth = 3000;  // 3000 levels of "dd/" exceed PATH_MAX
  int fd = ::open(stale.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "dd", 0700), 0);
    if (level % 500 == 0) ASSERT_EQ(::symlinkat(elsewhere.path().c_str(), fd, "out"), 0);
    const int next = ::openat(fd, "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  EXPECT_EQ(temp_sweep(root.path()), 1u);
  EXPECT_FALSE(present(stale));
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"precious"});
}

TEST_F(TempFilesTest, AFolderIsPrivateAndItsReleaseRemovesItWhole) {
  fs::path kept;
  {
    auto dir = TempDir::create(root.path());
    ASSERT_TRUE(dir.has_value());
    kept = dir->path();
    const std::string name = kept.filename().string();
    ASSERT_EQ(name.size(), 18u);
    EXPECT_TRUE(name.starts_with(kTempPrefix));
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(kept / "a" / "b");
    put(kept / "a" / "b" / "f", "x");
    fs::create_directory_symlink(elsewhere.path(), kept / "out");
    // While it is held, no sweep takes it, whatever the age asked for.
    EXPECT_EQ(temp_sweep(root.path()), 0u);
    EXPECT_TRUE(present(kept / "a" / "b" / "f"));
  }
  EXPECT_TRUE(names_in(root.path()).empty());
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"precious"});
}

TEST_F(TempFilesTest, AFileIsPutInPlaceWholeOrRefused) {
  put(root / "target", std::string(5000, 'o'));
  auto file = TempFile::create(root / "target");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write(std::string_view("new")));
  EXPECT_EQ(text_of(root / "target"), std::string(5000, 'o'));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(text_of(root / "target"), "new");
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"target"});
  struct stat st {};
  ASSERT_EQ(::stat((root / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Never replacing: an existing name (a dangling link too) is refused and left as it was.
  fs::create_symlink(root / "nowhere", root / "dangling");
  for (const char* name : {"target", "dangling"}) {
    auto other = TempFile::create(root / name);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->write(std::string_view("other")));
    auto placed = other->commit_new();
    ASSERT_FALSE(placed.has_value()) << name;
    EXPECT_EQ(placed.error(), std::errc::file_exists) << name;
  }
  EXPECT_EQ(text_of(root / "target"), "new");
  EXPECT_FALSE(present(root / "nowhere"));
  auto fresh = TempFile::create(root / "fresh");
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(fresh->write(std::string_view("f")));
  ASSERT_TRUE(fresh->commit_new());
  EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{"dangling", "fresh", "target"}));
}

// A place on record is swept at the next start; its record goes once nothing of ours there is in use.
TEST_F(TempFilesTest, RecordedPlacesAreSweptAtTheNextStart) {
  auto killed = TempDir::create(root.path(), TempRemember::Yes);
  ASSERT_TRUE(killed.has_value());
  const fs::path copy = killed->path();
  put(copy / "Kit.pdf", "complete");
  temp_dir_abandon(*killed);
  auto busy = TempDir::create(elsewhere.path(), TempRemember::Yes);
  ASSERT_TRUE(busy.has_value());
  const fs::path records = app / std::string(kTempPlacesFolderName);
  EXPECT_EQ(names_in(records).size(), 2u);

  temp_places_sweep({});
  EXPECT_FALSE(present(copy));
  EXPECT_TRUE(present(busy->path()));
  EXPECT_EQ(names_in(records).size(), 1u);  // the place still in use
  busy->release();
  temp_places_sweep({});
  EXPECT_TRUE(names_in(records).empty());
}

}  // namespace
}  // namespace quorel::core
