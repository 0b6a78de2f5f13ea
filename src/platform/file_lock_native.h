#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/files.h"

// The system's side of FileLock (file_lock.cc): private to the platform layer.
namespace ovl::files::native {

// Opens the lock file `path`, creating it owner-only: never through a link, and only when it
// is a regular file (a FIFO put in its place is refused at once). Fails with
// "open <path>: <reason>".
Result<Handle> OpenLockFile(const std::filesystem::path& path);

// Takes the exclusive lock on the open lock file `file` without waiting: true when held,
// false when another holder has it. Fails with "lock <path>: <reason>".
Result<bool> TryLock(const Handle& file, const std::filesystem::path& path);

}  // namespace ovl::files::native
