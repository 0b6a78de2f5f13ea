#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

// Starting a cpp-httplib server on a local address, the same way everywhere: the login's
// callback server, the stand-in server and the test peers.
namespace ovl::loopback {

// Binds `server` to `host` and `port` (0: a free port) with SO_REUSEADDR only. cpp-httplib
// sets SO_REUSEPORT by default, which would let a second server share a taken port and
// split its connections; without it a taken port fails here at once. Returns the port;
// fails with the system's reason in words ("address already in use").
Result<int> Bind(httplib::Server& server, const std::string& host, int port);

// A server for a page that any local program can reach while it runs. Each connection
// carries one request and is closed after the answer; reading the request and writing the
// answer must end within `per_connection` of the connection's start, so a slow or silent
// client cannot hold a worker for longer. `workers` connections are served at once. Once
// stop() has been called, requests still being read are given up at once (answers already
// being written still go out), so the shut-down does not wait for slow clients.
std::unique_ptr<httplib::Server> NewOneShotServer(size_t workers,
                                                  std::chrono::milliseconds per_connection);

// Runs the bound server's accept loop on a new thread and returns once it is serving (or
// has already ended), so that stop() from now on takes effect.
std::thread Serve(httplib::Server& server);

}  // namespace ovl::loopback
