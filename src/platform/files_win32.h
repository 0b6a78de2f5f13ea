#pragma once

// Windows only: the opening of the program's own files and their access lists, shared by
// files_win32.cc, file_lock_win32.cc and input_file_win32.cc.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "platform/win32.h"

namespace ovl::files {

// A security descriptor for a file or directory the program creates with `permissions`:
// kOwnerOnly gives an access list granting the current user alone full access, protected
// from the parent's inherited entries (a directory passes it on to what is created in it);
// kOthersRead gives none (the parent's inherited entries apply).
class CreationSecurity {
 public:
  CreationSecurity(Permissions permissions, bool directory);
  // The attributes to pass at creation; nullptr for the default.
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }
  // The access list itself; nullptr for the default.
  PACL acl() { return ready_ ? reinterpret_cast<PACL>(acl_.data()) : nullptr; }

 private:
  bool ready_ = false;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Opens `path` as one of the program's own files with CreateFileW(`access`, `disposition`),
// created with `permissions`: never through a reparse point (a symbolic link or junction),
// and only when it is a regular file on disk. Readers and writers of the program share it
// (read, write and delete). Fails with "<op> <path>: is a symbolic link", "<op> <path>: is a
// directory", "<op> <path>: not a regular file" or "<op> <path>: <reason>" with OsError.
Result<Handle> OpenOwnFile(std::string_view op, const std::filesystem::path& path, DWORD access,
                           DWORD disposition, Permissions permissions = Permissions::kOthersRead);

// The HANDLE of `handle`.
inline HANDLE Native(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.native()); }

}  // namespace ovl::files
