#pragma once

#include <ostream>

namespace ovl::cli {

// Runs the program with its arguments (argv[0] is the program name) and returns the exit
// status: 0 on success and printed help, 1 on any failure.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace ovl::cli
