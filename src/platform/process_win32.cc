#include "platform/win32.h"
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/process.h"

namespace ovl::process {

void PrepareProcess() {
  // No dialog box for a missing drive or a crash: a console program reports and ends.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // A standard stream without a handle gets the null device, read only: writes to it still
  // fail, as before, and no file opened later takes its number.
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;
    const int opened = _open("NUL", _O_RDONLY | _O_BINARY);
    if (opened >= 0 && opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
  }
  // The bytes written are the bytes meant: no CR before each LF, as on every other platform.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

Result<std::filesystem::path> ProgramDirectory() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) {
      return Fail("finding the program's directory: GetModuleFileNameW: " +
                  win32::ErrorText(GetLastError()));
    }
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name).parent_path();
    }
    if (name.size() >= 32768) {
      return Fail("finding the program's directory: GetModuleFileNameW: " +
                  win32::ErrorText(ERROR_INSUFFICIENT_BUFFER));
    }
    name.resize(name.size() * 2);
  }
}

}  // namespace ovl::process
