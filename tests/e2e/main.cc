// The end-to-end tests' entry point: gtest's own, and the tests that cannot run against the
// Windows build under wine skipped when that is the program under test.
#include <gtest/gtest.h>

#include "support/run_ovr.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ovl::testing::SkipTestsNotRunnableUnderWine();
  return RUN_ALL_TESTS();
}
