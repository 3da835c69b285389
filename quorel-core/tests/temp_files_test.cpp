// Temporary files: what a sweep may take (only folders we marked, held by nobody, of the age asked
// for), how it takes them (each level checked to be what was judged, no link followed, no other
// mount entered), and the writing side that puts a file in place whole.

#include "quorel/core/temp_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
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
  // One entry for each place, and one for each folder itself.
  const auto places_noted = [&] {
    const auto all = names_in(records);
    return std::count_if(all.begin(), all.end(), [](const std::string& n) { return n.size() == 32; });
  };
  EXPECT_EQ(places_noted(), 2);
  EXPECT_EQ(names_in(records).size(), 4u);

  temp_places_sweep({});
  EXPECT_FALSE(present(copy));
  EXPECT_TRUE(present(busy->path()));
  EXPECT_EQ(places_noted(), 1);  // the place still in use
  EXPECT_EQ(names_in(records).size(), 2u);
  busy->release();
  EXPECT_EQ(names_in(records).size(), 1u);  // a folder removed by its maker takes its entry along
  temp_places_sweep({});
  EXPECT_TRUE(names_in(records).empty());
}

// A folder noted to hold a secret goes at the next start even when the key that marked it was lost;
// a folder put under its name since, or one in use, stays.
TEST_F(TempFilesTest, ASecretsFolderGoesAtTheNextStartWhateverHappenedToTheKey) {
  auto killed = TempDir::create(root.path(), TempRemember::Yes);
  ASSERT_TRUE(killed.has_value());
  const fs::path kit = killed->path();
  put(kit / "Kit.pdf", "secret-holding");
  temp_dir_abandon(*killed);
  auto swapped = TempDir::create(root.path(), TempRemember::Yes);
  ASSERT_TRUE(swapped.has_value());
  const fs::path taken = swapped->path();
  temp_dir_abandon(*swapped);
  fs::rename(taken, elsewhere / "moved");
  fs::create_directory(taken);
  put(taken / "diario.txt", "not ours");
  auto busy = TempDir::create(root.path(), TempRemember::Yes);
  ASSERT_TRUE(busy.has_value());

  // A restore of a truncated copy: the key is lost.
  put(app / std::string(kTempKeyFileName), "");
  detail::set_log_function(+[](const std::string&) {});
  ASSERT_FALSE(temp_key_load(app.path()));
  detail::set_log_function(nullptr);
  EXPECT_EQ(temp_sweep(root.path()), 0u);  // the marker no longer proves it ours

  temp_places_sweep({});
  EXPECT_FALSE(present(kit));
  EXPECT_EQ(text_of(taken / "diario.txt"), "not ours");
  EXPECT_TRUE(present(busy->path()));
}

// ---- The climb back out of a subfolder ----

// Moves the folder holding the judged name out of the leftover, as another program might while the
// sweep is inside it, so that ".." from there leads elsewhere.
struct MoveOut {
  static inline fs::path from;
  static inline fs::path to;
  static inline std::string at;
  static inline bool done = false;
  static void hook(int, std::string_view name) {
    if (done || name != at) return;
    done = true;
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
  }
};

TEST_F(TempFilesTest, AClimbBackThatLandsOutsideTheLeftoverStops) {
  const fs::path stale = leftover(root.path());
  fs::create_directories(stale / "a" / "inner");
  put(stale / "a" / "inner" / "x", "x");
  const fs::path victim = elsewhere / "victim";
  fs::create_directory(victim);
  put(victim / "keep", "k");
  MoveOut::from = stale / "a";
  MoveOut::to = victim / "a";
  MoveOut::at = "inner";
  MoveOut::done = false;
  detail::set_sweep_judged_hook(&MoveOut::hook);
  const std::size_t removed = temp_sweep(root.path());
  detail::set_sweep_judged_hook(nullptr);
  ASSERT_TRUE(MoveOut::done);
  EXPECT_EQ(removed, 0u);
  // What was moved out is no longer the sweep's: neither it nor its new neighbours are touched.
  EXPECT_TRUE(present(victim / "a"));
  EXPECT_EQ(text_of(victim / "keep"), "k");
  EXPECT_TRUE(present(stale / std::string(kTempMarkerName)));
}

// ---- File systems that keep an unlinked open file under a hidden name ----

// Whether this process has the file `st` open.
bool open_here(const struct stat& st) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    struct stat o {};
    if (::stat(e.path().c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino) return true;
  }
  return false;
}

// unlink as FUSE (without hard_remove) does it: a file still open is renamed to a hidden name.
int g_hidden_count = 0;
int fuse_like_unlink(int dir, const char* name, int flags) {
  struct stat st {};
  if (flags == 0 && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && open_here(st)) {
    char hidden[40];
    std::snprintf(hidden, sizeof hidden, ".fuse_hidden%08d", ++g_hidden_count);
    return ::renameat(dir, name, dir, hidden);
  }
  return ::unlinkat(dir, name, flags);
}

struct FuseLikeUnlink {
  FuseLikeUnlink() { detail::set_unlink_function(&fuse_like_unlink); }
  ~FuseLikeUnlink() { detail::set_unlink_function(nullptr); }
};

TEST_F(TempFilesTest, WritesLeaveNoFolderWhereOpenFilesAreKeptHidden) {
  FuseLikeUnlink seam;
  g_hidden_count = 0;
  for (int i = 0; i < 5; ++i) {
    auto file = TempFile::create(root / "settings.json");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(std::string_view("{}")));
    ASSERT_TRUE(file->commit());
  }
  { ASSERT_TRUE(TempDir::create(root.path()).has_value()); }
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(g_hidden_count, 0) << "a file was unlinked while still open";

  // Someone else holds the marker open while the folder goes (a sweep looking at it): the hidden
  // file outlives the release, so the folder stays marked and the next sweep takes it.
  fs::path kept;
  int other = -1;
  {
    auto dir = TempDir::create(root.path());
    ASSERT_TRUE(dir.has_value());
    kept = dir->path();
    other = ::open((kept / std::string(kTempMarkerName)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
  }
  ::close(other);
  EXPECT_TRUE(present(kept));
  EXPECT_EQ(temp_sweep(root.path()), 1u);
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"settings.json"});
}

// Runs `command` with its arguments, no shell; answers its exit status (-1 when it could not run).
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr long kFuseMagic = 0x65735546;

bool is_fuse(const fs::path& p) {
  struct statfs sf {};
  return ::statfs(p.c_str(), &sf) == 0 && sf.f_type == kFuseMagic;
}

// A bindfs view of a folder, unmounted at the end.
class BindfsMount {
 public:
  explicit BindfsMount(const fs::path& source, const fs::path& point) : point_(point) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no usable /dev/fuse";
      return;
    }
    const int rc = run_program({"bindfs", source.string(), point.string()});
    if (rc != 0) {
      why_ = rc == 127 ? "bindfs is not installed" : "bindfs could not mount here";
      return;
    }
    // bindfs answers once mounted; the deadline only guards against a mount that never shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!is_fuse(point)) {
      if (std::chrono::steady_clock::now() > deadline) {
        why_ = "the bindfs mount did not show within 10 s";
        return;
      }
      ::sched_yield();
    }
    mounted_ = true;
  }
  ~BindfsMount() {
    if (mounted_ && run_program({"fusermount3", "-u", point_.string()}) != 0) ::umount2(point_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path point_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(TempFilesTest, WritesOnFuseLeaveNoFolder) {
  Folder source;
  Folder point;
  BindfsMount mount(source.path(), point.path());
  if (!mount.mounted()) GTEST_SKIP() << "no FUSE mount possible: " << mount.why();
  for (int i = 0; i < 5; ++i) {
    auto file = TempFile::create(point / "settings.json");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(std::string_view("{}")));
    ASSERT_TRUE(file->commit());
  }
  { ASSERT_TRUE(TempDir::create(point.path()).has_value()); }
  EXPECT_EQ(names_in(point.path()), std::vector<std::string>{"settings.json"});
  // A leftover there is swept whole too.
  const fs::path stale = leftover(point.path());
  EXPECT_EQ(temp_sweep(point.path()), 1u);
  EXPECT_FALSE(present(stale));
  EXPECT_EQ(names_in(source.path()), std::vector<std::string>{"settings.json"});
}

// ---- A noted folder's inode given to a later folder ----

// A folder's birth time, where its file system keeps one.
std::optional<std::pair<std::int64_t, std::uint32_t>> birth_at(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0)
    return std::nullopt;
  return std::pair{static_cast<std::int64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec};
}

// The record entry that notes the temporary folder `folder`.
fs::path record_entry_of(const fs::path& app, const fs::path& folder) {
  const std::string six = folder.filename().string().substr(kTempPrefix.size());
  const fs::path records = app / std::string(kTempPlacesFolderName);
  for (const auto& n : names_in(records)) {
    if (n.size() == 32 + 1 + six.size() && n.ends_with("-" + six)) return records / n;
  }
  return {};
}

// What lies under the noted folder's name at the next start.
enum class NameHolds {
  Noted,  // the folder noted, its key lost
  Later,  // the user deleted it and put a copy under its name (marker, Kit and a file of theirs),
          // which the file system gave the same inode
};

enum class PlaceKind {
  Disk,     // beside the application folder
  Other,    // on another file system (a tmpfs) that keeps birth times
  NoBirth,  // on one that keeps none (bindfs)
};

struct ReuseCase {
  const char* name;
  PlaceKind where;
  bool entry_birth;  // the entry holds the birth (else as earlier versions wrote it)
  NameHolds under;
  std::int64_t entry_age;  // the entry's last change set this far back (0: as written)
  bool removed;
};

constexpr ReuseCase kReuseCases[] = {
    {"the noted folder", PlaceKind::Disk, true, NameHolds::Noted, 0, true},
    {"the noted folder, entry without birth", PlaceKind::Disk, false, NameHolds::Noted, 0, true},
    {"a later folder", PlaceKind::Disk, true, NameHolds::Later, kDay, false},
    {"a later folder, entry without birth", PlaceKind::Disk, false, NameHolds::Later, kDay, false},
    // An entry's own time is held against a birth on the same file system only, one clock: here
    // the place's runs a day behind.
    {"a later folder elsewhere, entry without birth", PlaceKind::Other, false, NameHolds::Later, -kDay, false},
    // Without birth times the record cannot tell the two apart: only the marker proves a folder
    // ours there, and the noted one whose key was lost stays rather than a user's going.
    {"no birth kept, the noted folder", PlaceKind::NoBirth, true, NameHolds::Noted, 0, false},
    {"no birth kept, a later folder", PlaceKind::NoBirth, true, NameHolds::Later, kDay, false},
};

// The inode number is what a file system hands out again at once; each case gives it to the later
// folder by pointing the entry at that folder's inode, the rest of the entry left as written.
TEST_F(TempFilesTest, ARecordTakesOnlyTheFolderItNoted) {
  Folder fuse_source;
  Folder fuse_point;
  Folder tmpfs_point;
  BindfsMount fuse(fuse_source.path(), fuse_point.path());
  const bool tmpfs = ::mount("tmpfs", tmpfs_point.path().c_str(), "tmpfs", 0, "mode=0700") == 0;
  struct Unmount {
    fs::path point;
    ~Unmount() {
      if (!point.empty()) ::umount2(point.c_str(), MNT_DETACH);
    }
  } unmount{tmpfs ? tmpfs_point.path() : fs::path()};
  std::string skipped;
  for (std::size_t i = 0; i < std::size(kReuseCases); ++i) {
    const ReuseCase& c = kReuseCases[i];
    SCOPED_TRACE(c.name);
    if ((c.where == PlaceKind::NoBirth && !fuse.mounted()) || (c.where == PlaceKind::Other && !tmpfs)) {
      skipped += std::string(" \"") + c.name + "\"";
      continue;
    }
    Folder case_app;
    const fs::path place = (c.where == PlaceKind::Disk    ? root.path()
                            : c.where == PlaceKind::Other ? tmpfs_point.path()
                                                      : fuse_point.path()) /
                           ("case" + std::to_string(i));
    fs::create_directory(place);
    ASSERT_FALSE(temp_key_load(case_app.path()));
    auto noted = TempDir::create(place, TempRemember::Yes);
    ASSERT_TRUE(noted.has_value());
    const fs::path kit = noted->path();
    put(kit / "Kit.pdf", "secret-holding");
    const std::string marker = text_of(kit / std::string(kTempMarkerName));
    temp_dir_abandon(*noted);
    const auto noted_birth = birth_at(kit);
    if (c.where != PlaceKind::NoBirth && !noted_birth) GTEST_SKIP() << "this file system keeps no birth times";

    const fs::path entry = record_entry_of(case_app.path(), kit);
    ASSERT_FALSE(entry.empty());
    std::istringstream text(text_of(entry));
    std::string line;
    std::string rest;
    std::getline(text, line);
    std::getline(text, rest, '\0');
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string w; words >> w;) fields.push_back(w);
    ASSERT_EQ(fields.size(), noted_birth ? 4u : 2u) << "the birth is noted where it is kept";

    // The key lost: no marker proves anything now.
    put(case_app / std::string(kTempKeyFileName), "");
    detail::set_log_function(+[](const std::string&) {});
    ASSERT_FALSE(temp_key_load(case_app.path()));
    detail::set_log_function(nullptr);

    if (c.under == NameHolds::Later) {
      fs::remove_all(kit);
      fs::create_directory(kit);
      // Made after the noted folder was: on a coarse clock the birth may still read the same.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (noted_birth && birth_at(kit) == noted_birth) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a folder born after the noted one";
        fs::remove(kit);
        fs::create_directory(kit);
      }
      put(kit / std::string(kTempMarkerName), marker);
      put(kit / "Kit.pdf", "secret-holding");
      put(kit / "diario.txt", "not ours");
      struct stat st {};
      ASSERT_EQ(::stat(kit.c_str(), &st), 0);
      fields[1] = std::to_string(st.st_ino);
    }
    if (!c.entry_birth) fields.resize(2);
    std::string first;
    for (const auto& f : fields) first += (first.empty() ? "" : " ") + f;
    put(entry, first + "\n" + rest);
    if (c.entry_age != 0) set_mtime(entry, std::time(nullptr) - c.entry_age);

    temp_places_sweep({});
    EXPECT_EQ(present(kit), !c.removed);
    if (c.under == NameHolds::Later) EXPECT_EQ(text_of(kit / "diario.txt"), "not ours");
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases left out, no mount possible:" << skipped;
}

// ---- A damaged key file ----

enum class Damage { Empty, Short, Long, Link, Folder, Fifo, Unreadable, OtherOwner };

struct DamageCase {
  const char* name;
  Damage damage;
};

constexpr DamageCase kDamages[] = {
    {"empty", Damage::Empty},         {"31 bytes", Damage::Short},    {"33 bytes", Damage::Long},
    {"link", Damage::Link},           {"folder", Damage::Folder},     {"FIFO", Damage::Fifo},
    {"unreadable", Damage::Unreadable}, {"another user's", Damage::OtherOwner},
};

std::string* g_log_text = nullptr;

// Log lines a child process writes, one per line, to this descriptor.
int g_log_pipe = -1;
void log_to_pipe(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(g_log_pipe, out.data(), out.size());
}

// Drops the power of root to read and write whatever it likes, so that permission bits count.
bool drop_file_powers() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
  return ::syscall(SYS_capset, &header, data) == 0;
}

struct Start {
  bool key_loaded = false;
  std::string log;
};

// A start of the program in a process of its own: loads the key of `app`, leaves a leftover in
// `where` as a killed process would.
Start start_elsewhere(const fs::path& app, const fs::path& where, bool without_file_powers = false) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_log_pipe = fds[1];
    detail::set_log_function(&log_to_pipe);
    if (without_file_powers && ::geteuid() == 0 && !drop_file_powers()) ::_exit(3);
    const bool loaded = !temp_key_load(app);
    auto dir = TempDir::create(where);
    if (!dir) ::_exit(2);
    put(dir->path() / "Kit.pdf", "secret-holding");
    temp_dir_abandon(*dir);
    ::_exit(loaded ? 0 : 1);
  }
  ::close(fds[1]);
  Start out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.log.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.key_loaded = WEXITSTATUS(status) == 0;
  return out;
}

std::vector<std::string> aside_names(const fs::path& app) {
  std::vector<std::string> out;
  for (const auto& n : names_in(app)) {
    if (n.starts_with(std::string(kTempKeyFileName) + ".aside-")) out.push_back(n);
  }
  return out;
}

std::string leftovers_in(const fs::path& dir) {
  std::string out;
  for (const auto& n : names_in(dir)) {
    if (n.starts_with(kTempPrefix)) out += n + " ";
  }
  return out;
}

TEST(TempKeyFile, ADamagedKeyIsSetAsideAndReplacedAndLeftoversAreSweptAgain) {
  for (const auto& c : kDamages) {
    SCOPED_TRACE(c.name);
    Folder app;
    Folder place;
    Folder dotfiles;
    const fs::path key = app / std::string(kTempKeyFileName);
    // A first run with a sound key left a leftover under it.
    ASSERT_TRUE(start_elsewhere(app.path(), place.path()).key_loaded);
    const std::string first_leftover = leftovers_in(place.path());
    switch (c.damage) {
      case Damage::Empty:
        put(key, "");
        break;
      case Damage::Short:
        put(key, std::string(31, 'k'));
        break;
      case Damage::Long:
        put(key, std::string(33, 'k'));
        break;
      case Damage::Link:  // a dotfile manager's: the key itself, kept elsewhere
        fs::rename(key, dotfiles / "key");
        fs::create_symlink(dotfiles / "key", key);
        break;
      case Damage::Folder:
        fs::remove(key);
        fs::create_directory(key);
        put(key / "inside", "i");
        break;
      case Damage::Fifo:
        fs::remove(key);
        ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
        break;
      case Damage::Unreadable:
        ASSERT_EQ(::chmod(key.c_str(), 0), 0);
        break;
      case Damage::OtherOwner:
        ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0) << "tests run as root";
        break;
    }
    struct stat damaged {};
    ASSERT_EQ(::lstat(key.c_str(), &damaged), 0);

    const Start mended = start_elsewhere(app.path(), place.path(), c.damage == Damage::Unreadable);
    EXPECT_TRUE(mended.key_loaded);
    // Set aside: the very file, under a name of its own.
    const auto aside = aside_names(app.path());
    ASSERT_EQ(aside.size(), 1u);
    struct stat moved {};
    ASSERT_EQ(::lstat((app / aside[0]).c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, damaged.st_ino);
    // Replaced: a whole key of ours.
    struct stat now {};
    ASSERT_EQ(::lstat(key.c_str(), &now), 0);
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_size, 32);
    EXPECT_EQ(now.st_mode & 0777, 0600u);
    EXPECT_EQ(now.st_uid, ::geteuid());
    // Said once, without the key.
    EXPECT_EQ(std::count(mended.log.begin(), mended.log.end(), '\n'), 1) << mended.log;
    EXPECT_NE(mended.log.find(aside[0]), std::string::npos) << mended.log;

    // The next start uses the new key as it is, and its sweep takes the leftover made under it; the
    // one made under the lost key only where the old key could still be read (the link's).
    const Start next = start_elsewhere(app.path(), place.path());
    EXPECT_TRUE(next.key_loaded);
    EXPECT_EQ(next.log, "");
    ASSERT_FALSE(temp_key_load(app.path()));
    EXPECT_EQ(aside_names(app.path()).size(), 1u);
    temp_sweep(place.path());
    const std::string left = leftovers_in(place.path());
    const bool old_key_readable = c.damage == Damage::Link || (c.damage == Damage::Unreadable && ::geteuid() == 0);
    if (old_key_readable) {
      EXPECT_EQ(left, "");
    } else {
      EXPECT_EQ(left, first_leftover);
    }
    std::error_code ec;
    fs::permissions(key, fs::perms::owner_all, ec);
  }
}

// Waits for the child `pid` to end; answers its exit status, or -1 (killed) past the deadline.
int exit_status_of(pid_t pid, const char* what) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd < 0 || ::poll(&p, 1, 30'000) != 1) {
    ADD_FAILURE() << "timed out after 30 s waiting for " << what << " to end";
    ::kill(pid, SIGKILL);
  }
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether `pid` waits for a flock on the file with inode `ino`, as /proc/locks shows waiters.
bool waits_for_lock(pid_t pid, ino_t ino) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // "N: -> FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> <start> <end>"
    if (w.size() >= 7 && w[1] == "->" && w[5] == std::to_string(pid) &&
        w[6].substr(w[6].rfind(':') + 1) == std::to_string(ino))
      return true;
  }
  return false;
}

// The held start's ends of its pipes: it says when it judged the key, then waits to be let go.
int g_judged_out = -1;
int g_gate_in = -1;

// A start in a process of its own: loads the key of `app` (held once it judged the key file when
// `held`) and leaves a leftover in `place`. Exits 0 when the key loaded, 1 when not.
pid_t start_in_child(const fs::path& app, const fs::path& place, bool held) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  detail::set_log_function(+[](const std::string&) {});
  if (held) {
    detail::set_key_judged_hook(+[] {
      detail::set_key_judged_hook(nullptr);
      char c = 1;
      (void)!::write(g_judged_out, &c, 1);
      (void)!::read(g_gate_in, &c, 1);
    });
  }
  const bool loaded = !temp_key_load(app);
  auto dir = TempDir::create(place);
  if (!dir) ::_exit(2);
  temp_dir_abandon(*dir);
  ::_exit(loaded ? 0 : 1);
}

struct TurnCase {
  const char* name;
  bool lock_to_be_had;
};

// Two starts on a damaged key, the first held between judging it and setting it aside while the
// second comes. With the lock the second waits its turn; with none to be had (a file system without
// locks, here a folder under its name) it mends the key itself, and the first must find that
// mended key under the name it judged and leave it be.
constexpr TurnCase kTurnCases[] = {
    {"the second waits its turn", true},
    {"no lock to be had", false},
};

TEST(TempKeyFile, TwoStartsOnADamagedKeyEndWithOneKey) {
  for (const auto& c : kTurnCases) {
    SCOPED_TRACE(c.name);
    Folder app;
    Folder place;
    const fs::path key = app / std::string(kTempKeyFileName);
    const fs::path lock = app / std::string(kTempKeyLockName);
    put(key, "");
    struct stat damaged {};
    ASSERT_EQ(::lstat(key.c_str(), &damaged), 0);
    if (!c.lock_to_be_had) fs::create_directory(lock);

    int judged[2];
    int gate[2];
    ASSERT_EQ(::pipe(judged), 0);
    ASSERT_EQ(::pipe(gate), 0);
    g_judged_out = judged[1];
    g_gate_in = gate[0];
    const pid_t first = start_in_child(app.path(), place.path(), true);
    ASSERT_GE(first, 0);
    ::close(judged[1]);
    ::close(gate[0]);
    pollfd p{judged[0], POLLIN, 0};
    char byte = 0;
    const bool first_judged = ::poll(&p, 1, 30'000) == 1 && ::read(judged[0], &byte, 1) == 1;
    EXPECT_TRUE(first_judged) << "timed out after 30 s waiting for the first start to judge the key";

    const pid_t second = start_in_child(app.path(), place.path(), false);
    ASSERT_GE(second, 0);
    int second_status = -2;  // not yet ended
    if (c.lock_to_be_had) {
      struct stat lock_id {};
      ASSERT_EQ(::lstat(lock.c_str(), &lock_id), 0);
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, second, 0));
      ASSERT_GE(pidfd, 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        if (waits_for_lock(second, lock_id.st_ino)) break;
        pollfd ended{pidfd, POLLIN, 0};
        if (::poll(&ended, 1, 1) == 1) {
          second_status = exit_status_of(second, "the second start");
          ADD_FAILURE() << "the second start went on while the first was mending the key";
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "timed out after 30 s waiting for the second start to wait for its turn or end";
          break;
        }
      }
      ::close(pidfd);
    } else {
      second_status = exit_status_of(second, "the second start");
    }
    const char go = 1;
    EXPECT_EQ(::write(gate[1], &go, 1), 1);  // the first goes on
    ::close(gate[1]);
    ::close(judged[0]);
    EXPECT_EQ(exit_status_of(first, "the first start"), 0);
    if (second_status == -2) second_status = exit_status_of(second, "the second start");
    EXPECT_EQ(second_status, 0);

    // The damaged file set aside, once; a whole key in its place, the one both starts marked with.
    const auto aside = aside_names(app.path());
    ASSERT_EQ(aside.size(), 1u);
    struct stat moved {};
    ASSERT_EQ(::lstat((app / aside[0]).c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, damaged.st_ino);
    ASSERT_EQ(fs::file_size(key), 32u);
    Folder only_that_key;
    fs::copy_file(key, only_that_key / std::string(kTempKeyFileName));
    ASSERT_FALSE(temp_key_load(only_that_key.path()));
    EXPECT_EQ(temp_sweep(place.path()), 2u);
  }
}

// A failure that may pass (here: no descriptor left to open the key file) says nothing of the key:
// it stays where it is, and the next start marks with it.
TEST(TempKeyFile, AReadThatFailsForNowKeepsTheKey) {
  Folder app;
  Folder place;
  Folder only_that_key;
  const fs::path key = app / std::string(kTempKeyFileName);
  ASSERT_FALSE(temp_key_load(app.path()));
  fs::copy_file(key, only_that_key / std::string(kTempKeyFileName));
  struct stat before {};
  ASSERT_EQ(::lstat(key.c_str(), &before), 0);

  std::string log;
  g_log_text = &log;
  detail::set_log_function(+[](const std::string& line) { *g_log_text += line; });
  detail::set_key_open_function(+[](int, const char*, int) {
    errno = EMFILE;
    return -1;
  });
  const bool loaded = !temp_key_load(app.path());
  detail::set_key_open_function(nullptr);
  EXPECT_FALSE(loaded) << "a key that could not be read was reported loaded";
  EXPECT_FALSE(temp_key_load(app.path()));
  detail::set_log_function(nullptr);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(aside_names(app.path()).empty());
  struct stat after {};
  ASSERT_EQ(::lstat(key.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  auto dir = TempDir::create(place.path());
  ASSERT_TRUE(dir.has_value());
  temp_dir_abandon(*dir);
  ASSERT_FALSE(temp_key_load(only_that_key.path()));
  EXPECT_EQ(temp_sweep(place.path()), 1u) << "the folder made afterwards was not marked with the key kept";
}

// Where the file system has no unnamed files (FUSE, NFS, SMB), a start that stops while writing the
// key (here: a write refused by a file-size limit of 0) leaves no short key under the key's name.
TEST(TempKeyFile, AKeyCutOffWhileWrittenNeverTakesTheName) {
  Folder source;
  Folder point;
  BindfsMount mount(source.path(), point.path());
  if (!mount.mounted()) GTEST_SKIP() << "no FUSE mount possible: " << mount.why();
  const int probe = ::open(point.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this FUSE mount has unnamed files: the named way is not taken";
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(3);
    detail::set_log_function(+[](const std::string&) {});
    ::_exit(temp_key_load(point.path()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the load was expected to fail under the limit";
  const fs::path key = point / std::string(kTempKeyFileName);
  EXPECT_FALSE(present(key) && fs::file_size(key) != 32) << "a short key lies under the key's name";

  std::string log;
  g_log_text = &log;
  detail::set_log_function(+[](const std::string& line) { *g_log_text += line; });
  const bool loaded = !temp_key_load(point.path());
  detail::set_log_function(nullptr);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(log, "") << "the next start found a damaged key";
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_TRUE(aside_names(point.path()).empty());
  for (const auto& n : names_in(point.path())) EXPECT_FALSE(n.starts_with(std::string(kTempKeyFileName) + ".new-")) << n;
}

}  // namespace
}  // namespace quorel::core
