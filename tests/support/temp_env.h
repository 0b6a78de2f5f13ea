#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ovl::testing {

// A temporary directory removed at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope and restores the earlier value after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A loopback port that nothing listens on right now.
int FreeLoopbackPort();

// Whether files have POSIX permission bits (ModeOf) that the program sets; on Windows an
// access list takes their place (OnlyOwnerMayAccess).
#ifdef _WIN32
inline constexpr bool kPosixModes = false;
#else
inline constexpr bool kPosixModes = true;
#endif

// Whether only the current user may open `path`: mode 0600 on POSIX; on Windows an access
// list that grants the current user alone (and may deny others) and ignores the parent's.
bool OnlyOwnerMayAccess(const std::filesystem::path& path);
// Whether OnlyOwnerMayAccess can tell: not under wine, which keeps no access lists of its own
// on the files of a Unix file system (that needs a real Windows).
bool AccessListsKept();

// The file's contents, or "<missing>".
std::string Slurp(const std::filesystem::path& path);
// The permission bits of a file or directory.
unsigned ModeOf(const std::filesystem::path& path);

}  // namespace ovl::testing
