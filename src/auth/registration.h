#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "net/http.h"

// Dynamic client registration: how the program obtains its client id on first use.
namespace ovl::auth {

// Sends the registration request to config.auth_url + "/register" and returns the client id
// (never empty). The whole exchange is bounded by `timeout`. Fails with "registration
// request failed: ...", "parsing registration response: ...", "registration response has
// no client_id", "registration failed: HTTP <code>" or "registration failed: <error> -
// <description>".
Result<std::string> DynamicClientRegistration(
    const config::Config& config, std::chrono::milliseconds timeout = http::kRequestTimeout);

// The client id of a registration answer's body (its first JSON value; may be empty).
// Fails with "parsing registration response: ...".
Result<std::string> DecodeRegistrationAnswer(std::string_view body);

// Registers, stores the client id in `config`, saves it and writes "Successfully registered
// client: <id>" to `err`. Registration failures are returned unchanged; a failed save as
// "saving config with client_id: ...".
Status RegisterClient(config::Config& config, std::ostream& err,
                      std::chrono::milliseconds timeout = http::kRequestTimeout);

// Under the lock of config.json (files::FileLock): takes the client id that another run saved
// meanwhile, else RegisterClient. So parallel first runs register once. Fails as
// RegisterClient, or with "creating config directory: ...", "locking config: ..." or the
// re-read's failure ("reading config: ...", "parsing config: ...").
Status RegisterOnce(config::Config& config, std::ostream& err,
                    std::chrono::milliseconds timeout = http::kRequestTimeout);

// The start-up step's registration: when `config` has no client id, RegisterOnce. A failure
// is never fatal: it becomes "Warning: Dynamic client registration failed: <message>" on
// `err`, followed, when config.json did not exist (`config_found` false), by "You may need
// to set client_id manually in <path>".
void RegisterOnFirstUse(config::Config& config, bool config_found, std::ostream& err,
                        std::chrono::milliseconds timeout = http::kRequestTimeout);

}  // namespace ovl::auth
