#include "platform/file_lock.h"

#include <algorithm>
#include <thread>

#include "platform/file_lock_native.h"

namespace ovl::files {

std::filesystem::path LockPathFor(const std::filesystem::path& target) {
  std::filesystem::path lock = target;
  lock += ".lock";
  return lock;
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& target,
                                   std::chrono::milliseconds wait) {
  const std::filesystem::path path = LockPathFor(target);
  auto file = native::OpenLockFile(path);
  if (!file) return Fail(std::move(file).error());
  FileLock lock{std::move(*file)};
  // Polled rather than blocking, so that the wait is bounded without signals or overlapped
  // I/O. The first retries come fast: a holder usually needs only milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto held = native::TryLock(lock.file_, path);
    if (!held) return Fail(std::move(held).error());
    if (*held) return lock;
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
