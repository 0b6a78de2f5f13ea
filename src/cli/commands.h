#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/context.h"

// The handlers of the commands. The command tree (app.cc) parses flags into these option
// records and calls the handler after the start-up step.
namespace ovl::cli {

// version, status
Status RunVersion(Context& ctx);
Status RunStatus(Context& ctx);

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

// import claude
struct ClaudeImportOptions {
  std::string file;
  std::string path = "imports/claude";
  std::vector<std::string> tags;
  int64_t limit = 0;
  bool dry_run = false;
  bool include_empty = false;
  std::optional<std::string> provenance;  // present when --provenance was given
  std::optional<double> importance;       // present when --importance was given
};
Status RunClaudeImportCommand(Context& ctx, const ClaudeImportOptions& options);

}  // namespace ovl::cli
