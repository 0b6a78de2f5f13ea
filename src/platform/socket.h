#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The few socket calls the loopback server makes itself, beside the HTTP library that owns
// the sockets.
namespace ovl::sockets {

// A socket as the HTTP library holds it (a descriptor on POSIX, a SOCKET on Windows).
using SocketId = intptr_t;

enum class Direction { kRead, kWrite };
enum class Readiness {
  kReady,   // a read or write would not wait
  kNotYet,  // the time ran out, or the wait was interrupted
  kFailed,  // the socket cannot be waited on
};

// Waits at most `timeout` until `socket` can be read or written without waiting.
Readiness WaitReady(SocketId socket, Direction direction, std::chrono::milliseconds timeout);

// One receive or send, retried when interrupted. Returns the bytes moved, 0 at the end of a
// received stream, or -1 on failure. Sending to a peer that has gone fails rather than
// raising a signal.
long Receive(SocketId socket, char* into, size_t size);
long Send(SocketId socket, const char* data, size_t size);

// Ends both directions of a connection and closes the socket.
void ShutdownAndClose(SocketId socket);

// Lets a listening socket take its address again at once after a previous run.
void AllowAddressReuse(SocketId socket);

// Lets `socket`, already listening, queue as many connections as the system allows.
void ListenWithLongQueue(SocketId socket);

// Clears, and then reads, the reason the last socket call of this thread failed: its
// wording, or empty when none was recorded.
void ClearLastError();
std::string LastErrorText();

}  // namespace ovl::sockets
