/*
 * Locates, reads and writes the JSON settings record and supplies its built-in values. Load and
 * Save both resolve the directory first and refuse to go on without one, then leave the bytes to
 * Decode and Encode. Decode applies no defaults; Load lays them over the gaps afterwards. The
 * member names stand both in the table used for decoding and in Encode, and the two must agree for
 * a saved file to load back.
 */
#include "config/config.h"

#include "json/reader.h"
#include "json/writer.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace ovl::config {

namespace {

// A new setting needs an entry here and a line in Encode, or it is lost on one of the two trips.
constexpr json::Field<Config> kFields[] = {
    json::Bind<&Config::resource_url>("resource_url"),
    json::Bind<&Config::auth_url>("auth_url"),
    json::Bind<&Config::client_id>("client_id"),
    json::Bind<&Config::redirect_uri>("redirect_uri"),
    json::Bind<&Config::scope>("scope"),
    json::Bind<&Config::token_file>("token_file"),
};

}  // namespace

// client_id and token_file stay empty: the first has no built-in value, and an empty token_file
// selects token.json in ConfigDir().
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
  if (const std::string chosen = env::Variable("OVR_CONFIG_DIR"); !chosen.empty()) {
    std::filesystem::path dir = files::PathFromUTF8(chosen).lexically_normal();
    // A path ending in a separator has an empty filename, so "x/cfg/" is cut to "x/cfg". A root
    // has no filename either and is left whole.
    if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
      dir = dir.parent_path();
    }
    return dir;
  }
  const std::filesystem::path base = env::UserAppDataDir();
  // Not the current directory: files would land wherever the program happens to run.
  if (base.empty()) return {};
  std::filesystem::path dir = (base / "orvel").lexically_normal();
  // lexically_normal keeps a trailing separator ("a/.." -> "a/"... never here, but "x/." is).
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
    dir = dir.parent_path();
  }
  return dir;
}

// With no directory this is the relative path "config.json", which is why Load and Save test
// ConfigDir() before using it.
std::filesystem::path ConfigPath() { return ConfigDir() / "config.json"; }

std::filesystem::path Config::TokenPath() const {
  if (!token_file.empty()) return files::PathFromUTF8(token_file);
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
  // Left out when empty, so that the file shows the member only when a token file was chosen. The
  // other members are written even when empty.
  if (!c.token_file.empty()) w.Member("token_file", c.token_file);
  w.EndObject();
  return out;
}

Result<Config> Decode(std::string_view bytes) {
  auto doc = json::ParseWhole(bytes);
  if (!doc) return Fail(doc.error());
  Config c;
  OVL_TRY(json::DecodeRecord<Config>(doc->root(), "config", kFields, c));
  return c;
}

Status Config::Save() const {
  if (ConfigDir().empty()) return Fail(kNoConfigDir);
  const std::filesystem::path path = ConfigPath();
  // The directory has to exist before the file can be written into it, so this step comes first.
  if (auto made = files::MakeDirs(path.parent_path(), files::Permissions::kOthersRead); !made) {
    return Wrap("creating config directory", made.error());
  }
  if (auto written = files::WriteFileAtomic(path, Encode(*this), files::Permissions::kOthersRead);
      !written) {
    return Wrap("writing config", written.error());
  }
  return {};
}

Result<Loaded> Load(const Config& defaults) {
  if (ConfigDir().empty()) return Fail(kNoConfigDir);
  const std::filesystem::path path = ConfigPath();
  auto bytes = files::ReadFile(path, files::Links::kRefuse);
  if (!bytes) {
    // Only a missing file counts as having no settings. Any other read failure is returned, so an
    // unreadable file is not mistaken for a fresh start.
    if (files::IsNotFound(bytes.error())) return Loaded{defaults, false};
    return Wrap("reading config", bytes.error());
  }
  auto decoded = Decode(*bytes);
  if (!decoded) return Wrap("parsing config", decoded.error());
  Config c = std::move(*decoded);
  // An empty string is treated like an absent member: {"scope": ""} takes defaults.scope.
  // client_id and token_file are not filled, so the values `defaults` holds for them count only
  // when the file is missing.
  if (c.resource_url.empty()) c.resource_url = defaults.resource_url;
  if (c.auth_url.empty()) c.auth_url = defaults.auth_url;
  if (c.redirect_uri.empty()) c.redirect_uri = defaults.redirect_uri;
  if (c.scope.empty()) c.scope = defaults.scope;
  return Loaded{std::move(c), true};
}

}  // namespace ovl::config
