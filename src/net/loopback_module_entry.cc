// The serving function of ovr-loopback.so: a one-shot cpp-httplib server whose requests are
// answered by the program's handler. Built into the module only.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "net/loopback_module.h"
#include "net/loopback_server.h"

namespace {

OvrText View(const std::string& text) { return OvrText{text.data(), text.size()}; }

// The first value, as httplib's get_param_value gives it (repeated parameters are kept in
// arrival order), without copying it.
OvrText Param(const OvrRequest* request, const char* name) {
  try {
    const auto& req = *static_cast<const httplib::Request*>(request->server_request);
    const auto it = req.params.lower_bound(name);
    if (it != req.params.end() && it->first == name) return View(it->second);
  } catch (...) {
    // Only an allocation failure gets here; the parameter counts as absent.
  }
  return OvrText{"", 0};
}

void Answer(OvrResponse* response, int status, const char* content_type, OvrText body) {
  try {
    auto& res = *static_cast<httplib::Response*>(response->server_response);
    res.set_content(body.data, body.size, content_type);
    res.status = status;
  } catch (...) {
    // The request keeps its 500.
  }
}

void CopyError(const std::string& message, char* error, size_t error_size) {
  if (error_size > 0) std::snprintf(error, error_size, "%s", message.c_str());
}

}  // namespace

extern "C" int OvrLoopbackServeV1(const OvrServeOptions* options, char* error, size_t error_size) {
  try {
    const std::unique_ptr<httplib::Server> server = ovl::loopback::NewOneShotServer(
        options->workers, std::chrono::milliseconds(options->per_connection_ms));
    server->set_pre_routing_handler([options](const httplib::Request& req, httplib::Response& res) {
      res.status = 500;
      OvrRequest request{View(req.path), &Param, &req};
      OvrResponse response{&Answer, &res};
      options->handle(options->context, &request, &response);
      return httplib::Server::HandlerResponse::Handled;
    });
    if (auto bound = ovl::loopback::Bind(*server, options->host, options->port); !bound) {
      CopyError(bound.error().message(), error, error_size);
      return -1;
    }
    std::thread serving = ovl::loopback::Serve(*server);
    options->wait(options->context);
    // Joining the thread waits for every running handler.
    server->stop();
    serving.join();
    return 0;
  } catch (const std::exception& e) {
    CopyError(e.what(), error, error_size);
  } catch (...) {
    CopyError("unknown failure", error, error_size);
  }
  return -1;
}
