#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"

// The standard streams and the terminal they may be. Streams are named by the C runtime's
// numbers, which every platform shares: 0 input, 1 output, 2 error.
namespace ovl::console {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// True when `stream` is a terminal (a console window).
bool IsTerminal(int stream);

// The width of the terminal behind `stream` in columns; nullopt when it is none.
std::optional<int> Width(int stream);

// Writes all of `bytes` (UTF-8 text, or any bytes to a file or pipe) to `stream`; a terminal
// shows the text as such. Returns 0, or the system's code of the failure (ErrnoText). A
// write to a closed pipe raises SIGPIPE on POSIX as usual.
int WriteAll(int stream, std::string_view bytes);

// Reads what `stream` has, up to `size` bytes, into `data`, waiting for at least one byte:
// the number read, 0 at the end of input, -1 on a failure.
long Read(int stream, char* data, size_t size);

// Keeps standard output for the caller alone: returns a new stream number that writes where
// standard output did, and points stream 1 at standard error, so that anything else written
// to standard output lands on standard error. Bytes pass unchanged both ways: on Windows
// the new stream and standard input are put in binary mode (no carriage returns added or
// taken away). Failure: "setting standard output aside: <reason>".
Result<int> SetAsideStandardOutput();

}  // namespace ovl::console
