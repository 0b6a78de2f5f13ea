#pragma once

#include <chrono>

// Ctrl-C and the requests to end the program (SIGTERM, a hang-up of its terminal) as an
// event that a long task checks and waits on, so that it can stop at a safe point.
namespace ovl::platform {

// While an InterruptEvent lives, the first such request does not end the program: it sets
// the event. A second request of the same kind acts as usual and ends the program. Only one
// lives at a time in a process; what was in place before it comes back when it goes.
class InterruptEvent {
 public:
  InterruptEvent();
  ~InterruptEvent();
  InterruptEvent(const InterruptEvent&) = delete;
  InterruptEvent& operator=(const InterruptEvent&) = delete;

  // Whether a request came since the event was made. Safe from any thread.
  bool Requested() const;
  // Returns when a request comes or `timeout` has passed, whichever is first; true when a
  // request came. Safe from any thread, also from several at once.
  bool WaitFor(std::chrono::milliseconds timeout) const;
};

}  // namespace ovl::platform
