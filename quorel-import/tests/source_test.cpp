/*
 * Checks how import_source_read treats a path: a regular file comes back byte for byte, while a
 * folder, a pipe, an oversized file and a missing one each give a fault. The fixture makes a
 * folder for each test and removes it afterwards, so the files a test writes need no cleanup of
 * their own.
 */
#include "quorel/import/source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quorel/import/dispatch.hpp"

namespace quorel::import {
namespace {

namespace fs = std::filesystem;

class SourceRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep folders of parallel test processes apart, so one
    // TearDown can't remove another's files.
    dir_ = fs::temp_directory_path() / ("quorel-import-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SourceRead, ReadsARegularFileWhole) {
  const fs::path p = dir_ / "export.csv";
  std::ofstream(p, std::ios::binary) << "name,url\r\n\xEF\xBB\xBFx";
  const auto r = import_source_read(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "name,url\r\n\xEF\xBB\xBFx");
}

TEST_F(SourceRead, RefusesFoldersPipesLargeAndMissingFiles) {
  EXPECT_EQ(import_source_read(dir_).error().fault, SourceReadFault::NotAFile);

  // Nothing opens this pipe for writing, so a plain blocking open for reading would hang here.
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(import_source_read(fifo).error().fault, SourceReadFault::NotAFile);

  const fs::path big = dir_ / "big.csv";
  std::ofstream(big, std::ios::binary).close();
  fs::resize_file(big, kMaxImportBytes + 1);  // sparse: nothing written
  EXPECT_EQ(import_source_read(big).error().fault, SourceReadFault::TooLarge);
  // The limit is inclusive: exactly kMaxImportBytes is still read.
  fs::resize_file(big, kMaxImportBytes);
  const auto at_limit = import_source_read(big);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxImportBytes);

  const auto missing = import_source_read(dir_ / "absent.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fault, SourceReadFault::Io);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorel::import
