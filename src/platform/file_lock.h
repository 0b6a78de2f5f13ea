#pragma once

#include <chrono>
#include <filesystem>

#include "base/error.h"
#include "platform/files.h"

namespace ovl::files {

// How long Acquire waits for another process to let go of a lock before giving up. Holders
// keep a lock only around one bounded step (a refresh is limited to 30 s).
inline constexpr std::chrono::milliseconds kLockWait = std::chrono::seconds(60);

// The lock file that guards `target`: "<target>.lock" in the same directory. It is created
// on first use and never removed (removing it while another process waits on it would let
// two holders in at once).
std::filesystem::path LockPathFor(const std::filesystem::path& target);

// Attached to Acquire's failure when the wait ran out: another process holds the lock.
struct LockTimedOut {
  std::chrono::milliseconds waited{0};
};

// An exclusive advisory lock (flock) on the lock file of a shared file, held for one
// read-modify-write of that file by cooperating processes. The lock ends with the object,
// or with the process: a killed holder never leaves a stale lock behind.
class FileLock {
 public:
  // Opens (creating, mode 0600) LockPathFor(target) as OpenRegular does (never through a
  // link, a FIFO refused at once) and waits until the lock is held or `wait` has passed.
  // The directory must exist. Fails with "open <lock file>: <reason>" or
  // "lock <lock file>: timed out after <n> ms" (with LockTimedOut), or the lock's own
  // failure "lock <lock file>: <reason>". Never nest two locks
  // on the same target in one process: the second waits for the first.
  static Result<FileLock> Acquire(const std::filesystem::path& target,
                                  std::chrono::milliseconds wait = kLockWait);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;  // releases the lock

 private:
  explicit FileLock(Handle file) : file_(std::move(file)) {}
  Handle file_;  // closing it releases the lock
};

}  // namespace ovl::files
