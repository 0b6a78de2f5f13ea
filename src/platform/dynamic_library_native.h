#pragma once

#include <filesystem>
#include <string>

// The system's loader, under the portable bookkeeping of dynamic_library.cc: private to the
// platform layer.
namespace ovl::libraries::native {

// Loads the library `file` (a name the system looks for, or a path). `lazy`: functions are
// bound when first called rather than all at once, where the system offers the choice.
// Returns nullptr on failure, with the loader's reason in `reason`, which starts with
// "<file>: " (empty when the loader gives none).
void* Load(const std::filesystem::path& file, bool lazy, std::string& reason);

// The address of the function `name` in the loaded library `library`; nullptr when missing.
void* Function(void* library, const char* name);

}  // namespace ovl::libraries::native
