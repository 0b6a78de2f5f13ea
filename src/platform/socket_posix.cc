/*
 * Carries out the socket calls on POSIX descriptors, each in one or two system calls. Receive and
 * Send start again after an interruption, while WaitReady hands it back as not yet ready. The
 * reason for a failure stays in errno, where LastErrorText finds it.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket.h"
#include "platform/system_error.h"

namespace ovl::sockets {

namespace {
int Descriptor(SocketId socket) { return static_cast<int>(socket); }
}  // namespace

Readiness WaitReady(SocketId socket, Direction direction, std::chrono::milliseconds timeout) {
  const short events = direction == Direction::kRead ? POLLIN : POLLOUT;
  pollfd p{Descriptor(socket), events, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // An error or hang-up on the socket counts as ready too: the read or write that follows reports
  // it.
  if (ready > 0) return Readiness::kReady;
  if (ready < 0 && errno != EINTR) return Readiness::kFailed;
  return Readiness::kNotYet;
}

long Receive(SocketId socket, char* into, size_t size) {
  ssize_t n = 0;
  do {
    n = ::recv(Descriptor(socket), into, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long Send(SocketId socket, const char* data, size_t size) {
  ssize_t n = 0;
  do {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE failure instead of a SIGPIPE; fewer than size
    // bytes may be taken.
    n = ::send(Descriptor(socket), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void ShutdownAndClose(SocketId socket) {
  ::shutdown(Descriptor(socket), SHUT_RDWR);
  ::close(Descriptor(socket));
}

void AllowAddressReuse(SocketId socket) {
  int yes = 1;
  ::setsockopt(Descriptor(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void ListenWithLongQueue(SocketId socket) {
  // Linux takes a second listen() as a new backlog.
  ::listen(Descriptor(socket), SOMAXCONN);
}

void ClearLastError() { errno = 0; }

std::string LastErrorText() { return errno != 0 ? ErrnoText(errno) : std::string(); }

}  // namespace ovl::sockets
