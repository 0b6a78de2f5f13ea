#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/files_posix.h"
#include "support/temp_env.h"

namespace ovl::files {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;

TEST(FilesTest, AtomicWriteReplacesWholeFileWithMode) {
  TempDir dir;
  const auto path = dir.path() / "f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "a much longer first version", Permissions::kOwnerOnly));
  ASSERT_TRUE(WriteFileAtomic(path, "short", Permissions::kOthersRead));
  EXPECT_EQ(Slurp(path), "short");
  EXPECT_EQ(ModeOf(path), 0644u);
  // Only the file itself is left: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FilesTest, FailedWriteLeavesOldContentsAndNoTemporaryFile) {
  TempDir dir;
  const auto target = dir.path() / "taken";
  std::filesystem::create_directories(target / "child");  // rename over a non-empty directory fails
  auto written = WriteFileAtomic(target, "new", Permissions::kOthersRead);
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
  ASSERT_TRUE(MakeDirs(dir.path() / "a" / "b" / "c", Permissions::kOthersRead));
  EXPECT_EQ(ModeOf(dir.path() / "a" / "b"), 0755u);
  ASSERT_TRUE(MakeDirs(dir.path() / "a" / "b", Permissions::kOthersRead));  // existing is fine
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "file", "x", Permissions::kOthersRead));
  EXPECT_FALSE(MakeDirs(dir.path() / "file" / "sub", Permissions::kOthersRead));
}

// Nothing but a regular file is read: a FIFO would wait for a writer forever, a device such
// as /dev/zero would be read until memory runs out.
TEST(FilesTest, ReadFileRefusesWhatIsNotARegularFileAtOnce) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const Case cases[] = {
      {fifo, "open " + fifo.string() + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {dir.path(), "read " + dir.path().string() + ": is a directory"},
  };
  for (const Case& c : cases) {
    auto read = ReadFile(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().message(), c.message);
  }
}

// The program's own files are opened only as regular files: a link is not followed (not even
// a dangling one, which O_CREAT would otherwise create at its target), a FIFO is refused at
// once for reading and for writing.
TEST(FilesTest, OpenRegularRefusesLinksFifosAndDirectories) {
  TempDir dir;
  const auto file = dir.path() / "file";
  const auto link = dir.path() / "link";
  const auto dangling = dir.path() / "dangling";
  const auto fifo = dir.path() / "fifo";
  ASSERT_TRUE(WriteFileAtomic(file, "x", Permissions::kOwnerOnly));
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() / "made").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    int flags;
    std::string reason;
  } cases[] = {
      {link, O_RDONLY, "is a symbolic link"},
      {link, O_RDWR | O_CREAT, "is a symbolic link"},
      {dangling, O_RDWR | O_CREAT, "is a symbolic link"},
      {fifo, O_RDONLY, "not a regular file"},
      {fifo, O_WRONLY | O_CREAT, "not a regular file"},
      {dir.path(), O_RDONLY, "is a directory"},
      {dir.path(), O_RDWR | O_CREAT, "is a directory"},
      {"/dev/null", O_RDWR, "not a regular file"},
  };
  for (const Case& c : cases) {
    auto opened = OpenRegular(c.path, c.flags, 0600);
    ASSERT_FALSE(opened) << c.path << " " << c.flags;
    EXPECT_EQ(opened.error().message(), "open " + c.path.string() + ": " + c.reason);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made"));

  auto opened = OpenRegular(file, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*opened, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*opened);
  auto missing = OpenRegular(dir.path() / "nope", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// Every way the program opens a file of its own refuses a link, FIFO or directory in the
// file's place and names it; an atomic write replaces a link or FIFO without writing
// through it. Whatever a link points to stays untouched.
TEST(FilesTest, OwnFilesMustBeRegularFiles) {
  TempDir dir;
  const auto outside = dir.path() / "outside";
  ASSERT_TRUE(WriteFileAtomic(outside, "keep", Permissions::kOthersRead));
  const auto target = dir.path() / "token.json";
  const auto lock = LockPathFor(target);
  struct Kind {
    std::string name, reason;
    std::function<void(const std::filesystem::path&)> make;
  } kinds[] = {
      {"link", "is a symbolic link",
       [&](const auto& p) { std::filesystem::create_symlink(outside, p); }},
      {"FIFO", "not a regular file",
       [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", "is a directory",
       [](const auto& p) { std::filesystem::create_directories(p / "child"); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string in_place = target.string() + ": " + kind.reason;
    kind.make(target);
    auto changed = RestrictPermissions(target, Permissions::kOwnerOnly);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "chmod " + in_place);
    if (kind.name == "link") {
      auto read = ReadFile(target, Links::kRefuse);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "open " + in_place);
      EXPECT_TRUE(ReadFile(target, Links::kFollow));
    }
    auto written = WriteFileAtomic(target, "new", Permissions::kOwnerOnly);
    if (kind.name == "directory") {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), "rename " + target.string() + ": is a directory");
    } else {
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_FALSE(std::filesystem::is_symlink(target));
      EXPECT_EQ(Slurp(target), "new");
    }
    std::filesystem::remove_all(target);

    kind.make(lock);
    auto locked = FileLock::Acquire(target, std::chrono::milliseconds(0));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "open " + lock.string() + ": " + kind.reason);
    std::filesystem::remove_all(lock);
    // Nothing was left beside them, and the link's target is as it was.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_EQ(Slurp(outside), "keep");
    EXPECT_EQ(testing::ModeOf(outside), 0644u);
  }
}

TEST(FilesTest, RestrictModeTightensOnlyWhatIsTooOpen) {
  TempDir dir;
  const auto path = dir.path() / "secret";
  ASSERT_TRUE(WriteFileAtomic(path, "x", Permissions::kOthersRead));
  EXPECT_EQ(RestrictPermissions(path, Permissions::kOwnerOnly), true);
  EXPECT_EQ(testing::ModeOf(path), 0600u);
  EXPECT_EQ(RestrictPermissions(path, Permissions::kOwnerOnly), false);
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_EQ(RestrictPermissions(path, Permissions::kOwnerOnly),
            false);  // stricter than asked is left alone
  auto missing = RestrictPermissions(dir.path() / "nope", Permissions::kOwnerOnly);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(FilesTest, PendingReplacementExistsBeforeCommitAndVanishesWithoutIt) {
  TempDir dir;
  const auto target = dir.path() / "token.json";
  ASSERT_TRUE(WriteFileAtomic(target, "old", Permissions::kOwnerOnly));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    auto pending = PendingReplacement::Prepare(target, Permissions::kOwnerOnly, 4096);
    ASSERT_TRUE(pending) << pending.error().message();
    const auto present = names();
    ASSERT_EQ(present.size(), 2u);
    EXPECT_TRUE(present[0].starts_with(".token.json.tmp")) << present[0];
    EXPECT_EQ(testing::ModeOf(dir.path() / present[0]), 0600u);
    // The room was proven and given back: Commit only writes.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / present[0]), 0u);
    EXPECT_EQ(Slurp(target), "old");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"token.json"});

  for (const auto sync :
       {PendingReplacement::Sync::kBeforeRename, PendingReplacement::Sync::kAfterRename}) {
    auto pending = PendingReplacement::Prepare(target, Permissions::kOwnerOnly, 4096);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->Commit("new", sync));
    EXPECT_EQ(Slurp(target), "new");
    EXPECT_EQ(testing::ModeOf(target), 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"token.json"});
    EXPECT_FALSE(pending->Commit("again", sync));
    ASSERT_TRUE(WriteFileAtomic(target, "old", Permissions::kOwnerOnly));
  }

  // A directory that cannot be written: nothing is prepared.
  const auto locked = dir.path() / "ro";
  std::filesystem::create_directory(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  if (::access(locked.c_str(), W_OK) != 0) {  // root may write anyway
    auto refused = PendingReplacement::Prepare(locked / "f", Permissions::kOwnerOnly, 16);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "open " + (locked / "f").string() + ": permission denied");
  }
}

TEST(FilesTest, LeftoverTemporariesOfTheTargetAreRemoved) {
  TempDir dir;
  const auto target = dir.path() / "token.json";
  const std::vector<std::string> ours = {".token.json.tmp1", ".token.json.tmp4294967295"};
  const std::vector<std::string> others = {".token.json.tmp",       ".token.json.tmp12x",
                                           ".config.json.tmp5",     "token.json.tmp5",
                                           ".token.json.tmp5.keep", "token.json"};
  for (const auto& name : ours)
    ASSERT_TRUE(WriteFileAtomic(dir.path() / name, "t", Permissions::kOwnerOnly));
  for (const auto& name : others)
    ASSERT_TRUE(WriteFileAtomic(dir.path() / name, "t", Permissions::kOwnerOnly));
  EXPECT_EQ(RemoveLeftoverTemporaries(target), 2);
  for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
}

TEST(FilesTest, LockExcludesOtherProcessesAndEndsWithItsHolder) {
  TempDir dir;
  const auto target = dir.path() / "token.json";
  EXPECT_EQ(LockPathFor(target), dir.path() / "token.json.lock");

  // A child takes the lock and is killed while holding it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FileLock::Acquire(target);
    char byte = lock ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto busy = FileLock::Acquire(target, std::chrono::milliseconds(50));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "lock " + LockPathFor(target).string() + ": timed out after 50 ms");
  const LockTimedOut* timed_out = busy.error().Find<LockTimedOut>();
  ASSERT_NE(timed_out, nullptr);
  EXPECT_EQ(timed_out->waited, std::chrono::milliseconds(50));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  auto mine = FileLock::Acquire(target, std::chrono::milliseconds(1000));
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(testing::ModeOf(LockPathFor(target)), 0600u);
  auto missing_dir = FileLock::Acquire(dir.path() / "nope" / "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(IsNotFound(missing_dir.error()));
}

// A journal's file: created owner-only, read whole from its start after earlier appends,
// appended to at its end, and never opened through a link or as a FIFO.
TEST(FilesTest, AppendFileCreatesReadsAppendsAndRefusesLinks) {
  TempDir dir;
  const auto path = dir.path() / "journal.jsonl";
  {
    auto file = AppendFile::Open(path, Permissions::kOwnerOnly);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(testing::ModeOf(path), 0600u);
    ASSERT_TRUE(file->Append("one\n"));
    ASSERT_TRUE(file->SyncData());
  }
  auto file = AppendFile::Open(path, Permissions::kOwnerOnly);
  ASSERT_TRUE(file) << file.error().message();
  auto read = file->ReadAll();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "one\n");
  ASSERT_TRUE(file->Append("two\n"));
  ASSERT_TRUE(file->SyncData());
  EXPECT_EQ(Slurp(path), "one\ntwo\n");
  read = file->ReadAll();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "one\ntwo\n");

  const auto link = dir.path() / "link";
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto linked = AppendFile::Open(link, Permissions::kOwnerOnly);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "open " + link.string() + ": is a symbolic link");
  auto piped = AppendFile::Open(fifo, Permissions::kOwnerOnly);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "open " + fifo.string() + ": not a regular file");
}

}  // namespace
}  // namespace ovl::files
