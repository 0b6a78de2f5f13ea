#include "cli/help_texts.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ovl::cli {
namespace {

struct Examples {
  std::string_view command;
  std::string_view lines;
};

constexpr std::array kExamples = {
    Examples{"",
             "  ovr login\n"
             "  ovr store --content \"Release notes for 0.4\" --paths projects/ovr\n"
             "  ovr search \"release notes\" --human\n"},
    Examples{"completion",
             "  ovr completion bash > ~/.local/share/bash-completion/completions/ovr\n"
             "  ovr completion zsh > \"${fpath[1]}/_ovr\"\n"
             "  ovr completion fish > ~/.config/fish/completions/ovr.fish\n"},
    Examples{"fetch", "  ovr fetch projects/ovr\n  ovr fetch projects/ovr --human\n"},
    Examples{"help", "  ovr help store\n  ovr help import claude\n"},
    Examples{"import", "  ovr import claude --file conversations.json --dry-run --human\n"},
    Examples{"import claude",
             "  ovr import claude --file conversations.json --dry-run --human\n"
             "  ovr import claude --file conversations.json --path imports/claude --tags chat\n"},
    Examples{"link", "  ovr link --id 3f2a9c --path projects/archive\n"},
    Examples{"login", "  ovr login\n  ovr login --device\n"},
    Examples{"logout", "  ovr logout\n  ovr logout --human\n"},
    Examples{"remove", "  ovr remove --id 3f2a9c\n"},
    Examples{"search", "  ovr search \"release notes\"\n  ovr search deploy --human\n"},
    Examples{"status", "  ovr status\n"},
    Examples{
        "store",
        "  ovr store --content \"Buy oat milk\" --paths personal/shopping --tags errand\n"
        "  ovr store --content-file notes.md --paths projects/ovr,notes --importance 4\n"
        "  git log -1 --format=%B | ovr store --content-file - --paths projects/ovr/commits\n"},
    Examples{"subtree", "  ovr subtree projects --human\n"},
    Examples{"tree", "  ovr tree --human\n"},
    Examples{"version", "  ovr version\n  ovr --version\n"},
};

struct Required {
  std::string_view command;
  std::array<std::string_view, 2> flags;
};

constexpr std::array kRequired = {
    Required{"import claude", {"--file", ""}},
    Required{"link", {"--id", "--path"}},
    Required{"remove", {"--id", ""}},
    Required{"store", {"--content|--content-file", "--paths"}},
};

}  // namespace

std::string_view ExamplesFor(std::string_view command) {
  for (const Examples& e : kExamples) {
    if (e.command == command) return e.lines;
  }
  return {};
}

std::vector<std::string_view> RequiredFlagsFor(std::string_view command) {
  std::vector<std::string_view> out;
  for (const Required& r : kRequired) {
    if (r.command != command) continue;
    for (std::string_view flag : r.flags) {
      if (!flag.empty()) out.push_back(flag);
    }
  }
  return out;
}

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
    while (!rest.empty()) {
      const size_t room = kWidth - line.size();
      size_t cut = rest.size();
      if (cut > room) {
        cut = rest.rfind(' ', room);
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
