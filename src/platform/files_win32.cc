#include "platform/files_win32.h"

#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/files_read.h"
#include "platform/win32.h"

namespace ovl::files {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a replacement keeps trying while another process (a reader, a virus scanner, an
// indexer) briefly holds the target open without sharing its deletion.
constexpr std::chrono::milliseconds kReplaceWait = std::chrono::seconds(2);

// The random digits of a temporary file's name.
std::string RandomDigits() {
  std::random_device rd;
  return std::to_string(rd());
}

// The current user's security identifier, read once from the process's token.
PSID CurrentUser() {
  static const std::vector<unsigned char> user = [] {
    std::vector<unsigned char> buffer;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      buffer.clear();
    }
    CloseHandle(token);
    return buffer;
  }();
  if (user.empty()) return nullptr;
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// Writes all of `bytes` at the file's current position. Returns 0 or the Win32 error.
DWORD WriteAll(HANDLE file, std::string_view bytes, OVERLAPPED* at_end = nullptr) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (at_end != nullptr) {
      *at_end = OVERLAPPED{};
      at_end->Offset = 0xFFFFFFFF;
      at_end->OffsetHigh = 0xFFFFFFFF;
    }
    if (!::WriteFile(file, bytes.data(), chunk, &written, at_end)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(written);
  }
  return 0;
}

// Reads `file` from its start to its end (`expected`: its size, when known), by offset so
// that a concurrent append on another thread does not move it. The string has at least
// kReadPadding bytes of spare capacity.
Result<std::string> ReadWhole(HANDLE file, const std::filesystem::path& path, size_t expected) {
  return ReadGrowing(expected,
                     [&](char* destination, size_t room, size_t offset) -> Result<size_t> {
                       OVERLAPPED at{};
                       at.Offset = static_cast<DWORD>(offset);
                       at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
                       DWORD n = 0;
                       if (::ReadFile(file, destination, static_cast<DWORD>(room), &n, &at))
                         return size_t{n};
                       const DWORD err = GetLastError();
                       if (err == ERROR_HANDLE_EOF) return size_t{0};
                       return Fail(OsFailure("read", path, static_cast<int>(err)));
                     });
}

// Why `path` is not a regular file, as its attributes say: nullopt when it is one, or when
// nothing can be said (it does not exist).
std::optional<Error> NotRegularByName(std::string_view op, const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  const std::string name = std::string(op) + " " + path.string() + ": ";
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error(name + "is a symbolic link", OsError{ERROR_CANT_RESOLVE_FILENAME});
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error(name + "is a directory", OsError{win32::kErrorIsDirectory});
  }
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return Error(name + "not a regular file");
  return std::nullopt;
}

// The same for the open `file`.
std::optional<Error> NotRegularOpen(std::string_view op, const std::filesystem::path& path,
                                    HANDLE file, bool refuse_links) {
  const std::string name = std::string(op) + " " + path.string() + ": ";
  if (GetFileType(file) != FILE_TYPE_DISK) return Error(name + "not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  if (refuse_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error(name + "is a symbolic link", OsError{ERROR_CANT_RESOLVE_FILENAME});
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error(name + "is a directory", OsError{win32::kErrorIsDirectory});
  }
  return std::nullopt;
}

bool IsDirectory(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The well-known identifiers an owner-only file may also grant without allowing more than
// its owner wants: the system itself and the local administrators (as OpenSSH for Windows
// accepts for private keys).
bool IsTrustedAlso(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Whether the protected access list `acl` grants no one but the user (and the trusted
// identities above).
bool GrantsOwnerOnly(PACL acl, SECURITY_DESCRIPTOR_CONTROL control) {
  PSID user = CurrentUser();
  if (acl == nullptr || user == nullptr || (control & SE_DACL_PROTECTED) == 0) return false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!EqualSid(sid, user) && !IsTrustedAlso(sid)) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(win32::Widen(utf8));
}

CreationSecurity::CreationSecurity(Permissions permissions, bool directory) {
  if (permissions != Permissions::kOwnerOnly) return;
  PSID user = CurrentUser();
  if (user == nullptr) return;
  const DWORD size =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user) + 8;
  acl_.assign(size, 0);
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  // A directory passes the entry on to the files and directories created in it.
  const DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!InitializeAcl(acl, size, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  ready_ = true;
}

Result<Handle> OpenOwnFile(std::string_view op, const std::filesystem::path& path, DWORD access,
                           DWORD disposition, Permissions permissions) {
  CreationSecurity security(permissions, false);
  HANDLE file = CreateFileW(path.c_str(), access, kShareAll, security.attributes(), disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (auto why = NotRegularByName(op, path)) return Fail(std::move(*why));
    return Fail(OsFailure(op, path, err));
  }
  Handle handle(reinterpret_cast<intptr_t>(file));
  if (auto why = NotRegularOpen(op, path, file, true)) return Fail(std::move(*why));
  return handle;
}

int Handle::Close() {
  if (native_ == kNone) return 0;
  const intptr_t native = std::exchange(native_, kNone);
  return CloseHandle(reinterpret_cast<HANDLE>(native)) ? 0 : static_cast<int>(GetLastError());
}

// NTFS makes a rename durable with its own journal; a directory cannot be synced by itself.
Status SyncDirectory(const std::filesystem::path&) { return {}; }

Error OsFailure(std::string_view op, const std::filesystem::path& path, int err) {
  std::string message(op);
  message.append(" ").append(path.string()).append(": ");
  message.append(win32::ErrorText(static_cast<DWORD>(err)));
  return Error(std::move(message), OsError{err});
}

bool IsNotFound(const Error& error) {
  const OsError* os = error.Find<OsError>();
  return os != nullptr && (os->code == ERROR_FILE_NOT_FOUND || os->code == ERROR_PATH_NOT_FOUND);
}

Result<std::string> ReadFile(const std::filesystem::path& path, Links links) {
  const bool refuse = links == Links::kRefuse;
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | (refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A directory cannot be opened as a file: "access denied" says less than what it is.
    if (IsDirectory(path)) {
      if (auto why = refuse ? NotRegularByName("open", path) : std::nullopt;
          why && why->message().ends_with("symbolic link")) {
        return Fail(std::move(*why));
      }
      return Fail(OsFailure("read", path, win32::kErrorIsDirectory));
    }
    return Fail(OsFailure("open", path, err));
  }
  Handle handle(reinterpret_cast<intptr_t>(file));
  if (auto why = NotRegularOpen("open", path, file, refuse)) {
    if (why->message().ends_with("is a directory")) {
      return Fail(OsFailure("read", path, win32::kErrorIsDirectory));
    }
    return Fail(std::move(*why));
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return Fail(OsFailure("stat", path, GetLastError()));
  return ReadWhole(file, path, size.QuadPart > 0 ? static_cast<size_t>(size.QuadPart) : 0);
}

Result<std::string> ReadOwnFile(const std::filesystem::path& path) {
  auto handle = OpenOwnFile("open", path, GENERIC_READ, OPEN_EXISTING);
  if (!handle) return Fail(std::move(handle).error());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(Native(*handle), &size)) size.QuadPart = 0;
  return ReadWhole(Native(*handle), path,
                   size.QuadPart > 0 ? static_cast<size_t>(size.QuadPart) : 0);
}

Status MakeDirs(const std::filesystem::path& dir, Permissions permissions) {
  if (dir.empty()) return {};
  CreationSecurity security(permissions, true);
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (CreateDirectoryW(current.c_str(), security.attributes())) continue;
    const DWORD err = GetLastError();
    // The drive ("C:"), the root, a share or a directory that exists already.
    const DWORD attributes = GetFileAttributesW(current.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      return Fail(OsFailure("mkdir", current, ERROR_DIRECTORY));
    }
    return Fail(OsFailure("mkdir", current, err));
  }
  return {};
}

Result<bool> RestrictPermissions(const std::filesystem::path& path, Permissions permissions) {
  // Through a handle of the file itself, never a link put in its place.
  auto handle = OpenOwnFile("chmod", path, READ_CONTROL | WRITE_DAC, OPEN_EXISTING);
  if (!handle) return Fail(std::move(handle).error());
  // Settings are readable by everyone by default: nothing to narrow.
  if (permissions != Permissions::kOwnerOnly) return false;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = GetSecurityInfo(Native(*handle), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &acl, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return Fail(OsFailure("chmod", path, static_cast<int>(err)));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  const bool owner_only = GrantsOwnerOnly(acl, control);
  LocalFree(descriptor);
  if (owner_only) return false;
  CreationSecurity security(permissions, false);
  if (security.acl() == nullptr) return Fail(OsFailure("chmod", path, ERROR_ACCESS_DENIED));
  err = SetSecurityInfo(Native(*handle), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, security.acl(), nullptr);
  if (err != ERROR_SUCCESS) return Fail(OsFailure("chmod", path, static_cast<int>(err)));
  return true;
}

namespace {

// Windows answers "access denied" when a directory stands where a file is removed or
// replaced; POSIX says "is a directory", which is what the user needs to hear.
bool IsDirectoryInTheWay(const std::filesystem::path& path, DWORD err) {
  if (err != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<bool> Remove(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str())) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  if (IsDirectoryInTheWay(path, err)) err = win32::kErrorIsDirectory;
  return Fail(OsFailure("remove", path, static_cast<int>(err)));
}

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path, Permissions permissions) {
  auto handle = OpenOwnFile("open", path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, permissions);
  if (!handle) return Fail(std::move(handle).error());
  return AppendFile(path, std::move(*handle));
}

Result<std::string> AppendFile::ReadAll() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(Native(handle_), &size)) return Fail(OsFailure("read", path_, GetLastError()));
  return ReadWhole(Native(handle_), path_,
                   size.QuadPart > 0 ? static_cast<size_t>(size.QuadPart) : 0);
}

Status AppendFile::Append(std::string_view bytes) {
  // Every write goes to the end of the file, whatever a concurrent read did meanwhile.
  OVERLAPPED at_end{};
  if (const DWORD err = WriteAll(Native(handle_), bytes, &at_end); err != 0) {
    return Fail(OsFailure("write", path_, static_cast<int>(err)));
  }
  return {};
}

Status AppendFile::SyncData() {
  if (!FlushFileBuffers(Native(handle_))) return Fail(OsFailure("sync", path_, GetLastError()));
  return {};
}

Result<PendingReplacement> PendingReplacement::Prepare(const std::filesystem::path& target,
                                                       Permissions permissions, size_t reserve) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // A name no other writer picks: the final name, a dot and random digits.
  std::filesystem::path temp =
      dir / PathFromUTF8("." + target.filename().string() + ".tmp" + RandomDigits());
  // CREATE_NEW: a fresh file, never one (or a link) that someone put there; its access list
  // is set at creation. The target itself is never opened: the rename replaces a link in its
  // place, never writing through it.
  CreationSecurity security(permissions, false);
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, security.attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(OsFailure("open", target, GetLastError()));
  PendingReplacement pending(target, std::move(temp), Handle(reinterpret_cast<intptr_t>(file)));
  if (reserve > 0) {
    // Setting the end allocates the room (or fails with "no space left on device"); it is
    // then given back, so that Commit writes into an empty file.
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(reserve);
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
      return Fail(OsFailure("reserve", target, GetLastError()));
    }
    end.QuadPart = 0;
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
      return Fail(OsFailure("reserve", target, GetLastError()));
    }
  }
  return pending;
}

Status PendingReplacement::Commit(std::string_view bytes, Sync) {
  if (!file_.is_open()) return Fail("write " + target_.string() + ": already committed");
  auto fail = [&](std::string_view op, DWORD err) {
    Discard();
    return Fail(OsFailure(op, target_, static_cast<int>(err)));
  };
  // Prepare left the file empty: the contents are all of it. Windows renames a file only
  // once it is closed (by name), so the contents always go to the disk before the rename.
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(Native(file_), start, nullptr, FILE_BEGIN)) {
    return fail("write", GetLastError());
  }
  if (const DWORD err = WriteAll(Native(file_), bytes); err != 0) return fail("write", err);
  if (!FlushFileBuffers(Native(file_))) return fail("sync", GetLastError());
  if (const int err = file_.Close(); err != 0) {
    DeleteFileW(temp_.c_str());
    return Fail(OsFailure("close", target_, err));
  }
  // Another process holding the target open without sharing its deletion (a reader, a virus
  // scanner) makes the rename fail for a moment: try again for a bounded time.
  const auto deadline = std::chrono::steady_clock::now() + kReplaceWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (MoveFileExW(temp_.c_str(), target_.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      break;
    }
    DWORD err = GetLastError();
    // A directory in the file's place will not go away by waiting.
    if (IsDirectoryInTheWay(target_, err)) err = win32::kErrorIsDirectory;
    const bool busy =
        err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!busy || std::chrono::steady_clock::now() >= deadline) {
      DeleteFileW(temp_.c_str());
      return Fail(OsFailure("rename", target_, static_cast<int>(err)));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  std::filesystem::path dir = target_.parent_path();
  return SyncDirectory(dir.empty() ? std::filesystem::path(".") : dir);
}

}  // namespace ovl::files
