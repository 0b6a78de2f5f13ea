#pragma once

#include <istream>
#include <string>

#include "base/error.h"

namespace ovl::cli {

// The content of `store --content-file NAME`: the file's bytes exactly, or all of `in`
// (standard input) when NAME is "-". Fails with "reading --content-file: <cause>".
Result<std::string> ReadContentFile(const std::string& name, std::istream& in);

}  // namespace ovl::cli
