/*
 * Compares the exact text Progress writes to a string stream when its descriptor is a terminal,
 * and expects no text when the descriptor is -1.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace ovl::cli {
namespace {

// A pseudo-terminal's other end: a descriptor that is a terminal, for Progress to see.
class PseudoTerminal {
 public:
  // A failed step leaves slave_ at -1, which makes the test skip itself. O_NOCTTY keeps the new
  // terminal from becoming the controlling terminal of the test process.
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int fd() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(TerminalTest, ProgressLinesShowShareRateAndTimeLeftAndAreWiped) {
  PseudoTerminal tty;
  if (tty.fd() < 0) GTEST_SKIP() << "no pseudo-terminal";
  {
    std::ostringstream err;
    Progress reading(err, "Reading export", 4'000'000, tty.fd(), Progress::Unit::kBytes);
    reading.Update(4'000'000);
    reading.Finish();
    // "Reading export: 100% (4.0/4.0 MB)" is 33 characters, so 33 spaces wipe it, and the last
    // "\r" puts the cursor back at the line's start.
    EXPECT_EQ(err.str(), "\rReading export: 100% (4.0/4.0 MB)" + std::string("\r") +
                             std::string(33, ' ') + "\r");
  }
  {
    std::ostringstream err;
    Progress storing(err, "Storing memories", 40, tty.fd());
    storing.Update(0);
    storing.Update(40);  // the last update is always drawn
    storing.Finish();
    const std::string out = err.str();
    EXPECT_TRUE(out.starts_with("\rStoring memories: 0/40 (0%, 0.0/s)")) << out;
    // The rate after the percentage depends on the time elapsed, so the comparison stops before
    // it.
    EXPECT_NE(out.find("\rStoring memories: 40/40 (100%, "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(std::string(" ") + "\r")) << out;
  }
  // Not a terminal: nothing at all.
  std::ostringstream err;
  Progress hidden(err, "Storing memories", 3, -1);
  hidden.Update(3);
  hidden.Finish();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace ovl::cli
