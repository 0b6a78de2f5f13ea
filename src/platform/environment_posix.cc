#include <cstdlib>

#include "platform/environment.h"

namespace ovl::env {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::filesystem::path UserAppDataDir() {
  // The same place as on Windows, so that a home directory shared by both finds one file.
  if (const std::string appdata = Variable("APPDATA"); !appdata.empty()) return appdata;
  if (const std::string home = Variable("HOME"); !home.empty()) {
    return std::filesystem::path(home) / "AppData" / "Roaming";
  }
  return {};
}

}  // namespace ovl::env
