#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command_doc.h"
#include "cli/context.h"

// One entry per command: its name, flags with their kinds, handler, help and examples.
// The command tree (app.cc) builds the parser, the dispatch, the help, the completion
// scripts and the manual page from these entries (command_table.cc).
namespace ovl::cli {

// What a flag's value is, and how the command tree converts it before the handler runs. A
// value that does not convert fails the command, with its usage, before anything is read.
enum class FlagKind {
  kSwitch,       // no value
  kText,         // TEXT, taken as it is
  kPath,         // TEXT naming a file: completion offers file names
  kFileContent,  // FILE: the value is what the named file holds ("-": standard input)
  kList,         // STRINGS: comma-separated; repeatable, each use takes one value
  kInt,          // INT: a whole number
  kFloat,        // FLOAT: a finite number
};

// The name of a flag's value in help and usage lines ("TEXT"); empty for a switch.
std::string_view ValueName(FlagKind kind);

// Whether the usage line shows a flag as one the command cannot do without (the handler
// still checks it).
enum class FlagNeed {
  kOptional,
  kRequired,
  // This flag or the next one of the command, not both: "(--content TEXT | --content-file
  // FILE)". Giving both fails when parsing.
  kEitherWithNext,
};

struct FlagEntry {
  std::string_view names;  // "--path", or "-v,--version" with a short name first
  FlagKind kind = FlagKind::kSwitch;
  std::string_view help;
  std::string_view shown_default = {};  // shown as "TEXT=<default>"; the handler applies it
  FlagNeed need = FlagNeed::kOptional;
  bool global = false;  // a root flag that every command takes (listed as "Global flags")
};

class Invocation;
// A command's handler: reads its flags and positionals from the invocation.
using Handler = Status (*)(Context& ctx, const Invocation& invocation);

// What the command needs before its handler runs: configuration, token and client.
enum class StartUp {
  kNone,          // nothing, or it reads them in its own way (logout)
  kReadToken,     // all three; a token file that cannot be read fails the command
  kReplaceToken,  // all three; the token file may be unreadable, as the command replaces it
};

struct CommandEntry {
  std::string_view name;
  std::string_view summary;           // the short help, listed with the parent's commands
  std::string_view description = {};  // the long help; empty: the summary
  std::string_view arguments = {};    // the positionals in the usage line ("<path>")
  std::string_view examples = {};     // lines indented by two blanks, each ending in "\n"
  std::span<const FlagEntry> flags = {};
  std::span<const CommandEntry> subcommands = {};  // in help order
  // Null for a command that only groups others (its help is the answer), and for `help`.
  Handler run = nullptr;
  int exact_args = -1;                           // positionals required; -1: not checked
  std::span<const std::string_view> words = {};  // what the positional takes (completion)
  bool names_command = false;  // the positionals name a command, whose help is the answer
  StartUp start_up = StartUp::kReadToken;
  bool hidden = false;  // left out of help, completion and the manual page
};

// The value of one flag after conversion, with whether it was given.
struct FlagValue {
  bool given = false;
  bool on = false;                 // kSwitch
  std::string text;                // kText, kPath; kFileContent: the file's bytes
  std::vector<std::string> items;  // kList, split at the commas
  int64_t whole = 0;               // kInt
  double number = 0;               // kFloat
};

// A command as it was called: its positionals and its flags' values, in its entry's order.
class Invocation {
 public:
  Invocation(const CommandEntry& entry, std::vector<std::string> args,
             std::vector<FlagValue> values, std::function<CommandDoc()> program)
      : entry_(entry),
        args_(std::move(args)),
        values_(std::move(values)),
        program_(std::move(program)) {}

  const std::vector<std::string>& args() const { return args_; }
  // The value of the command's flag with the long name `name` ("--path"). Every handler
  // names only flags of its own entry; another name is a fault of the table.
  const FlagValue& Flag(std::string_view name) const;
  // The whole program's commands, for the completion scripts and the manual page.
  CommandDoc Program() const { return program_(); }

 private:
  const CommandEntry& entry_;
  std::vector<std::string> args_;
  std::vector<FlagValue> values_;
  std::function<CommandDoc()> program_;
};

// The last of the flag's names: "--version" for "-v,--version".
std::string_view LongName(const FlagEntry& flag);

// The flag of `flags` with the long name `name` ("--path"), or nullptr.
const FlagEntry* FindFlag(std::span<const FlagEntry> flags, std::string_view name);

}  // namespace ovl::cli
