#pragma once

#include <stddef.h>

#include "base/error.h"

// The browser login's callback server runs in a module of its own, ovr-loopback.so, opened
// when a login starts. The HTTP server library it uses is built with TLS and compression
// support, and linked into the program it would load those libraries, and initialise TLS,
// at every start of every command. Only the plain C types below cross between the program
// and the module, and no exception crosses a callback.

extern "C" {

// Bytes that need not end in NUL.
struct OvrText {
  const char* data;
  size_t size;
};

// One request, valid while the handler runs.
struct OvrRequest {
  OvrText path;  // percent-decoded
  // The first value of the query parameter `name`, or empty text when there is none.
  OvrText (*param)(const OvrRequest* request, const char* name);
  const void* server_request;
};

// Where the handler puts its answer.
struct OvrResponse {
  void (*answer)(OvrResponse* response, int status, const char* content_type, OvrText body);
  void* server_response;
};

struct OvrServeOptions {
  const char* host;
  int port;
  size_t workers;               // connections served at once
  long long per_connection_ms;  // time a connection has to send its request and take the answer
  // Answers one request, on one of the server's threads (several may run at once), by
  // calling response->answer; a request it leaves unanswered gets 500. Must not throw.
  void (*handle)(void* context, const OvrRequest* request, OvrResponse* response);
  // Called once the server is serving; the server stops when it returns. Must not throw.
  void (*wait)(void* context);
  void* context;
};

// Binds host:port (SO_REUSEADDR only, so a taken port fails), serves one request per
// connection until `wait` returns, then stops and waits for the handlers still running.
// Returns 0; or -1 with the reason ("address already in use") in `error`, which is cut to
// `error_size` bytes and ends in NUL.
__attribute__((visibility("default"))) int OvrLoopbackServeV1(const OvrServeOptions* options,
                                                              char* error, size_t error_size);

}  // extern "C"

namespace ovl::loopback {

using ServeFunction = decltype(&OvrLoopbackServeV1);

inline constexpr const char* kModuleName = "ovr-loopback.so";

// Opens the module on the first call, looking beside the running program (a build tree),
// then in the program's library directory as installed, and returns its serving function.
// Fails with the loader's reason, or names both directories when the module is in neither.
Result<ServeFunction> OpenLoopbackModule();

}  // namespace ovl::loopback
