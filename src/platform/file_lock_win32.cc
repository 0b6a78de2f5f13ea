#include <algorithm>
#include <thread>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/files_win32.h"

namespace ovl::files {

std::filesystem::path LockPathFor(const std::filesystem::path& target) {
  std::filesystem::path lock = target;
  lock += ".lock";
  return lock;
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& target,
                                   std::chrono::milliseconds wait) {
  const std::filesystem::path path = LockPathFor(target);
  // Never through a link; only a regular file on disk.
  auto handle =
      OpenOwnFile("open", path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, Permissions::kOwnerOnly);
  if (!handle) return Fail(std::move(handle).error());
  const HANDLE file = Native(*handle);
  FileLock lock{std::move(*handle)};
  // Polled rather than blocking, so that the wait is bounded. The first retries come fast: a
  // holder usually needs only milliseconds. The whole range is locked; the file stays empty.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
      return lock;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return Fail(OsFailure("lock", path, static_cast<int>(err)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error(
          "lock " + path.string() + ": timed out after " + std::to_string(wait.count()) + " ms",
          LockTimedOut{wait}));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace ovl::files
