#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

// Descriptors and mode bits: shared by the POSIX files of the platform layer (and their
// tests), never used elsewhere.
namespace ovl::files {

// Opens `path` as one of the program's own files: never through a symbolic link in its last
// component, never waiting (for a FIFO's other end), and only when it is a regular file.
// `flags` are open(2)'s (O_RDONLY, O_RDWR | O_CREAT, ...); O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC are added, and O_NONBLOCK is cleared again on the descriptor returned, which
// the caller closes. Fails with "open <path>: is a symbolic link" (OsError ELOOP),
// "open <path>: is a directory" (EISDIR), "open <path>: not a regular file" (a FIFO, device
// or socket) or "open <path>: <reason>" with OsError attached.
Result<int> OpenRegular(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Reads the open descriptor `fd` from its current position to its end (`expected`: its size,
// when known). The string has at least kReadPadding bytes of spare capacity.
// Failure: "read <path>: <reason>" with OsError attached. `fd` stays open.
Result<std::string> ReadRest(int fd, const std::filesystem::path& path, size_t expected = 0);

// For `fd`, opened with O_NONBLOCK so that opening a FIFO does not wait: its size when it is
// a regular file, with O_NONBLOCK cleared again so that reads wait for the disk as usual.
// Otherwise closes `fd` and fails with "stat <path>: <reason>", "read <path>: Is a
// directory" or "open <path>: not a regular file" (a device such as /dev/zero never ends, a
// FIFO may never be written).
Result<uint64_t> RegularSize(int fd, const std::filesystem::path& path);

// Creates `dir` and its missing parents with `mode` (before the umask).
Status MakeDirs(const std::filesystem::path& dir, unsigned mode);

}  // namespace ovl::files
