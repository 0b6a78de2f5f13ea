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

// Spare capacity ReadFile leaves after the data, so a JSON parser can read it in place.
inline constexpr size_t kReadPadding = 64;

// Reads a whole file. Failure: "open <path>: no such file or directory" and the like, with
// OsError attached. The string has at least kReadPadding bytes of spare capacity.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates `dir` and its missing parents with `mode` (before the umask).
Status MakeDirs(const std::filesystem::path& dir, unsigned mode);

// Replaces `path` with `bytes` atomically: a temporary file in the same directory is
// written with `mode`, synced and renamed over `path`. On failure the old file is intact
// and the temporary file is removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace ovl::files
