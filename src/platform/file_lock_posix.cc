#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/files_posix.h"

namespace ovl::files {

std::filesystem::path LockPathFor(const std::filesystem::path& target) {
  std::filesystem::path lock = target;
  lock += ".lock";
  return lock;
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& target,
                                   std::chrono::milliseconds wait) {
  const std::filesystem::path path = LockPathFor(target);
  // Never through a link, never waiting on a FIFO put in the lock file's place.
  auto fd = OpenRegular(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return Fail(fd.error());
  FileLock lock{Handle(*fd)};
  // Polled rather than blocking, so that the wait is bounded without signals. The first
  // retries come fast: a holder usually needs only milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return lock;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return Fail(OsFailure("lock", path, err));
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
