#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/function_ref.h"

// The loop that reads a file whole into a growing string, shared by the POSIX and Windows
// files (files.cc): private to the platform layer.
namespace ovl::files {

// Reads to the end through `read_some(destination, room, offset)`, which reads at most `room`
// bytes at `offset` (the bytes read so far) and returns how many, 0 at the end, or its
// failure. `expected`: the file's size, when known. The string has at least kReadPadding
// bytes of spare capacity.
Result<std::string> ReadGrowing(
    size_t expected,
    FunctionRef<Result<size_t>(char* destination, size_t room, size_t offset)> read_some);

}  // namespace ovl::files
