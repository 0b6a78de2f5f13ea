#pragma once

#include <string>
#include <string_view>
#include <vector>

// Help that the command tree adds to the parser's own: examples, the flags a command cannot
// do without, and the environment the program reads. Commands are named by their path
// below the root ("store", "import claude"); the root is "".
namespace ovl::cli {

// The "Examples:" lines of a command (each indented by two blanks and ending in a line
// feed), or empty.
std::string_view ExamplesFor(std::string_view command);

// The flags a command needs, in usage order. Each item names one flag ("--paths") or
// alternatives separated by "|" ("--content|--content-file"). The handlers still check them;
// this only marks them in the usage line.
std::vector<std::string_view> RequiredFlagsFor(std::string_view command);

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
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish"};

}  // namespace ovl::cli
