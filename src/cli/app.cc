// The command tree: every command and flag, the parser's quirks worked around, the
// argument-count checks, the start-up step and the dispatch to the handlers.
#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/registration.h"
#include "base/text.h"
#include "cli/command_doc.h"
#include "cli/commands.h"
#include "cli/content_file.h"
#include "cli/help_texts.h"
#include "cli/output.h"
#include "cli/suggest.h"
#include "net/debug_log.h"
#include "version/version.h"

namespace ovl::cli {

namespace {

// The command's path below the root ("import claude"); empty for the root.
std::string CommandPath(const CLI::App* app) {
  std::string path;
  for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent()) {
    path = app->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

// "--name TYPE" as the usage line shows a flag the command needs.
std::string UsageFlag(const CLI::App* app, std::string_view name) {
  std::string out(name);
  const CLI::Option* opt = app->get_option_no_throw(std::string(name));
  if (opt != nullptr && opt->get_type_size() != 0) out += " " + opt->get_type_name();
  return out;
}

// Help texts with a long form, and the argument part of usage lines, per command.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    if (usage_only) return {};
    const auto it = long_help.find(app);
    const std::string& text = it != long_help.end() ? it->second : app->get_description();
    return text.empty() ? std::string() : text + "\n\n";
  }

  std::string make_usage(const CLI::App* app, std::string) const override {
    std::string path;
    for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
      path = a->get_name() + (path.empty() ? "" : " " + path);
    }
    std::string line = "Usage:\n  " + path;
    if (const auto it = use_args.find(app); it != use_args.end()) line += " " + it->second;
    // The flags the command cannot do without, alternatives in parentheses.
    for (std::string_view flag : RequiredFlagsFor(CommandPath(app))) {
      if (const size_t bar = flag.find('|'); bar != std::string_view::npos) {
        line += " (" + UsageFlag(app, flag.substr(0, bar)) + " | " +
                UsageFlag(app, flag.substr(bar + 1)) + ")";
      } else {
        line += " " + UsageFlag(app, flag);
      }
    }
    if (!app->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      line += " [command]";
    }
    line += " [flags]\n";
    return line;
  }

  // The parser would name excluded flags on the flag's line; the usage line shows them as
  // alternatives instead.
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string text = CLI::Formatter::make_option_opts(opt);
    if (const size_t at = text.find(" " + get_label("Excludes") + ":"); at != std::string::npos) {
      text.erase(at);
    }
    return text;
  }

  // Subcommands take the root's flags too; their help says so.
  std::string make_footer(const CLI::App* app) const override {
    std::string footer = CLI::Formatter::make_footer(app);
    if (app->get_parent() != nullptr && !global_flags.empty()) {
      footer += "Global flags:\n" + global_flags;
    }
    if (usage_only) return footer;
    if (app->get_parent() == nullptr) footer += "Environment:\n" + EnvironmentHelp();
    if (const std::string_view examples = ExamplesFor(CommandPath(app)); !examples.empty()) {
      footer += (footer.empty() ? "" : "\n") + std::string("Examples:\n") + std::string(examples);
    }
    return footer;
  }

  std::map<const CLI::App*, std::string> long_help;
  std::map<const CLI::App*, std::string> use_args;
  // The root's flag lines, shown under the options of every subcommand.
  std::string global_flags;
  // Set while writing the usage after a failure: flags without the description.
  bool usage_only = false;
  // What completion scripts need beyond the parser's tree.
  std::set<const CLI::Option*> file_flags;                    // their value is a file name
  std::set<const CLI::Option*> global_options;                // root flags every command takes
  std::map<const CLI::App*, std::vector<std::string>> words;  // positional words
  std::set<const CLI::App*> takes_command;                    // positionals name a command
};

// The visible subcommands of `app`, in help order.
std::vector<const CLI::App*> VisibleSubcommands(const CLI::App* app) {
  return app->get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

// The plain description of `app` and everything below it, for completion and the manual.
CommandDoc Describe(const CLI::App* app, const HelpFormatter& f) {
  CommandDoc d;
  d.name = app->get_name();
  d.path = CommandPath(app);
  d.usage = f.make_usage(app, d.name);
  constexpr std::string_view kUsagePrefix = "Usage:\n  ";
  if (d.usage.starts_with(kUsagePrefix)) d.usage.erase(0, kUsagePrefix.size());
  while (d.usage.ends_with('\n')) d.usage.pop_back();
  d.summary = app->get_description();
  const auto long_help = f.long_help.find(app);
  d.description = long_help != f.long_help.end() ? long_help->second : d.summary;
  d.examples = std::string(ExamplesFor(d.path));
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->get_group().empty()) continue;  // the hidden catch-all positionals
    FlagDoc flag;
    for (const std::string& s : opt->get_snames()) flag.names.push_back("-" + s);
    for (const std::string& l : opt->get_lnames()) flag.names.push_back("--" + l);
    if (opt->get_type_size() != 0) flag.value = opt->get_type_name();
    flag.help = opt->get_description();
    flag.file = f.file_flags.count(opt) > 0;
    flag.global = f.global_options.count(opt) > 0;
    d.flags.push_back(std::move(flag));
  }
  if (const auto it = f.words.find(app); it != f.words.end()) d.words = it->second;
  d.takes_command = f.takes_command.count(app) > 0;
  for (const CLI::App* sub : VisibleSubcommands(app)) d.subcommands.push_back(Describe(sub, f));
  return d;
}

// The suggestion for the first word or flag of `args` that the parser did not know, given
// the command the parser had selected; empty when nothing is close.
std::string SuggestionFor(const CLI::App* root, const CLI::App* selected,
                          const std::vector<std::string>& args) {
  auto find_option = [&](const std::string& name) -> const CLI::Option* {
    for (const CLI::App* a = selected; a != nullptr; a = a->get_parent()) {
      if (const CLI::Option* opt = a->get_option_no_throw(name)) return opt;
    }
    return nullptr;
  };
  const CLI::App* current = root;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("-") && arg.size() > 1) {
      const std::string name = arg.substr(0, arg.find('='));
      if (const CLI::Option* opt = find_option(name)) {
        if (opt->get_type_size() != 0 && name.size() == arg.size()) ++i;  // its value
        continue;
      }
      std::vector<std::string> names;
      for (const CLI::App* a = selected; a != nullptr; a = a->get_parent()) {
        for (const CLI::Option* opt : a->get_options()) {
          if (opt->get_group().empty()) continue;
          for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
        }
      }
      return DidYouMean(name, names);
    }
    std::vector<std::string> names;
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : VisibleSubcommands(current)) {
      if (sub->get_name() == arg) next = sub;
      names.push_back(sub->get_name());
    }
    if (next != nullptr) {
      current = next;
      continue;
    }
    if (current == selected) return DidYouMean(arg, names);
  }
  return {};
}

// A command of the tree: its parser node, its catch-all positionals and its handler.
struct Command {
  CLI::App* app = nullptr;
  std::vector<std::string> args;
  // Required number of positionals, checked before the start-up step; -1 for unchecked.
  int exact_args = -1;
  // False for commands that need no configuration, token or client, or read them in their
  // own way (logout).
  bool start_up = true;
  std::function<Status(Context&)> run;
};

// Raw values of the flags that need their own conversion.
struct RawFlags {
  std::vector<std::string> store_paths;
  std::vector<std::string> store_tags;
  std::string store_importance;
  std::string import_limit;
  std::string import_jobs;
  std::string import_importance;
  std::vector<std::string> import_tags;
  std::string store_provenance;
  std::string import_provenance;
  std::string store_content_file;
};

// Splits the values of a repeatable comma-separated list flag. An empty value adds nothing.
std::vector<std::string> SplitList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    size_t start = 0;
    for (;;) {
      const size_t comma = value.find(',', start);
      out.push_back(value.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// A comma-separated list flag that may be repeated: each use takes exactly one value (the
// parser would otherwise swallow the following words), split by SplitList.
void AddListFlag(CLI::App* app, const std::string& name, std::vector<std::string>& values,
                 const std::string& help) {
  app->add_option(name, values, help)
      ->type_name("STRINGS")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

Error BadFlagValue(std::string_view value, std::string_view flag, std::string_view why) {
  std::string message = "invalid argument \"";
  message.append(value).append("\" for \"").append(flag).append("\" flag: ").append(why);
  return Error(std::move(message));
}

Result<double> ParseFloatFlag(const std::string& value, std::string_view flag) {
  double out = 0;
  if (!text::ParseDouble(value, out)) return Fail(BadFlagValue(value, flag, "not a finite number"));
  return out;
}

// Whether the command needs what token.json holds; `login` replaces it whatever it holds.
enum class TokenFile { kRead, kReplaced };

// The start-up step: configuration, token manager and service client.
Status StartUp(Context& ctx, TokenFile token_file) {
  debug::Log("configuration file: " + config::ConfigPath().string());
  auto loaded = config::Load();
  if (!loaded) return Wrap("loading config", loaded.error());
  auth::RegisterOnFirstUse(loaded->config, loaded->found, ctx.err);
  ctx.config = std::make_unique<config::Config>(std::move(loaded->config));
  ctx.tokens = std::make_unique<token::Manager>(*ctx.config);
  debug::Log("token file: " + ctx.config->TokenPath().string());
  ctx.tokens->SetWarnings(&ctx.err);
  if (auto token = ctx.tokens->Load(); !token && token_file == TokenFile::kRead) {
    return Wrap("loading token", token.error());
  }
  ctx.client = api::NewClient(*ctx.config, *ctx.tokens);
  return {};
}

// Rewrites "--name=" (empty value) to "--name" "" so the parser sees an empty value.
std::vector<std::string> NormalizeArgs(std::vector<std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::string& arg : args) {
    const size_t eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string::npos && eq + 1 == arg.size()) {
      out.push_back(arg.substr(0, eq));
      out.emplace_back();
    } else {
      out.push_back(std::move(arg));
    }
  }
  return out;
}

}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Context ctx{out, err, false, nullptr, nullptr, nullptr};
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Everything after the first "--" is positional; the parser would lose it.
  std::vector<std::string> tail;
  if (const auto dashes = std::find(args.begin(), args.end(), "--"); dashes != args.end()) {
    tail.assign(dashes + 1, args.end());
    args.erase(dashes, args.end());
  }
  args = NormalizeArgs(std::move(args));

  auto formatter = std::make_shared<HelpFormatter>();
  CLI::App root("Orvel memory CLI", "ovr");
  root.formatter(formatter);
  root.fallthrough();  // before any subcommand: they inherit it
  root.require_subcommand(0, 1);
  root.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root.set_help_flag("-h,--help", "Help for this command");
  root.add_flag("--human", ctx.human, "Human-readable output (default: JSON)");
  bool show_version = false, debug_flag = false;
  root.add_flag("-v,--version", show_version, "Print the version line and exit");
  root.add_flag("--debug", debug_flag,
                "Log each HTTP exchange and token decision to stderr (secrets redacted)");
  formatter->long_help[&root] = "Command-line interface for Orvel personal memory store";
  formatter->global_flags = formatter->make_option(root.get_option("--human"), false) +
                            formatter->make_option(root.get_option("--debug"), false);
  formatter->global_options = {root.get_option("--human"), root.get_option("--debug")};

  std::map<const CLI::App*, Command> commands;
  RawFlags raw;
  StoreOptions store;
  std::string link_id, link_path, remove_id;
  LoginOptions login;
  ClaudeImportOptions import_opts;

  auto add = [&](CLI::App* parent, const std::string& name, const std::string& short_help,
                 const std::string& use_args) -> Command& {
    CLI::App* app = parent->add_subcommand(name, short_help);
    app->formatter(formatter);
    if (!use_args.empty()) formatter->use_args[app] = use_args;
    Command& cmd = commands[app];
    cmd.app = app;
    app->add_option("args", cmd.args)->expected(0, -1)->group("");
    return cmd;
  };

  // Alphabetical: help lists commands in the order they are added.
  {
    Command& c = add(&root, "completion", "Write a shell completion script (bash, zsh or fish)",
                     "bash|zsh|fish");
    formatter->long_help[c.app] =
        "Write a completion script for bash, zsh or fish to standard output. It is generated "
        "from the commands and flags of this program.";
    formatter->words[c.app] = {std::begin(kCompletionShells), std::end(kCompletionShells)};
    c.exact_args = 1;
    c.start_up = false;
    c.run = [&](Context& x) -> Status {
      auto script = CompletionScript(Describe(&root, *formatter), c.args[0]);
      if (!script) return Fail(script.error());
      x.out << *script;
      x.out.flush();
      if (!x.out) return Fail("write /dev/stdout: output error");
      return {};
    };
  }
  {
    Command& c = add(&root, "fetch", "Fetch memories at exact path", "<path>");
    c.exact_args = 1;
    c.run = [&c](Context& x) { return RunFetch(x, c.args[0]); };
  }
  CLI::App* help_app = nullptr;
  {
    Command& c = add(&root, "help", "Help about any command", "[command...]");
    c.start_up = false;
    help_app = c.app;
    formatter->takes_command.insert(c.app);
  }
  CLI::App* import_app = root.add_subcommand("import", "Import external data into Orvel");
  import_app->formatter(formatter);
  import_app->require_subcommand(0, 1);
  {
    Command& c = add(import_app, "claude", "Import a Claude export JSON file into Orvel", "");
    formatter->long_help[c.app] =
        "Import a Claude chat export JSON file into Orvel using the OAuth token stored by ovr "
        "login.";
    formatter->file_flags.insert(
        c.app->add_option("--file", import_opts.file,
                          "Path to Claude export (.json, .zip, folder or split archives)"));
    c.app->add_option("--path", import_opts.path, "Base Orvel path")->default_str("imports/claude");
    AddListFlag(c.app, "--tags", raw.import_tags, "Extra tags to apply to each imported memory");
    c.app->add_option("--limit", raw.import_limit, "Import only the first n conversations")
        ->type_name("INT")
        ->default_str("0");
    c.app->add_flag("--dry-run", import_opts.dry_run,
                    "Parse and preview without storing any memories");
    c.app->add_flag("--include-empty", import_opts.include_empty,
                    "Include conversations with no text content");
    c.app
        ->add_option("--provenance", raw.import_provenance,
                     "Recording provenance for imported memories")
        ->default_str("claude-export");
    c.app
        ->add_option("--importance", raw.import_importance,
                     "Optional base importance from 1 to 5 for imported memories")
        ->type_name("FLOAT")
        ->default_str("0");
    c.app->add_flag("--force", import_opts.force,
                    "Store every conversation, even those an earlier import stored");
    c.app->add_option("--jobs", raw.import_jobs, "Number of memories stored at once")
        ->type_name("INT")
        ->default_str("1");
    c.run = [&](Context& x) { return RunClaudeImportCommand(x, import_opts); };
  }
  {
    Command& c = add(&root, "link", "Link memory to additional path", "");
    c.app->add_option("--id", link_id, "Memory ID");
    c.app->add_option("--path", link_path, "Path to link");
    c.run = [&](Context& x) { return RunLink(x, link_id, link_path); };
  }
  {
    Command& c = add(&root, "login", "Authenticate with Orvel OAuth", "");
    formatter->long_help[c.app] =
        "Opens browser for OAuth login. Use --device for headless/device flow.";
    c.app->add_flag("--device", login.device,
                    "Use device authorization flow (for headless environments)");
    c.run = [&](Context& x) { return RunLogin(x, login); };
  }
  {
    Command& c = add(&root, "logout", "Sign out: revoke and remove the stored token", "");
    formatter->long_help[c.app] =
        "Remove the token file. When the authorization server offers token revocation, the "
        "refresh token is revoked first; a refused or failed revocation is reported, and the "
        "token file is removed all the same. Succeeds when already signed out.";
    c.start_up = false;
    c.run = [](Context& x) { return RunLogout(x); };
  }
  {
    Command& c = add(&root, "remove", "Remove a memory", "");
    c.app->add_option("--id", remove_id, "Memory ID to remove");
    c.run = [&](Context& x) { return RunRemove(x, remove_id); };
  }
  {
    Command& c = add(&root, "search", "Search memories", "<query>");
    c.exact_args = 1;
    c.run = [&c](Context& x) { return RunSearch(x, c.args[0]); };
  }
  {
    Command& c = add(&root, "status", "Check authentication status", "");
    c.run = [](Context& x) { return RunStatus(x); };
  }
  {
    Command& c = add(&root, "store", "Store a new memory", "");
    CLI::Option* content = c.app->add_option("--content", store.content, "Memory content");
    CLI::Option* content_file =
        c.app
            ->add_option("--content-file", raw.store_content_file,
                         "Read the memory content from a file (- for standard input)")
            ->type_name("FILE");
    content_file->excludes(content);
    formatter->file_flags.insert(content_file);
    AddListFlag(c.app, "--paths", raw.store_paths, "Memory paths (comma-separated)");
    AddListFlag(c.app, "--tags", raw.store_tags, "Memory tags (comma-separated)");
    c.app->add_option("--provenance", raw.store_provenance,
                      "Optional recording agent or provenance e.g. pi, claude-export");
    c.app->add_option("--importance", raw.store_importance, "Optional base importance from 1 to 5")
        ->type_name("FLOAT")
        ->default_str("0");
    c.run = [&](Context& x) { return RunStore(x, store); };
  }
  {
    Command& c = add(&root, "subtree", "Fetch memories at path and below", "<path>");
    c.exact_args = 1;
    c.run = [&c](Context& x) { return RunSubtree(x, c.args[0]); };
  }
  {
    Command& c = add(&root, "tree", "Get memory tree structure", "");
    c.run = [](Context& x) { return RunTree(x); };
  }
  {
    Command& c = add(&root, "version", "Print version information", "");
    c.run = [](Context& x) { return RunVersion(x); };
  }
  {
    // Hidden: the build writes the manual page with it.
    Command& c = add(&root, "__manpage", "Write the manual page (roff)", "");
    c.app->group("");
    c.start_up = false;
    c.run = [&](Context& x) -> Status {
      x.out << ManPage(Describe(&root, *formatter), version::kVersion,
                       version::kDate.substr(0, std::min<size_t>(10, version::kDate.size())));
      x.out.flush();
      if (!x.out) return Fail("write /dev/stdout: output error");
      return {};
    };
  }

  const CLI::App* failing = &root;
  auto fail = [&](const Error& error, bool show_usage, const std::string& hint = {}) {
    // Messages can quote server text; control characters in it are shown, not run.
    err << "Error: " << text::EscapeControls(error.message()) << "\n" << hint;
    if (show_usage) {
      formatter->usage_only = true;
      err << failing->help();
      formatter->usage_only = false;
    } else {
      err << "Run 'ovr --help' for usage.\n";
    }
    OutputError(out, error);
    return 1;
  };

  auto selected_command = [&]() {
    CLI::App* app = &root;
    for (;;) {
      auto subs = app->get_subcommands();
      if (subs.empty()) return app;
      app = subs.front();
    }
  };

  // The end of a run that wrote its result: lost output is a failure, reported on stderr
  // alone (writing the error object to the same output would fail too).
  auto finish = [&]() {
    if (auto flushed = FlushOutput(out); !flushed) {
      err << "Error: " << flushed.error().message() << "\n";
      return 1;
    }
    return 0;
  };

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << root.help();
    return finish();
  } catch (const CLI::ParseError& e) {
    failing = selected_command();
    std::string hint;
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      hint = SuggestionFor(&root, failing, args);
    }
    if (failing == &root && !args.empty()) {
      // "ovr bogus": the first word that is not a flag names no command.
      const auto word = std::find_if(args.begin(), args.end(),
                                     [](const std::string& a) { return !a.starts_with("-"); });
      if (word != args.end() && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        return fail(Error("unknown command \"" + *word + "\" for \"ovr\""), false, hint);
      }
    }
    return fail(Error(e.what()), true, hint);
  }

  // --version answers at once, whatever else was asked, like the version command.
  if (show_version) return RunVersion(ctx) ? 0 : 1;
  std::optional<debug::ScopedSink> debug_sink;
  if (debug_flag || debug::RequestedByEnvironment()) debug_sink.emplace(err);

  CLI::App* selected = selected_command();
  failing = selected;
  auto found = commands.find(selected);
  if (found == commands.end()) {
    // The root and "import" have no handler: their help is the answer.
    out << selected->help();
    return finish();
  }
  Command& command = found->second;
  command.args.insert(command.args.end(), tail.begin(), tail.end());

  if (selected == help_app) {
    // "help import claude": the help of that command, as --help prints it.
    const CLI::App* topic = &root;
    for (const std::string& word : command.args) {
      const CLI::App* next = nullptr;
      std::vector<std::string> names;
      for (const CLI::App* sub : VisibleSubcommands(topic)) {
        if (sub->get_name() == word) next = sub;
        names.push_back(sub->get_name());
      }
      if (next == nullptr) {
        const std::string where = topic == &root ? "ovr" : "ovr " + CommandPath(topic);
        return fail(Error("unknown command \"" + word + "\" for \"" + where + "\""), false,
                    DidYouMean(word, names));
      }
      topic = next;
    }
    out << formatter->make_help(topic, topic->get_name(), CLI::AppFormatMode::Normal);
    out.flush();
    return out ? 0 : fail(Error("write /dev/stdout: output error"), false);
  }

  // Values the parser takes as text and this program converts: a bad value fails here,
  // before anything is read.
  if (selected->get_name() == "store") {
    if (selected->get_option("--content-file")->count() > 0) {
      auto content = ReadContentFile(raw.store_content_file, std::cin);
      if (!content) return fail(content.error(), true);
      store.content = std::move(*content);
    }
    store.paths = SplitList(raw.store_paths);
    store.tags = SplitList(raw.store_tags);
    if (selected->get_option("--importance")->count() > 0) {
      auto value = ParseFloatFlag(raw.store_importance, "--importance");
      if (!value) return fail(value.error(), true);
      store.importance = *value;
    }
    if (selected->get_option("--provenance")->count() > 0) store.provenance = raw.store_provenance;
  } else if (selected->get_name() == "claude") {
    import_opts.tags = SplitList(raw.import_tags);
    if (selected->get_option("--limit")->count() > 0) {
      int64_t limit = 0;
      if (!text::ParseInt64(raw.import_limit, limit)) {
        return fail(BadFlagValue(raw.import_limit, "--limit", "not a whole number"), true);
      }
      import_opts.limit = limit;
    }
    if (selected->get_option("--importance")->count() > 0) {
      auto value = ParseFloatFlag(raw.import_importance, "--importance");
      if (!value) return fail(value.error(), true);
      import_opts.importance = *value;
    }
    if (selected->get_option("--provenance")->count() > 0) {
      import_opts.provenance = raw.import_provenance;
    }
    if (selected->get_option("--jobs")->count() > 0) {
      int64_t jobs = 0;
      if (!text::ParseInt64(raw.import_jobs, jobs)) {
        return fail(BadFlagValue(raw.import_jobs, "--jobs", "not a whole number"), true);
      }
      import_opts.jobs = static_cast<int>(std::clamp<int64_t>(jobs, -1, 1000));
    }
  }

  if (command.exact_args >= 0 && static_cast<int>(command.args.size()) != command.exact_args) {
    return fail(Error("accepts " + std::to_string(command.exact_args) + " arg(s), received " +
                      std::to_string(command.args.size())),
                true);
  }

  if (selected->get_name() != "version" && command.start_up) {
    const TokenFile token_file =
        selected->get_name() == "login" ? TokenFile::kReplaced : TokenFile::kRead;
    if (auto started = StartUp(ctx, token_file); !started) return fail(started.error(), true);
  }
  if (auto ran = command.run(ctx); !ran) {
    if (ran.error().Find<OutputLost>() == nullptr) return fail(ran.error(), true);
    err << "Error: " << ran.error().message() << "\n";
    return 1;
  }
  return finish();
}

}  // namespace ovl::cli
