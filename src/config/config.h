#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "base/error.h"

namespace ovl::config {

// Addresses of the hosted service, used when config.json does not name others.
inline constexpr const char* kDefaultResourceURL = "https://api.orvel.app";
inline constexpr const char* kDefaultAuthURL = "https://auth.orvel.app";
inline constexpr const char* kDefaultRedirectURI = "http://127.0.0.1:8788/callback";
inline constexpr const char* kDefaultScope = "memory";

// The settings of config.json, in file order.
struct Config {
  std::string resource_url;  // "resource_url": base address of the memory service
  std::string auth_url;      // "auth_url": base address of the authorization server
  std::string client_id;     // "client_id": obtained by registration
  std::string redirect_uri;  // "redirect_uri": loopback address of the browser login
  std::string scope;         // "scope"
  std::string token_file;    // "token_file": empty means token.json beside config.json

  // The token file: token_file as written when set, else ConfigDir()/token.json.
  std::filesystem::path TokenPath() const;

  // Writes the record to ConfigPath() (mode 0644, directory 0755), replacing the file
  // atomically. Fails with "creating config directory: ...", "encoding config: ..." or
  // "writing config: ...".
  Status Save() const;

  // Registers the program at auth_url + "/register", stores the client id, saves the record
  // and writes "Successfully registered client: <id>" to `err`. Registration failures are
  // returned unchanged; a failed save as "saving config with client_id: ...".
  Status RegisterClient(std::ostream& err);

  // Sends the dynamic client registration request and returns the client id (which may be
  // empty). Fails with "registration request failed: ...", "parsing registration response:
  // ...", "registration failed: HTTP <code>" or "registration failed: <error> - <description>".
  Result<std::string> DynamicClientRegistration() const;
};

// The built-in defaults.
Config DefaultConfig();

// $OVR_CONFIG_DIR when set and not empty (cleaned, nothing appended); otherwise
// $APPDATA/orvel, or <home>/AppData/Roaming/orvel when APPDATA is unset or empty.
std::filesystem::path ConfigDir();
// ConfigDir()/config.json.
std::filesystem::path ConfigPath();

// Reads config.json, filling empty members with `defaults`; registers the client when the
// file is missing or has no client id (warnings on `err`, never a failure). Fails with
// "reading config: ..." or "parsing config: ...".
Result<Config> Load(std::ostream& err, const Config& defaults = DefaultConfig());

// The file's bytes for `config`: two-space indentation, no trailing line feed.
std::string Encode(const Config& config);
// Parses config.json's contents (members matched exactly, else case-insensitively).
Result<Config> Decode(std::string_view bytes);

}  // namespace ovl::config
