#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "cli/app.h"
#include "cli/output.h"

int main(int argc, char** argv) {
  // A write past the file-size limit then fails with EFBIG and is reported like any other
  // failed write, instead of the signal ending the run with nothing said.
  ::signal(SIGXFSZ, SIG_IGN);
  ovl::cli::ReserveStandardDescriptors();
  // Standard output through a buffer that remembers why a write failed.
  ovl::cli::FdOutputBuffer stdout_buffer(STDOUT_FILENO);
  std::ostream out(&stdout_buffer);
  return ovl::cli::Run(argc, argv, out, std::cerr);
}
