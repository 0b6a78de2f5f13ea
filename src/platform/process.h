#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

// The running program as a process of the system.
namespace ovl::process {

// Sets the process up before anything else runs: a write past the file-size limit fails
// (and is reported like any other failed write) instead of ending the run unannounced, and
// the standard streams 0, 1 and 2 are open, so that no file the program opens later takes
// one of their numbers and receives output meant for them (a closed one reads as empty,
// and writes to it still fail).
void PrepareProcess();

// The program's arguments as UTF-8, the program's name first: on POSIX `argv` as it is; on
// Windows the command line as the system keeps it (UTF-16), whatever the code page.
std::vector<std::string> Arguments(int argc, char** argv);

// The directory of the running program's file. Failure: "finding the program's directory:
// <how>: <reason>".
Result<std::filesystem::path> ProgramDirectory();

}  // namespace ovl::process
