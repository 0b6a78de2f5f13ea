/*
 * Words errno values and Windows error codes in the short lower-case style of glibc, so that the
 * codes in its tables read the same as on POSIX. ErrnoText and ErrorText each try a fixed table
 * first and turn to the runtime's or the system's own text for the rest. ErrnoOf reduces a Windows
 * code to an errno value, which ErrnoText can then word. Widen and Narrow convert between UTF-8
 * and UTF-16, and ErrorText needs Narrow for the system's UTF-16 messages.
 */
#include <cerrno>
#include <cstring>

#include "platform/system_error.h"
#include "platform/win32.h"

namespace ovl {

namespace {

// Lower-cases the first letter, keeping abbreviations such as "I/O" as they are.
void LowerFirst(std::string& reason) {
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
}

}  // namespace

// The C runtime's own texts differ from glibc's ("No such file or directory" is the same,
// "Permission denied" too, but "Broken pipe", "No space left on device" and others are
// worded otherwise or missing): the common values get glibc's words.
std::string ErrnoText(int errnum) {
  // These texts are returned as they stand, so each must already begin in lower case.
  switch (errnum) {
    case ENOENT:
      return "no such file or directory";
    case EACCES:
    case EPERM:
      return errnum == EACCES ? "permission denied" : "operation not permitted";
    case EEXIST:
      return "file exists";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case ENOSPC:
      return "no space left on device";
    case EPIPE:
      return "broken pipe";
    case EBADF:
      return "bad file descriptor";
    case EINVAL:
      return "invalid argument";
    case EIO:
      return "input/output error";
    case ENOMEM:
      return "cannot allocate memory";
    case EFBIG:
      return "file too large";
    case EMFILE:
      return "too many open files";
    case ENAMETOOLONG:
      return "file name too long";
    case EROFS:
      return "read-only file system";
    case EBUSY:
      return "device or resource busy";
    case ENOTEMPTY:
      return "directory not empty";
    case EXDEV:
      return "invalid cross-device link";
    case EAGAIN:
      return "resource temporarily unavailable";
    case EINTR:
      return "interrupted system call";
    default:
      break;
  }
  // The text is copied at once, since a later strerror call may overwrite the runtime's buffer.
  std::string reason = std::strerror(errnum);
  LowerFirst(reason);
  return reason;
}

namespace win32 {

std::wstring Widen(std::string_view utf8) {
  // The conversion call treats a length of 0 as an error, so empty input is answered here.
  if (utf8.empty()) return {};
  // The first call only measures, the second one fills. As the length is given explicitly, n
  // counts no terminating zero: the two UTF-8 bytes of "é" give n = 1. With flags 0, malformed
  // bytes become U+FFFD and do not fail the call.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Measures and then fills, as Widen does; here n counts bytes, so "é" gives 2. The last two
  // arguments must be null for CP_UTF8, or the call fails.
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), narrow.data(), n,
                      nullptr, nullptr);
  return narrow;
}

// Takes codes from GetLastError and from WSAGetLastError alike: the WSA values have numbers of
// their own, so one switch serves both.
std::string ErrorText(DWORD code) {
  switch (code) {
    // A missing drive, network share or DLL also reads as a missing file, as POSIX has one wording
    // for these.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case WSAEACCES:
      return "permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return "device or resource busy";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case kErrorIsDirectory:
      return "is a directory";
    case ERROR_DIRECTORY:
      return "not a directory";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_FILE_TOO_LARGE:
      return "file too large";
    case ERROR_WRITE_PROTECT:
      return "read-only file system";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "cannot allocate memory";
    case ERROR_INVALID_HANDLE:
      return "bad file descriptor";
    case ERROR_BROKEN_PIPE:
    // ERROR_NO_DATA is what a write to a pipe gets while the other end is closing, hence the same
    // words as for a broken pipe.
    case ERROR_NO_DATA:
      return "broken pipe";
    case ERROR_DIR_NOT_EMPTY:
      return "directory not empty";
    case ERROR_NOT_SAME_DEVICE:
      return "invalid cross-device link";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "too many open files";
    case ERROR_FILENAME_EXCED_RANGE:
      return "file name too long";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "too many levels of symbolic links";
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return "invalid argument";
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return "operation not supported";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
      return "input/output error";
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    default:
      break;
  }
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the message and stores its address in text, which is
  // why a pointer to the pointer is passed. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // as no arguments are supplied for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text),
      0, nullptr);
  std::string reason;
  if (n > 0 && text != nullptr) reason = Narrow(std::wstring_view(text, n));
  // Narrow has made its own copy by now, so the system's buffer can be released.
  if (text != nullptr) LocalFree(text);
  // The system's texts end in ".\r\n".
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' ')) {
    reason.pop_back();
  }
  // Without a system text, or with nothing left after trimming, the number itself is shown: code
  // 123456 would become "error 123456".
  if (reason.empty()) return "error " + std::to_string(code);
  LowerFirst(reason);
  return reason;
}

// Every code listed here gets the same words from ErrnoText, by way of its errno value, as from
// ErrorText directly: ERROR_DISK_FULL becomes ENOSPC and reads "no space left on device" either
// way. Keep the two in step when adding a case.
int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      // A code without a case loses its detail: ERROR_SHARING_VIOLATION turns into EIO and would
      // read "input/output error", where ErrorText says "device or resource busy".
      return EIO;
  }
}

}  // namespace win32

}  // namespace ovl
