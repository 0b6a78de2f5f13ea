#include "net/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/socket.h"

namespace ovl::loopback {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Polls are cut into slices this long, so a stop is noticed soon.
constexpr int kPollSliceMs = 50;

class OneShotServer;

// One accepted connection, read and written until a deadline.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, SteadyClock::time_point deadline, const OneShotServer& server)
      : sock_(sock), deadline_(deadline), server_(server) {}

  bool is_readable() const override { return Wait(sockets::Direction::kRead); }
  bool is_writable() const override { return Wait(sockets::Direction::kWrite); }

  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    return sockets::Receive(sock_, ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return sockets::Send(sock_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return sock_; }

 private:
  bool Wait(sockets::Direction direction) const;

  socket_t sock_;
  SteadyClock::time_point deadline_;
  const OneShotServer& server_;
};

class OneShotServer : public httplib::Server {
 public:
  OneShotServer(size_t workers, std::chrono::milliseconds per_connection)
      : per_connection_(per_connection) {
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  }

  // True once stop() has closed the listening socket.
  bool Stopping() const { return svr_sock_ == INVALID_SOCKET; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Runs on a worker thread: nothing may be thrown from here.
    try {
      DeadlineStream stream(sock, SteadyClock::now() + per_connection_, *this);
      bool closed = false;
      process_request(stream, /*close_connection=*/true, closed, [](httplib::Request&) {});
    } catch (...) {
      // The connection is dropped; the server goes on.
    }
    sockets::ShutdownAndClose(sock);
    return true;
  }

  std::chrono::milliseconds per_connection_;
};

bool DeadlineStream::Wait(sockets::Direction direction) const {
  for (;;) {
    if (direction == sockets::Direction::kRead && server_.Stopping()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now())
            .count();
    if (left <= 0) return false;
    const std::chrono::milliseconds slice(std::min<int64_t>(left, kPollSliceMs));
    switch (sockets::WaitReady(sock_, direction, slice)) {
      case sockets::Readiness::kReady:
        return true;
      case sockets::Readiness::kFailed:
        return false;
      case sockets::Readiness::kNotYet:
        break;
    }
  }
}

}  // namespace

// Reaches the listening socket, which httplib keeps as a protected member.
struct ListenerAccess : httplib::Server {
  static socket_t Listener(const httplib::Server& server) {
    return server.*(&ListenerAccess::svr_sock_);
  }
};

Result<int> Bind(httplib::Server& server, const std::string& host, int port) {
  server.set_socket_options([](socket_t sock) { sockets::AllowAddressReuse(sock); });
  sockets::ClearLastError();
  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    const std::string reason = sockets::LastErrorText();
    return Fail(!reason.empty() ? reason : "cannot bind the address");
  }
  // httplib listens with a backlog of 5: a burst of connections (a browser's, or strangers')
  // would have the rest dropped and retried a second or more later. Linux takes a second
  // listen() as a new backlog.
  sockets::ListenWithLongQueue(ListenerAccess::Listener(server));
  return bound;
}

std::unique_ptr<httplib::Server> NewOneShotServer(size_t workers,
                                                  std::chrono::milliseconds per_connection) {
  return std::make_unique<OneShotServer>(workers, per_connection);
}

std::thread Serve(httplib::Server& server) {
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
