// `ovr mcp` as a host runs it: answers on standard output only, one per line, nothing read or
// written before the first tool call, and the end of input ends the run with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/run_ovr.h"

namespace ovl {
namespace {

using testing::OvrEnv;

TEST(McpE2eTest, AnswersOnStandardOutputAndEndsWithItsInput) {
  OvrEnv env;
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "\n"
      "oops\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"ping\"}";  // no final line feed
  const auto r = env.RunWithInput({"mcp"}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const size_t first = r.out.find('\n');
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\","))
      << r.out;
  const std::string rest = r.out.substr(first + 1);
  EXPECT_TRUE(rest.starts_with(
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: "))
      << rest;
  EXPECT_TRUE(rest.ends_with("}}\n{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{}}\n")) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2);
  // Start-up neither registers nor writes anything.
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));
}

TEST(McpE2eTest, ResultBudgetOutOfRange) {
  OvrEnv env;
  for (const char* bytes : {"4095", "4194305"}) {
    const auto r = env.Run({"mcp", "--max-result-bytes", bytes});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: invalid argument \"" + std::string(bytes) +
                         "\" for \"--max-result-bytes\" flag: must be from 4096 to 4194304"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace ovl
