#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "devserver/auth.h"
#include "devserver/common.h"
#include "devserver/memories.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// ovr-devserver: one loopback HTTP server that plays both remote peers of `ovr`, the
// authorization server and the memory service, for trying the program without an account
// and for end-to-end tests.
namespace ovl::devserver {

struct Options {
  std::string host = "127.0.0.1";   // a loopback address (see ParseListenAddress)
  int port = 0;                     // 0 picks a free port
  std::filesystem::path data_file;  // empty: nothing is kept across restarts
  AuthSettings auth;
  MillisClock now;  // empty: the system clock
  // Each memory-service answer is held back this long (outside the server's lock, so
  // parallel requests wait side by side), to stand in for a remote service.
  int64_t memory_delay_ms = 0;
  // Receives one line per request ("GET /v1/memories/tree 200"), written before the answer
  // is sent; calls are serialised. Empty: no log.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  // Loads the data file, binds the address and serves on a thread of its own. Fails with
  // the data file's failure or "cannot listen on <host>:<port>: <reason>" (a taken port
  // gives "Address already in use": the port is never shared with another server).
  static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (an IPv6 host in brackets).
  std::string url() const;
  // Stops listening and returns once the handlers that are running have finished. Safe to
  // call more than once.
  void Stop();

 private:
  explicit Server(Options options);
  void Handle(const httplib::Request& req, httplib::Response& res);
  Reply Dispatch(const httplib::Request& req, std::string_view path, std::string_view query);
  Reply Memories(const httplib::Request& req, std::string_view rest, std::string_view query);
  // Writes the data file when there is one; a failure is logged, the change stays.
  void Persist();
  void Log(const std::string& line);
  int64_t Now() const;

  Options options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  bool stopped_ = false;

  std::mutex mutex_;  // guards auth_, memories_ and the data file
  AuthServer auth_;
  MemoryStore memories_;
  std::mutex log_mutex_;
};

}  // namespace ovl::devserver
