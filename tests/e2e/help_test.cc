// What a user finds around the commands themselves: --version, the help command, examples,
// required flags in the usage, suggestions for typos, shell completion and the manual page.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include "support/run_ovr.h"
#include "support/temp_env.h"

namespace ovl {
namespace {

using testing::OvrEnv;
using testing::RunResult;

// Runs a shell command line and returns its status and standard output (stderr merged in).
RunResult Shell(const std::string& command) {
  // If popen fails, this default result is returned as it stands.
  RunResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  // pclose waits for the shell and returns a wait status, not an exit code, so it has to be
  // decoded. A shell ended by a signal has no exit code and gives -1.
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// command -v exits with 0 when the shell can find the name. The name goes into the command line
// unquoted, so it must be a plain word.
bool HasProgram(const std::string& name) {
  return Shell("command -v " + name + " >/dev/null").exit_code == 0;
}

// Writes the text unchanged, replacing an existing file, and closes it so that a shell started
// next sees all of it. The function returns void because ASSERT_NE needs that; its failure leaves
// this helper but does not stop the calling test.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(HelpTest, VersionFlagPrintsTheVersionLineAndReadsNothing) {
  OvrEnv env;
  // The output of the version command is the yardstick here, so this test checks that the forms
  // agree, not what the line looks like. -v means version, also after another flag.
  const std::string line = env.Run({"version"}).out;
  for (const auto& args : {std::vector<std::string>{"--version"}, {"-v"}, {"--human", "-v"}}) {
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));
}

TEST(HelpTest, HelpCommandPrintsWhatHelpFlagPrints) {
  OvrEnv env;
  struct Case {
    std::vector<std::string> command, flag;
  };
  // Pairs that must print the same text. The nested import claude shows that help follows a path
  // of several names, and that -h equals --help.
  const Case cases[] = {
      {{"help"}, {"--help"}},
      {{"help", "store"}, {"store", "--help"}},
      {{"help", "import"}, {"import", "--help"}},
      {{"help", "import", "claude"}, {"import", "claude", "-h"}},
      {{"help", "logout"}, {"logout", "--help"}},
  };
  for (const Case& c : cases) {
    auto by_command = env.Run(c.command);
    auto by_flag = env.Run(c.flag);
    EXPECT_EQ(by_command.exit_code, 0);
    EXPECT_EQ(by_command.err, "");
    EXPECT_EQ(by_command.out, by_flag.out) << c.command.back();
  }
  auto unknown = env.Run({"help", "serch"});
  EXPECT_EQ(unknown.exit_code, 1);
  // Compared in full: after a mistyped name, help gives the message, the suggestion and a pointer
  // to --help, but no usage text.
  EXPECT_EQ(unknown.err,
            "Error: unknown command \"serch\" for \"ovr\"\nDid you mean \"search\"?\n"
            "Run 'ovr --help' for usage.\n");
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));
}

TEST(HelpTest, HelpShowsExamplesRequiredFlagsAndTheEnvironment) {
  OvrEnv env;
  const std::string root = env.Run({"--help"}).out;
  EXPECT_NE(root.find("Environment:\n  OVR_CONFIG_DIR"), std::string::npos) << root;
  EXPECT_NE(root.find("APPDATA"), std::string::npos);
  EXPECT_NE(root.find("  -v,--version"), std::string::npos);
  EXPECT_NE(root.find("  --debug"), std::string::npos);
  for (const std::string name : {"completion", "help", "logout"}) {
    // The newline, the indentation and the trailing space match a list entry, not the same word
    // inside a sentence.
    EXPECT_NE(root.find("\n  " + name + " "), std::string::npos) << name;
  }
  // The command that prints the manual page works but stays out of the listing.
  EXPECT_EQ(root.find("__manpage"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // Required flags are spelled out in the usage line, and the optional ones are covered by
  // [flags]. For store, one of two flags will do, shown as a choice in parentheses.
  const Case cases[] = {
      {{"store", "--help"},
       "ovr store (--content TEXT | --content-file FILE) --paths STRINGS [flags]\n"},
      {{"link", "--help"}, "ovr link --id TEXT --path TEXT [flags]\n"},
      {{"remove", "--help"}, "ovr remove --id TEXT [flags]\n"},
      {{"import", "claude", "--help"}, "ovr import claude --file TEXT [flags]\n"},
      {{"search", "--help"}, "ovr search <query> [flags]\n"},
  };
  for (const Case& c : cases) {
    const std::string help = env.Run(c.args).out;
    EXPECT_NE(help.find("Usage:\n  " + c.usage), std::string::npos) << help;
    EXPECT_NE(help.find("\nExamples:\n  ovr "), std::string::npos) << help;
  }
  // The usage after a failure stays short: no examples.
  auto failed = env.Run({"search"});
  EXPECT_EQ(failed.err.find("Examples:"), std::string::npos) << failed.err;
}

TEST(HelpTest, ImportHelpNamesTheLoginCommandAndTheFormsOfTheExport) {
  OvrEnv env;
  const std::string help = env.Run({"help", "import", "claude"}).out;
  EXPECT_TRUE(
      help.starts_with("Import a Claude chat export JSON file into Orvel using the OAuth "
                       "token stored by ovr login.\n"))
      << help;
  // The help must use the program's own name, ovr, so the similar ovl may not occur anywhere in
  // it.
  EXPECT_EQ(help.find("ovl"), std::string::npos) << help;
  // The " +" accepts any column padding between the flag and its description, so a change in
  // alignment does not break the test.
  EXPECT_TRUE(std::regex_search(
      help, std::regex("\n  --file TEXT +Path to Claude export \\(\\.json, \\.zip, folder or "
                       "split archives\\)\n")))
      << help;
}

TEST(HelpTest, TyposGetASuggestionAfterTheMessage) {
  OvrEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string message, hint;
  };
  // The typos cover a command, flags and a nested command, with a letter missing or two swapped.
  // Nothing resembles xyzzy, so its hint is empty.
  const Case cases[] = {
      {{"serch", "x"}, "unknown command \"serch\" for \"ovr\"", "Did you mean \"search\"?\n"},
      {{"tree", "--humna"},
       "The following argument was not expected: --humna",
       "Did you mean \"--human\"?\n"},
      {{"store", "--contnet"},
       "The following argument was not expected: --contnet",
       "Did you mean \"--content\"?\n"},
      {{"import", "claud"},
       "The following argument was not expected: claud",
       "Did you mean \"claude\"?\n"},
      {{"xyzzy"}, "unknown command \"xyzzy\" for \"ovr\"", ""},
  };
  for (const Case& c : cases) {
    auto r = env.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The error object is the parser's message alone.
    const std::string quoted = std::regex_replace(c.message, std::regex("\""), "\\\"");
    EXPECT_EQ(r.out, "{\n  \"error\": {\n    \"message\": \"" + quoted +
                         "\"\n  },\n  \"success\": false\n}\n");
    // The hint directly follows the message on stderr. With an empty hint this check would also
    // accept an unwanted suggestion, which is why the search below is needed.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n" + c.hint)) << r.err;
    if (c.hint.empty()) {
      EXPECT_EQ(r.err.find("Did you mean"), std::string::npos);
    }
  }
}

TEST(HelpTest, BashCompletionLoadsAndCompletes) {
  OvrEnv env;
  auto r = env.Run({"completion", "bash"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));
  const auto script = env.dir() / "ovr.bash";
  WriteText(script, r.out);
  std::filesystem::create_directories(env.dir() / "files");
  // The one file in the folder, so that files/ex and files/ both complete to exactly one name.
  WriteText(env.dir() / "files" / "export.json", "[]");

  // bash -n parses the script without running it, which separates a syntax error from a wrong
  // completion further down.
  auto syntax = Shell("bash -n " + script.string());
  EXPECT_EQ(syntax.exit_code, 0) << syntax.out;

  // Each case: the words typed (the last one being completed) and the completions.
  struct Case {
    std::string words, want;
  };
  // A file name is completed just for flags whose value is a file: --file and --content-file offer
  // files/export.json, while --path and --content offer nothing. Flags before a command, as in
  // --human tr, must not hide it.
  const Case cases[] = {
      {"ovr se", "search"},
      {"ovr sub", "subtree"},
      {"ovr lo", "login logout"},
      {"ovr --human tr", "tree"},
      {"ovr import ''", "chatgpt claude"},
      {"ovr import claude --fi", "--file"},
      {"ovr import claude --file files/ex", "files/export.json"},
      {"ovr store --content-file files/", "files/export.json"},
      // "--file=files/ex" as bash splits it at the "=" (its default word breaks), and as
      // one word when "=" is not a word break: then the flag comes back in front.
      {"ovr import claude --file = files/ex", "files/export.json"},
      {"ovr store --content-file = files/", "files/export.json"},
      {"ovr import claude --file=files/ex", "--file=files/export.json"},
      {"ovr import claude --file = files/export.json --dr", "--dry-run"},
      {"ovr import claude --path = ''", ""},
      {"ovr import claude --path=''", ""},
      {"ovr store --content x --pa", "--paths"},
      {"ovr store --content ''", ""},
      {"ovr tree --hu", "--human"},
      {"ovr completion ''", "bash zsh fish powershell"},
      {"ovr help imp", "import"},
      {"ovr help import ''", "chatgpt claude"},
  };
  // Changes into the test's directory first, because the cases use relative paths such as
  // files/ex.
  std::string program = "cd " + env.dir().string() + " && source " + script.string() + "\n";
  // complete -p fails when no completion is registered for ovr. The extra line then printed makes
  // the comparison at the end fail.
  program += "complete -p ovr >/dev/null || echo 'not registered'\n";
  for (const Case& c : cases) {
    // Does by hand what bash does on a Tab: fills COMP_WORDS, points COMP_CWORD at the last word
    // and calls the function. For "ovr import ''" there are 3 words, so the index is 2, and the
    // quotes stand for an empty word being completed.
    program += "COMP_WORDS=(" + c.words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ovr; ";
    // Joins the completions with spaces into one line. No completion gives an empty line, so
    // answers and cases stay in step.
    program += "echo \"${COMPREPLY[*]}\"\n";
  }
  WriteText(env.dir() / "ask.sh", program);
  auto asked = Shell("bash " + (env.dir() / "ask.sh").string());
  EXPECT_EQ(asked.exit_code, 0);
  std::string want;
  // One bash process answers all the cases, so the whole output is compared with the wanted lines
  // in the same order.
  for (const Case& c : cases) want += c.want + "\n";
  EXPECT_EQ(asked.out, want);
}

TEST(HelpTest, OtherShellsAndBadShells) {
  OvrEnv env;
  // Each shell, and the command that only checks a script's syntax ("@" stands for the
  // script's path).
  struct Checker {
    std::string shell, program, check;
  };
  // The shell's name for completion and its program can differ: powershell is checked with pwsh.
  // These checks parse the script without running it; for PowerShell, creating a script block from
  // the text does the parsing.
  const Checker shells[] = {
      {"zsh", "zsh", "zsh -n @"},
      {"fish", "fish", "fish -n @"},
      {"powershell", "pwsh",
       "pwsh -NoProfile -Command '[void][scriptblock]::Create((Get-Content -Raw @))'"},
  };
  for (const Checker& c : shells) {
    auto r = env.Run({"completion", c.shell});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("store"), std::string::npos);
    // Searched without the leading dashes, because fish's complete command takes the name of a
    // long option without them.
    EXPECT_NE(r.out.find("content-file"), std::string::npos);
    // Checked with the shell itself where it is installed.
    if (HasProgram(c.program)) {
      const auto script = env.dir() / ("ovr." + c.shell);
      WriteText(script, r.out);
      std::string command = c.check;
      // The check must contain an @: without one, find gives npos and replace throws.
      command.replace(command.find('@'), 1, script.string());
      auto syntax = Shell(command);
      EXPECT_EQ(syntax.exit_code, 0) << c.shell << ": " << syntax.out;
    }
  }
  // PowerShell's completer: registered for both names of the program, with the program's
  // flags and their help, and file names after a flag whose value is a file.
  auto ps = env.Run({"completion", "powershell"});
  ASSERT_EQ(ps.exit_code, 0) << ps.err;
  for (const std::string part :
       {"Register-ArgumentCompleter -Native -CommandName 'ovr', 'ovr.exe' -ScriptBlock {\n",
        "$commands['import'] = @('chatgpt', 'claude')\n",
        "$fileFlags['import claude'] = @('--file')\n",
        "$words['completion'] = @('bash', 'zsh', 'fish', 'powershell')\n",
        "$takesCommand = @('help')\n", "$help['store|--content'] = 'Memory content'\n"}) {
    // The parts are lines of the generated script, compared literally, so a change of quoting or
    // spacing in the generator has to be made here too.
    EXPECT_NE(ps.out.find(part), std::string::npos) << part;
  }
  auto bad = env.Run({"completion", "tcsh"});
  EXPECT_EQ(bad.exit_code, 1);
  // The message is read from the JSON on stdout, where its quotes are escaped, hence the backslash
  // before each quote in the expected text.
  EXPECT_NE(bad.out.find("unsupported shell \\\"tcsh\\\" (choose bash, zsh, fish or powershell)"),
            std::string::npos)
      << bad.out;
  // A missing shell name is caught by the argument count, with a different message from that for
  // an unknown shell.
  auto missing = env.Run({"completion"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("accepts 1 arg(s), received 0"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));
}

TEST(HelpTest, ManualPageRendersWithoutWarnings) {
  OvrEnv env;
  auto r = env.Run({"__manpage"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A roff comment is expected at the very start of the page.
  EXPECT_TRUE(r.out.starts_with(".\\\" ")) << r.out.substr(0, 80);
  for (const std::string section :
       {".SH NAME", ".SH SYNOPSIS", ".SH COMMANDS", ".SH ENVIRONMENT", ".SH FILES",
        ".SH EXIT STATUS", ".SH SEE ALSO", ".SS \"ovr store\"", ".SS \"ovr import claude\"",
        ".SS \"ovr logout\""}) {
    // With a newline on both sides the heading must fill a whole line, so a mention within a
    // paragraph does not count.
    EXPECT_NE(r.out.find("\n" + section + "\n"), std::string::npos) << section;
  }
  // The variables of the network and the files beside config.json, each a tagged entry.
  for (const std::string entry :
       {".B http_proxy", ".B https_proxy, HTTPS_PROXY", ".B all_proxy", ".B no_proxy, NO_PROXY",
        ".B CURL_CA_BUNDLE", ".B SSL_CERT_FILE", ".B SSL_CERT_DIR",
        ".I \"config.json.lock, token.json.lock\"", ".I \"import\\-<hash>.jsonl\"",
        ".I \"import\\-<hash>.jsonl.lock\"", ".BR ovr\\-devserver (1),"}) {
    // The entries are compared as roff source, where \- stands for a literal minus sign.
    EXPECT_NE(r.out.find("\n" + entry + "\n"), std::string::npos) << entry;
  }
  // The checks of the source above run on any machine; just the rendering needs man. The skip
  // leaves the test at this point and reports it as skipped.
  if (!HasProgram("man")) GTEST_SKIP() << "man is not installed";
  const auto page = env.dir() / "ovr.1";
  WriteText(page, r.out);
  // A fixed locale and width keep the rendering independent of the user's terminal, and -l reads
  // the page from a file instead of searching for an installed one. The rendered text is thrown
  // away here, so it is rendered again below.
  auto rendered =
      Shell("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + page.string() + " 2>&1 >/dev/null");
  EXPECT_EQ(rendered.exit_code, 0);
  EXPECT_EQ(rendered.out, "") << "man reported warnings";
  auto text = Shell("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " + page.string() + " 2>/dev/null");
  // Looks for the flag as a user would type it. In a UTF-8 locale a plain - in roff can come out
  // as a typographic hyphen, which this search would not find.
  EXPECT_NE(text.out.find("--content-file"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("OVR_CONFIG_DIR"), std::string::npos);
}

}  // namespace
}  // namespace ovl
