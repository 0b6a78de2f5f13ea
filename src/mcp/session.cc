// The dispatcher of `ovr mcp`: both protocol eras on one process, tool calls on a worker,
// cancellation, and the loop over standard input.
#include "mcp/session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "config/config.h"
#include "json/writer.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "token/token.h"
#include "version/version.h"

namespace ovl::mcp {

namespace {

// Serves JSON-RPC requests from standard input, answering the simple ones on the reading thread
// and running tool calls one at a time on a worker thread. Serve cuts the input into lines for
// Receive, which parses and dispatches them; Request answers at once or queues a Job, which Work
// takes out and Run carries through. mutex_ guards the queue and the state of the running call, so
// that Cancel and End agree with the worker on whether a call still gets an answer. The protocol
// era, settled by the first request that shows it, decides how results are stamped.
constexpr std::string_view kInstructions =
    "Tools for the user's Orvel memory store: search it, fetch the memories at a path or "
    "below it, list its tree of paths, and store, link or remove memories. Results come in "
    "pages: when next_offset is present, call again with offset set to it. When a tool says "
    "the user is not logged in, ask them to run \"ovr login\" in a terminal.";

// Lists do not change while the process runs; a client may keep them this long.
constexpr int64_t kListTtlMs = 3'600'000;

std::string ServerInfo() {
  std::string out;
  json::Writer w(out, json::Layout::kCompact);
  w.BeginObject();
  w.Member("name", "ovr");
  w.Member("version", version::kVersion);
  w.EndObject();
  return out;
}

// Builds the client at the first Prepare, so a session can open before any config is read. Each
// member is built from those declared above it, and destruction in reverse order takes the client
// down first, then the tokens, then the config.
class Configured final : public Service {
 public:
  explicit Configured(std::ostream& warnings) : warnings_(warnings) {}

  Result<api::Client*> Prepare() override {
    // client_ is set last, so a config that fails to load leaves it null and the next call tries
    // again.
    if (!client_) {
      auto loaded = config::Load();
      if (!loaded) return Wrap("loading config", loaded.error());
      config_ = std::make_unique<config::Config>(std::move(loaded->config));
      tokens_ = std::make_unique<token::Manager>(*config_);
      tokens_->SetWarnings(&warnings_);
      client_ = api::NewClient(*config_, *tokens_);
    }
    // A missing file leaves no token: the call then fails with "not logged in".
    if (auto token = tokens_->Load(); !token) return Wrap("loading token", token.error());
    return client_.get();
  }

 private:
  std::ostream& warnings_;
  std::unique_ptr<config::Config> config_;
  std::unique_ptr<token::Manager> tokens_;
  std::unique_ptr<api::Client> client_;
};

// The text of a tool result: the structured JSON repeated, or the failure's message.
std::string ToolResult(const ToolOutcome& outcome) {
  std::string out = "{\"content\":[{\"type\":\"text\",\"text\":";
  if (!outcome.is_error && !outcome.escaped.empty()) {
    // Escaped by the tool already, piece by piece: the same text (escaping valid UTF-8 goes
    // character by character, and each piece is whole characters).
    out.reserve(out.size() + outcome.escaped.size() + outcome.json.size() + 64);
    out += '"';
    out += outcome.escaped;
    out += '"';
  } else {
    json::AppendQuoted(out, outcome.is_error ? outcome.message : outcome.json);
  }
  out += "}]";
  if (outcome.is_error) {
    out += ",\"isError\":true";
  } else {
    // The JSON goes in unquoted here, so it must be a complete value by itself; the text item
    // above carries it as a string.
    out += ",\"structuredContent\":" + outcome.json;
  }
  return out + "}";
}

}  // namespace

std::unique_ptr<Service> ConfiguredService(std::ostream& warnings) {
  return std::make_unique<Configured>(warnings);
}

Session::Session(Options options, std::unique_ptr<Service> service, LineWriter write)
    : options_(std::move(options)), service_(std::move(service)), write_(std::move(write)) {
  // Started in the body, when the members in the initializer list are in place, because Work
  // begins to use the session at once.
  worker_ = std::thread([this] { Work(); });
}

Session::~Session() { End(); }

// Called from the reading thread and the worker, so the lock keeps their lines from mixing. After
// one failed write the later lines are dropped, and write_ok_ keeps the failure for the end of
// Serve.
void Session::Write(const std::string& line) {
  std::lock_guard hold(write_mutex_);
  if (write_ok_.load() && !write_(line)) write_ok_.store(false);
}

// For results made on the reading thread. Run stamps and writes its own, since it must first check
// under mutex_ whether the call was cancelled.
void Session::Answer(const std::string& id, std::string result) {
  Write(ResultLine(id, Stamped(std::move(result))));
}

// A result of the stateless era says that it is complete.
std::string Session::Stamped(std::string result) const {
  if (era_.load() != Era::kStateless) return result;
  // Goes in right after the opening brace, so the result must be an object without leading space.
  // The comma depends on whether members follow: {} becomes {"resultType":"complete"}, and {"a":1}
  // becomes {"resultType":"complete","a":1}.
  result.insert(1,
                result.size() > 2 ? "\"resultType\":\"complete\"," : "\"resultType\":\"complete\"");
  return result;
}

void Session::Receive(std::string_view line) {
  try {
    Dispatch(ParseMessage(line));
  } catch (const std::exception& e) {
    // The message and its id are out of reach here, so the answer carries null.
    Write(ErrorLine("null", kInternalError, std::string("Internal error: ") + e.what()));
  }
}

void Session::Dispatch(Message message) {
  switch (message.kind) {
    case Message::Kind::kInvalid:
      Write(ErrorLine(message.id, message.code, message.error));
      return;
    case Message::Kind::kResponse:
      return;
    case Message::Kind::kNotification:
      if (message.method == "notifications/cancelled") Cancel(message.params);
      return;
    case Message::Kind::kRequest:
      Request(std::move(message));
      return;
  }
}

void Session::RefuseLongLine() {
  Write(ErrorLine(
      "null", kInvalidRequest,
      "Invalid Request: a message longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB"));
}

void Session::Request(Message message) {
  const std::string& method = message.method;
  const json::Value params = message.params;
  // initialize is left out because it opens the session era, which InitializeResult settles.
  if (method != "initialize") {
    if (const auto meta = params.Find("_meta"); meta && meta->IsObject()) {
      if (const auto version = meta->Find(kMetaVersion)) {
        // The version settles the era even if it is refused just below; an era already settled
        // stays as it is.
        if (era_ == Era::kUnknown) era_ = Era::kStateless;
        if (version->AsString() != kStatelessVersion) {
          std::string data = "{\"supported\":" + std::string(kSupportedVersionsJSON) +
                             ",\"requested\":" + json::ToString(*version) + "}";
          Write(ErrorLine(message.id, kUnsupportedVersion, "Unsupported protocol version", data));
          return;
        }
      }
      if (const auto info = meta->Find(kMetaClientInfo); info && info->IsObject()) {
        client_name_ = StringMember(*info, "name");
      }
    }
  }
  if (method == "initialize") {
    Answer(message.id, InitializeResult(params));
  } else if (method == "ping") {
    Answer(message.id, "{}");
  } else if (method == "server/discover") {
    Answer(message.id, DiscoverResult());
  } else if (method == "tools/list") {
    std::string result = "{\"tools\":" + ToolsJSON();
    if (era_ == Era::kStateless) {
      result += ",\"ttlMs\":" + std::to_string(kListTtlMs) + ",\"cacheScope\":\"private\"";
    }
    Answer(message.id, result + "}");
  } else if (method == "tools/call") {
    const std::string_view name = StringMember(params, "name");
    if (name.empty()) {
      Write(ErrorLine(message.id, kInvalidParams, "Invalid params: a tool name is required"));
      return;
    }
    if (!IsTool(name)) {
      Write(ErrorLine(message.id, kInvalidParams, "Unknown tool: " + std::string(name)));
      return;
    }
    if (const auto args = params.Find("arguments"); args && !args->IsNull() && !args->IsObject()) {
      Write(ErrorLine(message.id, kInvalidParams, "Invalid params: arguments must be an object"));
      return;
    }
    // A provenance from the options wins. Otherwise a client named "abc" gives "mcp:abc", and one
    // without a name gives "mcp".
    std::string provenance = options_.provenance.value_or(
        client_name_.empty() ? std::string("mcp") : "mcp:" + client_name_);
    std::lock_guard hold(mutex_);
    // Copied before the message is moved into the job; Cancel and the worker compare and answer by
    // this copy.
    std::string id = message.id;
    queue_.push_back(Job{std::move(id), std::move(message), std::move(provenance)});
    wake_.notify_all();
  } else {
    Write(ErrorLine(message.id, kMethodNotFound, "Method not found: " + method));
  }
}

std::string Session::InitializeResult(json::Value params) {
  if (era_ == Era::kUnknown) era_ = Era::kSession;
  // A known version is echoed, any other gets the newest: "2025-06-18" stays, while an unknown or
  // absent one becomes "2025-11-25".
  std::string_view version = kSessionVersions.back();
  const std::string_view asked = StringMember(params, "protocolVersion");
  if (std::find(kSessionVersions.begin(), kSessionVersions.end(), asked) !=
      kSessionVersions.end()) {
    version = asked;
  }
  if (const auto info = params.Find("clientInfo"); info && info->IsObject()) {
    client_name_ = StringMember(*info, "name");
  }
  std::string out;
  json::Writer w(out, json::Layout::kCompact);
  w.BeginObject();
  w.Member("protocolVersion", version);
  w.Key("capabilities");
  w.BeginObject();
  w.Key("tools");
  w.BeginObject();
  w.Member("listChanged", false);
  w.EndObject();
  w.EndObject();
  w.Member("instructions", kInstructions);
  w.EndObject();
  // Compact output ends in the closing brace, so inserting one character before the end makes
  // serverInfo the last member.
  out.insert(out.size() - 1, ",\"serverInfo\":" + ServerInfo());
  return out;
}

std::string Session::DiscoverResult() const {
  std::string out = "{\"supportedVersions\":" + std::string(kSupportedVersionsJSON) +
                    ",\"capabilities\":{\"tools\":{\"listChanged\":false}},\"_meta\":{";
  json::AppendQuoted(out, kMetaServerInfo);
  out += ":" + ServerInfo() + "},\"instructions\":";
  json::AppendQuoted(out, kInstructions);
  out += ",\"ttlMs\":" + std::to_string(kListTtlMs) + ",\"cacheScope\":\"private\"}";
  // Answer will stamp this result itself in the stateless era; adding resultType here too would
  // write it twice.
  if (era_ == Era::kStateless) return out;
  // server/discover always answers as the stateless era does.
  return "{\"resultType\":\"complete\"," + out.substr(1);
}

// Writes the id in the same JSON text form as ParseMessage, so that the two compare equal, and the
// string "7" stays apart from the number 7.
void Session::Cancel(json::Value params) {
  const auto request = params.Find("requestId");
  if (!request) return;
  std::string id;
  if (auto text = request->AsString()) {
    json::AppendQuoted(id, *text);
  } else if (auto whole = request->AsInt64()) {
    id = std::to_string(*whole);
  } else {
    return;
  }
  std::lock_guard hold(mutex_);
  if (running_ == id) {
    // The worker cannot be stopped from here: cancel_ asks the call to end, and unanswered_ makes
    // Run drop its result even if the call finishes anyway.
    unanswered_ = true;
    cancel_.store(true);
  }
  std::erase_if(queue_, [&](const Job& job) { return job.id == id; });
  // Erasing the last queued job may be what WaitIdle is waiting for.
  idle_.notify_all();
}

void Session::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock that took the job off the queue, so Cancel finds a job either queued
    // or running, with no gap between. The two flags are reset here so that the last call's
    // cancellation does not carry over.
    running_ = job.id;
    unanswered_ = false;
    cancel_.store(false);
    // Released while the tool runs; otherwise the reading thread could neither queue calls nor
    // cancel this one.
    lock.unlock();
    try {
      Run(job);
    } catch (const std::exception& e) {
      // Out of memory in the middle of a call: the session goes on without it.
      Write(ErrorLine(job.id, kInternalError, std::string("Internal error: ") + e.what()));
    }
    lock.lock();
    running_.reset();
    idle_.notify_all();
  }
}

void Session::Run(Job& job) {
  const json::Value params = job.message.params;
  const std::string name(StringMember(params, "name"));
  json::Value args;
  if (const auto given = params.Find("arguments")) args = *given;
  ToolOutcome outcome;
  // Arguments are checked before Prepare, so a faulty call is reported without touching config or
  // token. Failures on these paths become a tool result with isError, not a JSON-RPC error.
  if (std::string fault = CheckArguments(name, args); !fault.empty()) {
    outcome = {true, {}, std::move(fault), {}};
  } else if (auto client = service_->Prepare(); !client) {
    outcome = {true, {}, client.error().message(), {}};
  } else {
    (*client)->SetCancel(&cancel_);
    outcome =
        CallTool(name, args, **client, CallSettings{options_.max_result_bytes, job.provenance});
    (*client)->SetCancel(nullptr);
  }
  std::string line = ResultLine(job.id, Stamped(ToolResult(outcome)));
  // Decided under the lock that cancellation takes: a call cancelled before this point is
  // never answered.
  std::lock_guard hold(mutex_);
  // Writes with mutex_ held, so write_mutex_ is taken second. Code holding write_mutex_ must not
  // ask for mutex_, or the two threads could block each other.
  if (!unanswered_) Write(line);
}

void Session::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && !running_; });
}

// Can be called more than once: Serve, the watcher and the destructor all do, and only the first
// call does the work. Queued jobs are dropped without an answer, and the running one is cancelled.
void Session::End() {
  {
    std::lock_guard hold(mutex_);
    if (stopping_) return;
    stopping_ = true;
    queue_.clear();
    if (running_) {
      unanswered_ = true;
      cancel_.store(true);
    }
    wake_.notify_all();
  }
  // Joined after the lock is released, because the worker needs mutex_ to finish its job and see
  // stopping_.
  if (worker_.joinable()) worker_.join();
}

Status Serve(const Options& options, std::ostream& log) {
  auto out = console::SetAsideStandardOutput();
  if (!out) return Fail(out.error());
  const int stream = *out;
  Session session(options, ConfiguredService(log), [stream](std::string_view line) {
    std::string framed(line);
    // The line feed joins the text before the write, so each answer goes out in one WriteAll call.
    framed += '\n';
    return console::WriteAll(stream, framed) == 0;
  });

  // Ctrl-C or a request to end: the running call is cancelled and the process ends at once
  // (the reading thread may be waiting for input that never comes). The watcher looks at
  // `done` every 50 ms, which bounds how long the end of input waits for it.
  platform::InterruptEvent interrupt;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      if (interrupt.WaitFor(std::chrono::milliseconds(50))) {
        session.End();
        // Ends the process without unwinding or static destructors, which the reading thread,
        // perhaps still blocked in Read, could not take part in.
        std::_Exit(0);
      }
    }
  });

  // Holds the unfinished line between reads: a message split over two chunks is joined here and
  // handed on once its line feed arrives.
  std::string pending;
  bool skipping = false;  // inside a line that was too long
  char buffer[64 * 1024];
  for (;;) {
    const long n = console::Read(console::kStandardInput, buffer, sizeof buffer);
    // End of input and a failed read both end the loop the same way.
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      if (!skipping) pending.append(piece);
      // Checked after each piece, so an endless line holds at most the limit plus one buffer. The
      // refusal is sent once, and the rest of the line is dropped up to its line feed.
      if (pending.size() > kMaxLineBytes) {
        if (!skipping) {
          session.RefuseLongLine();
          pending.clear();
        }
        skipping = true;
      }
      // Without a line feed the piece was the whole rest of the chunk and is already in pending,
      // so the next read continues it.
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (!skipping) {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        // Blank lines are passed over; parsing them would bring a parse error for each.
        if (pending.find_first_not_of(" \t") != std::string::npos) session.Receive(pending);
      }
      pending.clear();
      skipping = false;
    }
  }
  // A last line without its line feed counts as well.
  if (!skipping && pending.find_first_not_of(" \t\r") != std::string::npos) {
    session.Receive(pending);
  }
  // Comes before done is set, so the watcher still notices an interrupt while End waits for the
  // worker.
  session.End();
  done.store(true);
  watcher.join();
  // Checked after the worker has been joined, so a failure in its last answer counts too.
  if (!session.WriteOk()) return Fail("writing output: the answers could not be written");
  return {};
}

}  // namespace ovl::mcp
