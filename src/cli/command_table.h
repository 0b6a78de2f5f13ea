#pragma once

#include "cli/command_spec.h"

namespace ovl::cli {

// The program's root command ("ovr"): its flags and, below it, every command.
const CommandSpec& RootCommand();

}  // namespace ovl::cli
