#include "cli/commands.h"

namespace ovl::cli {

Status RunClaudeImportCommand(Context&, const ClaudeImportOptions&) {
  return Fail("import claude: not available yet");
}

}  // namespace ovl::cli
