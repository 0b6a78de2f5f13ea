// The command tree: every command and flag, the parser's quirks worked around, the
// argument-count checks, the start-up step and the dispatch to the handlers.
#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "auth/registration.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/output.h"

namespace ovl::cli {

namespace {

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
    if (!app->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      line += " [command]";
    }
    line += " [flags]\n";
    return line;
  }

  // Subcommands take the root's flags too; their help says so.
  std::string make_footer(const CLI::App* app) const override {
    std::string footer = CLI::Formatter::make_footer(app);
    if (app->get_parent() != nullptr && !global_flags.empty()) {
      footer += "Global flags:\n" + global_flags;
    }
    return footer;
  }

  std::map<const CLI::App*, std::string> long_help;
  std::map<const CLI::App*, std::string> use_args;
  // The root's flag lines, shown under the options of every subcommand.
  std::string global_flags;
  // Set while writing the usage after a failure: flags without the description.
  bool usage_only = false;
};

// A command of the tree: its parser node, its catch-all positionals and its handler.
struct Command {
  CLI::App* app = nullptr;
  std::vector<std::string> args;
  // Required number of positionals, checked before the start-up step; -1 for unchecked.
  int exact_args = -1;
  std::function<Status(Context&)> run;
};

// Raw values of the flags that need their own conversion.
struct RawFlags {
  std::vector<std::string> store_paths;
  std::vector<std::string> store_tags;
  std::string store_importance;
  std::string import_limit;
  std::string import_importance;
  std::vector<std::string> import_tags;
  std::string store_provenance;
  std::string import_provenance;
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

// The start-up step: configuration, token manager and service client.
Status StartUp(Context& ctx) {
  auto loaded = config::Load();
  if (!loaded) return Wrap("loading config", loaded.error());
  auth::RegisterOnFirstUse(loaded->config, loaded->found, ctx.err);
  ctx.config = std::make_unique<config::Config>(std::move(loaded->config));
  ctx.tokens = std::make_unique<token::Manager>(*ctx.config);
  if (auto token = ctx.tokens->Load(); !token) return Wrap("loading token", token.error());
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
  formatter->long_help[&root] = "Command-line interface for Orvel personal memory store";
  formatter->global_flags = formatter->make_option(root.get_option("--human"), false);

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
    Command& c = add(&root, "fetch", "Fetch memories at exact path", "<path>");
    c.exact_args = 1;
    c.run = [&c](Context& x) { return RunFetch(x, c.args[0]); };
  }
  CLI::App* import_app = root.add_subcommand("import", "Import external data into Orvel");
  import_app->formatter(formatter);
  import_app->require_subcommand(0, 1);
  {
    Command& c = add(import_app, "claude", "Import a Claude export JSON file into Orvel", "");
    formatter->long_help[c.app] =
        "Import a Claude chat export JSON file into Orvel using the OAuth token stored by ovl "
        "login.";
    c.app->add_option("--file", import_opts.file, "Path to Claude export JSON file");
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
    c.app->add_option("--content", store.content, "Memory content");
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

  const CLI::App* failing = &root;
  auto fail = [&](const Error& error, bool show_usage) {
    err << "Error: " << error.message() << "\n";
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

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << root.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    failing = selected_command();
    if (failing == &root && !args.empty()) {
      // "ovr bogus": the first word that is not a flag names no command.
      const auto word = std::find_if(args.begin(), args.end(),
                                     [](const std::string& a) { return !a.starts_with("-"); });
      if (word != args.end() && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        return fail(Error("unknown command \"" + *word + "\" for \"ovr\""), false);
      }
    }
    return fail(Error(e.what()), true);
  }

  CLI::App* selected = selected_command();
  failing = selected;
  auto found = commands.find(selected);
  if (found == commands.end()) {
    // The root and "import" have no handler: their help is the answer.
    out << selected->help();
    return 0;
  }
  Command& command = found->second;
  command.args.insert(command.args.end(), tail.begin(), tail.end());

  // Values the parser takes as text and this program converts: a bad value fails here,
  // before anything is read.
  if (selected->get_name() == "store") {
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
  }

  if (command.exact_args >= 0 && static_cast<int>(command.args.size()) != command.exact_args) {
    return fail(Error("accepts " + std::to_string(command.exact_args) + " arg(s), received " +
                      std::to_string(command.args.size())),
                true);
  }

  if (selected->get_name() != "version") {
    if (auto started = StartUp(ctx); !started) return fail(started.error(), true);
  }
  if (auto ran = command.run(ctx); !ran) return fail(ran.error(), true);
  return 0;
}

}  // namespace ovl::cli
