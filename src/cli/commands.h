#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command_doc.h"
#include "cli/context.h"

// The handlers of the commands. Each command's entry (command_table.cc) reads its flags into
// these option records and calls the handler after the start-up step.
namespace ovl::cli {

// The failure of a command whose output (a script, a page) did not reach standard output.
inline constexpr std::string_view kOutputError = "write /dev/stdout: output error";

// version, status
Status RunVersion(Context& ctx);
Status RunStatus(Context& ctx);

// completion <shell>: the completion script of `program` for the shell. Fails with
// "unsupported shell ..." or, when standard output fails, "write /dev/stdout: output error".
Status RunCompletion(Context& ctx, const CommandDoc& program, std::string_view shell);

// __manpage: the manual page of `program`; fails as RunCompletion does on lost output.
Status RunManPage(Context& ctx, const CommandDoc& program);

// Memory commands.
Status RunTree(Context& ctx);
Status RunSearch(Context& ctx, const std::string& query);
Status RunFetch(Context& ctx, const std::string& path);
Status RunSubtree(Context& ctx, const std::string& path);

struct StoreOptions {
  std::string content;
  std::vector<std::string> paths;
  std::vector<std::string> tags;
  std::optional<std::string> provenance;  // present when --provenance was given
  std::optional<double> importance;       // present when --importance was given
};
Status RunStore(Context& ctx, const StoreOptions& options);
Status RunLink(Context& ctx, const std::string& id, const std::string& path);
Status RunRemove(Context& ctx, const std::string& id);

// login [--device]
struct LoginOptions {
  bool device = false;
};
Status RunLogin(Context& ctx, const LoginOptions& options);

// logout: revokes the token where the server offers it and removes the token file. Reads
// the configuration itself (no registration) instead of the start-up step. Fails with
// "loading config: ..." or "removing token file: ...", never because of the revocation.
Status RunLogout(Context& ctx);

// mcp: the Model Context Protocol server on standard input and output.
struct McpOptions {
  int64_t max_result_bytes = 0;           // --max-result-bytes
  std::optional<std::string> provenance;  // present when --provenance was given
};
Status RunMcp(Context& ctx, const McpOptions& options);

// import claude, import chatgpt
struct ImportOptions {
  std::string file;
  std::optional<std::string> path;  // present when --path was given; else the format's
  std::vector<std::string> tags;
  int64_t limit = 0;
  bool dry_run = false;
  bool include_empty = false;
  std::optional<std::string> provenance;  // present when --provenance was given
  std::optional<double> importance;       // present when --importance was given
  bool force = false;                     // --force: store even what was imported before
  int jobs = 1;                           // --jobs: stores sent at once
  bool check = true;                      // not --no-check: ask the service what it holds
};
struct ImportFormat;
Status RunImportCommand(Context& ctx, const ImportOptions& options, const ImportFormat& format);

}  // namespace ovl::cli
