/*
 * Binds an httplib server and runs its accept loop on a new thread, in two steps, so the caller
 * knows the port before serving starts.
 */
#include "base/loopback_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

namespace ovl::loopback {

Result<int> Bind(httplib::Server& server, const std::string& host, int port) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Cleared so that an old error is not reported as the reason for this failure.
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    const int err = errno;
    return Fail(err != 0 ? ErrnoText(err) : "cannot bind the address");
  }
  return bound;
}

std::thread Serve(httplib::Server& server) {
  // Shared because the thread sets the flag after Serve has returned; the server is held by
  // reference and must outlive the thread.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  // stop() does nothing until the accept loop has started, so wait for that.
  while (!server.is_running() && !*ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return thread;
}

}  // namespace ovl::loopback
