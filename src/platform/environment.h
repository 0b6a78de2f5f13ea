#pragma once

#include <filesystem>
#include <string>

// The process's environment and the user's own directories.
namespace ovl::env {

// The value of the environment variable `name`; empty when it is unset (or set empty).
std::string Variable(const char* name);

// The user's directory for application data that roams with the account: APPDATA, else
// <HOME>/AppData/Roaming; empty when neither is set.
std::filesystem::path UserAppDataDir();

}  // namespace ovl::env
