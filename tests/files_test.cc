#include "base/files.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace ovl::files {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;

TEST(FilesTest, AtomicWriteReplacesWholeFileWithMode) {
  TempDir dir;
  const auto path = dir.path() / "f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "a much longer first version", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "short", 0644));
  EXPECT_EQ(Slurp(path), "short");
  EXPECT_EQ(ModeOf(path), 0644u);
  // Only the file itself is left: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FilesTest, FailedWriteLeavesOldContentsAndNoTemporaryFile) {
  TempDir dir;
  const auto target = dir.path() / "taken";
  std::filesystem::create_directories(target / "child");  // rename over a non-empty directory fails
  auto written = WriteFileAtomic(target, "new", 0644);
  ASSERT_FALSE(written);
  EXPECT_TRUE(std::filesystem::is_directory(target / "child"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FilesTest, ReadFileReportsWhyAndNotFound) {
  TempDir dir;
  auto missing = ReadFile(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "nope").string() + ": no such file or directory");
  auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_FALSE(IsNotFound(directory.error()));
  EXPECT_NE(directory.error().message().find("is a directory"), std::string::npos);
}

TEST(FilesTest, MakeDirsCreatesParentsAndRefusesFiles) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.path() / "a" / "b" / "c", 0755));
  EXPECT_EQ(ModeOf(dir.path() / "a" / "b"), 0755u);
  ASSERT_TRUE(MakeDirs(dir.path() / "a" / "b", 0755));  // existing is fine
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "file", "x", 0644));
  EXPECT_FALSE(MakeDirs(dir.path() / "file" / "sub", 0755));
}

}  // namespace
}  // namespace ovl::files
