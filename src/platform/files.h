#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovl::files {

// The errno of a failed file operation, attached to its Error as detail.
struct OsError {
  int code = 0;
};
// True when `error` (or a cause) says the file does not exist.
bool IsNotFound(const Error& error);
// "<op> <path>: <reason>" with OsError{err} attached.
Error OsFailure(std::string_view op, const std::filesystem::path& path, int err);

// Opens `path` as one of the program's own files: never through a symbolic link in its last
// component, never waiting (for a FIFO's other end), and only when it is a regular file.
// `flags` are open(2)'s (O_RDONLY, O_RDWR | O_CREAT, ...); O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC are added, and O_NONBLOCK is cleared again on the descriptor returned, which
// the caller closes. Fails with "open <path>: is a symbolic link" (OsError ELOOP),
// "open <path>: is a directory" (EISDIR), "open <path>: not a regular file" (a FIFO, device
// or socket) or "open <path>: <reason>" with OsError attached.
Result<int> OpenRegular(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Spare capacity ReadFile leaves after the data, so a JSON parser can read it in place.
inline constexpr size_t kReadPadding = 64;

// Whether a symbolic link in the last component of a path is followed.
enum class Links {
  kFollow,  // files the user names (an export, a content file)
  kRefuse,  // the program's own files: a link there is an error
};

// Reads a whole regular file. Failure: "open <path>: no such file or directory" and the
// like, with OsError attached; a FIFO, device or socket fails at once (without waiting for
// a writer) with "open <path>: not a regular file", a directory with "read <path>: is a
// directory", and with Links::kRefuse a link with "open <path>: is a symbolic link". The
// string has at least kReadPadding bytes of spare capacity.
Result<std::string> ReadFile(const std::filesystem::path& path, Links links = Links::kFollow);

// Reads the open file `fd` from its current position to its end (`expected`: its size,
// when known). The string has at least kReadPadding bytes of spare capacity.
// Failure: "read <path>: <reason>" with OsError attached. `fd` stays open.
Result<std::string> ReadRest(int fd, const std::filesystem::path& path, size_t expected = 0);

// Creates `dir` and its missing parents with `mode` (before the umask).
Status MakeDirs(const std::filesystem::path& dir, unsigned mode);

// Sets the permission bits of `path` to `mode` when it has any bit outside `mode` (a token
// file left readable by others). True when it changed them. Only a regular file is changed,
// never through a link. Fails with "chmod <path>: ..." ("chmod <path>: is a symbolic link",
// "chmod <path>: no such file or directory", ...).
Result<bool> RestrictMode(const std::filesystem::path& path, unsigned mode);

// The replacement of a file, prepared beside it before the new contents are known: the
// temporary file exists with its final mode and room for the contents has been proven, so
// that a later Commit fails only on faults nobody could foresee (the disk filling up in
// between). Destroying an uncommitted replacement removes the temporary file; the target is
// never touched before Commit.
class PendingReplacement {
 public:
  // Creates "." + <name> + ".tmp" + <random digits> beside `target` with exactly `mode`,
  // reserves `reserve` bytes for it (which proves that the disk, quota and file-size limit
  // allow them) and gives them back, leaving the file empty, so that Commit only writes.
  // Fails with "open <target>: ...", "chmod <target>: ..." or "reserve <target>: no space
  // left on device" and the like; nothing is left behind.
  static Result<PendingReplacement> Prepare(const std::filesystem::path& target, unsigned mode,
                                            size_t reserve);

  // When Commit makes the new contents durable.
  enum class Sync {
    // Before the rename: even a power cut leaves the target whole, old or new.
    kBeforeRename,
    // After it: the new contents take the target's name about a millisecond after Commit
    // starts, so a process killed meanwhile rarely loses them; a power cut before the sync
    // ends may leave the target empty on some file systems.
    kAfterRename,
  };

  // Writes `bytes`, renames the file over the target and syncs the file (before or after
  // the rename, as `sync` says) and the directory, so the new contents survive a crash. A
  // link or FIFO in the target's place is replaced, never written through. Call
  // at most once. Fails with "write <target>: ...", "sync <target>: ..." or "rename
  // <target>: ..." (the target is then as it was and the temporary file gone, except after
  // a sync that followed the rename), "close <target>: ..." or "sync <directory>: ..." (the
  // new contents are in place but may not be on disk yet).
  Status Commit(std::string_view bytes, Sync sync = Sync::kBeforeRename);

  PendingReplacement(PendingReplacement&& other) noexcept;
  PendingReplacement& operator=(PendingReplacement&&) = delete;
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;
  ~PendingReplacement();

 private:
  PendingReplacement(std::filesystem::path target, std::filesystem::path temp, int fd);
  void Discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
};

// Replaces `path` with `bytes` atomically: PendingReplacement::Prepare (reserving the size
// of `bytes`) and Commit. On failure the old file is intact and the temporary file removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Removes the temporary files that a writer of `target` killed between Prepare and Commit
// left beside it (".<name>.tmp<digits>"). Call only while holding the target's FileLock, so
// that no running writer's file is taken. Failures are ignored: a file that cannot be
// removed now is tried again at the next write. Returns how many were removed.
int RemoveLeftoverTemporaries(const std::filesystem::path& target);

}  // namespace ovl::files
