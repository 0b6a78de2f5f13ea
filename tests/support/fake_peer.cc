#include "support/fake_peer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "net/loopback_server.h"

namespace ovl::testing {
namespace {

RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  // The raw target keeps the path exactly as sent; req.path is already decoded.
  const std::string& target = req.target.empty() ? req.path : req.target;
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

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (encoding::EqualsIgnoreCaseASCII(key, name)) return value;
  }
  return "";
}

std::string RecordedRequest::target() const { return query.empty() ? path : path + "?" + query; }

FakePeer::FakePeer() : server_(std::make_unique<httplib::Server>()) {
  // Routes rather than a pre-routing handler: only route handlers see the request body.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    const ScriptedResponse answer = Answer(Record(req));
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.content_type.empty()) {
      res.body = answer.body;
    } else {
      res.set_content(answer.body, answer.content_type);
    }
  };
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
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakePeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int FakePeer::port() const { return port_; }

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
    requests_.push_back(request);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) {
      Route& route = it->second;
      if (route.handler) {
        handler = route.handler;
      } else if (!route.queue.empty()) {
        ScriptedResponse answer = route.queue.front();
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

RawPeer::RawPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (listener_ < 0 || ::bind(listener_, sa, len) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, sa, &len) != 0) {
    std::fprintf(stderr, "RawPeer: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

RawPeer::~RawPeer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (const int fd : connections_) ::close(fd);
  ::close(listener_);
}

void RawPeer::Accept() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve_(fd); });
  }
}

std::string RawPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int RawPeer::port() const { return port_; }

std::string RawPeer::ReadHead(int fd) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

bool RawPeer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace ovl::testing
