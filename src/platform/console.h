#pragma once

#include <optional>
#include <string_view>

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

}  // namespace ovl::console
