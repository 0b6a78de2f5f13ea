/*
 * Carries out the console operations directly on POSIX descriptors, without buffering or text
 * conversion; reads and writes that a signal interrupts are started again.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.h"
#include "platform/system_error.h"

namespace ovl::console {

bool IsTerminal(int stream) { return ::isatty(stream) == 1; }

std::optional<int> Width(int stream) {
  winsize size{};
  if (::ioctl(stream, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

int WriteAll(int stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(stream, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // One write may take only part of the bytes: if 4 of 10 are taken, the next round sends the
    // other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

long Read(int stream, char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(stream, data, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

Result<int> SetAsideStandardOutput() {
  // The copy gets number 3 or higher, clear of the standard streams, and closes on exec so that
  // child programs do not inherit it.
  const int kept = ::fcntl(kStandardOutput, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return Fail("setting standard output aside: " + ErrnoText(errno));
  if (::dup2(kStandardError, kStandardOutput) < 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(kept);
    return Fail("setting standard output aside: " + ErrnoText(error));
  }
  return kept;
}

}  // namespace ovl::console
