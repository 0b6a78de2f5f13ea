#include "net/loopback_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

// OVR_LOOPBACK_MODULE_DIR, set by the build from the install layout, is the module's
// directory relative to the installed program's ("../lib/ovr").
#ifndef OVR_LOOPBACK_MODULE_DIR
#error "OVR_LOOPBACK_MODULE_DIR must be defined by the build"
#endif

namespace ovl::loopback {

namespace {

constexpr const char* kEntry = "OvrLoopbackServeV1";

Result<ServeFunction> Open() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("finding the program's directory: /proc/self/exe: " + ErrnoText(ec.value()));
  const std::filesystem::path beside = program.parent_path();
  const std::filesystem::path installed = (beside / OVR_LOOPBACK_MODULE_DIR).lexically_normal();
  for (const std::filesystem::path& dir : {beside, installed}) {
    const std::filesystem::path file = dir / kModuleName;
    if (::access(file.c_str(), F_OK) != 0) continue;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      return Fail(why != nullptr ? why : file.string() + ": cannot be opened");
    }
    void* entry = dlsym(handle, kEntry);
    // A module from another version of the program.
    if (entry == nullptr) return Fail(file.string() + ": no function " + kEntry);
    return reinterpret_cast<ServeFunction>(entry);
  }
  return Fail(std::string(kModuleName) + " is missing (looked in " + beside.string() + " and " +
              installed.string() + ")");
}

}  // namespace

Result<ServeFunction> OpenLoopbackModule() {
  static const Result<ServeFunction> module = Open();
  return module;
}

}  // namespace ovl::loopback
