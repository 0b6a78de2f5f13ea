// The test support's launcher of the built program (Linux: the Windows program is run by the
// same launcher through wine).
#include "support/run_ovr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace ovl::testing {
namespace {

TEST(RunOvrTest, CapturesOutputAndExitStatus) {
  OvrEnv env;
  const auto result = env.Run({"version"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("0.4.1 (commit: ")) << result.out;
  EXPECT_TRUE(result.out.ends_with(")\n")) << result.out;
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));

  const auto failed = env.Run({"no-such-command"});
  EXPECT_EQ(failed.exit_code, 1);

  // A started program: lines as they come, then everything once it has exited.
  auto process = env.Start({"version"});
  const auto line = process->ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line + "\n", result.out);
  EXPECT_EQ(process->ReadLine(std::chrono::seconds(30)), std::nullopt);
  const auto waited = process->Wait();
  EXPECT_EQ(waited.exit_code, 0);
  EXPECT_EQ(waited.out, result.out);
}

}  // namespace
}  // namespace ovl::testing
