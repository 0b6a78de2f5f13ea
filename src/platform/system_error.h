#pragma once

#include <string>

namespace ovl {

// The system's wording of an error code (an errno value on POSIX) with its first letter in
// lower case, as messages are written: "no such file or directory", "address already in use".
std::string ErrnoText(int errnum);

}  // namespace ovl
