/*
 * Reads and writes one open file through POSIX calls, either a named regular file or a temporary
 * one without a name. A temporary file is filled with Write, taken back to its start by Rewind and
 * then consumed with Read, all three working on the descriptor's single position. Head reads by
 * offset, so it can be called between reads without disturbing them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/files.h"
#include "platform/files_posix.h"
#include "platform/input_file.h"

namespace ovl::files {

namespace {
int Descriptor(const Handle& handle) { return static_cast<int>(handle.native()); }
}  // namespace

Result<InputFile> InputFile::Open(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(OsFailure("open", path, errno));
  auto size = RegularSize(fd, path);
  if (!size) return Fail(std::move(size).error());
  return InputFile(path.string(), Handle(fd), *size);
}

Result<InputFile> InputFile::CreateTemporary() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  // A file without a name where the file system offers one, else a named one removed at once.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Taken on every failure of the first open, so the error reported below is the one from
  // mkostemp.
  if (fd < 0) {
    std::string name = dir + "/ovr-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return Fail(OsFailure("create a temporary file in", dir, errno));
  return InputFile("temporary file in " + dir, Handle(fd), 0);
}

Result<size_t> InputFile::Read(char* into, size_t size) {
  for (;;) {
    const ssize_t n = ::read(Descriptor(file_), into, size);
    // Zero bytes is a success and means the end of the file, unless `size` was 0.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OsFailure("read", path_, errno));
  }
}

Result<std::string> InputFile::Head(size_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(Descriptor(file_), out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsFailure("read", path_, errno));
    }
    // The file ended early: with `size` 8 and 5 bytes in the file, the first pass reads 5, the
    // second 0, and `out` is cut to 5.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

Status InputFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(Descriptor(file_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsFailure("write", path_, errno));
    }
    // A write may take only part of the bytes; the rest goes round again.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status InputFile::Rewind() {
  if (::lseek(Descriptor(file_), 0, SEEK_SET) < 0) return Fail(OsFailure("seek", path_, errno));
  return {};
}

bool InputFile::HandOver(const std::function<bool(int)>& adopt) {
  if (!adopt(Descriptor(file_))) return false;
  // The adopter closes the descriptor from here on; closing it here too could hit an unrelated
  // file that got the same number.
  file_.Release();
  return true;
}

}  // namespace ovl::files
