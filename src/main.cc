#include <iostream>

#include "cli/app.h"
#include "cli/output.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  ovl::process::PrepareProcess();
  // Standard output through a buffer that remembers why a write failed.
  ovl::cli::FdOutputBuffer stdout_buffer(ovl::console::kStandardOutput);
  std::ostream out(&stdout_buffer);
  return ovl::cli::Run(argc, argv, out, std::cerr);
}
