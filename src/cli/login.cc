#include "cli/commands.h"

namespace ovl::cli {

Status runLogin(Context&, const LoginOptions&) { return Fail("login: not available yet"); }

}  // namespace ovl::cli
