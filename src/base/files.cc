/*
 * Reads whole files into strings, creates chains of directories and replaces files through a
 * temporary one, directly on POSIX calls. Failures go through one helper that builds the message
 * and attaches the errno, which is what later lets IsNotFound tell a missing file from other
 * errors.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "base/memory.h"

namespace ovl::files {

namespace {

// Takes the errno as a parameter because callers must save it before cleanup calls such as close
// or unlink can overwrite it.
Error OsFailure(std::string_view op, const std::filesystem::path& path, int err) {
  std::string message(op);
  message.append(" ").append(path.string()).append(": ");
  message.append(ErrnoText(err));
  return Error(std::move(message), OsError{err});
}

}  // namespace

bool IsNotFound(const Error& error) {
  const OsError* os = error.Find<OsError>();
  return os != nullptr && os->code == ENOENT;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsFailure("open", path, errno));
  size_t expected = 0;
  struct stat st {};
  // The size is only a hint for the first reservation. A pipe, or a file that reports size 0,
  // leaves it at 0 and the loop below grows the string as needed.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<size_t>(st.st_size);
  }
  constexpr size_t kChunk = size_t{1} << 16;
  std::string data;
  data.reserve(expected + kReadPadding + 1);  // +1: the read that sees the end
  if (expected >= memory::kHugePagesFrom) memory::AdviseHugePages(data.data(), data.capacity());
  for (;;) {
    if (data.capacity() - data.size() < kReadPadding + 1) {
      data.reserve(data.capacity() * 2 + kChunk);  // the file grew while being read
    }
    const size_t old_size = data.size();
    // Room must stay above 0, since a read of 0 bytes would look like the end of the file. A
    // 100-byte file reserves at least 165 bytes, so the first read has room for 101 and the second
    // still has 1 to see the end.
    const size_t room = data.capacity() - old_size - kReadPadding;
    ssize_t n = 0;
    // Read straight into the string's spare capacity: no intermediate buffer, no zero fill.
    data.resize_and_overwrite(old_size + room, [&](char* p, size_t) {
      n = ::read(fd, p + old_size, room);
      // A failed read keeps the old length, so a retry after EINTR continues at the same offset.
      return old_size + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(OsFailure("read", path, err));
    }
    if (n == 0) break;
  }
  ::close(fd);
  return data;
}

Status MakeDirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::filesystem::path current;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. One that exists is accepted if stat, which
  // follows symbolic links, finds a directory.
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

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // A name no other writer picks: the final name, a dot and random digits.
  std::random_device rd;
  const std::filesystem::path temp =
      dir / ("." + path.filename().string() + ".tmp" + std::to_string(rd()));
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(OsFailure("open", path, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(OsFailure(op, path, err));
  };
  // The umask may have narrowed the mode at creation; the file must have exactly `mode`.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the next round starts after those it took.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that a crash does not leave the final name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(OsFailure("close", path, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(OsFailure("rename", path, err));
  }
  return {};
}

}  // namespace ovl::files
