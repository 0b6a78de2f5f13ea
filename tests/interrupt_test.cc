#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ovl::platform {
namespace {

// A request wakes a task already waiting on another thread (the wait is far longer than the
// test's time limit, so a waiter that is not woken fails it), and once the event goes the
// handling that was in place before it is back.
TEST(InterruptTest, ARequestWakesTheWaitersAndTheOldHandlingComesBack) {
  struct sigaction mine {};
  mine.sa_handler = [](int) {};
  sigemptyset(&mine.sa_mask);
  struct sigaction original {};
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &original), 0);
  {
    InterruptEvent event;
    EXPECT_FALSE(event.Requested());
    EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = event.WaitFor(std::chrono::minutes(10)); });
    ::raise(SIGTERM);  // the program goes on
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(event.Requested());
    EXPECT_TRUE(event.WaitFor(std::chrono::minutes(10)));
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, &original, &now), 0);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
}

}  // namespace
}  // namespace ovl::platform
