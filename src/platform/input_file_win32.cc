/*
 * Reads and writes one open file through Win32 handles, either a named file on disk or a temporary
 * one that disappears with its last handle. Read and Head share one helper that turns the ways a
 * read can end into a count, zero or a negated error code. Write, Rewind and Read work on the
 * handle's single position, which Head saves and puts back because its reads by offset move it.
 * Handing the file over goes through a duplicate handle, since a C runtime descriptor closes the
 * handle beneath it.
 */
#include <fcntl.h>
#include <io.h>

#include <random>
#include <utility>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/files_win32.h"
#include "platform/input_file.h"

namespace ovl::files {

namespace {

// Reads up to `size` bytes at the file's position, or at `offset` when given (which moves
// the position too). Returns the bytes read or the Win32 error as a negative number.
long long ReadSome(HANDLE file, char* into, size_t size, const uint64_t* offset = nullptr) {
  // ReadFile counts in 32 bits, so one call asks for at most 1 GiB; a larger request comes back
  // short and the caller must call again for the rest.
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, DWORD{1} << 30));
  DWORD n = 0;
  OVERLAPPED at{};
  if (offset != nullptr) {
    // The offset travels in two halves: 0x140000000 (5 GiB) becomes Offset 0x40000000 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(*offset);
    at.OffsetHigh = static_cast<DWORD>(*offset >> 32);
  }
  if (!::ReadFile(file, into, chunk, &n, offset != nullptr ? &at : nullptr)) {
    const DWORD err = GetLastError();
    // A read by offset at or past the end fails with ERROR_HANDLE_EOF, while one at the file's
    // position succeeds with 0 bytes; both reach the caller as 0.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    return -static_cast<long long>(err);
  }
  return n;
}

}  // namespace

Result<InputFile> InputFile::Open(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Saved before the attribute query, which can overwrite the last error.
    const DWORD err = GetLastError();
    // CreateFileW without FILE_FLAG_BACKUP_SEMANTICS refuses a directory, usually as access
    // denied; the attributes tell that case apart so that the message names the directory.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Fail(OsFailure("read", path, win32::kErrorIsDirectory));
    }
    return Fail(OsFailure("open", path, static_cast<int>(err)));
  }
  // Owned from here on, so the early returns below need no CloseHandle.
  Handle handle(reinterpret_cast<intptr_t>(file));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    return Fail(Error("open " + path.string() + ": not a regular file"));
  }
  if (!GetFileInformationByHandle(file, &info)) {
    return Fail(OsFailure("stat", path, static_cast<int>(GetLastError())));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(OsFailure("read", path, win32::kErrorIsDirectory));
  }
  // With nFileSizeHigh 1 and nFileSizeLow 5 the size is 4294967301; the cast comes first because
  // shifting a 32-bit value by 32 is undefined.
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return InputFile(path.string(), std::move(handle), size);
}

Result<InputFile> InputFile::CreateTemporary() {
  std::filesystem::path dir = PathFromUTF8(env::Variable("TMPDIR"));
  if (dir.empty()) {
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n > 0 && n <= MAX_PATH + 1) dir = std::filesystem::path(std::wstring_view(buffer, n));
  }
  if (dir.empty()) dir = ".";
  // A named file that the system removes when the last handle to it closes.
  std::random_device rd;
  // Starts as a name collision so that the loop is entered; afterwards only a real collision,
  // which CREATE_NEW reports for an existing name, leads to another try. Another error ends the
  // loop at once and is the one reported.
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 8 && err == ERROR_FILE_EXISTS; ++attempt) {
    const std::filesystem::path name = dir / PathFromUTF8("ovr-" + std::to_string(rd()) + ".tmp");
    HANDLE file =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      return InputFile("temporary file in " + dir.string(),
                       Handle(reinterpret_cast<intptr_t>(file)), 0);
    }
    err = GetLastError();
  }
  return Fail(OsFailure("create a temporary file in", dir, static_cast<int>(err)));
}

Result<size_t> InputFile::Read(char* into, size_t size) {
  const long long n = ReadSome(Native(file_), into, size);
  if (n < 0) return Fail(OsFailure("read", path_, static_cast<int>(-n)));
  return static_cast<size_t>(n);
}

Result<std::string> InputFile::Head(size_t size) {
  // Reads by offset move the position of a synchronous handle: it is put back afterwards.
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(Native(file_), zero, &position, FILE_CURRENT)) {
    return Fail(OsFailure("read", path_, static_cast<int>(GetLastError())));
  }
  std::string out(size, '\0');
  size_t done = 0;
  int failed = 0;
  while (done < size) {
    const uint64_t offset = done;
    const long long n = ReadSome(Native(file_), out.data() + done, size - done, &offset);
    // Only noted here: the position must be put back before the failure is returned.
    if (n < 0) failed = static_cast<int>(-n);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  SetFilePointerEx(Native(file_), position, nullptr, FILE_BEGIN);
  if (failed != 0) return Fail(OsFailure("read", path_, failed));
  out.resize(done);
  return out;
}

Status InputFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile also counts in 32 bits: 2.5 GiB goes out as 1, 1 and 0.5 GiB when each call writes
    // its whole chunk.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(Native(file_), bytes.data(), chunk, &written, nullptr) || written == 0) {
      return Fail(OsFailure("write", path_, static_cast<int>(GetLastError())));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Status InputFile::Rewind() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(Native(file_), zero, nullptr, FILE_BEGIN)) {
    return Fail(OsFailure("seek", path_, static_cast<int>(GetLastError())));
  }
  return {};
}

bool InputFile::HandOver(const std::function<bool(int)>& adopt) {
  // A C runtime descriptor over a copy of the handle: the library closes it when it took it
  // over; the object's own handle closes here either way.
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), Native(file_), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  // On success the descriptor owns `copy`, so from then on _close ends both; until then the copy
  // needs its own CloseHandle.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(copy);
    return false;
  }
  if (!adopt(fd)) {
    _close(fd);
    return false;
  }
  // The copy refers to the same open file, so the adopter carries on from the current position,
  // and a temporary file stays until the adopter closes its descriptor.
  file_.Close();
  return true;
}

}  // namespace ovl::files
