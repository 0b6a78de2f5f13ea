#include "config/config.h"

#include <array>
#include <cstdlib>

#include "base/files.h"
#include "base/http.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/oauth.h"

namespace ovl::config {

namespace {

constexpr std::array<std::string_view, 6> kMemberNames = {"resource_url", "auth_url", "client_id",
                                                          "redirect_uri", "scope",    "token_file"};

std::string* Field(Config& c, size_t index) {
  switch (index) {
    case 0:
      return &c.resource_url;
    case 1:
      return &c.auth_url;
    case 2:
      return &c.client_id;
    case 3:
      return &c.redirect_uri;
    case 4:
      return &c.scope;
    case 5:
      return &c.token_file;
    default:
      return nullptr;
  }
}

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.resource_url = kDefaultResourceURL;
  c.auth_url = kDefaultAuthURL;
  c.redirect_uri = kDefaultRedirectURI;
  c.scope = kDefaultScope;
  return c;
}

std::filesystem::path ConfigDir() {
  // OVR_CONFIG_DIR names the directory itself (a second account, a test), used as given.
  if (const std::string chosen = EnvOrEmpty("OVR_CONFIG_DIR"); !chosen.empty()) {
    std::filesystem::path dir = std::filesystem::path(chosen).lexically_normal();
    if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
      dir = dir.parent_path();
    }
    return dir;
  }
  std::filesystem::path base;
  const std::string appdata = EnvOrEmpty("APPDATA");
  if (!appdata.empty()) {
    base = appdata;
  } else {
    // An unknown home directory counts as empty: the path is then relative.
    base = std::filesystem::path(EnvOrEmpty("HOME")) / "AppData" / "Roaming";
  }
  std::filesystem::path dir = (base / "orvel").lexically_normal();
  // lexically_normal keeps a trailing separator ("a/.." -> "a/"... never here, but "x/." is).
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
    dir = dir.parent_path();
  }
  return dir;
}

std::filesystem::path ConfigPath() { return ConfigDir() / "config.json"; }

std::filesystem::path Config::TokenPath() const {
  if (!token_file.empty()) return std::filesystem::path(token_file);
  return ConfigDir() / "token.json";
}

std::string Encode(const Config& c) {
  std::string out;
  json::Writer w(out, json::Layout::kIndented);
  w.BeginObject();
  w.Member("resource_url", c.resource_url);
  w.Member("auth_url", c.auth_url);
  w.Member("client_id", c.client_id);
  w.Member("redirect_uri", c.redirect_uri);
  w.Member("scope", c.scope);
  if (!c.token_file.empty()) w.Member("token_file", c.token_file);
  w.EndObject();
  return out;
}

Result<Config> Decode(std::string_view bytes) {
  auto doc = json::ParseWhole(bytes);
  if (!doc) return Fail(doc.error());
  Config c;
  OVL_TRY(json::DecodeFields(doc->root(), "config", kMemberNames, [&](size_t i, json::Element v) {
    return json::ReadString(v, kMemberNames[i], *Field(c, i));
  }));
  return c;
}

Status Config::Save() const {
  const std::filesystem::path path = ConfigPath();
  if (auto made = files::MakeDirs(path.parent_path(), 0755); !made) {
    return Wrap("creating config directory", made.error());
  }
  if (auto written = files::WriteFileAtomic(path, Encode(*this), 0644); !written) {
    return Wrap("writing config", written.error());
  }
  return {};
}

Result<std::string> Config::DynamicClientRegistration() const {
  std::string body;
  json::Writer w(body, json::Layout::kCompact);
  w.BeginObject();
  w.Member("client_name", "Orvel CLI");
  w.Key("grant_types");
  w.StringArray({"authorization_code", "refresh_token"});
  w.Key("redirect_uris");
  w.StringArray({redirect_uri});
  w.Key("response_types");
  w.StringArray({"code"});
  w.Member("scope", scope);
  w.Member("software_id", "ovl-cli");
  w.Member("software_version", "0.4.0");
  w.Member("token_endpoint_auth_method", "none");
  w.EndObject();

  http::Client client;  // registration has no overall time-out
  http::Request request;
  request.method = "POST";
  request.url = auth_url + "/register";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  auto response = client.Do(request);
  if (!response) return Wrap("registration request failed", response.error());

  if (response->status == 201) {
    auto doc = json::ParseFirstValue(response->body);
    if (!doc) return Wrap("parsing registration response", doc.error());
    static constexpr std::array<std::string_view, 1> kNames = {"client_id"};
    std::string client_id;
    auto decoded = json::DecodeFields(
        doc->root(), "registration response", kNames,
        [&](size_t, json::Element v) { return json::ReadString(v, kNames[0], client_id); });
    if (!decoded) return Wrap("parsing registration response", decoded.error());
    return client_id;
  }

  auto oauth = oauth::DecodeOAuthError(response->body);
  if (!oauth || oauth->error.empty()) {
    return Fail("registration failed: HTTP " + std::to_string(response->status));
  }
  return Fail("registration failed: " + oauth->error + " - " + oauth->error_description);
}

Status Config::RegisterClient(std::ostream& err) {
  auto registered = DynamicClientRegistration();
  if (!registered) return Fail(registered.error());
  client_id = *registered;
  if (auto saved = Save(); !saved) return Wrap("saving config with client_id", saved.error());
  err << "Successfully registered client: " << client_id << "\n";
  return {};
}

Result<Config> Load(std::ostream& err, const Config& defaults) {
  const std::filesystem::path path = ConfigPath();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    Config c = defaults;
    if (auto registered = c.RegisterClient(err); !registered) {
      err << "Warning: Dynamic client registration failed: " << registered.error().message()
          << "\n";
      err << "You may need to set client_id manually in " << path.string() << "\n";
    }
    return c;
  }

  auto bytes = files::ReadFile(path);
  if (!bytes) return Wrap("reading config", bytes.error());
  auto decoded = Decode(*bytes);
  if (!decoded) return Wrap("parsing config", decoded.error());
  Config c = std::move(*decoded);
  if (c.resource_url.empty()) c.resource_url = defaults.resource_url;
  if (c.auth_url.empty()) c.auth_url = defaults.auth_url;
  if (c.redirect_uri.empty()) c.redirect_uri = defaults.redirect_uri;
  if (c.scope.empty()) c.scope = defaults.scope;
  if (c.client_id.empty()) {
    if (auto registered = c.RegisterClient(err); !registered) {
      err << "Warning: Dynamic client registration failed: " << registered.error().message()
          << "\n";
    }
  }
  return c;
}

}  // namespace ovl::config
