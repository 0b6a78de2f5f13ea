/*
 * Local servers and sockets for tests, on Winsock or POSIX. FakePeer serves HTTP on its own
 * thread, records what arrives and answers from scripted queues or handlers; one mutex guards the
 * routes and the record against the test thread. LoopbackSocket owns a single native socket and
 * shows a failed set-up through ok(). RawPeer builds on it for tests that need raw bytes: an
 * accepting thread polls the listener and starts a thread per connection, which runs the test's
 * function until the destructor shuts the connections down.
 */
#include "support/fake_peer.h"

// The plain socket calls of LoopbackSocket and RawPeer; Winsock is started by the HTTP
// library's header (a static object in this file).
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <httplib.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "net/loopback_server.h"

namespace ovl::testing {
namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
using AddressLength = int;
constexpr int kShutBoth = SD_BOTH;
constexpr int kShutWrite = SD_SEND;
void CloseNative(NativeSocket socket) { ::closesocket(socket); }
bool SetBlocking(NativeSocket socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}
// Must be asked straight after connect, before another socket call replaces the last error.
// Winsock reports a pending non-blocking connect as WSAEWOULDBLOCK, POSIX as EINPROGRESS.
bool ConnectUnderWay() { return WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using NativeSocket = int;
using AddressLength = socklen_t;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kShutWrite = SHUT_WR;
void CloseNative(NativeSocket socket) { ::close(socket); }
bool SetBlocking(NativeSocket socket, bool blocking) {
  // The current flags are read first so that only O_NONBLOCK changes; a negative result means the
  // read failed.
  const int flags = ::fcntl(socket, F_GETFL);
  return flags >= 0 &&
         ::fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}
bool ConnectUnderWay() { return errno == EINPROGRESS; }
#endif

NativeSocket Native(sockets::SocketId socket) { return static_cast<NativeSocket>(socket); }

// Address and port go in network byte order. Port 0 lets the system pick a free port when the
// address is bound.
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  // The raw target keeps the path exactly as sent; req.path is already decoded.
  const std::string& target = req.target.empty() ? req.path : req.target;
  // Splits at the first '?': "/a?x=1" gives path "/a" and query "x=1". Without one, npos makes
  // substr take the whole target.
  const size_t question = target.find('?');
  r.path = target.substr(0, question);
  if (question != std::string::npos) r.query = target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    // cpp-httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace_back(name, value);
  }
  r.body = req.body;
  r.remote_port = req.remote_port;
  return r;
}

}  // namespace

// Returns the first match, ignoring ASCII case. An absent header and an empty one both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (encoding::EqualsIgnoreCaseASCII(key, name)) return value;
  }
  return "";
}

// A bare trailing '?' is lost: "/a?" was recorded with an empty query and comes back as "/a".
std::string RecordedRequest::target() const { return query.empty() ? path : path + "?" + query; }

FakePeer::FakePeer() : server_(std::make_unique<httplib::Server>()) {
  // Routes rather than a pre-routing handler: only route handlers see the request body.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    const ScriptedResponse answer = Answer(Record(req));
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    // Setting the body directly leaves the headers alone, so a Content-Type scripted in
    // answer.headers stands.
    if (answer.content_type.empty()) {
      res.body = answer.body;
    } else {
      res.set_content(answer.body, answer.content_type);
    }
  };
  // Each path reaches the same handler; the choice by method and exact path is made in Answer.
  const std::string any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);
  // Quick shutdown: idle keep-alive connections are dropped after a second.
  server_->set_keep_alive_timeout(1);
  auto bound = loopback::Bind(*server_, "127.0.0.1", 0);
  if (!bound) {
    std::fprintf(stderr, "FakePeer: cannot bind a port on 127.0.0.1: %s\n",
                 bound.error().message().c_str());
    std::abort();
  }
  port_ = *bound;
  thread_ = loopback::Serve(*server_);
}

FakePeer::~FakePeer() {
  // Stopping makes the serving thread return, so the join can end. The join must come before
  // server_ is destroyed, since that thread uses it.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakePeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int FakePeer::port() const { return port_; }

// Repeated calls queue answers for the route in order. A handler set earlier for the same route is
// dropped, just as OnHandler drops queued answers.
void FakePeer::On(const std::string& method, const std::string& path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[{method, path}];
  route.handler = nullptr;
  route.queue.push_back(std::move(response));
}

void FakePeer::OnHandler(const std::string& method, const std::string& path,
                         std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[{method, path}];
  route.queue.clear();
  route.handler = std::move(handler);
}

// Returns a copy made under the lock, because server threads may be appending meanwhile.
std::vector<RecordedRequest> FakePeer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakePeer::Requests(const std::string& method,
                                                const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

ScriptedResponse FakePeer::Answer(const RecordedRequest& request) {
  std::function<ScriptedResponse(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests that end in the 404 below are seen by Requests()
    // too.
    requests_.push_back(request);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) {
      Route& route = it->second;
      if (route.handler) {
        // Copied, so that On or OnHandler can replace the route while this call is still running
        // the old handler.
        handler = route.handler;
      } else if (!route.queue.empty()) {
        ScriptedResponse answer = route.queue.front();
        // The last answer stays and repeats: a queue of A, B answers A, B, B and so on.
        if (route.queue.size() > 1) route.queue.erase(route.queue.begin());
        return answer;
      }
    }
  }
  // Outside the lock, so a slow handler does not hold up other requests or the test.
  if (handler) return handler(request);
  ScriptedResponse missing;
  missing.status = 404;
  missing.body = R"({"error":"not_found","message":"no scripted answer"})";
  return missing;
}

// Binds without listening. If a step fails, the returned object holds no socket and nothing is
// left open.
LoopbackSocket LoopbackSocket::Bound(int port) {
  LoopbackSocket made;
  const NativeSocket native = ::socket(AF_INET, SOCK_STREAM, 0);
  const auto socket = static_cast<sockets::SocketId>(native);
  if (socket == kNone) return made;
  sockets::AllowAddressReuse(socket);
  sockaddr_in addr = LoopbackAddress(port);
  AddressLength len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  // getsockname overwrites addr with the bound address, which is how the real port is learned when
  // `port` is 0.
  if (::bind(native, sa, len) != 0 || ::getsockname(native, sa, &len) != 0) {
    CloseNative(native);
    return made;
  }
  made.socket_ = socket;
  made.port_ = ntohs(addr.sin_port);
  return made;
}

LoopbackSocket LoopbackSocket::Listening() {
  LoopbackSocket made = Bound(0);
  if (made.ok() && ::listen(Native(made.socket_), 8) != 0) {
    CloseNative(Native(made.socket_));
    // Cleared so that the destructor does not close the same socket a second time.
    made.socket_ = kNone;
  }
  return made;
}

// On success port() is the local end's port, not the `port` connected to.
LoopbackSocket LoopbackSocket::Connected(int port, std::chrono::milliseconds wait) {
  LoopbackSocket made;
  const NativeSocket native = ::socket(AF_INET, SOCK_STREAM, 0);
  const auto socket = static_cast<sockets::SocketId>(native);
  if (socket == kNone) return made;
  // Connected without blocking, so that the wait is bounded, then used blocking again.
  const sockaddr_in addr = LoopbackAddress(port);
  bool connected = SetBlocking(native, false);
  if (connected && ::connect(native, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A connect that is still pending is waited for until the socket is writable or `wait` runs
    // out.
    connected = ConnectUnderWay() && sockets::WaitReady(socket, sockets::Direction::kWrite, wait) ==
                                         sockets::Readiness::kReady;
    // A socket also becomes writable when its connect has failed, so readiness is not enough;
    // SO_ERROR tells the two apart.
    int error = 0;
    AddressLength size = sizeof error;
    connected =
        connected &&
        ::getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
        error == 0;
  }
  if (!connected || !SetBlocking(native, true)) {
    CloseNative(native);
    return made;
  }
  made.socket_ = socket;
  sockaddr_in local{};
  AddressLength len = sizeof local;
  if (::getsockname(native, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    made.port_ = ntohs(local.sin_port);
  }
  return made;
}

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : socket_(other.socket_), port_(other.port_) {
  // The source gives up the socket, so only the new owner closes it.
  other.socket_ = kNone;
}

LoopbackSocket::~LoopbackSocket() {
  if (ok()) CloseNative(Native(socket_));
}

RawPeer::RawPeer(std::function<void(Socket)> serve)
    : serve_(std::move(serve)), listener_(LoopbackSocket::Listening()) {
  if (!listener_.ok()) {
    std::fprintf(stderr, "RawPeer: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  // Started last, once the listener is known to work, so the URL can be used as soon as the
  // constructor returns.
  acceptor_ = std::thread([this] { Accept(); });
}

// The order matters. Joining the acceptor first means no connection or thread is added afterwards.
// The shutdown then wakes threads blocked on their sockets, and closing waits for the joins so
// that no thread uses a closed descriptor. Since sockets are closed here, serve_ must not close
// them itself, and it must return once its connection is shut down.
RawPeer::~RawPeer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const Socket socket : connections_) ::shutdown(Native(socket), kShutBoth);
  }
  for (std::thread& t : threads_) t.join();
  for (const Socket socket : connections_) CloseNative(Native(socket));
}

void RawPeer::Accept() {
  while (!stopping_) {
    // Waits in steps of 20 ms rather than blocking in accept, so that stopping_ is noticed soon.
    const auto ready = sockets::WaitReady(listener_.id(), sockets::Direction::kRead,
                                          std::chrono::milliseconds(20));
    if (ready != sockets::Readiness::kReady) continue;
    const NativeSocket accepted = ::accept(Native(listener_.id()), nullptr, nullptr);
    const auto socket = static_cast<Socket>(accepted);
    if (socket == -1) continue;
    std::lock_guard lock(mutex_);
    connections_.push_back(socket);
    threads_.emplace_back([this, socket] { serve_(socket); });
  }
}

std::string RawPeer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

int RawPeer::port() const { return listener_.port(); }

// Reads a byte at a time so that nothing after the blank line is consumed. If the connection ends
// early, the part read so far is returned.
std::string RawPeer::ReadHead(Socket socket) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n") && sockets::Receive(socket, &c, 1) == 1) head += c;
  return head;
}

void RawPeer::ReadUntilClosed(Socket socket) {
  char buffer[4096];
  while (sockets::Receive(socket, buffer, sizeof buffer) > 0) {
  }
}

// One Send may take only part of the data, so the rest is offered again. False means that sending
// failed, for instance because the client has gone.
bool RawPeer::SendAll(Socket socket, std::string_view data) {
  while (!data.empty()) {
    const long n = sockets::Send(socket, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends only the sending direction: the client sees the end of the stream, while this side can
// still receive.
void RawPeer::EndSending(Socket socket) { ::shutdown(Native(socket), kShutWrite); }

}  // namespace ovl::testing
