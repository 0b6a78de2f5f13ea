#pragma once

#include <filesystem>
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
  // atomically. Fails with "creating config directory: ..." or "writing config: ...".
  Status Save() const;
};

// The built-in defaults.
Config DefaultConfig();

// Why there is no configuration directory: no variable names a place.
inline constexpr const char* kNoConfigDir =
    "cannot locate the configuration directory: APPDATA and HOME are both unset";

// $OVR_CONFIG_DIR when set and not empty (cleaned, nothing appended); otherwise
// $APPDATA/orvel, or $HOME/AppData/Roaming/orvel when APPDATA is unset or empty; the empty
// path when HOME is unset or empty too (Load and Save then fail with kNoConfigDir).
std::filesystem::path ConfigDir();
// ConfigDir()/config.json.
std::filesystem::path ConfigPath();

// What Load read: the settings, and whether config.json existed.
struct Loaded {
  Config config;
  bool found = false;
};

// Reads config.json, filling empty members with `defaults`; a missing file gives the
// defaults, a link, FIFO or directory in its place an error. Reads nothing from the network and
// writes nothing. Fails with kNoConfigDir, "reading config: ..." or "parsing config: ...".
Result<Loaded> Load(const Config& defaults = DefaultConfig());

// The file's bytes for `config`: two-space indentation, no trailing line feed.
std::string Encode(const Config& config);
// Parses config.json's contents (members matched exactly, else case-insensitively).
Result<Config> Decode(std::string_view bytes);

}  // namespace ovl::config
