#pragma once

#include <string>
#include <string_view>
#include <vector>

// Help that the command tree adds to the parser's own: the environment the program reads,
// and the shells it writes completion scripts for.
namespace ovl::cli {

// The environment variables the program reads, with what they do.
struct EnvironmentVariable {
  std::string_view name;  // as the user sets it ("OVR_DEBUG=1")
  std::string_view help;
};
std::vector<EnvironmentVariable> EnvironmentVariables();
// The variables of the network (proxies, trusted certificates), named in the manual page.
std::vector<EnvironmentVariable> NetworkVariables();

// The root's "Environment:" section: the variables, indented by two blanks, texts wrapped.
std::string EnvironmentHelp();

// The shells `completion` writes scripts for.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish", "powershell"};

}  // namespace ovl::cli
