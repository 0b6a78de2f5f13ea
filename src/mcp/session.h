#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "api/client.h"
#include "base/error.h"
#include "mcp/protocol.h"
#include "mcp/tools.h"

// The server of `ovr mcp`: answers each line of input, runs tool calls one at a time on a
// worker thread, and writes each answer as one line.
namespace ovl::mcp {

// The longest line of input taken; a longer one is refused whole.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

struct Options {
  size_t max_result_bytes = kDefaultResultBytes;  // the result budget (--max-result-bytes)
  std::optional<std::string> provenance;          // --provenance: for every stored memory
};

// Where tool calls send their requests.
class Service {
 public:
  virtual ~Service() = default;
  // The client for the next call, with the token file read again (so a login or logout made
  // in a terminal counts from the next call on). Fails when the configuration or the token
  // file cannot be read.
  virtual Result<api::Client*> Prepare() = 0;
};

// The service of the configuration file: config.json is read at the first call (nothing is
// registered or written), the token file at every call. Warnings go to `warnings`.
std::unique_ptr<Service> ConfiguredService(std::ostream& warnings);

// Writes one answer (without its line feed); false when it could not be written.
using LineWriter = std::function<bool(std::string_view line)>;

class Session {
 public:
  Session(Options options, std::unique_ptr<Service> service, LineWriter write);
  ~Session();  // as End()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one line of input: answers it at once, or queues a tool call for the worker.
  void Receive(std::string_view line);
  // Answers a line longer than kMaxLineBytes, which is not read.
  void RefuseLongLine();
  // Returns once no call is queued or running.
  void WaitIdle();
  // The end of input: queued calls are dropped, the running one is cancelled (none of them
  // is answered), and the worker ends.
  void End();
  // False once an answer could not be written.
  bool WriteOk() const { return write_ok_.load(); }

 private:
  enum class Era { kUnknown, kSession, kStateless };
  struct Job {
    std::string id;
    Message message;
    std::string provenance;
  };

  void Dispatch(Message message);
  void Write(const std::string& line);
  void Answer(const std::string& id, std::string result);
  void Request(Message message);
  void Cancel(json::Value params);
  void Work();
  void Run(Job& job);
  std::string Stamped(std::string result) const;
  std::string InitializeResult(json::Value params);
  std::string DiscoverResult() const;

  const Options options_;
  std::unique_ptr<Service> service_;
  LineWriter write_;
  std::mutex write_mutex_;
  std::atomic<bool> write_ok_{true};

  // Set by the reader thread; the worker reads it to shape its answers.
  std::atomic<Era> era_{Era::kUnknown};
  std::string client_name_;  // the reader thread's alone

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::optional<std::string> running_;  // the id of the call under way
  bool unanswered_ = false;             // the running call is cancelled: no answer
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};  // aborts the running call's exchange
  std::thread worker_;
};

// `ovr mcp` on the standard streams: standard output is set aside for the answers (stream 1
// then writes to standard error), lines are read from standard input until it ends, and
// Ctrl-C or a request to end stops the run at once. `log` is standard error. Fails only when
// standard output could not be set aside or an answer could not be written.
Status Serve(const Options& options, std::ostream& log);

}  // namespace ovl::mcp
