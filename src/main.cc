#include <ostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/output.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  ovl::process::PrepareProcess();
  // The arguments as UTF-8 whatever the platform's own encoding of them.
  std::vector<std::string> arguments = ovl::process::Arguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  // Standard output through a buffer that remembers why a write failed.
  ovl::cli::FdOutputBuffer stdout_buffer(ovl::console::kStandardOutput);
  std::ostream out(&stdout_buffer);
  // Standard error the same way, so that a console shows its text as such (non-ASCII paths
  // in messages included), written at once after each piece as std::cerr would.
  ovl::cli::FdOutputBuffer stderr_buffer(ovl::console::kStandardError);
  std::ostream err(&stderr_buffer);
  err.setf(std::ios::unitbuf);
  return ovl::cli::Run(static_cast<int>(arguments.size()), pointers.data(), out, err);
}
