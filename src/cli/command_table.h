#pragma once

#include "cli/command_entry.h"

namespace ovl::cli {

// The program's root command ("ovr"): its flags and, below it, every command.
const CommandEntry& RootCommand();

}  // namespace ovl::cli
