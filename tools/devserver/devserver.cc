/*
 * Serves HTTP on a thread of its own and answers from state held in memory. Server::Handle copies
 * a request into a plain Request, gets the reply from Service::Answer under mutex_, then delays,
 * logs and sends it outside that lock. Answer splits the target, Dispatch routes by path and
 * checks the bearer token ahead of the memory endpoints, and Memories handles those. Changes to
 * clients or memories are followed by Persist, which rewrites the data file. Start has to load,
 * bind and set the base URL in that order before it serves.
 */
#include "devserver/devserver.h"

#include <httplib.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "devserver/data_file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net/http.h"
#include "net/loopback_server.h"
#include "platform/files.h"

namespace ovl::devserver {
namespace {

constexpr std::string_view kMemoriesPrefix = "/v1/memories";

Reply JsonReply(int status, const std::string& body) {
  return Reply{status, "application/json", body, ""};
}

template <class T>
Reply RecordReply(int status, const T& record) {
  std::string body;
  json::Writer w(body, json::Layout::kCompact);
  api::Write(w, record);
  return JsonReply(status, body);
}

Reply MemoryList(std::vector<api::Memory> memories) {
  // The list is wrapped in a set optional even when it is empty, so no matches is written as a
  // list and not as an absent one.
  return RecordReply(200, std::optional<std::vector<api::Memory>>(std::move(memories)));
}

Reply BadBody(std::string_view message) { return ServiceError(400, "invalid_request", message); }

// The JSON object of a request body, or the reply that refuses it.
Result<json::Document> ParseObject(std::string_view body) {
  auto doc = json::ParseWhole(body);
  if (!doc) return Wrap("the body is not JSON", doc.error());
  // Input such as [] or "x" is valid JSON and passes the parser, so the type of the root is tested
  // separately.
  if (!doc->root().IsObject()) return Fail("the body must be a JSON object");
  return doc;
}

constexpr json::Field<api::StoreRequest> kStoreFields[] = {
    json::Bind<&api::StoreRequest::content>("content"),
    json::Bind<&api::StoreRequest::paths>("paths"),
    json::Bind<&api::StoreRequest::tags>("tags"),
    json::Bind<&api::StoreRequest::source>("source"),
    json::Bind<&api::StoreRequest::provenance>("provenance"),
    json::Bind<&api::StoreRequest::importance>("importance"),
};

constexpr json::Field<api::LinkRequest> kLinkFields[] = {
    json::Bind<&api::LinkRequest::path>("path"),
};

// The first value of the query parameter `key`, or "".
std::string QueryValue(std::string_view query, std::string_view key) {
  // A missing key and a key with an empty value both give "", so callers cannot tell them apart.
  for (const auto& [k, v] : http::ParseQuery(query)) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

// An early return destroys the half-started server, whose destructor calls Stop. That works at any
// step, because Stop joins the thread only if it was started.
Result<std::unique_ptr<Server>> Server::Start(Options options) {
  // The constructor is private, so std::make_unique cannot call it. The object must also keep its
  // address, since the route handler holds a raw pointer to it; moving the unique_ptr does not
  // move the object.
  std::unique_ptr<Server> server(new Server(std::move(options)));
  // Loading first means that a bad data file fails before a port is taken. No lock is needed while
  // nothing is being served.
  OVL_TRY(server->service_.Load());

  httplib::Server& http = *server->http_;
  // Routes rather than a pre-routing handler: only routes see the request body. The
  // pattern matches every decoded path, line breaks included; Dispatch does the routing on
  // the raw target.
  auto handle = [s = server.get()](const httplib::Request& req, httplib::Response& res) {
    s->Handle(req, res);
  };
  const std::string any = "[\\s\\S]*";
  http.Get(any, handle);
  http.Post(any, handle);
  http.Put(any, handle);
  http.Patch(any, handle);
  http.Delete(any, handle);
  http.Options(any, handle);
  // Idle connections go after a second, so stopping is quick; a busy one stays open for
  // as many requests as its client sends (cpp-httplib would close it after 5).
  http.set_keep_alive_timeout(1);
  http.set_keep_alive_max_count(1'000'000);
  // Headers and body are written separately: without this, each answer on a kept-alive
  // connection waits ~40 ms for the delayed acknowledgement of the previous one.
  http.set_tcp_nodelay(true);
  // The options parameter has been moved from by now, so the address is read from the server's own
  // copy.
  const Options& o = server->options_;
  auto bound = loopback::Bind(http, o.host, o.port);
  if (!bound) {
    const std::string address =
        (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" +
        std::to_string(o.port);
    return Wrap("cannot listen on " + address, std::move(bound).error());
  }
  // url() reads port_, so this has to come before the base URL is set. With port 0 in the options,
  // only port_ holds the real port. The base URL in turn is set before Serve, because from then on
  // requests use service_ under mutex_.
  server->port_ = *bound;
  server->service_.set_base_url(server->url());
  server->thread_ = loopback::Serve(http);
  return server;
}

// Members are initialised in the order of their declaration, so options_ is filled before service_
// reads it. log_mutex_ is declared after service_, so the lambda must only be stored, not called,
// while Service is being constructed.
Server::Server(Options options)
    : options_(std::move(options)),
      http_(std::make_unique<httplib::Server>()),
      service_(options_, [this](const std::string& line) { Log(line); }) {}

// The thread must be joined before the members go: running handlers use service_ and the mutexes,
// and destroying a joinable std::thread terminates the process.
Server::~Server() { Stop(); }

std::string Server::url() const {
  const std::string& host = options_.host;
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port_);
}

void Server::Stop() {
  // stopped_ is a plain bool without a lock, so calls to Stop may follow one another but must not
  // overlap.
  if (stopped_) return;
  stopped_ = true;
  // The join would wait forever if it came first, since the serving thread runs until stop() ends
  // its loop.
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

void Server::Log(const std::string& line) {
  if (!options_.log) return;
  // This can run with mutex_ already held, when Persist reports a failure during Answer. The lock
  // order is therefore mutex_ then log_mutex_; taking them the other way round could deadlock.
  std::lock_guard lock(log_mutex_);
  options_.log(line);
}

void Server::Handle(const httplib::Request& req, httplib::Response& res) {
  // The raw target: req.path is already percent-decoded, which would turn an escaped
  // slash inside a memory path into a separator.
  Request request{
      req.method, req.target.empty() ? req.path : req.target, req.get_header_value("Authorization"),
      req.body,
      options_.ignore_idempotency_key ? std::string() : req.get_header_value("Idempotency-Key")};
  if (!options_.body_dir.empty() && req.method == "POST" &&
      Service::PathOf(request.target) == kMemoriesPrefix) {
    // The lock covers both the counter and the write, so numbers are unique. Bodies are captured
    // before the token and the JSON are checked, so refused stores are written and numbered too.
    std::lock_guard lock(log_mutex_);
    char name[32];
    std::snprintf(name, sizeof name, "%06lld", static_cast<long long>(++bodies_written_));
    if (auto written = files::WriteFileAtomic(options_.body_dir / name, req.body,
                                              files::Permissions::kOthersRead);
        !written && options_.log) {
      // options_.log is called directly because Log would lock log_mutex_ again, and std::mutex is
      // not recursive.
      options_.log("writing body " + std::string(name) + ": " + written.error().message());
    }
  }
  Reply reply;
  {
    // The lock is held for the answer, including any write of the data file. Reply owns its
    // strings, so it can be used after the lock is released.
    std::lock_guard lock(mutex_);
    reply = service_.Answer(request);
  }
  // The delay follows the answer, so a change is already made and saved while its client still
  // waits. Refusals such as 401 are held back as well.
  if (options_.memory_delay_ms > 0 &&
      Service::PathOf(request.target).starts_with(kMemoriesPrefix)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.memory_delay_ms));
  }
  // The path as sent, never the query: an authorization request's query is not logged, and
  // tokens travel only in headers and bodies.
  Log(req.method + " " + std::string(Service::PathOf(request.target)) + " " +
      std::to_string(reply.status));
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  res.set_content(reply.body, reply.content_type.c_str());
}

// The needed options are copied, so the Options object need not outlive the service. The data file
// is not read until Load is called.
Service::Service(const Options& options, std::function<void(const std::string&)> log)
    : data_file_(options.data_file), now_(options.now), log_(std::move(log)), auth_(options.auth) {}

Status Service::Load() {
  if (data_file_.empty()) return {};
  auto loaded = LoadData(data_file_);
  if (!loaded) return Fail(loaded.error());
  // LoadData gives either the complete data or an error, so nothing is changed here until the
  // whole file has been read and decoded.
  for (RegisteredClient& client : loaded->clients) auth_.AddClient(std::move(client));
  memories_.Replace(std::move(loaded->memories));
  return {};
}

void Service::Persist() {
  if (data_file_.empty()) return;
  // The file holds both lists in one object, so a change to either one rewrites both.
  if (auto saved = SaveData(data_file_, auth_.clients(), memories_.all()); !saved) {
    if (log_) log_("ovr-devserver: " + saved.error().message());
  }
}

int64_t Service::Now() const { return now_ ? now_() : SystemMillis(); }

std::string_view Service::PathOf(std::string_view target) {
  // Without a '?' find gives npos, and substr then takes the whole target. The result is a view,
  // so the target must outlive it.
  return target.substr(0, target.find('?'));
}

Reply Service::Answer(const Request& request) {
  const std::string_view target = request.target;
  const size_t question = target.find('?');
  // The test for npos matters: npos + 1 wraps to 0, which would make the whole target the query.
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  return Dispatch(request, PathOf(target), query);
}

Reply Service::Dispatch(const Request& req, std::string_view path, std::string_view query) {
  const std::string& method = req.method;
  const int64_t now = Now();
  // The match is exact or goes up to a slash, so "/v1/memoriesX" is not taken for a memory path
  // and gets the 404 below.
  if (path == kMemoriesPrefix || path.starts_with(std::string(kMemoriesPrefix) + "/")) {
    if (!auth_.Authorized(req.authorization, now)) {
      return ServiceError(401, "unauthorized", "a valid, unexpired bearer token is required");
    }
    // What is passed on is the part after the prefix: "/v1/memories/tree" becomes "/tree", and the
    // bare prefix becomes "".
    return Memories(req, path.substr(kMemoriesPrefix.size()), query);
  }
  if (method == "POST" && path == "/register") {
    Reply reply = auth_.Register(req.body, now);
    // Only a registration that succeeded adds something the file keeps. Tokens are not in it, so
    // the endpoints below do not save.
    if (reply.status == 201) Persist();
    return reply;
  }
  if (method == "GET" && path == "/authorize") return auth_.Authorize(http::ParseQuery(query), now);
  if (method == "POST" && path == "/token") return auth_.Token(http::ParseQuery(req.body), now);
  if (method == "POST" && path == "/revoke") return auth_.Revoke(http::ParseQuery(req.body));
  if (method == "POST" && path == "/device_authorization") {
    return auth_.DeviceAuthorization(http::ParseQuery(req.body), now);
  }
  if (method == "GET" && path == "/device")
    return auth_.ApproveDevice(http::ParseQuery(query), now);
  return ServiceError(404, "not_found", "no such endpoint: " + method + " " + std::string(path));
}

Reply Service::Memories(const Request& req, std::string_view rest, std::string_view query) {
  const std::string& method = req.method;
  if (method == "POST" && rest.empty()) {
    // Parsing and checking come before any change, so a refused store adds no memory and does not
    // use up its Idempotency-Key.
    auto doc = ParseObject(req.body);
    if (!doc) return BadBody(doc.error().message());
    api::StoreRequest request;
    if (auto read = json::DecodeRecord<api::StoreRequest>(doc->root(), "store request",
                                                          kStoreFields, request);
        !read) {
      return BadBody(read.error().message());
    }
    if (text::IsBlank(request.content)) return BadBody("content is required");
    const int64_t now = Now();
    if (!req.idempotency_key.empty()) {
      // Entries are in order of time, so the loop can stop at the first one young enough. The
      // window is 86,400,000 ms: a key aged 86,399,999 ms stays, one aged 86,400,000 ms goes. A
      // key still in the map is never queued a second time, because the lookup below returns
      // first, so erasing by key cannot remove a newer entry.
      while (!stored_once_order_.empty() &&
             now - stored_once_order_.front().first >= kIdempotencyWindowMs) {
        stored_once_.erase(stored_once_order_.front().second);
        stored_once_order_.pop_front();
      }
      // The key alone decides; the repeated body is not compared with the first. The answer shows
      // the memory as it is now, including links added since.
      if (auto earlier = stored_once_.find(req.idempotency_key); earlier != stored_once_.end()) {
        const api::Memory* made = memories_.Find(earlier->second.id);
        if (made == nullptr) {
          return ServiceError(409, "conflict",
                              "the memory stored with this Idempotency-Key was removed");
        }
        return RecordReply(201, *made);
      }
    }
    // Eight random bytes give 16 hex digits after "mem_". The clock counts milliseconds and the
    // formatter takes seconds, so 1735787045999 is cut to 1735787045, which is
    // 2025-01-02T03:04:05Z.
    const api::Memory& stored =
        memories_.Add(request, "mem_" + Hex(RandomBytes(8)), FormatRFC3339UTC(now / 1000));
    Reply reply = RecordReply(201, stored);
    // The key is recorded only once the memory exists. The map and the queue must be filled
    // together, since expiry walks the queue to clean the map. Neither is saved, so after a
    // restart a repeated key makes a new memory.
    if (!req.idempotency_key.empty()) {
      stored_once_[req.idempotency_key] = StoredOnce{stored.id, now};
      stored_once_order_.emplace_back(now, req.idempotency_key);
    }
    Persist();
    return reply;
  }
  if (method == "GET") {
    if (rest == "/tree") {
      return RecordReply(200, std::optional<std::vector<api::TreeNode>>(memories_.Tree()));
    }
    if (rest == "/search") return MemoryList(memories_.Search(QueryValue(query, "q")));
    // Paths travel as one query-escaped segment: %2F is a slash and "+" a space.
    constexpr std::string_view kPath = "/path/", kSubtree = "/subtree/";
    // The path is decoded after the prefix is cut off: "/path/a%2Fb+c" looks up "a/b c".
    if (rest.starts_with(kPath)) {
      return MemoryList(memories_.AtPath(http::PercentDecode(rest.substr(kPath.size()), true)));
    }
    if (rest.starts_with(kSubtree)) {
      return MemoryList(memories_.Subtree(http::PercentDecode(rest.substr(kSubtree.size()), true)));
    }
  }
  // "/<id>" and "/<id>/link", the id escaped as one path segment.
  if (rest.size() > 1 && rest.front() == '/') {
    // For "/mem_1/link" the second slash is at 6, so the segment is the 5 characters "mem_1" and
    // the remainder is "/link". Without a second slash the huge count is clamped to the end and
    // the remainder is empty.
    const std::string_view segment = rest.substr(1, rest.find('/', 1) - 1);
    const std::string_view after = rest.substr(1 + segment.size());
    // Decoding comes after the split, so an escaped slash inside an id does not end the segment.
    const std::string id = http::PercentDecode(segment, false);
    if (method == "POST" && after == "/link") {
      auto doc = ParseObject(req.body);
      if (!doc) return BadBody(doc.error().message());
      api::LinkRequest link;
      if (auto read =
              json::DecodeRecord<api::LinkRequest>(doc->root(), "link request", kLinkFields, link);
          !read) {
        return BadBody(read.error().message());
      }
      if (link.path.empty()) return BadBody("path is required");
      if (!memories_.Link(id, link.path)) {
        return ServiceError(404, "not_found", "no memory with id " + id);
      }
      Persist();
      // Link has just succeeded for this id and calls are serialised, so the lookup is
      // dereferenced without a null test.
      return RecordReply(200, *memories_.Find(id));
    }
    if (method == "DELETE" && after.empty()) {
      // An Idempotency-Key that made this memory stays recorded, which is how a later repeat of
      // that store gets 409 instead of bringing the memory back.
      if (!memories_.Remove(id)) return ServiceError(404, "not_found", "no memory with id " + id);
      Persist();
      std::string body;
      json::Writer w(body, json::Layout::kCompact);
      w.BeginObject();
      w.Member("id", id);
      w.Member("removed", true);
      w.EndObject();
      return JsonReply(200, body);
    }
  }
  // Requests that match no branch end here, such as a GET of the bare prefix or a PUT on an id.
  // The message repeats the path with its escapes kept.
  return ServiceError(
      404, "not_found",
      "no such endpoint: " + method + " " + std::string(kMemoriesPrefix) + std::string(rest));
}

}  // namespace ovl::devserver
