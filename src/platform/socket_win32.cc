// Winsock before windows.h, which would bring the old winsock.h otherwise.
#include <winsock2.h>
// After winsock2.h.
#include <algorithm>

#include "platform/socket.h"
#include "platform/win32.h"

namespace ovl::sockets {

namespace {

SOCKET Native(SocketId socket) { return static_cast<SOCKET>(socket); }

// Starts Winsock once for the whole run (the HTTP library's own start counts too).
void StartWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

Readiness WaitReady(SocketId socket, Direction direction, std::chrono::milliseconds timeout) {
  StartWinsock();
  WSAPOLLFD p{};
  p.fd = Native(socket);
  p.events = direction == Direction::kRead ? POLLRDNORM : POLLWRNORM;
  const int ready = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  if (ready > 0) return Readiness::kReady;
  if (ready < 0) return Readiness::kFailed;
  return Readiness::kNotYet;
}

long Receive(SocketId socket, char* into, size_t size) {
  const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
  const int n = ::recv(Native(socket), into, chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Windows raises no signal for a peer that has gone: the send fails.
long Send(SocketId socket, const char* data, size_t size) {
  const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
  const int n = ::send(Native(socket), data, chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void ShutdownAndClose(SocketId socket) {
  ::shutdown(Native(socket), SD_BOTH);
  ::closesocket(Native(socket));
}

void AllowAddressReuse(SocketId socket) {
  // SO_REUSEADDR on Windows lets another socket take a port in use; the exclusive form keeps
  // it ours, and a port left in TIME_WAIT can be taken again anyway.
  BOOL yes = TRUE;
  ::setsockopt(Native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

// Windows keeps the queue length of the first listen(): the Windows build has the HTTP
// library ask for SOMAXCONN there (cmake/Windows.cmake).
void ListenWithLongQueue(SocketId) {}

void ClearLastError() {
  StartWinsock();
  WSASetLastError(0);
}

std::string LastErrorText() {
  const int err = WSAGetLastError();
  return err != 0 ? win32::ErrorText(static_cast<DWORD>(err)) : std::string();
}

}  // namespace ovl::sockets
