#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/process.h"
#include "platform/system_error.h"

namespace ovl::process {

void PrepareProcess() {
  // A write past the file-size limit then fails with EFBIG.
  ::signal(SIGXFSZ, SIG_IGN);
  // A closed standard descriptor is replaced by /dev/null opened for reading only: writes
  // to it still fail (EBADF), as before.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Result<std::filesystem::path> ProgramDirectory() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("finding the program's directory: /proc/self/exe: " + ErrnoText(ec.value()));
  return program.parent_path();
}

}  // namespace ovl::process
