#include <algorithm>
#include <atomic>
#include <climits>

#include "platform/interrupt.h"
#include "platform/win32.h"

namespace ovl::platform {

namespace {

// What the handler touches: lock-free atomics and the event, as it runs on a thread of its
// own that the system starts.
std::atomic<bool> requested{false};
// The kinds of request seen so far (a bit per CTRL_* value): a second of the same kind acts
// as usual and ends the program.
std::atomic<unsigned> seen{0};
std::atomic<HANDLE> wake{nullptr};

BOOL WINAPI OnRequest(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT) return FALSE;
  const unsigned bit = 1u << kind;
  if ((seen.fetch_or(bit) & bit) != 0) return FALSE;  // the default handler ends the program
  requested.store(true);
  if (HANDLE event = wake.load(); event != nullptr) SetEvent(event);
  if (kind == CTRL_CLOSE_EVENT) {
    // The system ends the process once this handler returns (or after about 5 s): waiting
    // here gives the task time to stop at a safe point; the program's own exit ends the wait.
    Sleep(4500);
  }
  return TRUE;
}

}  // namespace

InterruptEvent::InterruptEvent() {
  requested.store(false);
  seen.store(0);
  wake.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetConsoleCtrlHandler(OnRequest, TRUE);
}

InterruptEvent::~InterruptEvent() {
  SetConsoleCtrlHandler(OnRequest, FALSE);
  if (HANDLE event = wake.exchange(nullptr); event != nullptr) CloseHandle(event);
}

bool InterruptEvent::Requested() const { return requested.load(); }

bool InterruptEvent::WaitFor(std::chrono::milliseconds timeout) const {
  if (Requested()) return true;
  if (timeout.count() <= 0) return false;
  HANDLE event = wake.load();
  const auto ms = static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
  if (event == nullptr) {
    Sleep(std::min<DWORD>(ms, 100));
  } else {
    WaitForSingleObject(event, ms);
  }
  return Requested();
}

}  // namespace ovl::platform
