#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/file_lock_native.h"
#include "platform/files_posix.h"

namespace ovl::files::native {

Result<Handle> OpenLockFile(const std::filesystem::path& path) {
  // Never through a link, never waiting on a FIFO put in the lock file's place.
  auto fd = OpenRegular(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return Fail(fd.error());
  return Handle(*fd);
}

Result<bool> TryLock(const Handle& file, const std::filesystem::path& path) {
  for (;;) {
    if (::flock(static_cast<int>(file.native()), LOCK_EX | LOCK_NB) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return false;
    return Fail(OsFailure("lock", path, err));
  }
}

}  // namespace ovl::files::native
