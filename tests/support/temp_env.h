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

// The file's contents, or "<missing>".
std::string Slurp(const std::filesystem::path& path);
// The permission bits of a file or directory.
unsigned ModeOf(const std::filesystem::path& path);

}  // namespace ovl::testing
