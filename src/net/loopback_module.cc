#include "net/loopback_module.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/dynamic_library.h"
#include "platform/process.h"

// OVR_LOOPBACK_MODULE_DIR, set by the build from the install layout, is the module's
// directory relative to the installed program's ("../lib/ovr").
#ifndef OVR_LOOPBACK_MODULE_DIR
#error "OVR_LOOPBACK_MODULE_DIR must be defined by the build"
#endif

namespace ovl::loopback {

namespace {

constexpr const char* kEntry = "OvrLoopbackServeV1";

Result<ServeFunction> Open() {
  auto program_dir = process::ProgramDirectory();
  if (!program_dir) return Fail(std::move(program_dir).error());
  const std::filesystem::path beside = *program_dir;
  const std::filesystem::path installed = (beside / OVR_LOOPBACK_MODULE_DIR).lexically_normal();
  for (const std::filesystem::path& dir : {beside, installed}) {
    const std::filesystem::path file = dir / kModuleName;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    // Fails with "<file>: no function <entry>" for a module from another version of the
    // program.
    const char* const symbols[] = {kEntry};
    auto found = libraries::OpenModule(file, symbols);
    if (!found) return Fail(std::move(found).error());
    return reinterpret_cast<ServeFunction>(found->front());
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
