// The command tree: the parser built from the command table (command_table.cc), the parser's
// quirks worked around, the flags' conversion, the argument-count checks, the start-up step
// and the dispatch to the handlers.
#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/registration.h"
#include "base/text.h"
#include "cli/command_doc.h"
#include "cli/command_entry.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/content_file.h"
#include "cli/help_texts.h"
#include "cli/output.h"
#include "cli/suggest.h"
#include "net/debug_log.h"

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
std::string UsageFlag(const FlagEntry& flag) {
  std::string out(LongName(flag));
  if (flag.kind != FlagKind::kSwitch) out.append(" ").append(ValueName(flag.kind));
  return out;
}

// A command's long help, else its short help.
std::string_view Description(const CommandEntry& entry) {
  return entry.description.empty() ? entry.summary : entry.description;
}

// Help, usage lines and the description of the tree, from the command table's entries.
class HelpFormatter : public CLI::Formatter {
 public:
  // The entry of a command of the parser's tree.
  const CommandEntry& EntryOf(const CLI::App* app) const {
    static const CommandEntry kNone{};
    const auto it = entries.find(app);
    return it != entries.end() ? *it->second : kNone;
  }

  std::string make_description(const CLI::App* app) const override {
    if (usage_only) return {};
    const std::string_view text = Description(EntryOf(app));
    return text.empty() ? std::string() : std::string(text) + "\n\n";
  }

  std::string make_usage(const CLI::App* app, std::string) const override {
    std::string path;
    for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
      path = a->get_name() + (path.empty() ? "" : " " + path);
    }
    std::string line = "Usage:\n  " + path;
    const CommandEntry& entry = EntryOf(app);
    if (!entry.arguments.empty()) line.append(" ").append(entry.arguments);
    // The flags the command cannot do without, alternatives in parentheses.
    for (size_t i = 0; i < entry.flags.size(); ++i) {
      const FlagEntry& flag = entry.flags[i];
      if (flag.need == FlagNeed::kEitherWithNext && i + 1 < entry.flags.size()) {
        line += " (" + UsageFlag(flag) + " | " + UsageFlag(entry.flags[++i]) + ")";
      } else if (flag.need == FlagNeed::kRequired) {
        line += " " + UsageFlag(flag);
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
    if (const std::string_view examples = EntryOf(app).examples; !examples.empty()) {
      footer += (footer.empty() ? "" : "\n") + std::string("Examples:\n") + std::string(examples);
    }
    return footer;
  }

  std::map<const CLI::App*, const CommandEntry*> entries;
  std::map<const CLI::Option*, const FlagEntry*> flags;  // all but the help flag
  // The root's flag lines, shown under the options of every subcommand.
  std::string global_flags;
  // Set while writing the usage after a failure: flags without the description.
  bool usage_only = false;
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
  const CommandEntry& entry = f.EntryOf(app);
  d.description = Description(entry);
  d.examples = entry.examples;
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->get_group().empty()) continue;  // the hidden catch-all positionals
    FlagDoc flag;
    for (const std::string& s : opt->get_snames()) flag.names.push_back("-" + s);
    for (const std::string& l : opt->get_lnames()) flag.names.push_back("--" + l);
    if (opt->get_type_size() != 0) flag.value = opt->get_type_name();
    flag.help = opt->get_description();
    if (const auto it = f.flags.find(opt); it != f.flags.end()) {
      const FlagKind kind = it->second->kind;
      flag.file = kind == FlagKind::kPath || kind == FlagKind::kFileContent;
      flag.global = it->second->global;
    }
    d.flags.push_back(std::move(flag));
  }
  d.words.assign(entry.words.begin(), entry.words.end());
  d.takes_command = entry.names_command;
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

// A flag's value as the parser leaves it, before its conversion.
struct RawFlag {
  CLI::Option* option = nullptr;
  bool on = false;
  std::string text;
  std::vector<std::string> items;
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

Error BadFlagValue(std::string_view value, std::string_view flag, std::string_view why) {
  std::string message = "invalid argument \"";
  message.append(value).append("\" for \"").append(flag).append("\" flag: ").append(why);
  return Error(std::move(message));
}

// The value of `flag` converted by its kind; fails on a value of the wrong form or a
// --content-file that cannot be read (`in` is standard input).
Result<FlagValue> Convert(const FlagEntry& flag, const RawFlag& raw, std::istream& in) {
  FlagValue value;
  value.given = raw.option->count() > 0;
  switch (flag.kind) {
    case FlagKind::kSwitch:
      value.on = raw.on;
      break;
    case FlagKind::kText:
    case FlagKind::kPath:
      value.text = raw.text;
      break;
    case FlagKind::kFileContent:
      if (value.given) {
        auto content = ReadContentFile(raw.text, in);
        if (!content) return Fail(content.error());
        value.text = std::move(*content);
      }
      break;
    case FlagKind::kList:
      value.items = SplitList(raw.items);
      break;
    case FlagKind::kInt:
      if (value.given && !text::ParseInt64(raw.text, value.whole)) {
        return Fail(BadFlagValue(raw.text, LongName(flag), "not a whole number"));
      }
      break;
    case FlagKind::kFloat:
      if (value.given && !text::ParseDouble(raw.text, value.number)) {
        return Fail(BadFlagValue(raw.text, LongName(flag), "not a finite number"));
      }
      break;
  }
  return value;
}

// The parser's tree built from the command table, with the storage its options write to.
class CommandTree {
 public:
  CommandTree(CLI::App& root, std::shared_ptr<HelpFormatter> formatter)
      : root_(root), formatter_(std::move(formatter)) {}

  // Adds the flags of `entry` to `app`, the parser node of `entry`.
  void AddFlags(CLI::App* app, const CommandEntry& entry) {
    formatter_->entries[app] = &entry;
    for (size_t i = 0; i < entry.flags.size(); ++i) {
      const FlagEntry& flag = entry.flags[i];
      RawFlag& raw = raw_[&flag];
      const std::string names(flag.names), help(flag.help);
      CLI::Option* opt = nullptr;
      if (flag.kind == FlagKind::kSwitch) {
        opt = app->add_flag(names, raw.on, help);
      } else if (flag.kind == FlagKind::kList) {
        // Each use takes exactly one value (the parser would otherwise swallow the following
        // words); the values are split at commas on conversion.
        opt = app->add_option(names, raw.items, help)
                  ->expected(1)
                  ->allow_extra_args(false)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      } else {
        opt = app->add_option(names, raw.text, help);
      }
      if (flag.kind != FlagKind::kSwitch) opt->type_name(std::string(ValueName(flag.kind)));
      if (!flag.shown_default.empty()) opt->default_str(std::string(flag.shown_default));
      if (i > 0 && entry.flags[i - 1].need == FlagNeed::kEitherWithNext) {
        opt->excludes(raw_[&entry.flags[i - 1]].option);
      }
      raw.option = opt;
      formatter_->flags[opt] = &flag;
    }
  }

  // Makes the root the parser node of `program` and adds every command below it, or only
  // `only` (one of its commands) when given.
  void AddRoot(const CommandEntry& program, const CommandEntry* only = nullptr) {
    root_.formatter(formatter_);
    root_.fallthrough();  // before any subcommand: they inherit it
    root_.require_subcommand(0, 1);
    root_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    root_.set_help_flag("-h,--help", "Help for this command");
    AddFlags(&root_, program);
    for (const CLI::Option* opt : root_.get_options()) {
      const auto flag = formatter_->flags.find(opt);
      if (flag != formatter_->flags.end() && flag->second->global) {
        formatter_->global_flags += formatter_->make_option(opt, false);
      }
    }
    for (const CommandEntry& entry : program.subcommands) {
      if (only == nullptr || &entry == only) AddCommand(&root_, entry);
    }
  }

  // Adds `entry` and the commands below it under `parent`.
  void AddCommand(CLI::App* parent, const CommandEntry& entry) {
    CLI::App* app = parent->add_subcommand(std::string(entry.name), std::string(entry.summary));
    app->formatter(formatter_);
    if (entry.hidden) app->group("");
    if (entry.subcommands.empty()) {
      // Every word that is not a flag; counted, or passed to the handler.
      std::vector<std::string>& args = args_[app];
      app->add_option("args", args)->expected(0, -1)->group("");
    } else {
      app->require_subcommand(0, 1);
    }
    AddFlags(app, entry);
    for (const CommandEntry& sub : entry.subcommands) AddCommand(app, sub);
  }

  const CommandEntry& EntryOf(const CLI::App* app) const { return formatter_->EntryOf(app); }
  // The positionals of a command that takes them; nullptr for the root and groups.
  std::vector<std::string>* ArgsOf(const CLI::App* app) {
    const auto it = args_.find(app);
    return it != args_.end() ? &it->second : nullptr;
  }
  const RawFlag& Raw(const FlagEntry& flag) { return raw_[&flag]; }
  // The root flag with the long name `name`, as the parser left it.
  bool RootSwitch(std::string_view name) { return raw_[FindFlag(EntryOf(&root_).flags, name)].on; }
  CommandDoc Describe() const { return ovl::cli::Describe(&root_, *formatter_); }

 private:
  CLI::App& root_;
  std::shared_ptr<HelpFormatter> formatter_;
  std::map<const FlagEntry*, RawFlag> raw_;
  std::map<const CLI::App*, std::vector<std::string>> args_;
};

// The parser of a run: the root, its help formatter and the tree made from the table.
struct Parser {
  Parser(const CommandEntry& program, const CommandEntry* only)
      : root(std::string(program.summary), std::string(program.name)),
        formatter(std::make_shared<HelpFormatter>()),
        tree(root, formatter) {
    tree.AddRoot(program, only);
  }
  CLI::App root;
  std::shared_ptr<HelpFormatter> formatter;
  CommandTree tree;
};

// The command the parser chose: the deepest one selected.
CLI::App* Selected(CLI::App* root) {
  CLI::App* app = root;
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// The top-level command `args` run, when it has no commands below it and every word before
// its name is one of the root's switches: such a run parses the same against that command's
// branch alone, since once the root has chosen a command no other command name is matched.
// Building the parser for every other command is a good part of a short run's start-up.
// nullptr otherwise (help, a group of commands, anything less plain).
const CommandEntry* OnlyCommand(const CommandEntry& program, const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    if (!word.starts_with("-")) {
      for (const CommandEntry& entry : program.subcommands) {
        if (entry.name != word) continue;
        return entry.subcommands.empty() && !entry.names_command ? &entry : nullptr;
      }
      return nullptr;
    }
    bool root_switch = false;
    for (const FlagEntry& flag : program.flags) {
      if (flag.kind != FlagKind::kSwitch) continue;
      std::string_view names = flag.names;
      while (!names.empty() && !root_switch) {
        const size_t comma = names.find(',');
        root_switch = names.substr(0, comma) == word;
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
      }
    }
    if (!root_switch) return nullptr;
  }
  return nullptr;
}

// The start-up step: configuration, token manager and service client.
Status RunStartUp(Context& ctx, StartUp start_up) {
  debug::Log("configuration file: " + config::ConfigPath().string());
  auto loaded = config::Load();
  if (!loaded) return Wrap("loading config", loaded.error());
  auth::RegisterOnFirstUse(loaded->config, loaded->found, ctx.err);
  ctx.config = std::make_unique<config::Config>(std::move(loaded->config));
  ctx.tokens = std::make_unique<token::Manager>(*ctx.config);
  debug::Log("token file: " + ctx.config->TokenPath().string());
  ctx.tokens->SetWarnings(&ctx.err);
  if (auto token = ctx.tokens->Load(); !token && start_up == StartUp::kReadToken) {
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

  const CommandEntry& program = RootCommand();
  const std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The branch of the one command the words name, when it parses them; otherwise the whole
  // tree parses them again, for its errors and help.
  std::unique_ptr<Parser> parser;
  if (const CommandEntry* only = OnlyCommand(program, args)) {
    parser = std::make_unique<Parser>(program, only);
    std::vector<std::string> words = reversed;
    try {
      parser->root.parse(words);
    } catch (const CLI::Error&) {
      parser.reset();
    }
  }
  const bool branch_only = parser != nullptr;
  // The usage of the command chosen, as the whole tree writes it.
  auto usage = [&](const CLI::App* app) {
    std::unique_ptr<Parser> whole;
    HelpFormatter* formatter = parser->formatter.get();
    if (branch_only) {
      whole = std::make_unique<Parser>(program, nullptr);
      std::vector<std::string> words = reversed;
      try {
        whole->root.parse(words);
        app = Selected(&whole->root);
        formatter = whole->formatter.get();
      } catch (const CLI::Error&) {
        // Not for words the branch parsed; the branch's usage then.
      }
    }
    formatter->usage_only = true;
    std::string text = app->help();
    formatter->usage_only = false;
    return text;
  };

  const CLI::App* failing = nullptr;
  auto fail = [&](const Error& error, bool show_usage, const std::string& hint = {}) {
    // Messages can quote server text; control characters in it are shown, not run.
    err << "Error: " << text::EscapeControls(error.message()) << "\n" << hint;
    if (show_usage) {
      err << usage(failing);
    } else {
      err << "Run 'ovr --help' for usage.\n";
    }
    OutputError(out, error);
    return 1;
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

  if (!parser) {
    parser = std::make_unique<Parser>(program, nullptr);
    failing = &parser->root;
    std::vector<std::string> words = reversed;
    try {
      parser->root.parse(words);
    } catch (const CLI::CallForHelp&) {
      out << parser->root.help();
      return finish();
    } catch (const CLI::ParseError& e) {
      failing = Selected(&parser->root);
      std::string hint;
      if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        hint = SuggestionFor(&parser->root, failing, args);
      }
      if (failing == &parser->root && !args.empty()) {
        // "ovr bogus": the first word that is not a flag names no command.
        const auto word = std::find_if(args.begin(), args.end(),
                                       [](const std::string& a) { return !a.starts_with("-"); });
        if (word != args.end() && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
          return fail(Error("unknown command \"" + *word + "\" for \"ovr\""), false, hint);
        }
      }
      return fail(Error(e.what()), true, hint);
    }
  }
  CLI::App& root = parser->root;
  CommandTree& tree = parser->tree;
  HelpFormatter& formatter = *parser->formatter;
  ctx.human = tree.RootSwitch("--human");

  // --version answers at once, whatever else was asked, like the version command.
  if (tree.RootSwitch("--version")) return RunVersion(ctx) ? 0 : 1;
  std::optional<debug::ScopedSink> debug_sink;
  if (tree.RootSwitch("--debug") || debug::RequestedByEnvironment()) debug_sink.emplace(err);

  CLI::App* selected = Selected(&root);
  failing = selected;
  const CommandEntry& entry = tree.EntryOf(selected);
  std::vector<std::string>* command_args = tree.ArgsOf(selected);
  if (command_args == nullptr) {
    // The root and "import" have no handler: their help is the answer.
    out << selected->help();
    return finish();
  }
  command_args->insert(command_args->end(), tail.begin(), tail.end());

  if (entry.names_command) {
    // "help import claude": the help of that command, as --help prints it.
    const CLI::App* topic = &root;
    for (const std::string& word : *command_args) {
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
    out << formatter.make_help(topic, topic->get_name(), CLI::AppFormatMode::Normal);
    out.flush();
    return out ? 0 : fail(Error(std::string(kOutputError)), false);
  }

  // Values the parser takes as text and this program converts: a bad value fails here,
  // before anything is read.
  std::vector<FlagValue> values;
  values.reserve(entry.flags.size());
  for (const FlagEntry& flag : entry.flags) {
    auto value = Convert(flag, tree.Raw(flag), std::cin);
    if (!value) return fail(value.error(), true);
    values.push_back(std::move(*value));
  }

  if (entry.exact_args >= 0 && static_cast<int>(command_args->size()) != entry.exact_args) {
    return fail(Error("accepts " + std::to_string(entry.exact_args) + " arg(s), received " +
                      std::to_string(command_args->size())),
                true);
  }

  if (entry.start_up != StartUp::kNone) {
    if (auto started = RunStartUp(ctx, entry.start_up); !started) {
      return fail(started.error(), true);
    }
  }
  // A description of every command (completion scripts, the manual page): the whole tree's.
  const Invocation invocation(entry, std::move(*command_args), std::move(values), [&] {
    if (!branch_only) return tree.Describe();
    return Parser(program, nullptr).tree.Describe();
  });
  if (auto ran = entry.run(ctx, invocation); !ran) {
    if (ran.error().Find<OutputLost>() == nullptr) return fail(ran.error(), true);
    err << "Error: " << ran.error().message() << "\n";
    return 1;
  }
  return finish();
}

}  // namespace ovl::cli
