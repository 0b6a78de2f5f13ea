/*
 * Holds the help for the environment variables as two lists and sets the first of them as
 * two-column text. EnvironmentHelp takes its entries from EnvironmentVariables in the order given
 * there, so reordering that list reorders the output. The column width follows from the longest
 * name, so a new entry needs no change to the layout.
 */
#include "cli/help_texts.h"

#include <algorithm>

namespace ovl::cli {

std::vector<EnvironmentVariable> EnvironmentVariables() {
  return {
      {"OVR_CONFIG_DIR",
       "Directory of config.json and token.json. Default: $APPDATA/orvel, or "
       "~/AppData/Roaming/orvel under the home directory when APPDATA is unset or empty."},
      {"OVR_DEBUG=1",
       "Same as --debug: one line per HTTP exchange and token decision on "
       "standard error, secrets shown as <redacted>."},
      {"APPDATA", "Chooses the configuration directory when OVR_CONFIG_DIR is not set."},
  };
}

std::vector<EnvironmentVariable> NetworkVariables() {
  return {
      {"http_proxy", "Proxy for http:// addresses (lower case only: HTTP_PROXY is not read)."},
      {"https_proxy, HTTPS_PROXY", "Proxy for https:// addresses."},
      {"all_proxy", "Proxy for addresses that neither of the above covers."},
      {"no_proxy, NO_PROXY",
       "Comma-separated hosts and domains reached directly (no_proxy when set and not empty, "
       "else NO_PROXY); * proxies nothing. Loopback (127.0.0.0/8, ::1, localhost) never goes "
       "through a proxy, whatever these say."},
      {"CURL_CA_BUNDLE",
       "A bundle of trusted CA certificates (PEM) to use rather than the system's, for "
       "example to trust a private CA. Certificates and host names are always checked."},
      {"SSL_CERT_FILE", "The same as CURL_CA_BUNDLE, read when that is not set."},
      {"SSL_CERT_DIR", "A directory of trusted CA certificates in OpenSSL's hashed layout."},
  };
}

std::string EnvironmentHelp() {
  // The longest name, OVR_CONFIG_DIR, has 14 characters, so the help starts after 19 and has 73
  // left. The name column must stay below this width, as the unsigned subtraction for `room`
  // cannot go negative.
  constexpr size_t kWidth = 92;
  const std::vector<EnvironmentVariable> variables = EnvironmentVariables();
  size_t name_width = 0;  // "  " + the longest name + three blanks
  for (const EnvironmentVariable& v : variables) name_width = std::max(name_width, v.name.size());
  const size_t name_column = name_width + 5;
  std::string out;
  for (const EnvironmentVariable& v : variables) {
    std::string line = "  " + std::string(v.name);
    line.resize(name_column, ' ');
    std::string_view rest = v.help;
    // An entry with empty help would print nothing, not even its name.
    while (!rest.empty()) {
      const size_t room = kWidth - line.size();
      size_t cut = rest.size();
      if (cut > room) {
        // A blank exactly at `room` still counts, since the text before it just fits.
        cut = rest.rfind(' ', room);
        // A word longer than the room is not broken; it runs past the width up to the next blank.
        if (cut == std::string_view::npos || cut == 0) cut = rest.find(' ');
        if (cut == std::string_view::npos) cut = rest.size();
      }
      line.append(rest.substr(0, cut));
      out += line + "\n";
      rest.remove_prefix(cut);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      line.assign(name_column, ' ');
    }
  }
  return out;
}

}  // namespace ovl::cli
