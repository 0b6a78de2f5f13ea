// Every command of the program: name, flags, handler, help and examples in one entry each.
// Help lists the commands in the order of these tables (alphabetical).
#include "cli/command_table.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "cli/commands.h"
#include "cli/help_texts.h"
#include "cli/import_formats.h"

namespace ovl::cli {
namespace {

// Each handler below reads its flags and positionals into the options of the command's
// run function (commands.h). The positionals are counted before the handler runs.

Status Completion(Context& ctx, const Invocation& in) {
  // Indexing the first positional relies on exact_args = 1 in this command's entry; with the
  // default of -1 the count goes unchecked and args() may be empty. Program() builds the
  // description of the whole tree at this call.
  return RunCompletion(ctx, in.Program(), in.args()[0]);
}

// Needs exact_args = 1 in its entry too, as do Search and Subtree below.
Status Fetch(Context& ctx, const Invocation& in) { return RunFetch(ctx, in.args()[0]); }

// Serves both import commands, which works because both flag tables come from ImportFlags. A flag
// read here must be listed there, or Flag() asserts, and without asserts reads as not given.
ImportOptions ReadImportOptions(const Invocation& in) {
  ImportOptions options;
  options.file = in.Flag("--file").text;
  // The test is on `given`, not on the text, so an explicitly empty path is still passed on.
  // Without the flag the field keeps the value ImportOptions starts with; the same holds for the
  // limit, provenance, importance and jobs below.
  if (const FlagValue& path = in.Flag("--path"); path.given) options.path = path.text;
  options.tags = in.Flag("--tags").items;
  if (const FlagValue& limit = in.Flag("--limit"); limit.given) options.limit = limit.whole;
  options.dry_run = in.Flag("--dry-run").on;
  options.include_empty = in.Flag("--include-empty").on;
  if (const FlagValue& provenance = in.Flag("--provenance"); provenance.given) {
    options.provenance = provenance.text;
  }
  // The number goes on as converted; the 1 to 5 named in the help is not tested at this point.
  if (const FlagValue& importance = in.Flag("--importance"); importance.given) {
    options.importance = importance.number;
  }
  options.force = in.Flag("--force").on;
  // The flag is negative and the option positive: without --no-check the switch is off and check
  // becomes true.
  options.check = !in.Flag("--no-check").on;
  if (const FlagValue& jobs = in.Flag("--jobs"); jobs.given) {
    // Clamped while still 64 bits wide, so the cast to int cannot change the value: 5000000000
    // becomes 1000 and -7 becomes -1, while 0 and 4 pass unchanged. A negative count stays
    // negative instead of wrapping into a positive one.
    options.jobs = static_cast<int>(std::clamp<int64_t>(jobs.whole, -1, 1000));
  }
  return options;
}

// The two import handlers differ only in the format they hand over; options and run function are
// the same.
Status ImportChatGPT(Context& ctx, const Invocation& in) {
  return RunImportCommand(ctx, ReadImportOptions(in), ChatGPTFormat());
}

Status ImportClaude(Context& ctx, const Invocation& in) {
  return RunImportCommand(ctx, ReadImportOptions(in), ClaudeFormat());
}

Status Link(Context& ctx, const Invocation& in) {
  // kRequired only shapes the usage line, so a flag left out reaches RunLink as empty text rather
  // than stopping here.
  return RunLink(ctx, in.Flag("--id").text, in.Flag("--path").text);
}

Status Login(Context& ctx, const Invocation& in) {
  return RunLogin(ctx, LoginOptions{.device = in.Flag("--device").on});
}

Status Logout(Context& ctx, const Invocation&) { return RunLogout(ctx); }

Status Mcp(Context& ctx, const Invocation& in) {
  McpOptions options;
  options.max_result_bytes = in.Flag("--max-result-bytes").whole;
  // An absent flag leaves `whole` at 0, so the default is put in here. It must equal the
  // shown_default in kMcpFlags, which is display text only. An explicit 0 is not replaced and goes
  // to RunMcp as it is.
  if (!in.Flag("--max-result-bytes").given) options.max_result_bytes = 32768;
  // No default can be filled in here: the help promises one built from the client's name, which a
  // Model Context Protocol client sends only once the session starts.
  if (const FlagValue& provenance = in.Flag("--provenance"); provenance.given) {
    options.provenance = provenance.text;
  }
  return RunMcp(ctx, options);
}

Status Remove(Context& ctx, const Invocation& in) { return RunRemove(ctx, in.Flag("--id").text); }

Status Search(Context& ctx, const Invocation& in) { return RunSearch(ctx, in.args()[0]); }

// Not called Status like its command, because a function of that name would hide the return type
// Status for the handlers after it.
Status StatusCommand(Context& ctx, const Invocation&) { return RunStatus(ctx); }

Status Store(Context& ctx, const Invocation& in) {
  StoreOptions options;
  const FlagValue& content_file = in.Flag("--content-file");
  // The choice rests on `given`, so an empty file yields empty content instead of falling back to
  // --content. The text already holds the file's bytes, as kFileContent is read before the handler
  // runs. With neither flag the content is empty.
  options.content = content_file.given ? content_file.text : in.Flag("--content").text;
  options.paths = in.Flag("--paths").items;
  options.tags = in.Flag("--tags").items;
  if (const FlagValue& provenance = in.Flag("--provenance"); provenance.given) {
    options.provenance = provenance.text;
  }
  if (const FlagValue& importance = in.Flag("--importance"); importance.given) {
    options.importance = importance.number;
  }
  return RunStore(ctx, options);
}

Status Subtree(Context& ctx, const Invocation& in) { return RunSubtree(ctx, in.args()[0]); }

Status Tree(Context& ctx, const Invocation&) { return RunTree(ctx); }

Status Version(Context& ctx, const Invocation&) { return RunVersion(ctx); }

// command_doc.h declares a ManPage as well. The command table sits in the same unnamed namespace
// as this handler, so its `.run = ManPage` finds this one first.
Status ManPage(Context& ctx, const Invocation& in) { return RunManPage(ctx, in.Program()); }

// The flags every import takes; the formats differ only in what their --file may be and in
// the defaults of --path and --provenance.
constexpr auto ImportFlags(const char* file_help, const char* path, const char* provenance) {
  // std::to_array deduces the length and gives a std::array, which a function can return by value,
  // unlike a plain array. The entries keep only views of the three parameters, so callers must
  // pass strings that outlive the table, such as literals.
  return std::to_array<FlagEntry>({
      {.names = "--file", .kind = FlagKind::kPath, .help = file_help, .need = FlagNeed::kRequired},
      {.names = "--path",
       .kind = FlagKind::kText,
       .help = "Base Orvel path",
       .shown_default = path},
      {.names = "--tags",
       .kind = FlagKind::kList,
       .help = "Extra tags to apply to each imported memory"},
      {.names = "--limit",
       .kind = FlagKind::kInt,
       .help = "Import only the first n conversations",
       .shown_default = "0"},
      {.names = "--dry-run", .help = "Parse and preview without storing any memories"},
      {.names = "--include-empty", .help = "Include conversations with no text content"},
      {.names = "--provenance",
       .kind = FlagKind::kText,
       .help = "Recording provenance for imported memories",
       .shown_default = provenance},
      {.names = "--importance",
       .kind = FlagKind::kFloat,
       .help = "Optional base importance from 1 to 5 for imported memories",
       .shown_default = "0"},
      {.names = "--force", .help = "Store every conversation, even those an earlier import stored"},
      {.names = "--jobs",
       .kind = FlagKind::kInt,
       .help = "Number of memories stored at once",
       .shown_default = "1"},
      {.names = "--no-check",
       .help = "Store without asking the service which conversations it already holds"},
  });
}

// Named constants, because a CommandEntry holds only a span: calling ImportFlags inside the entry
// would leave it pointing into a temporary. The path and provenance given here appear in the help
// only. ReadImportOptions does not read them, so changing them alone changes what is shown, not
// what an import uses.
constexpr auto kImportClaudeFlags =
    ImportFlags("Path to Claude export (.json, .zip, folder or split archives)", "imports/claude",
                "claude-export");
constexpr auto kImportChatGPTFlags = ImportFlags(
    "Path to ChatGPT export (conversations.json, conversations-NNN.json, .zip or folder)",
    "imports/chatgpt", "chatgpt-export");

// Neither entry sets start_up, so both get kReadToken: configuration, token and client are
// prepared before the handler runs, even with --dry-run. Stands above kRootCommands because the
// `import` entry there takes a span of it.
constexpr CommandEntry kImportCommands[] = {
    {.name = "chatgpt",
     .summary = "Import a ChatGPT data export into Orvel",
     .description = "Import a ChatGPT data export (conversations.json, its numbered parts, the "
                    "export .zip or the folder it was unpacked into) into Orvel using the OAuth "
                    "token stored by ovr login.",
     .examples = "  ovr import chatgpt --file conversations.json --dry-run --human\n"
                 "  ovr import chatgpt --file chatgpt-export.zip --jobs 4\n",
     .flags = kImportChatGPTFlags,
     .run = ImportChatGPT},
    {.name = "claude",
     .summary = "Import a Claude export JSON file into Orvel",
     .description = "Import a Claude chat export JSON file into Orvel using the OAuth token "
                    "stored by ovr login.",
     .examples =
         "  ovr import claude --file conversations.json --dry-run --human\n"
         "  ovr import claude --file conversations.json --path imports/claude --tags chat\n",
     .flags = kImportClaudeFlags,
     .run = ImportClaude},
};

constexpr FlagEntry kLinkFlags[] = {
    {.names = "--id", .kind = FlagKind::kText, .help = "Memory ID", .need = FlagNeed::kRequired},
    {.names = "--path",
     .kind = FlagKind::kText,
     .help = "Path to link",
     .need = FlagNeed::kRequired},
};

// No kind is given, so --device is a kSwitch and its handler reads `on`, not `text`.
constexpr FlagEntry kLoginFlags[] = {
    {.names = "--device", .help = "Use device authorization flow (for headless environments)"},
};

// The default of --provenance is spelled out in the help instead of shown_default, as it depends
// on the client and is not a fixed text to print after "TEXT=".
constexpr FlagEntry kMcpFlags[] = {
    {.names = "--max-result-bytes",
     .kind = FlagKind::kInt,
     .help = "Largest tool result in bytes of JSON (4096 to 4194304)",
     .shown_default = "32768"},
    {.names = "--provenance",
     .kind = FlagKind::kText,
     .help = "Provenance of the memories stored through the server (default: mcp:<client name>)"},
};

constexpr FlagEntry kRemoveFlags[] = {
    {.names = "--id",
     .kind = FlagKind::kText,
     .help = "Memory ID to remove",
     .need = FlagNeed::kRequired},
};

// kEitherWithNext pairs --content with whichever entry follows it, so --content-file must stay
// directly below. A flag inserted between them would become the alternative in the usage line and
// in the check that refuses both.
constexpr FlagEntry kStoreFlags[] = {
    {.names = "--content",
     .kind = FlagKind::kText,
     .help = "Memory content",
     .need = FlagNeed::kEitherWithNext},
    {.names = "--content-file",
     .kind = FlagKind::kFileContent,
     .help = "Read the memory content from a file (- for standard input)"},
    {.names = "--paths",
     .kind = FlagKind::kList,
     .help = "Memory paths (comma-separated)",
     .need = FlagNeed::kRequired},
    {.names = "--tags", .kind = FlagKind::kList, .help = "Memory tags (comma-separated)"},
    {.names = "--provenance",
     .kind = FlagKind::kText,
     .help = "Optional recording agent or provenance e.g. pi, claude-export"},
    {.names = "--importance",
     .kind = FlagKind::kFloat,
     .help = "Optional base importance from 1 to 5",
     .shown_default = "0"},
};

// Fields left out carry meaning. Without start_up a command gets kReadToken, so those that must
// work without a login say kNone; login uses kReplaceToken, so that an unreadable token file
// cannot block the command that replaces it. Without exact_args the positionals are not counted,
// so a handler that indexes args() needs it set. `import` and `help` have no handler: the first
// answers with its own help, the second with that of the command its positionals name.
constexpr CommandEntry kRootCommands[] = {
    {.name = "completion",
     .summary = "Write a shell completion script (bash, zsh, fish or powershell)",
     .description = "Write a completion script for bash, zsh, fish or PowerShell to standard "
                    "output. It is generated from the commands and flags of this program.",
     .arguments = "bash|zsh|fish|powershell",
     .examples = "  ovr completion bash > ~/.local/share/bash-completion/completions/ovr\n"
                 "  ovr completion zsh > \"${fpath[1]}/_ovr\"\n"
                 "  ovr completion fish > ~/.config/fish/completions/ovr.fish\n"
                 "  ovr completion powershell | Out-String | Invoke-Expression\n",
     .run = Completion,
     .exact_args = 1,
     .words = kCompletionShells,
     .start_up = StartUp::kNone},
    {.name = "fetch",
     .summary = "Fetch memories at exact path",
     .arguments = "<path>",
     .examples = "  ovr fetch projects/ovr\n  ovr fetch projects/ovr --human\n",
     .run = Fetch,
     .exact_args = 1},
    {.name = "help",
     .summary = "Help about any command",
     .arguments = "[command...]",
     .examples = "  ovr help store\n  ovr help import claude\n",
     .names_command = true,
     .start_up = StartUp::kNone},
    {.name = "import",
     .summary = "Import external data into Orvel",
     .examples = "  ovr import claude --file conversations.json --dry-run --human\n",
     .subcommands = kImportCommands},
    {.name = "link",
     .summary = "Link memory to additional path",
     .examples = "  ovr link --id 3f2a9c --path projects/archive\n",
     .flags = kLinkFlags,
     .run = Link},
    {.name = "login",
     .summary = "Authenticate with Orvel OAuth",
     .description = "Opens browser for OAuth login. Use --device for headless/device flow.",
     .examples = "  ovr login\n  ovr login --device\n",
     .flags = kLoginFlags,
     .run = Login,
     .start_up = StartUp::kReplaceToken},
    {.name = "logout",
     .summary = "Sign out: revoke and remove the stored token",
     .description =
         "Remove the token file. When the authorization server offers token revocation, the "
         "refresh token is revoked first; a refused or failed revocation is reported, and the "
         "token file is removed all the same. Succeeds when already signed out.",
     .examples = "  ovr logout\n  ovr logout --human\n",
     .run = Logout,
     .start_up = StartUp::kNone},
    {.name = "mcp",
     .summary = "Serve the memory store to AI assistants (Model Context Protocol on stdio)",
     .description =
         "Run a Model Context Protocol server on standard input and output, for an AI "
         "assistant or agent that starts it as a child process. It offers seven tools "
         "(list_tree, search_memories, fetch_memories, fetch_subtree, store_memory, "
         "link_memory, remove_memory) and uses the login of ovr login: it never starts a "
         "login itself. Nothing but protocol messages is written to standard output; logs go "
         "to standard error.",
     .examples = "  ovr mcp\n  ovr mcp --max-result-bytes 65536 --provenance my-agent\n",
     .flags = kMcpFlags,
     .run = Mcp,
     .start_up = StartUp::kNone},
    {.name = "remove",
     .summary = "Remove a memory",
     .examples = "  ovr remove --id 3f2a9c\n",
     .flags = kRemoveFlags,
     .run = Remove},
    {.name = "search",
     .summary = "Search memories",
     .arguments = "<query>",
     .examples = "  ovr search \"release notes\"\n  ovr search deploy --human\n",
     .run = Search,
     .exact_args = 1},
    {.name = "status",
     .summary = "Check authentication status",
     .examples = "  ovr status\n",
     .run = StatusCommand},
    {.name = "store",
     .summary = "Store a new memory",
     .examples =
         "  ovr store --content \"Buy oat milk\" --paths personal/shopping --tags errand\n"
         "  ovr store --content-file notes.md --paths projects/ovr,notes --importance 4\n"
         "  git log -1 --format=%B | ovr store --content-file - --paths projects/ovr/commits\n",
     .flags = kStoreFlags,
     .run = Store},
    {.name = "subtree",
     .summary = "Fetch memories at path and below",
     .arguments = "<path>",
     .examples = "  ovr subtree projects --human\n",
     .run = Subtree,
     .exact_args = 1},
    {.name = "tree",
     .summary = "Get memory tree structure",
     .examples = "  ovr tree --human\n",
     .run = Tree},
    {.name = "version",
     .summary = "Print version information",
     .examples = "  ovr version\n  ovr --version\n",
     .run = Version,
     .start_up = StartUp::kNone},
    // The build writes the manual page with it.
    {.name = "__manpage",
     .summary = "Write the manual page (roff)",
     .run = ManPage,
     .start_up = StartUp::kNone,
     .hidden = true},
};

// --version is not global, so it belongs to the root alone, while --human and --debug are taken by
// every command. Its short name comes first because LongName takes what follows the last comma:
// lookups must ask for "--version", and "-v" finds nothing.
constexpr FlagEntry kRootFlags[] = {
    {.names = "--human", .help = "Human-readable output (default: JSON)", .global = true},
    {.names = "-v,--version", .help = "Print the version line and exit"},
    {.names = "--debug",
     .help = "Log each HTTP exchange and token decision to stderr (secrets redacted)",
     .global = true},
};

// With no handler, the bare program answers with its help. Designated initializers must follow the
// order in which CommandEntry declares its fields, here and in the tables above; a swapped pair
// does not compile. Being constexpr, the whole tree is ready before any code runs.
constexpr CommandEntry kRoot = {
    .name = "ovr",
    .summary = "Orvel memory CLI",
    .description = "Command-line interface for Orvel personal memory store",
    .examples =
        "  ovr login\n"
        "  ovr store --content \"Release notes for 0.4\" --paths projects/ovr\n"
        "  ovr search \"release notes\" --human\n",
    .flags = kRootFlags,
    .subcommands = kRootCommands,
    .start_up = StartUp::kNone,
};

}  // namespace

// The reference holds for the whole run. Invocation depends on that, as it keeps its entry by
// reference and finds a flag's value by the flag's position in the entry's table.
const CommandEntry& RootCommand() { return kRoot; }

}  // namespace ovl::cli
