#include "platform/file_lock_native.h"
#include "platform/files_win32.h"

namespace ovl::files::native {

Result<Handle> OpenLockFile(const std::filesystem::path& path) {
  // Never through a link; only a regular file on disk.
  return OpenOwnFile("open", path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                     Permissions::kOwnerOnly);
}

Result<bool> TryLock(const Handle& file, const std::filesystem::path& path) {
  // The whole range is locked; the file stays empty.
  OVERLAPPED whole{};
  if (LockFileEx(Native(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                 MAXDWORD, &whole)) {
    return true;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  return Fail(OsFailure("lock", path, static_cast<int>(err)));
}

}  // namespace ovl::files::native
