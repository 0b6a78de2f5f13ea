#include "devserver/devserver.h"

#include <httplib.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/http.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/loopback_server.h"
#include "base/text.h"
#include "devserver/data_file.h"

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
  return RecordReply(200, std::optional<std::vector<api::Memory>>(std::move(memories)));
}

Reply BadBody(std::string_view message) { return ServiceError(400, "invalid_request", message); }

// The JSON object of a request body, or the reply that refuses it.
Result<json::Document> ParseObject(std::string_view body) {
  auto doc = json::ParseWhole(body);
  if (!doc) return Wrap("the body is not JSON", doc.error());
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
  for (const auto& [k, v] : http::ParseQuery(query)) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  Data data;
  if (!options.data_file.empty()) {
    auto loaded = LoadData(options.data_file);
    if (!loaded) return Fail(loaded.error());
    data = std::move(*loaded);
  }

  std::unique_ptr<Server> server(new Server(std::move(options)));
  for (RegisteredClient& client : data.clients) server->auth_.AddClient(std::move(client));
  server->memories_.Replace(std::move(data.memories));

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
  http.set_keep_alive_timeout(1);
  const Options& o = server->options_;
  auto bound = loopback::Bind(http, o.host, o.port);
  if (!bound) {
    const std::string address =
        (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" +
        std::to_string(o.port);
    return Wrap("cannot listen on " + address, std::move(bound).error());
  }
  server->port_ = *bound;
  server->auth_.set_base_url(server->url());
  server->thread_ = loopback::Serve(http);
  return server;
}

Server::Server(Options options)
    : options_(std::move(options)),
      http_(std::make_unique<httplib::Server>()),
      auth_(options_.auth) {}

Server::~Server() { Stop(); }

std::string Server::url() const {
  const std::string& host = options_.host;
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port_);
}

void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

int64_t Server::Now() const { return options_.now ? options_.now() : SystemMillis(); }

void Server::Log(const std::string& line) {
  if (!options_.log) return;
  std::lock_guard lock(log_mutex_);
  options_.log(line);
}

void Server::Persist() {
  if (options_.data_file.empty()) return;
  if (auto saved = SaveData(options_.data_file, auth_.clients(), memories_.all()); !saved) {
    Log("ovr-devserver: " + saved.error().message());
  }
}

void Server::Handle(const httplib::Request& req, httplib::Response& res) {
  // The raw target: req.path is already percent-decoded, which would turn an escaped
  // slash inside a memory path into a separator.
  const std::string& target = req.target.empty() ? req.path : req.target;
  const size_t question = target.find('?');
  const std::string_view path = std::string_view(target).substr(0, question);
  const std::string_view query = question == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(target).substr(question + 1);

  Reply reply;
  {
    std::lock_guard lock(mutex_);
    reply = Dispatch(req, path, query);
  }
  // The path as sent, never the query: an authorization request's query is not logged, and
  // tokens travel only in headers and bodies.
  Log(req.method + " " + std::string(path) + " " + std::to_string(reply.status));
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  res.set_content(reply.body, reply.content_type.c_str());
}

Reply Server::Dispatch(const httplib::Request& req, std::string_view path, std::string_view query) {
  const std::string& method = req.method;
  const int64_t now = Now();
  if (path == kMemoriesPrefix || path.starts_with(std::string(kMemoriesPrefix) + "/")) {
    if (!auth_.Authorized(req.get_header_value("Authorization"), now)) {
      return ServiceError(401, "unauthorized", "a valid, unexpired bearer token is required");
    }
    return Memories(req, path.substr(kMemoriesPrefix.size()), query);
  }
  if (method == "POST" && path == "/register") {
    Reply reply = auth_.Register(req.body, now);
    if (reply.status == 201) Persist();
    return reply;
  }
  if (method == "GET" && path == "/authorize") return auth_.Authorize(http::ParseQuery(query), now);
  if (method == "POST" && path == "/token") return auth_.Token(http::ParseQuery(req.body), now);
  if (method == "POST" && path == "/device_authorization") {
    return auth_.DeviceAuthorization(http::ParseQuery(req.body), now);
  }
  if (method == "GET" && path == "/device")
    return auth_.ApproveDevice(http::ParseQuery(query), now);
  return ServiceError(404, "not_found", "no such endpoint: " + method + " " + std::string(path));
}

Reply Server::Memories(const httplib::Request& req, std::string_view rest, std::string_view query) {
  const std::string& method = req.method;
  if (method == "POST" && rest.empty()) {
    auto doc = ParseObject(req.body);
    if (!doc) return BadBody(doc.error().message());
    api::StoreRequest request;
    if (auto read = json::DecodeRecord<api::StoreRequest>(doc->root(), "store request",
                                                          kStoreFields, request);
        !read) {
      return BadBody(read.error().message());
    }
    if (text::IsBlank(request.content)) return BadBody("content is required");
    const api::Memory& stored =
        memories_.Add(request, "mem_" + Hex(RandomBytes(8)), FormatRFC3339UTC(Now() / 1000));
    Reply reply = RecordReply(201, stored);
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
    if (rest.starts_with(kPath)) {
      return MemoryList(memories_.AtPath(http::PercentDecode(rest.substr(kPath.size()), true)));
    }
    if (rest.starts_with(kSubtree)) {
      return MemoryList(memories_.Subtree(http::PercentDecode(rest.substr(kSubtree.size()), true)));
    }
  }
  // "/<id>" and "/<id>/link", the id escaped as one path segment.
  if (rest.size() > 1 && rest.front() == '/') {
    const std::string_view segment = rest.substr(1, rest.find('/', 1) - 1);
    const std::string_view after = rest.substr(1 + segment.size());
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
      return RecordReply(200, *memories_.Find(id));
    }
    if (method == "DELETE" && after.empty()) {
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
  return ServiceError(
      404, "not_found",
      "no such endpoint: " + method + " " + std::string(kMemoriesPrefix) + std::string(rest));
}

}  // namespace ovl::devserver
