#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>

#include "platform/interrupt.h"

namespace ovl::platform {

namespace {

// What the signal handler touches: only lock-free atomics, as a handler may.
std::atomic<bool> requested{false};
// The write end of a pipe that wakes every waiter; -1 when there is none (waiters then
// look at `requested` in short steps).
std::atomic<int> wake_fd{-1};

// Only the event and the handler's previous state; guarded by there being one event.
int wait_fd = -1;
constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, kSignals.size()> previous{};

extern "C" void OnRequest(int) {
  const int saved = errno;
  requested.store(true);
  const int fd = wake_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);  // the pipe is never drained: one byte is enough
  }
  errno = saved;
}

}  // namespace

InterruptEvent::InterruptEvent() {
  requested.store(false);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wait_fd = fds[0];
    wake_fd.store(fds[1]);
  }
  struct sigaction action {};
  action.sa_handler = OnRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // no SA_RESTART: a waiting call returns early
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous[i]);
}

InterruptEvent::~InterruptEvent() {
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  const int fd = wake_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (wait_fd >= 0) ::close(wait_fd);
  wait_fd = -1;
}

bool InterruptEvent::Requested() const { return requested.load(); }

bool InterruptEvent::WaitFor(std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (Requested()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (wait_fd >= 0) {
      // Readable once a request came; a signal arriving meanwhile ends the poll early.
      pollfd readable{wait_fd, POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
    }
  }
}

}  // namespace ovl::platform
