#include "net/loopback_server.h"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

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

  bool is_readable() const override { return Wait(POLLIN, /*reading=*/true); }
  bool is_writable() const override { return Wait(POLLOUT, /*reading=*/false); }

  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n = 0;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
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
  bool Wait(short events, bool reading) const;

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
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  std::chrono::milliseconds per_connection_;
};

bool DeadlineStream::Wait(short events, bool reading) const {
  for (;;) {
    if (reading && server_.Stopping()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{sock_, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollSliceMs)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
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
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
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
  // httplib listens with a backlog of 5: a burst of connections (a browser's, or strangers')
  // would have the rest dropped and retried a second or more later. Linux takes a second
  // listen() as a new backlog.
  ::listen(ListenerAccess::Listener(server), SOMAXCONN);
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
