// mcp: checks its flags and hands the standard streams to the server.
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace ovl::cli {

Status RunMcp(Context& ctx, const McpOptions& options) {
  const auto bytes = options.max_result_bytes;
  if (bytes < static_cast<int64_t>(mcp::kMinResultBytes) ||
      bytes > static_cast<int64_t>(mcp::kMaxResultBytes)) {
    return Fail("invalid argument \"" + std::to_string(bytes) +
                "\" for \"--max-result-bytes\" flag: must be from " +
                std::to_string(mcp::kMinResultBytes) + " to " +
                std::to_string(mcp::kMaxResultBytes));
  }
  mcp::Options server;
  server.max_result_bytes = static_cast<size_t>(bytes);
  server.provenance = options.provenance;
  ctx.out.flush();
  // std::cout writes to standard error while the server runs, like stream 1 itself.
  std::streambuf* const cout_buffer = std::cout.rdbuf(std::cerr.rdbuf());
  auto served = mcp::Serve(server, ctx.err);
  std::cout.rdbuf(cout_buffer);
  return served;
}

}  // namespace ovl::cli
