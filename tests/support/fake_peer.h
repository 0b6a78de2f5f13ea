#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace httplib {
class Server;
}

namespace ovl::testing {

// One request as the peer received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, not percent-decoded, without the query
  std::string query;  // raw text after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent (grouped by name)
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean one reused connection

  // The first value of a header (name without regard to case), or "" when absent.
  std::string Header(std::string_view name) const;
  // path, plus "?" and the query when there is one.
  std::string target() const;
};

struct ScriptedResponse {
  ScriptedResponse() = default;
  ScriptedResponse(int code, std::string text,
                   std::vector<std::pair<std::string, std::string>> extra_headers = {})
      : status(code), body(std::move(text)), headers(std::move(extra_headers)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // no Content-Type header when empty
  std::vector<std::pair<std::string, std::string>> headers;
};

// A remote peer for tests: an HTTP server on 127.0.0.1 at an ephemeral port, started in the
// constructor and stopped in the destructor. Each test scripts its answers per route (method
// and exact raw path; the query is not part of the match) and inspects what was received.
// Unscripted routes answer 404 {"error":"not_found","message":"no scripted answer"}.
// All members are safe to call while requests are being served.
class FakePeer {
 public:
  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const;

  // Appends `response` to the route's queue. Each request takes the next answer; the last
  // one repeats once the queue is down to one. Replaces a handler set with OnHandler.
  void On(const std::string& method, const std::string& path, ScriptedResponse response);
  // A computed answer for the route (replaces any queue). Runs on a server thread.
  void OnHandler(const std::string& method, const std::string& path,
                 std::function<ScriptedResponse(const RecordedRequest&)> handler);

  // All requests received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Those of one route (exact method and raw path).
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    std::vector<ScriptedResponse> queue;
    std::function<ScriptedResponse(const RecordedRequest&)> handler;
  };

  ScriptedResponse Answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<RecordedRequest> requests_;
};

// A TCP socket on 127.0.0.1 held by a test: a port that refuses connections, a listener
// that never accepts, or a client connection. Closed by the destructor.
class LoopbackSocket {
 public:
  // Bound to `port` (0: any free one) but not listening, so connections to it are refused;
  // the address is taken as a listener would take it. !ok() when the port is in use.
  static LoopbackSocket Bound(int port = 0);
  // Listening but never accepting: connections wait in its queue and get no answer.
  static LoopbackSocket Listening();
  // Connected to 127.0.0.1:`port`; !ok() when the connection failed or was not made within
  // `wait` (a listener whose queue is full leaves it unanswered).
  static LoopbackSocket Connected(int port,
                                  std::chrono::milliseconds wait = std::chrono::seconds(10));

  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&&) = delete;
  ~LoopbackSocket();

  bool ok() const { return socket_ != kNone; }
  sockets::SocketId id() const { return socket_; }
  int port() const { return port_; }  // the local port

 private:
  static constexpr sockets::SocketId kNone = -1;
  LoopbackSocket() = default;

  sockets::SocketId socket_ = kNone;
  int port_ = -1;
};

// A bare TCP peer on 127.0.0.1 for what an HTTP server library would not send: endless or
// oversized bodies, trickles, silence. Each accepted connection runs `serve` with its socket
// on a thread of its own. The destructor stops accepting, shuts every connection down (so a
// serving loop's reads and writes fail) and waits for the threads.
class RawPeer {
 public:
  using Socket = sockets::SocketId;

  explicit RawPeer(std::function<void(Socket)> serve);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const;

  // Reads up to the end of a request's head (the blank line); what was read, or less when
  // the connection ends first.
  static std::string ReadHead(Socket socket);
  // Reads and drops whatever arrives until the connection ends.
  static void ReadUntilClosed(Socket socket);
  // Writes all of `data`; false once the connection is gone.
  static bool SendAll(Socket socket, std::string_view data);
  // Ends the sending direction: the client sees the end of the stream.
  static void EndSending(Socket socket);

 private:
  void Accept();

  std::function<void(Socket)> serve_;
  LoopbackSocket listener_;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<Socket> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace ovl::testing
