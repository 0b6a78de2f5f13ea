// Shell completion scripts generated from the description of the command tree. Each script
// works the same way: walk the words typed so far to find the command path (skipping flags
// and the values of flags that take one), then offer that command's subcommands, flags,
// positional words or, after a flag whose value is a file, file names; also after the "=" of
// "--flag=value" (bash and zsh by the scripts' own code, fish by itself for every flag
// declared with -l and -r).
#include <string>
#include <vector>

#include "cli/command_doc.h"
#include "cli/commands.h"

namespace ovl::cli {
namespace {

// Every command of the tree, parents before children.
void Flatten(const CommandDoc& command, std::vector<const CommandDoc*>& out) {
  // The list borrows pointers into the tree, so the tree must outlive it and stay unchanged while
  // a script is being built.
  out.push_back(&command);
  for (const CommandDoc& sub : command.subcommands) Flatten(sub, out);
}

// The root comes first, so the generated tables can also hold an entry for the empty path, which
// is where the walk over the typed words starts.
std::vector<const CommandDoc*> AllCommands(const CommandDoc& root) {
  std::vector<const CommandDoc*> out;
  Flatten(root, out);
  return out;
}

// The flags offered after a command: its own, then the root's global ones.
std::vector<const FlagDoc*> OfferedFlags(const CommandDoc& root, const CommandDoc& command) {
  std::vector<const FlagDoc*> out;
  for (const FlagDoc& f : command.flags) out.push_back(&f);
  // Root is recognised by address, so `command` has to be an element of the same tree and not a
  // copy. The first loop has already listed all of root's flags, so adding its global ones again
  // would offer them twice.
  if (&command != &root) {
    for (const FlagDoc& f : root.flags) {
      if (f.global) out.push_back(&f);
    }
  }
  return out;
}

// `text` inside single quotes for sh-like shells (bash, zsh, fish alike).
std::string Quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside sh single quotes, so the string is closed, an escaped quote
      // is added and a new string is opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// fish has no '\'' idiom inside single quotes: it escapes the quote and the backslash.
std::string FishQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Both characters need it: it's becomes 'it\'s', and a backslash left alone before the closing
    // quote would swallow that quote.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Words are joined with single blanks and without any quoting, so {"a", "b"} gives a b and an
// empty list gives an empty string. The shells split the result at blanks again, so a word that
// contains one would come apart into two offers.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// A shell function of one argument, the command path, that `case`s over the paths and
// runs `body(command)` for each one that has something (bash and zsh share the syntax).
template <class Body>
std::string CaseFunction(const std::string& name, const std::string& comment,
                         const std::vector<const CommandDoc*>& commands, Body body) {
  // `body` returns finished shell code, which is pasted in as it stands, so it must do its own
  // quoting. For the path import and the value echo 'claude chatgpt' the generated line reads
  // 'import') echo 'claude chatgpt' ;;
  std::string out = "# " + comment + "\n" + name + "() {\n  case \"$1\" in\n";
  for (const CommandDoc* c : commands) {
    const std::string value = body(*c);
    // A command without a value gets no branch and falls through to the last one, which returns 1
    // and prints nothing. The takes-command functions rely on this to answer "no".
    if (value.empty()) continue;
    // The path is quoted because it contains blanks below the first level, as in 'import claude',
    // and because the shell must match it literally and not as a pattern.
    out += "    " + Quote(c->path) + ") " + value + " ;;\n";
  }
  out += "    *) return 1 ;;\n  esac\n}\n\n";
  return out;
}

// The two filters add up: with both set, a flag must take a value and that value must be a file.
// Every spelling of a flag that passes is listed, so a flag named -f and --file contributes two
// words.
std::vector<std::string> FlagNames(const std::vector<const FlagDoc*>& flags, bool values_only,
                                   bool files_only) {
  std::vector<std::string> out;
  for (const FlagDoc* f : flags) {
    if (values_only && f->value.empty()) continue;
    if (files_only && !f->file) continue;
    for (const std::string& n : f->names) out.push_back(n);
  }
  return out;
}

// `text` inside PowerShell's single quotes, where a quote is doubled. PowerShell also takes
// the typographic single quotes (U+2018 to U+201B) for quotes, so they are doubled too.
std::string PowerShellQuote(std::string_view text) {
  std::string out = "'";
  // An index is used because recognising a typographic quote means looking two bytes ahead.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') out += '\'';
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // This writes the extra copy of the three-byte quote. The original follows by the normal
      // path: its first byte just below, the other two in the next two rounds, where neither test
      // matches them.
      out += text.substr(i, 3);
    }
    out += c;
  }
  return out + "'";
}

// Gives a PowerShell array literal: {"a", "b"} becomes @('a', 'b') and an empty list becomes @(),
// which is still an array.
std::string PowerShellList(const std::vector<std::string>& words) {
  std::string out = "@(";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + PowerShellQuote(words[i]);
  return out + ")";
}

}  // namespace

// Builds a single argument-completer block: first the lookup tables, filled from the tree, then
// fixed code that reads them. The tables are assigned inside the block, so they are its local
// variables and leave no names behind in the user's session.
std::string PowerShellCompletion(const CommandDoc& root) {
  const auto commands = AllCommands(root);
  // Tables keyed by command path ("" is the root), made case-sensitive: the shell's own
  // hash tables ignore case, and a flag's case matters.
  auto table = [&](const std::string& name, const std::string& comment, auto words_of) {
    std::string out =
        "    # " + comment + "\n    $" + name + " = [hashtable]::new([StringComparer]::Ordinal)\n";
    for (const CommandDoc* c : commands) {
      const std::vector<std::string> words = words_of(*c);
      // A path without words gets no key. Looking it up then yields $null, which the script copes
      // with: -ccontains finds nothing in it, and the loop over the offers skips null entries.
      if (words.empty()) continue;
      out +=
          "    $" + name + "[" + PowerShellQuote(c->path) + "] = " + PowerShellList(words) + "\n";
    }
    return out;
  };
  // With -Native, PowerShell passes the block the word being completed, the parsed command and the
  // cursor position, in the order of the param line. The brace opened here is closed at the end of
  // the fixed text below, so everything added in between belongs to the block.
  std::string out =
      "# PowerShell completion for ovr, generated from its command tree by `ovr completion "
      "powershell`.\n"
      "# Load it with: ovr completion powershell | Out-String | Invoke-Expression\n\n"
      "Register-ArgumentCompleter -Native -CommandName 'ovr', 'ovr.exe' -ScriptBlock {\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  // This table is used twice: the walk consults it to decide whether a word leads one level
  // deeper, and the offers of subcommands are read from it.
  out += table("commands", "The subcommands of each command path.", [](const CommandDoc& c) {
    std::vector<std::string> names;
    for (const CommandDoc& s : c.subcommands) names.push_back(s.name);
    return names;
  });
  out += table("flags", "The flags a command takes, the global ones included.",
               [&](const CommandDoc& c) { return FlagNames(OfferedFlags(root, c), false, false); });
  // The walk needs these to know that the next word is a value. Without them, a value that happens
  // to equal a subcommand's name would be taken for that subcommand.
  out += table("valueFlags", "The flags that take a value.",
               [&](const CommandDoc& c) { return FlagNames(OfferedFlags(root, c), true, false); });
  out += table("fileFlags", "The flags whose value is a file name.",
               [&](const CommandDoc& c) { return FlagNames(OfferedFlags(root, c), true, true); });
  out += table("words", "The words a command's positional argument takes.",
               [](const CommandDoc& c) { return c.words; });
  // A plain list is enough here, since the script only asks whether the current path is in it.
  std::vector<std::string> takes_command;
  for (const CommandDoc* c : commands) {
    if (c->takes_command) takes_command.push_back(c->path);
  }
  out += "    # Commands whose positionals name a command.\n    $takesCommand = " +
         PowerShellList(takes_command) + "\n";
  out +=
      "    # What each offer means, keyed by the command path and the word.\n"
      "    $help = [hashtable]::new([StringComparer]::Ordinal)\n";
  for (const CommandDoc* c : commands) {
    for (const CommandDoc& s : c->subcommands) {
      // The key joins path and word with a bar, for example import|claude, so the same word can
      // carry a different description under each command. The script builds the same key to look
      // up the tooltip and shows the word itself when there is no text.
      out += "    $help[" + PowerShellQuote(c->path + "|" + s.name) +
             "] = " + PowerShellQuote(s.summary) + "\n";
    }
    for (const FlagDoc* f : OfferedFlags(root, *c)) {
      for (const std::string& n : f->names) {
        out += "    $help[" + PowerShellQuote(c->path + "|" + n) +
               "] = " + PowerShellQuote(f->help) + "\n";
      }
    }
  }
  // The order of the tests matters. If the walk ends with $skip set, the current word is a flag's
  // value, so only file names may be offered or nothing at all. Next come --flag=value, then flag
  // names, then command names for commands that take one, and last the subcommands and words,
  // offered only while no positional has been typed. After a bare -- the $rest mark turns off both
  // flag tests. For ovr import claude --file, the walk reaches the path "import claude" and, if
  // --file takes a value, stops with $skip set.
  out += R"ps(
    # The words typed before the one being completed, as the program will receive them.
    $typed = @()
    foreach ($element in ($commandAst.CommandElements | Select-Object -Skip 1)) {
        if ($element.Extent.EndOffset -ge $cursorPosition) { break }
        if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $typed += $element.Value
        } else {
            $typed += $element.Extent.Text
        }
    }
    # Walk them to find the command path, skipping flags and the values of flags that take one.
    $path = ''
    $topic = ''
    $skip = $false
    $rest = $false
    foreach ($word in $typed) {
        if ($skip) {
            $skip = $false
        } elseif ($rest) {
            $topic = "$topic $word".Trim()
        } elseif ($word -ceq '--') {
            $rest = $true
        } elseif ($word.StartsWith('-')) {
            if (-not $word.Contains('=') -and $valueFlags[$path] -ccontains $word) { $skip = $true }
        } elseif ($commands[$path] -ccontains $word) {
            $path = "$path $word".Trim()
        } else {
            $topic = "$topic $word".Trim()
        }
    }

    # File names, each offered with `prefix` in front ("--file=" for "--file=x").
    $files = {
        param($value, $prefix)
        foreach ($found in [System.Management.Automation.CompletionCompleters]::CompleteFilename($value)) {
            [System.Management.Automation.CompletionResult]::new(
                $prefix + $found.CompletionText, $found.ListItemText, $found.ResultType, $found.ToolTip)
        }
    }
    if ($skip) {
        # The word being completed is the value of the flag before it.
        if ($fileFlags[$path] -ccontains $typed[-1]) { & $files $wordToComplete '' }
        return
    }
    if (-not $rest -and $wordToComplete -like '--*=*') {
        $flag, $value = $wordToComplete -split '=', 2
        if ($fileFlags[$path] -ccontains $flag) { & $files $value "$flag=" }
        return
    }
    $offers = @()
    $key = $path
    if (-not $rest -and $wordToComplete.StartsWith('-')) {
        $offers = $flags[$path]
    } elseif ($takesCommand -ccontains $path) {
        $offers = $commands[$topic]
        $key = $topic
    } elseif ($topic -eq '') {
        $offers = @($commands[$path]) + @($words[$path])
    }
    foreach ($offer in $offers) {
        if ($null -eq $offer -or -not $offer.StartsWith($wordToComplete, [StringComparison]::Ordinal)) {
            continue
        }
        $tip = $help["$key|$offer"]
        if (-not $tip) { $tip = $offer }
        $kind = if ($offer.StartsWith('-')) { 'ParameterName' } else { 'ParameterValue' }
        [System.Management.Automation.CompletionResult]::new($offer, $offer, $kind, $tip)
    }
}
)ps";
  return out;
}

// Six generated functions answer questions about a command path, and the fixed _ovr function asks
// them while it walks the typed words. Keeping the tree's data in the generated part means a new
// command or flag needs no change to the fixed text.
std::string BashCompletion(const CommandDoc& root) {
  const auto commands = AllCommands(root);
  // An empty list must give an empty string and not an echo without arguments, so that
  // CaseFunction leaves the branch out. The words go out as one quoted argument; the script splits
  // the output at blanks.
  auto echo = [](const std::vector<std::string>& words) {
    return words.empty() ? std::string() : "echo " + Quote(JoinWords(words));
  };
  std::string out =
      "# bash completion for ovr, generated from its command tree by `ovr completion bash`.\n"
      "# Load it with: source <(ovr completion bash)\n\n";
  out += CaseFunction("_ovr_commands", "The subcommands of a command path (\"\" is the root).",
                      commands, [&](const CommandDoc& c) {
                        std::vector<std::string> names;
                        for (const CommandDoc& s : c.subcommands) names.push_back(s.name);
                        return echo(names);
                      });
  out += CaseFunction(
      "_ovr_flags", "The flags a command takes, the global ones included.", commands,
      [&](const CommandDoc& c) { return echo(FlagNames(OfferedFlags(root, c), false, false)); });
  out += CaseFunction(
      "_ovr_value_flags", "The flags that take a value.", commands,
      [&](const CommandDoc& c) { return echo(FlagNames(OfferedFlags(root, c), true, false)); });
  out += CaseFunction(
      "_ovr_file_flags", "The flags whose value is a file name.", commands,
      [&](const CommandDoc& c) { return echo(FlagNames(OfferedFlags(root, c), true, true)); });
  out += CaseFunction("_ovr_words", "The words a command's positional argument takes.", commands,
                      [&](const CommandDoc& c) { return echo(c.words); });
  // The function prints nothing and answers by its exit status: 0 from a listed path, 1 from the
  // last branch for the others. The script can therefore use it directly as a condition.
  out += CaseFunction("_ovr_takes_command", "Commands whose positionals name a command.", commands,
                      [&](const CommandDoc& c) {
                        return c.takes_command ? std::string("return 0") : std::string();
                      });
  // Take --file=x split into three words, with the cursor on x. The walk sets skip at --file, the
  // "=" leaves it set, and the loop stops before x. The word before the cursor is then "=", so the
  // flag is read from two places back. With the cursor still on the "=" itself, the flag is one
  // place back and the value typed so far is empty. The branches that follow handle the unsplit
  // form, flag names, command names and finally the first positional; each returns, so only one of
  // them fills COMPREPLY.
  out += R"sh(# True when the first argument is one of the words of the second.
_ovr_has() {
  local word
  for word in $2; do
    [ "$word" = "$1" ] && return 0
  done
  return 1
}

_ovr() {
  local cur="${COMP_WORDS[COMP_CWORD]}" path="" topic="" word i skip=0 rest=0
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    if [ "$skip" = 1 ]; then
      # With "=" among the word breaks (bash's default), "--file=x" arrives as three words:
      # "--file", "=", "x"; the value is the word after the "=".
      [ "$word" = "=" ] || skip=0
    elif [ "$rest" = 1 ]; then
      topic="${topic:+$topic }$word"
    elif [ "$word" = "--" ]; then
      rest=1
    elif [[ "$word" == -* ]]; then
      if [[ "$word" != *=* ]] && _ovr_has "$word" "$(_ovr_value_flags "$path")"; then
        skip=1
      fi
    elif _ovr_has "$word" "$(_ovr_commands "$path")"; then
      path="${path:+$path }$word"
    else
      topic="${topic:+$topic }$word"
    fi
  done
  if [ "$skip" = 1 ]; then
    # The word being completed is the value of the flag before it (or before its "=").
    local flag="${COMP_WORDS[COMP_CWORD - 1]}"
    if [ "$flag" = "=" ]; then
      flag="${COMP_WORDS[COMP_CWORD - 2]}"
    elif [ "$cur" = "=" ]; then
      cur=""
    fi
    if _ovr_has "$flag" "$(_ovr_file_flags "$path")"; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
  fi
  if [[ "$cur" == --*=* && "$rest" = 0 ]]; then
    # "--file=x" as one word ("=" not among the word breaks): the value after the "=",
    # offered with the flag in front, since the whole word is replaced.
    local flag="${cur%%=*}"
    if _ovr_has "$flag" "$(_ovr_file_flags "$path")"; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "${cur#*=}")
      # The shell cannot tell a directory behind the flag: mark it, and go on without a blank.
      if [ "${#COMPREPLY[@]}" = 1 ] && [ -d "${COMPREPLY[0]}" ]; then
        COMPREPLY[0]="${COMPREPLY[0]%/}/"
        compopt -o nospace 2>/dev/null
      fi
      COMPREPLY=("${COMPREPLY[@]/#/$flag=}")
    fi
    return 0
  fi
  if [[ "$cur" == -* && "$rest" = 0 ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_ovr_flags "$path")" -- "$cur")
    return 0
  fi
  if _ovr_takes_command "$path"; then
    mapfile -t COMPREPLY < <(compgen -W "$(_ovr_commands "$topic")" -- "$cur")
    return 0
  fi
  [ -n "$topic" ] && return 0
  mapfile -t COMPREPLY < <(compgen -W "$(_ovr_commands "$path") $(_ovr_words "$path")" -- "$cur")
  return 0
}

complete -F _ovr ovr
)sh";
  return out;
}

// The layout is that of the bash script, but the generated functions hand back their answer in the
// array `reply` instead of printing it. Items can therefore contain blanks, which the descriptions
// need.
std::string ZshCompletion(const CommandDoc& root) {
  const auto commands = AllCommands(root);
  // Items "name:description" for _describe; a colon in a name is escaped.
  auto described = [](const std::string& name, const std::string& help) {
    // The first bare colon separates name from description, so a name a:b with the help text x
    // becomes 'a\:b:x'. Colons in the help need no escape, as they come after the separator.
    std::string item;
    for (const char c : name) {
      if (c == ':') item += '\\';
      item += c;
    }
    return Quote(item + ":" + help);
  };
  // Items are pasted in unchanged, so callers must pass them already quoted. An empty list yields
  // no branch, and the function then leaves `reply` as it was; this is why the script empties the
  // array before it asks for a new list.
  auto reply = [](const std::vector<std::string>& items) {
    if (items.empty()) return std::string();
    std::string out = "reply=(";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
    return out + ")";
  };
  // Plain words are quoted here because `reply` does not do it, whereas items from `described`
  // arrive quoted.
  auto quoted = [](const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& w : words) out.push_back(Quote(w));
    return out;
  };
  std::string out =
      "#compdef ovr\n"
      "# zsh completion for ovr, generated from its command tree by `ovr completion zsh`.\n\n";
  // Since the items carry descriptions, the walk cannot compare whole items with a typed word; it
  // looks for one that starts with the word and a colon. The value and file flag lists below are
  // bare names and are compared exactly.
  out += CaseFunction("_ovr_commands", "Subcommands of a command path, as name:description.",
                      commands, [&](const CommandDoc& c) {
                        std::vector<std::string> items;
                        for (const CommandDoc& s : c.subcommands) {
                          items.push_back(described(s.name, s.summary));
                        }
                        return reply(items);
                      });
  out += CaseFunction("_ovr_flags", "Flags of a command path, as name:description.", commands,
                      [&](const CommandDoc& c) {
                        std::vector<std::string> items;
                        for (const FlagDoc* f : OfferedFlags(root, c)) {
                          for (const std::string& n : f->names) {
                            items.push_back(described(n, f->help));
                          }
                        }
                        return reply(items);
                      });
  out += CaseFunction("_ovr_value_flags", "Flags that take a value.", commands,
                      [&](const CommandDoc& c) {
                        return reply(quoted(FlagNames(OfferedFlags(root, c), true, false)));
                      });
  out += CaseFunction("_ovr_file_flags", "Flags whose value is a file name.", commands,
                      [&](const CommandDoc& c) {
                        return reply(quoted(FlagNames(OfferedFlags(root, c), true, true)));
                      });
  out += CaseFunction("_ovr_words", "Words a command's positional argument takes.", commands,
                      [&](const CommandDoc& c) { return reply(quoted(c.words)); });
  out += CaseFunction("_ovr_takes_command", "Commands whose positionals name a command.", commands,
                      [&](const CommandDoc& c) {
                        return c.takes_command ? std::string("return 0") : std::string();
                      });
  // zsh counts `words` from 1 and the program name is the first, so the walk starts at 2 and stops
  // before CURRENT, the word being completed. `reply` is local to _ovr, yet the table functions
  // can set it because zsh locals are visible in the functions called. The closing test covers
  // both ways of loading: when the text runs as the body of an autoloaded _ovr, it calls the
  // function just defined; when it is sourced, it registers the function with compdef.
  out += R"sh(_ovr() {
  local cmd="" topic="" word skip=0 rest=0 i
  local -a reply items
  for ((i = 2; i < CURRENT; i++)); do
    word="${words[i]}"
    if (( skip )); then
      skip=0
    elif (( rest )); then
      topic="${topic:+$topic }$word"
    elif [[ "$word" == "--" ]]; then
      rest=1
    elif [[ "$word" == -* ]]; then
      reply=()
      _ovr_value_flags "$cmd"
      if [[ "$word" != *=* ]] && (( ${reply[(Ie)$word]} )); then
        skip=1
      fi
    else
      reply=()
      _ovr_commands "$cmd"
      if (( ${reply[(I)${(b)word}:*]} )); then
        cmd="${cmd:+$cmd }$word"
      else
        topic="${topic:+$topic }$word"
      fi
    fi
  done
  if (( skip )); then
    reply=()
    _ovr_file_flags "$cmd"
    if (( ${reply[(Ie)${words[CURRENT - 1]}]} )); then
      _files
      return
    fi
    return 1
  fi
  if [[ "$PREFIX" == --*=* ]] && (( ! rest )); then
    # "--file=x": file names after the "=" for a flag whose value is a file.
    reply=()
    _ovr_file_flags "$cmd"
    if (( ${reply[(Ie)${PREFIX%%=*}]} )); then
      compset -P '*='
      _files
      return
    fi
    return 1
  fi
  if [[ "$PREFIX" == -* ]] && (( ! rest )); then
    reply=()
    _ovr_flags "$cmd"
    items=("${reply[@]}")
    _describe -t flags 'flag' items
    return
  fi
  reply=()
  if _ovr_takes_command "$cmd"; then
    _ovr_commands "$topic"
    items=("${reply[@]}")
    _describe -t commands 'command' items
    return
  fi
  [[ -n "$topic" ]] && return 1
  _ovr_commands "$cmd"
  items=("${reply[@]}")
  reply=()
  _ovr_words "$cmd"
  items+=("${reply[@]}")
  _describe -t commands 'command' items
}

if [ "$funcstack[1]" = "_ovr" ]; then
  _ovr "$@"
else
  compdef _ovr ovr
fi
)sh";
  return out;
}

// fish does the offering itself, so most of this script is a list of `complete` lines, one for
// each offer or group of words. Each carries a condition on the command path, except for the
// global flags. The functions written first exist to work out that path and to list subcommands.
std::string FishCompletion(const CommandDoc& root) {
  const auto commands = AllCommands(root);
  std::string out =
      "# fish completion for ovr, generated from its command tree by `ovr completion fish`.\n\n";
  // fish functions: the same case tables, printing one word per line.
  auto table = [&](const std::string& name, const std::string& comment, auto words_of) {
    std::string fn = "# " + comment + "\nfunction " + name + "\n    switch \"$argv[1]\"\n";
    for (const CommandDoc* c : commands) {
      const std::vector<std::string> words = words_of(*c);
      // With no case for a path the switch prints nothing, so `contains` in the walk finds no
      // match.
      if (words.empty()) continue;
      // printf repeats its format for each argument, which puts every word on a line of its own.
      // fish splits command output at line ends, so each word arrives as a separate list element.
      fn += "        case " + FishQuote(c->path) + "\n            printf '%s\\n'";
      for (const std::string& w : words) fn += " " + FishQuote(w);
      fn += "\n";
    }
    return fn + "    end\nend\n\n";
  };
  out += table("__ovr_commands", "The subcommands of a command path (\"\" is the root).",
               [](const CommandDoc& c) {
                 std::vector<std::string> names;
                 for (const CommandDoc& s : c.subcommands) names.push_back(s.name);
                 return names;
               });
  out += table("__ovr_value_flags", "The flags that take a value.",
               [&](const CommandDoc& c) { return FlagNames(OfferedFlags(root, c), true, false); });
  // commandline -opc gives the words before the cursor, and the program name is dropped from them.
  // A word that is no subcommand of the current path is passed over, so ovr fetch notes still has
  // the path fetch. The last line switches file names off for the whole program; flags that want
  // them switch them on again one by one.
  out += R"sh(# The command path of the words typed so far.
function __ovr_path
    set -l typed (commandline -opc)
    set -e typed[1]
    set -l path ''
    set -l skip 0
    for word in $typed
        if test $skip = 1
            set skip 0
        else if test "$word" = '--'
            break
        else if string match -q -- '-*' $word
            if not string match -q -- '*=*' $word; and contains -- $word (__ovr_value_flags $path)
                set skip 1
            end
        else if contains -- $word (__ovr_commands $path)
            set path (string trim -- "$path $word")
        end
    end
    echo $path
end

# True when the command path is the first argument.
function __ovr_at
    set -l path (__ovr_path)
    test "$path" = "$argv[1]"
end

complete -c ovr -f
)sh";
  for (const CommandDoc* c : commands) {
    // Two levels of quoting are needed: the inner one makes the path a single argument of
    // __ovr_at, the outer one makes the whole condition a single argument of -n. For import claude
    // the result is -n '__ovr_at \'import claude\''.
    const std::string at = "-n " + FishQuote("__ovr_at " + FishQuote(c->path));
    for (const CommandDoc& s : c->subcommands) {
      out += "complete -c ovr " + at + " -a " + FishQuote(s.name) + " -d " + FishQuote(s.summary) +
             "\n";
    }
    if (!c->words.empty()) {
      // fish splits the -a argument into separate offers at the blanks, so one line serves all the
      // words.
      out += "complete -c ovr " + at + " -a " + FishQuote(JoinWords(c->words)) + "\n";
    }
    if (c->takes_command) {
      // The single quotes keep the call from running when the script is loaded; fish evaluates it
      // when it completes. The empty path makes it list the top-level commands.
      out += "complete -c ovr " + at + " -a '(__ovr_commands \"\")'\n";
    }
    for (const FlagDoc& f : c->flags) {
      // Root is among the commands as well, so without this its global flags would be declared
      // here for the root path and a second time by the loop at the end.
      if (f.global) continue;
      std::string line = "complete -c ovr " + at;
      for (const std::string& n : f.names) {
        // fish wants names without dashes: --file becomes -l file and -f becomes -s f. A name with
        // a single dash must have just one letter, since -s declares a short option.
        line += n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1);
      }
      // -r says that a value must follow and -F allows file names despite the general -f. -x also
      // requires a value but keeps file names out.
      if (!f.value.empty()) line += f.file ? " -r -F" : " -x";
      out += line + " -d " + FishQuote(f.help) + "\n";
    }
  }
  // These lines have no -n condition, so one declaration offers the flag after every command.
  for (const FlagDoc& f : root.flags) {
    if (!f.global) continue;
    std::string line = "complete -c ovr";
    for (const std::string& n : f.names) {
      line += n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1);
    }
    if (!f.value.empty()) line += f.file ? " -r -F" : " -x";
    out += line + " -d " + FishQuote(f.help) + "\n";
  }
  return out;
}

// Shell names are matched exactly, case included, so "Bash" is refused. The error repeats the name
// as given and lists the accepted ones; a new shell has to be added to that text too.
Result<std::string> CompletionScript(const CommandDoc& root, std::string_view shell) {
  if (shell == "bash") return BashCompletion(root);
  if (shell == "zsh") return ZshCompletion(root);
  if (shell == "fish") return FishCompletion(root);
  if (shell == "powershell") return PowerShellCompletion(root);
  return Fail("unsupported shell \"" + std::string(shell) +
              "\" (choose bash, zsh, fish or powershell)");
}

// The script is complete in memory before the first byte is written, so an unsupported shell
// leaves standard output empty.
Status RunCompletion(Context& ctx, const CommandDoc& program, std::string_view shell) {
  auto script = CompletionScript(program, shell);
  if (!script) return Fail(script.error());
  ctx.out << *script;
  // Output may sit in the stream's buffer, and a write error can surface only when it is flushed.
  // Testing the stream before this would report success for a script that was lost.
  ctx.out.flush();
  if (!ctx.out) return Fail(std::string(kOutputError));
  return {};
}

}  // namespace ovl::cli
