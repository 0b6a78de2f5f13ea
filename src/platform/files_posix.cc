#include "platform/files_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/files_read.h"
#include "platform/system_error.h"

namespace ovl::files {

namespace {

// The random digits of a temporary file's name.
std::string RandomDigits() {
  std::random_device rd;
  return std::to_string(rd());
}

// Writes all of `bytes` at the start of `fd`. Returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The mode bits of `permissions` for a file, or for a directory.
mode_t FileMode(Permissions permissions) {
  return permissions == Permissions::kOwnerOnly ? 0600 : 0644;
}
mode_t DirectoryMode(Permissions permissions) {
  return permissions == Permissions::kOwnerOnly ? 0700 : 0755;
}

int Descriptor(const Handle& handle) { return static_cast<int>(handle.native()); }

// Why `path`, which could not be opened or is open as `fd` (-1: none), is no regular file:
// nullopt when it is one (or nothing can be said), else "<op> <path>: <what it is>".
std::optional<Error> NotRegular(const std::filesystem::path& path, int fd,
                                std::string_view op = "open") {
  struct stat st {};
  const int got = fd >= 0 ? ::fstat(fd, &st) : ::lstat(path.c_str(), &st);
  if (got != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  const std::string name = std::string(op) + " " + path.string() + ": ";
  if (S_ISLNK(st.st_mode)) return Error(name + "is a symbolic link", OsError{ELOOP});
  if (S_ISDIR(st.st_mode)) return Error(name + "is a directory", OsError{EISDIR});
  return Error(name + "not a regular file");
}

}  // namespace

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(utf8); }

int Handle::Close() {
  if (native_ == kNone) return 0;
  const int closed = ::close(static_cast<int>(std::exchange(native_, kNone)));
  return closed == 0 ? 0 : errno;
}

// EINVAL: file systems that cannot sync a directory count as done.
Status SyncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OsFailure("sync", dir, errno));
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0 && err != EINVAL) return Fail(OsFailure("sync", dir, err));
  return {};
}

Error OsFailure(std::string_view op, const std::filesystem::path& path, int err) {
  std::string message(op);
  message.append(" ").append(path.string()).append(": ");
  message.append(ErrnoText(err));
  return Error(std::move(message), OsError{err});
}

namespace {

// OpenRegular with `op` starting its messages.
Result<int> OpenRegularFor(std::string_view op, const std::filesystem::path& path, int flags,
                           unsigned mode) {
  const int fd =
      ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    // ELOOP (a link), EISDIR, ENXIO (a FIFO without a reader) and the like say more when
    // they name what is there.
    const int err = errno;
    if (auto why = NotRegular(path, -1, op)) return Fail(std::move(*why));
    return Fail(OsFailure(op, path, err));
  }
  if (auto why = NotRegular(path, fd, op)) {
    ::close(fd);
    return Fail(std::move(*why));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<int> OpenRegular(const std::filesystem::path& path, int flags, unsigned mode) {
  return OpenRegularFor("open", path, flags, mode);
}

bool IsNotFound(const Error& error) {
  const OsError* os = error.Find<OsError>();
  return os != nullptr && os->code == ENOENT;
}

Result<std::string> ReadFile(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int no_follow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && links == Links::kRefuse) {
      if (auto why = NotRegular(path, -1)) return Fail(std::move(*why));
    }
    return Fail(OsFailure("open", path, err));
  }
  auto size = RegularSize(fd, path);
  if (!size) return Fail(std::move(size).error());
  auto data = ReadRest(fd, path, static_cast<size_t>(*size));
  ::close(fd);
  return data;
}

Result<uint64_t> RegularSize(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(OsFailure("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Fail(OsFailure("read", path, EISDIR));
    return Fail(Error("open " + path.string() + ": not a regular file"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

Result<std::string> ReadRest(int fd, const std::filesystem::path& path, size_t expected) {
  return ReadGrowing(expected, [&](char* destination, size_t room, size_t) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, destination, room);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(OsFailure("read", path, errno));
    }
  });
}

Result<std::string> ReadOwnFile(const std::filesystem::path& path) {
  auto fd = OpenRegular(path, O_RDONLY);
  if (!fd) return Fail(std::move(fd).error());
  Handle handle(*fd);
  return ReadRest(*fd, path);
}

Status MakeDirs(const std::filesystem::path& dir, Permissions permissions) {
  return MakeDirs(dir, DirectoryMode(permissions));
}

Status MakeDirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(OsFailure("mkdir", current, ENOTDIR));
    }
    return Fail(OsFailure("mkdir", current, err));
  }
  return {};
}

Result<bool> RestrictPermissions(const std::filesystem::path& path, Permissions permissions) {
  const mode_t mode = FileMode(permissions);
  // Through a descriptor of the file itself: chmod by name would follow a link put in its
  // place and open up (or close) whatever the link points to.
  auto fd = OpenRegularFor("chmod", path, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  int err = 0;
  bool changed = false;
  if (::fstat(*fd, &st) != 0) {
    err = errno;
  } else if ((st.st_mode & 07777 & ~mode) != 0) {
    if (::fchmod(*fd, mode) == 0) {
      changed = true;
    } else {
      err = errno;
    }
  }
  ::close(*fd);
  if (err != 0) return Fail(OsFailure("chmod", path, err));
  return changed;
}

Result<bool> Remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(OsFailure("remove", path, errno));
}

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path, Permissions permissions) {
  auto fd = OpenRegular(path, O_RDWR | O_CREAT | O_APPEND, FileMode(permissions));
  if (!fd) return Fail(std::move(fd).error());
  return AppendFile(path, Handle(*fd));
}

Result<std::string> AppendFile::ReadAll() {
  if (::lseek(Descriptor(handle_), 0, SEEK_SET) < 0) return Fail(OsFailure("read", path_, errno));
  return ReadRest(Descriptor(handle_), path_);
}

Status AppendFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(Descriptor(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsFailure("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status AppendFile::SyncData() {
  if (::fdatasync(Descriptor(handle_)) != 0) return Fail(OsFailure("sync", path_, errno));
  return {};
}

Result<PendingReplacement> PendingReplacement::Prepare(const std::filesystem::path& target,
                                                       Permissions permissions, size_t reserve) {
  const mode_t mode = FileMode(permissions);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // A name no other writer picks: the final name, a dot and random digits.
  std::filesystem::path temp = dir / ("." + target.filename().string() + ".tmp" + RandomDigits());
  // O_EXCL: a fresh file, never one (or a link) that someone put there. The target itself
  // is never opened: the rename replaces a link or FIFO in its place, never writing through
  // it, so a damaged file is repaired by the next write.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(OsFailure("open", target, errno));
  PendingReplacement pending(target, std::move(temp), Handle(fd));
  // The umask may have narrowed the mode at creation; the file must have exactly `mode`.
  if (::fchmod(fd, mode) != 0) return Fail(OsFailure("chmod", target, errno));
  if (reserve > 0) {
    const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(reserve));
    // A file system that cannot reserve space at all still takes the write later.
    if (err != 0 && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) {
      return Fail(OsFailure("reserve", target, err));
    }
    // The room exists and the file-size limit allows it: give it back. Contents written into
    // reserved blocks would cost Commit a cut of the rest and a conversion of the blocks
    // (milliseconds on ext4, in which the new contents have no name yet); contents written
    // into an empty file cost microseconds.
    if (::ftruncate(fd, 0) != 0) return Fail(OsFailure("reserve", target, errno));
  }
  return pending;
}

Status PendingReplacement::Commit(std::string_view bytes, Sync sync) {
  if (!file_.is_open()) return Fail("write " + target_.string() + ": already committed");
  auto fail = [&](std::string_view op, int err) {
    Discard();
    return Fail(OsFailure(op, target_, err));
  };
  // Prepare left the file empty: the contents are all of it.
  if (const int err = WriteAll(Descriptor(file_), bytes); err != 0) return fail("write", err);
  if (sync == Sync::kBeforeRename) {
    if (::fsync(Descriptor(file_)) != 0) return fail("sync", errno);
    if (const int err = file_.Close(); err != 0) {
      ::unlink(temp_.c_str());
      return Fail(OsFailure("close", target_, err));
    }
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    file_.Close();
    ::unlink(temp_.c_str());
    return Fail(OsFailure("rename", target_, err));
  }
  if (sync == Sync::kAfterRename) {
    // The contents have the target's name already; now they go to the disk.
    const int synced = ::fsync(Descriptor(file_));
    const int sync_err = errno;
    const int close_err = file_.Close();
    if (synced != 0) return Fail(OsFailure("sync", target_, sync_err));
    if (close_err != 0) return Fail(OsFailure("close", target_, close_err));
  }
  std::filesystem::path dir = target_.parent_path();
  return SyncDirectory(dir.empty() ? std::filesystem::path(".") : dir);
}

}  // namespace ovl::files
