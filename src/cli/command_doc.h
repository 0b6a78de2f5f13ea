#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A plain description of the command tree, taken from the parser's tree (app.cc), from
// which the shell completion scripts and the manual page are generated, so they never drift
// from the commands and flags the program really has.
namespace ovl::cli {

struct FlagDoc {
  std::vector<std::string> names;  // "-h", "--help"; long names start with "--"
  std::string value;               // the value's kind ("TEXT", "FLOAT"); empty for a switch
  std::string help;
  bool file = false;    // the value names a file
  bool global = false;  // a root flag that every command takes
};

struct CommandDoc {
  std::string name;         // "claude"; "ovr" for the root
  std::string path;         // "import claude"; empty for the root
  std::string usage;        // "ovr import claude --file TEXT [flags]"
  std::string summary;      // the short help
  std::string description;  // the long help, else the short help
  std::string examples;     // lines indented by two blanks, or empty
  std::vector<FlagDoc> flags;
  // Words the positional argument takes (the shells of `completion`), or empty.
  std::vector<std::string> words;
  bool takes_command = false;           // the positionals name a command (`help`)
  std::vector<CommandDoc> subcommands;  // the visible ones, in help order
};

// The completion script for `shell` ("bash", "zsh", "fish" or "powershell"); fails with
// "unsupported shell \"<shell>\" (choose bash, zsh, fish or powershell)".
Result<std::string> CompletionScript(const CommandDoc& root, std::string_view shell);
std::string BashCompletion(const CommandDoc& root);
std::string ZshCompletion(const CommandDoc& root);
std::string FishCompletion(const CommandDoc& root);
std::string PowerShellCompletion(const CommandDoc& root);

// The manual page ovr(1) in roff: the root, then one section per command. `date` is the
// page's date (YYYY-MM-DD).
std::string ManPage(const CommandDoc& root, std::string_view version, std::string_view date);

}  // namespace ovl::cli
