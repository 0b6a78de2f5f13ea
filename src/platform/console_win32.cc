#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/system_error.h"
#include "platform/win32.h"

namespace ovl::console {

namespace {

HANDLE HandleOf(int stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(stream)); }

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

// The bytes of a UTF-8 sequence that a write to a console ended in the middle of, kept for
// the next write to the same stream: a character is shown whole or not at all.
std::mutex pending_mutex;
std::array<std::string, 3> pending;

// How many bytes at the end of `text` begin a UTF-8 sequence that is not complete yet.
size_t IncompleteTail(std::string_view text) {
  const size_t back = std::min<size_t>(text.size(), 3);
  for (size_t i = 1; i <= back; ++i) {
    const auto byte = static_cast<unsigned char>(text[text.size() - i]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t length = 1;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
    }
    return length > i ? i : 0;
  }
  return 0;
}

// Writes UTF-8 text to a console as UTF-16, which shows it whatever the console's code page.
int WriteConsoleText(HANDLE handle, int stream, std::string_view bytes) {
  std::string text;
  {
    std::lock_guard<std::mutex> hold(pending_mutex);
    std::string& kept = pending[static_cast<size_t>(stream) % pending.size()];
    text = std::move(kept);
    text.append(bytes);
    const size_t tail = IncompleteTail(text);
    kept.assign(text, text.size() - tail, tail);
    text.resize(text.size() - tail);
  }
  std::wstring wide = win32::Widen(text);
  std::wstring_view left = wide;
  while (!left.empty()) {
    // Consoles take bounded amounts at once.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 8192));
    DWORD written = 0;
    if (!WriteConsoleW(handle, left.data(), chunk, &written, nullptr)) {
      return win32::ErrnoOf(GetLastError());
    }
    if (written == 0) return EIO;
    left.remove_prefix(written);
  }
  return 0;
}

}  // namespace

bool IsTerminal(int stream) { return IsConsole(HandleOf(stream)); }

std::optional<int> Width(int stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return std::nullopt;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  if (width <= 0) return std::nullopt;
  return width;
}

int WriteAll(int stream, std::string_view bytes) {
  const HANDLE handle = HandleOf(stream);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return EBADF;
  if (IsConsole(handle)) return WriteConsoleText(handle, stream, bytes);
  // A file or pipe gets the bytes as they are: no CR added, no conversion.
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      return win32::ErrnoOf(GetLastError());
    }
    if (written == 0) return EIO;
    bytes.remove_prefix(written);
  }
  return 0;
}

long Read(int stream, char* data, size_t size) {
  const unsigned int chunk = static_cast<unsigned int>(std::min<size_t>(size, 1u << 30));
  const int n = _read(stream, data, chunk);
  return n < 0 ? -1 : static_cast<long>(n);
}

Result<int> SetAsideStandardOutput() {
  const int kept = _dup(kStandardOutput);
  if (kept < 0) return Fail("setting standard output aside: " + ErrnoText(errno));
  if (_dup2(kStandardError, kStandardOutput) < 0) {
    const int error = errno;
    _close(kept);
    return Fail("setting standard output aside: " + ErrnoText(error));
  }
  _setmode(kept, _O_BINARY);
  _setmode(kStandardInput, _O_BINARY);
  // What writes to the system's standard output handle goes to standard error as well.
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  return kept;
}

}  // namespace ovl::console
