#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// Files as the program uses them: its own files read whole, replaced atomically, appended
// to and synced; a user's files read whole or streamed (input_file.h); locks (file_lock.h).
// Paths are UTF-8; failures name the operation and the path ("open <path>: <reason>").
namespace ovl::files {

// The path named by the UTF-8 text `utf8` (an environment value, a command-line value).
// A path is never made from a narrow string directly: Windows would read it in the ANSI
// code page. path.string() gives UTF-8 back on every platform.
std::filesystem::path PathFromUTF8(std::string_view utf8);

// The system's code of a failed file operation (an errno value on POSIX, a Win32
// error code on Windows), attached to its
// Error as detail.
struct OsError {
  int code = 0;
};

// Who may read and write a file or directory the program creates.
enum class Permissions {
  kOwnerOnly,   // secrets and the import's records: the user alone (0600, directories 0700)
  kOthersRead,  // settings: the user writes, everyone reads (0644, directories 0755)
};

// An open file of the operating system, closed when the object goes. Only the platform's
// own files look inside; elsewhere it is only moved around.
class Handle {
 public:
  Handle() = default;
  explicit Handle(intptr_t native) : native_(native) {}
  Handle(Handle&& other) noexcept : native_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = other.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }

  bool is_open() const { return native_ != kNone; }
  // The system's own value (a descriptor on POSIX), still owned by this object.
  intptr_t native() const { return native_; }
  // The system's own value, which the caller now owns; the object is left closed.
  intptr_t Release() { return std::exchange(native_, kNone); }
  // Closes the file now; returns 0 or the system's code of a failed close.
  int Close();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t native_ = kNone;
};

// True when `error` (or a cause) says the file does not exist.
bool IsNotFound(const Error& error);
// "<op> <path>: <reason>" with OsError{err} attached.
Error OsFailure(std::string_view op, const std::filesystem::path& path, int err);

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

// Reads one of the program's own files whole, opened as AppendFile::Open does but never
// created: "open <path>: is a symbolic link", "open <path>: is a directory", "open <path>:
// not a regular file", "open <path>: no such file or directory" (IsNotFound) and the like.
Result<std::string> ReadOwnFile(const std::filesystem::path& path);

// Creates `dir` and its missing parents with `permissions` (before the umask). Fails with
// "mkdir <dir>: <reason>" ("not a directory" when a file is in the way).
Status MakeDirs(const std::filesystem::path& dir, Permissions permissions);

// Narrows the permissions of `path` to `permissions` when it allows more (a token file left
// readable by others). True when it changed them. Only a regular file is changed, never
// through a link. Fails with "chmod <path>: ..." ("chmod <path>: is a symbolic link",
// "chmod <path>: no such file or directory", ...).
Result<bool> RestrictPermissions(const std::filesystem::path& path, Permissions permissions);

// Removes the file `path`: true when removed, false when there was none. Fails with
// "remove <path>: <reason>".
Result<bool> Remove(const std::filesystem::path& path);

// Syncs the directory `dir`, so that a rename or a creation in it survives a crash. File
// systems that cannot sync a directory count as done. Fails with "sync <dir>: <reason>".
Status SyncDirectory(const std::filesystem::path& dir);

// One of the program's own files open for appending (a journal of records): opened never
// through a link and only as a regular file, created with the given permissions when missing.
// Append and SyncData may run at the same time on two threads.
class AppendFile {
 public:
  // Fails as OpenRegular does: "open <path>: is a symbolic link", "open <path>: not a
  // regular file", "open <path>: <reason>" (with OsError).
  static Result<AppendFile> Open(const std::filesystem::path& path, Permissions permissions);

  // The whole file as it is now (its size is the position of the next Append). The string
  // has at least kReadPadding bytes of spare capacity. Failure: "read <path>: <reason>".
  Result<std::string> ReadAll();
  // Writes all of `bytes` at the end. Failure: "write <path>: <reason>" with OsError.
  Status Append(std::string_view bytes);
  // Makes the bytes appended so far durable (the contents, not the times). Failure: "sync
  // <path>: <reason>" with OsError.
  Status SyncData();

  const std::filesystem::path& path() const { return path_; }

 private:
  AppendFile(std::filesystem::path path, Handle handle)
      : path_(std::move(path)), handle_(std::move(handle)) {}

  std::filesystem::path path_;
  Handle handle_;
};

// The replacement of a file, prepared beside it before the new contents are known: the
// temporary file exists with its final mode and room for the contents has been proven, so
// that a later Commit fails only on faults nobody could foresee (the disk filling up in
// between). Destroying an uncommitted replacement removes the temporary file; the target is
// never touched before Commit.
class PendingReplacement {
 public:
  // Creates "." + <name> + ".tmp" + <random digits> beside `target` with exactly
  // `permissions`,
  // reserves `reserve` bytes for it (which proves that the disk, quota and file-size limit
  // allow them) and gives them back, leaving the file empty, so that Commit only writes.
  // Fails with "open <target>: ...", "chmod <target>: ..." or "reserve <target>: no space
  // left on device" and the like; nothing is left behind.
  static Result<PendingReplacement> Prepare(const std::filesystem::path& target,
                                            Permissions permissions, size_t reserve);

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
  PendingReplacement(std::filesystem::path target, std::filesystem::path temp, Handle file);
  void Discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  Handle file_;
};

// Replaces `path` with `bytes` atomically: PendingReplacement::Prepare (reserving the size
// of `bytes`) and Commit. On failure the old file is intact and the temporary file removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                       Permissions permissions);

// Removes the temporary files that a writer of `target` killed between Prepare and Commit
// left beside it (".<name>.tmp<digits>"). Call only while holding the target's FileLock, so
// that no running writer's file is taken. Failures are ignored: a file that cannot be
// removed now is tried again at the next write. Returns how many were removed.
int RemoveLeftoverTemporaries(const std::filesystem::path& target);

}  // namespace ovl::files
