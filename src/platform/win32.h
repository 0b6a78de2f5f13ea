#pragma once

// Windows only: what the platform layer's *_win32.cc files share. Text crosses the system
// boundary as UTF-16 and is UTF-8 everywhere else; Win32 error codes are worded as the POSIX
// build words the matching errno values, so that messages read the same on both.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace ovl::win32 {

// ERROR_DIRECTORY_NOT_SUPPORTED, missing from the mingw-w64 headers: what a directory in the
// place of a file is reported as ("is a directory").
inline constexpr DWORD kErrorIsDirectory = 336;

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The wording of a Win32 (or Winsock) error code in lower case: the POSIX words for the
// common codes ("no such file or directory", "permission denied", ...), else the system's
// own text.
std::string ErrorText(DWORD code);

// The errno value closest to a Win32 error code (EIO when none is), for the functions that
// report errno values (console::WriteAll).
int ErrnoOf(DWORD code);

}  // namespace ovl::win32
