/*
 * Obtains a client id from the authorization server and keeps it in the config. Control runs from
 * RegisterOnFirstUse through RegisterOnce, which takes the config lock and re-reads the file, to
 * RegisterClient, which sends the request and saves the id. Failures travel back as results until
 * RegisterOnFirstUse turns them into a warning, so the program carries on without an id.
 */
#include "auth/registration.h"

#include <utility>

#include "auth/exchange.h"
#include "auth/records.h"
#include "base/text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace ovl::auth {

namespace {

// What the registration says of the software: fixed texts the authorization server knows
// the program by, independent of the version the program reports.
constexpr const char* kSoftwareID = "ovl-cli";
constexpr const char* kSoftwareVersion = "0.4.0";

struct RegistrationAnswer {
  std::string client_id;
};

constexpr json::Field<RegistrationAnswer> kAnswerFields[] = {
    json::Bind<&RegistrationAnswer::client_id>("client_id"),
};

// The redirect URI and scope are sent as they stand now. Changing them in the config later does
// not register again while client_id is set.
std::string RegistrationBody(const config::Config& config) {
  std::string body;
  json::Writer w(body, json::Layout::kCompact);
  w.BeginObject();
  w.Member("client_name", "Orvel CLI");
  w.Key("grant_types");
  w.StringArray({"authorization_code", "refresh_token"});
  w.Key("redirect_uris");
  w.StringArray({config.redirect_uri});
  w.Key("response_types");
  w.StringArray({"code"});
  w.Member("scope", config.scope);
  w.Member("software_id", kSoftwareID);
  w.Member("software_version", kSoftwareVersion);
  // "none" registers a public client, one that authenticates to the token endpoint without a
  // client secret.
  w.Member("token_endpoint_auth_method", "none");
  w.EndObject();
  return body;
}

}  // namespace

// An absent client_id comes back as a successful empty string; DynamicClientRegistration is what
// rejects it.
Result<std::string> DecodeRegistrationAnswer(std::string_view body) {
  auto doc = json::ParseFirstValue(body);
  if (!doc) return Wrap("parsing registration response", doc.error());
  RegistrationAnswer answer;
  auto decoded = json::DecodeRecord<RegistrationAnswer>(doc->root(), "registration response",
                                                        kAnswerFields, answer);
  if (!decoded) return Wrap("parsing registration response", decoded.error());
  return answer.client_id;
}

Result<std::string> DynamicClientRegistration(const config::Config& config,
                                              std::chrono::milliseconds timeout) {
  http::Client client(timeout);
  http::Request request;
  request.method = "POST";
  request.url = config.auth_url + "/register";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = RegistrationBody(config);
  auto response = Send(client, std::move(request));
  if (!response) return Wrap("registration request failed", response.error());

  // Only 201 counts as success. A 200 takes the error path below, even with a client_id in its
  // body.
  if (response->status == 201) {
    auto client_id = DecodeRegistrationAnswer(response->body);
    if (!client_id) return client_id;
    // Without a client id nothing was gained: saying so beats registering on every run.
    if (client_id->empty()) return Fail("registration response has no client_id");
    return client_id;
  }

  // The body may not be an OAuth error at all: a 502 with an HTML page ends as "registration
  // failed: HTTP 502".
  auto oauth = DecodeOAuthError(response->body);
  if (!oauth || oauth->error.empty()) {
    return Fail("registration failed: HTTP " + std::to_string(response->status));
  }
  return Fail("registration failed: " + text::CutQuote(oauth->error) + " - " +
              text::CutQuote(oauth->error_description));
}

Status RegisterClient(config::Config& config, std::ostream& err,
                      std::chrono::milliseconds timeout) {
  auto registered = DynamicClientRegistration(config, timeout);
  if (!registered) return Fail(registered.error());
  // Set before the save, so after a failed save the caller's config still holds the new id
  // although this returns a failure.
  config.client_id = *registered;
  if (auto saved = config.Save(); !saved) {
    return Wrap("saving config with client_id", saved.error());
  }
  // The id is text chosen by the server, so it is escaped before it is written out.
  err << "Successfully registered client: " << text::EscapeControls(config.client_id) << "\n";
  return {};
}

Status RegisterOnce(config::Config& config, std::ostream& err, std::chrono::milliseconds timeout) {
  const std::filesystem::path path = config::ConfigPath();
  // On a first run the directory may not exist yet, so it is made before anything in it is locked
  // or saved.
  if (auto made = files::MakeDirs(path.parent_path(), files::Permissions::kOthersRead); !made) {
    return Wrap("creating config directory", made.error());
  }
  // Held by this local until the function returns, across both the request and the save, so a run
  // that waited here finds the saved id when it re-reads the file.
  auto lock = files::FileLock::Acquire(path);
  if (!lock) return Wrap("locking config", lock.error());
  // Another first run may have registered while this one waited for the lock.
  auto current = config::Load();
  // A config that cannot be read or parsed stops here, before a save could replace it.
  if (!current) return Fail(current.error());
  if (current->found && !current->config.client_id.empty()) {
    // Only the id is taken over; the caller's other settings stay as they are.
    config.client_id = current->config.client_id;
    return {};
  }
  files::RemoveLeftoverTemporaries(path);
  return RegisterClient(config, err, timeout);
}

void RegisterOnFirstUse(config::Config& config, bool config_found, std::ostream& err,
                        std::chrono::milliseconds timeout) {
  if (!config.client_id.empty()) return;
  if (auto registered = RegisterOnce(config, err, timeout); !registered) {
    err << "Warning: Dynamic client registration failed: "
        << text::EscapeControls(registered.error().message()) << "\n";
    if (!config_found) {
      err << "You may need to set client_id manually in " << config::ConfigPath().string() << "\n";
    }
  }
}

}  // namespace ovl::auth
