// The platform layer as the rest of the program relies on it, on every platform: UTF-8
// paths and arguments, binary standard output, atomic replacement while the file is being
// read, owner-only files and locks held by another process. Tests that need a second process
// run this test program again with a test filter (the PlatformChild tests, which do nothing
// unless OVR_PLATFORM_CHILD says what to do).
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/input_file.h"
#include "platform/interrupt.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace ovl {
namespace {

using testing::AccessListsKept;
using testing::OnlyOwnerMayAccess;
using testing::ScopedEnv;
using testing::TempDir;

// A user name with accented and CJK letters, as in a profile directory.
constexpr std::string_view kUserName = "Zoé 日本";
constexpr const char* kChildVariable = "OVR_PLATFORM_CHILD";

// The child side: what OVR_PLATFORM_CHILD asks for, empty in a normal run.
std::string ChildTask() {
  const char* task = std::getenv(kChildVariable);
  return task != nullptr ? task : "";
}

// This test program run again with `filter` and `extra` arguments; its standard output is
// read through a pipe.
class Child {
 public:
  Child(const std::string& filter, const std::string& extra = "") {
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_, &write_end, &inherit, 0)) return;
    SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line =
        L"\"" + std::wstring(self) + L"\" --gtest_filter=" + files::PathFromUTF8(filter).wstring();
    if (!extra.empty()) line += L" \"" + files::PathFromUTF8(extra).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &info)) {
      process_ = info.hProcess;
      CloseHandle(info.hThread);
    }
    CloseHandle(write_end);
#else
    std::string command = "'/proc/" + std::to_string(::getpid()) + "/exe' --gtest_filter=" + filter;
    if (!extra.empty()) command += " '" + extra + "'";
    pipe_ = ::popen(command.c_str(), "r");
#endif
  }
  ~Child() { Finish(); }

  bool started() const {
#ifdef _WIN32
    return process_ != nullptr;
#else
    return pipe_ != nullptr;
#endif
  }

  // Reads until `marker` has come (true) or the output ended (false).
  bool ReadUntil(std::string_view marker) {
    while (output_.find(marker) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }

  // Reads the rest and waits for the child's end; returns all it wrote.
  const std::string& Finish() {
    while (ReadSome()) {
    }
#ifdef _WIN32
    if (read_ != nullptr) CloseHandle(std::exchange(read_, nullptr));
    if (process_ != nullptr) {
      WaitForSingleObject(process_, 30000);
      CloseHandle(std::exchange(process_, nullptr));
    }
#else
    if (pipe_ != nullptr) ::pclose(std::exchange(pipe_, nullptr));
#endif
    return output_;
  }

 private:
  bool ReadSome() {
    char buffer[4096];
#ifdef _WIN32
    DWORD n = 0;
    if (read_ == nullptr || !ReadFile(read_, buffer, sizeof buffer, &n, nullptr) || n == 0) {
      return false;
    }
#else
    if (pipe_ == nullptr) return false;
    const ssize_t got = ::read(::fileno(pipe_), buffer, sizeof buffer);
    if (got <= 0) return false;
    const auto n = static_cast<size_t>(got);
#endif
    output_.append(buffer, n);
    return true;
  }

#ifdef _WIN32
  HANDLE read_ = nullptr;
  HANDLE process_ = nullptr;
#else
  FILE* pipe_ = nullptr;
#endif
  std::string output_;
};

// The text between "<<" + `tag` + ":" and ">>" in a child's output; "<missing>" when absent.
std::string Between(const std::string& output, const std::string& tag) {
  const std::string open = "<<" + tag + ":";
  const size_t start = output.find(open);
  if (start == std::string::npos) return "<missing>";
  const size_t end = output.find(">>", start + open.size());
  if (end == std::string::npos) return "<missing>";
  return output.substr(start + open.size(), end - start - open.size());
}

// Dates printed by the program (a token's expiry) come from the system's time zone: the
// calendar fields agree with the UTC instant and the offset, on every platform.
TEST(PlatformTest, LocalTimeOfKnownInstants) {
  for (const int64_t t : {int64_t{0}, int64_t{1700000000}, int64_t{4102444799}}) {
    auto local = clock::ToLocalTime(t);
    ASSERT_TRUE(local) << t;
    EXPECT_LE(std::abs(local->utc_offset_seconds), 14 * 3600L) << t;
    EXPECT_EQ(local->fields.tm_sec, t % 60) << t;
    std::tm fields = local->fields;
    const int64_t seconds = t + local->utc_offset_seconds;
    const int64_t days = (seconds - ((seconds % 86400) + 86400) % 86400) / 86400;
    EXPECT_EQ(fields.tm_wday, ((days + 4) % 7 + 7) % 7) << t;  // 1970-01-01 was a Thursday
    EXPECT_NE(FormatRFC3339Local(t), FormatRFC3339Local(std::nullopt)) << t;
  }
}

TEST(PlatformTest, NonAsciiConfigDirectoryWritesReplacesReadsAndLocks) {
  TempDir tmp;
  const std::filesystem::path user = tmp.path() / files::PathFromUTF8(kUserName);
  // The text comes back as it went in.
  EXPECT_EQ(files::PathFromUTF8(kUserName).string(), kUserName);
  ScopedEnv dir_env("OVR_CONFIG_DIR", (user / "orvel").string());
  const std::filesystem::path dir = config::ConfigDir();
  EXPECT_EQ(dir, (user / "orvel").lexically_normal());
  ASSERT_TRUE(files::MakeDirs(dir, files::Permissions::kOwnerOnly).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  const std::filesystem::path token = dir / "token.json";
  ASSERT_TRUE(files::WriteFileAtomic(token, "one", files::Permissions::kOwnerOnly).has_value());
  ASSERT_TRUE(files::WriteFileAtomic(token, "two\n", files::Permissions::kOwnerOnly).has_value());
  auto read = files::ReadOwnFile(token);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, "two\n");
  auto lock = files::FileLock::Acquire(token, std::chrono::milliseconds(0));
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(std::filesystem::exists(files::LockPathFor(token)));

  // A missing file is named in UTF-8 and known as missing.
  auto missing = files::ReadOwnFile(dir / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(files::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "none.json").string() + ": no such file or directory");
  EXPECT_NE(missing.error().message().find(std::string(kUserName)), std::string::npos);
}

TEST(PlatformTest, ReplaceWhileAnotherHandleReadsTheFile) {
  TempDir tmp;
  const std::filesystem::path target = tmp.path() / "config.json";
  ASSERT_TRUE(files::WriteFileAtomic(target, "old", files::Permissions::kOthersRead).has_value());
  auto reader = files::InputFile::Open(target);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  // The reader lets go after a moment, as a virus scanner would: on Windows the replacement
  // waits for it (within its bound); elsewhere it does not need to.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    files::InputFile gone = std::move(*reader);
  });
  auto written = files::WriteFileAtomic(target, "new", files::Permissions::kOthersRead);
  release.join();
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(testing::Slurp(target), "new");
  EXPECT_EQ(files::RemoveLeftoverTemporaries(target), 0);
}

TEST(PlatformTest, OwnerOnlyFilesGrantTheUserAlone) {
  const bool kept = AccessListsKept();
  TempDir tmp;
  const std::filesystem::path token = tmp.path() / "token.json";
  ASSERT_TRUE(files::WriteFileAtomic(token, "{}", files::Permissions::kOwnerOnly).has_value());
  if (kept) EXPECT_TRUE(OnlyOwnerMayAccess(token));

  // A file left open to others is narrowed once, then left alone.
  const std::filesystem::path loose = tmp.path() / "loose.json";
  ASSERT_TRUE(files::WriteFileAtomic(loose, "{}", files::Permissions::kOthersRead).has_value());
  if (kept) EXPECT_FALSE(OnlyOwnerMayAccess(loose));
  auto changed = files::RestrictPermissions(loose, files::Permissions::kOwnerOnly);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(*changed);
  changed = files::RestrictPermissions(loose, files::Permissions::kOwnerOnly);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  if (kept) {
    EXPECT_TRUE(OnlyOwnerMayAccess(loose));
    EXPECT_FALSE(*changed);
  }
  EXPECT_EQ(testing::Slurp(loose), "{}");
}

TEST(PlatformTest, StandardOutputIsBinaryAndArgumentsAreUtf8) {
  ScopedEnv task(kChildVariable, "write");
  Child child("PlatformChild.Write", std::string(kUserName));
  ASSERT_TRUE(child.started());
  const std::string& output = child.Finish();
  // Bytes written through the console layer and through the C library come out as they are:
  // no CR before the LF.
  EXPECT_EQ(Between(output, "console"), "a\nb");
  EXPECT_EQ(Between(output, "stdio"), "c\nd");
  EXPECT_EQ(Between(output, "argument"), kUserName);
}

TEST(PlatformTest, LockHeldByAnotherProcessTimesOut) {
  TempDir tmp;
  const std::filesystem::path target = tmp.path() / files::PathFromUTF8(kUserName);
  ScopedEnv task(kChildVariable, "hold");
  Child child("PlatformChild.Hold", target.string());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadUntil("<<held>>"));
  auto busy = files::FileLock::Acquire(target, std::chrono::milliseconds(100));
  ASSERT_FALSE(busy.has_value());
  ASSERT_NE(busy.error().Find<files::LockTimedOut>(), nullptr) << busy.error().message();
  EXPECT_EQ(busy.error().message(),
            "lock " + files::LockPathFor(target).string() + ": timed out after 100 ms");
  // Released when the holder ends.
  child.Finish();
  auto lock = files::FileLock::Acquire(target, std::chrono::seconds(10));
  EXPECT_TRUE(lock.has_value()) << lock.error().message();
}

#ifdef _WIN32
// Ctrl-Break sent to the process's console sets the event (POSIX signals: interrupt_test).
TEST(PlatformTest, ConsoleBreakSetsTheInterruptEvent) {
  platform::InterruptEvent event;
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "no console";
  EXPECT_TRUE(event.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(event.Requested());
}
#endif

// The child side of the tests above; skipped in a normal run.
TEST(PlatformChild, Write) {
  if (ChildTask() != "write") GTEST_SKIP();
  process::PrepareProcess();
  std::fflush(stdout);
  console::WriteAll(console::kStandardOutput, "<<console:a\nb>>");
  std::fputs("<<stdio:c\nd>>", stdout);
  std::fflush(stdout);
  const std::vector<std::string> given = ::testing::internal::GetArgvs();
  std::vector<char*> argv;
  for (const std::string& argument : given) argv.push_back(const_cast<char*>(argument.c_str()));
  const std::vector<std::string> arguments =
      process::Arguments(static_cast<int>(argv.size()), argv.data());
  console::WriteAll(console::kStandardOutput, "<<argument:" + arguments.back() + ">>");
}

TEST(PlatformChild, Hold) {
  if (ChildTask() != "hold") GTEST_SKIP();
  const std::vector<std::string> given = ::testing::internal::GetArgvs();
  std::vector<char*> argv;
  for (const std::string& argument : given) argv.push_back(const_cast<char*>(argument.c_str()));
  const std::vector<std::string> arguments =
      process::Arguments(static_cast<int>(argv.size()), argv.data());
  auto lock = files::FileLock::Acquire(files::PathFromUTF8(arguments.back()));
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  console::WriteAll(console::kStandardOutput, "<<held>>");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// Waits for Ctrl-C (sent by hand: OVR_PLATFORM_CHILD=interrupt, then kill -INT under wine).
TEST(PlatformChild, Interrupt) {
  if (ChildTask() != "interrupt") GTEST_SKIP();
  platform::InterruptEvent event;
  console::WriteAll(console::kStandardOutput, "<<waiting>>\n");
  const bool requested = event.WaitFor(std::chrono::seconds(20));
  console::WriteAll(console::kStandardOutput, requested ? "<<requested>>\n" : "<<none>>\n");
}

}  // namespace
}  // namespace ovl
