#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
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
  // Stores are answered as by a service that knows nothing of the Idempotency-Key header:
  // each one makes a new memory.
  bool ignore_idempotency_key = false;
  // When set, the body of each POST /v1/memories is written to a file of its own here,
  // named by arrival order (000001, 000002, ...), for benchmarks that replay them.
  std::filesystem::path body_dir;
  // Receives one line per request ("GET /v1/memories/tree 200"), written before the answer
  // is sent; calls are serialised. Empty: no log.
  std::function<void(const std::string&)> log;
};

// One request as the handlers see it.
struct Request {
  std::string method;
  std::string target;         // path and query as sent, escapes kept
  std::string authorization;  // the Authorization header, "" when absent
  std::string body;
  std::string idempotency_key;  // the Idempotency-Key header, "" when absent
};

// Both peers without the network: their state and the answer to each request. Not
// thread-safe: the server serialises calls.
class Service {
 public:
  // `log` receives the failures of writing the data file; it may be empty.
  Service(const Options& options, std::function<void(const std::string&)> log);

  // Loads the data file, when there is one.
  Status Load();
  // The server's own address, for the device verification page.
  void set_base_url(std::string url) { auth_.set_base_url(std::move(url)); }
  // The answer to `request`; every change is written to the data file.
  Reply Answer(const Request& request);
  // The path of a target, without its query: what the log shows.
  static std::string_view PathOf(std::string_view target);

 private:
  Reply Dispatch(const Request& req, std::string_view path, std::string_view query);
  Reply Memories(const Request& req, std::string_view rest, std::string_view query);
  // Writes the data file when there is one; a failure is logged, the change stays.
  void Persist();
  int64_t Now() const;

  // A store repeated with the same Idempotency-Key within kIdempotencyWindowMs is answered
  // with the memory the first one made (409 when it was removed since), so a client that
  // lost the answer can send the store again without making a second memory.
  static constexpr int64_t kIdempotencyWindowMs = int64_t{24} * 60 * 60 * 1000;
  struct StoredOnce {
    std::string id;
    int64_t at = 0;  // milliseconds
  };
  std::map<std::string, StoredOnce, std::less<>> stored_once_;
  std::deque<std::pair<int64_t, std::string>> stored_once_order_;  // (at, key), oldest first

  std::filesystem::path data_file_;
  MillisClock now_;
  std::function<void(const std::string&)> log_;
  AuthServer auth_;
  MemoryStore memories_;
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
  void Log(const std::string& line);

  Options options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  bool stopped_ = false;

  std::mutex mutex_;  // guards service_ and the data file
  Service service_;
  std::mutex log_mutex_;
  int64_t bodies_written_ = 0;  // under log_mutex_
};

}  // namespace ovl::devserver
