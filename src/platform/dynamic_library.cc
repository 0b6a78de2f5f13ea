#include "platform/dynamic_library.h"

#include "platform/dynamic_library_native.h"
#include "platform/files.h"

namespace ovl::libraries {

namespace {

// The library `file` opened and its `symbols`; on failure, the loader's reason (empty when
// it gives none) or "no function <name>" in `reason`.
Result<std::vector<void*>> Load(const std::filesystem::path& file, bool lazy,
                                std::span<const char* const> symbols, std::string& reason) {
  void* library = native::Load(file, lazy, reason);
  if (library == nullptr) return Fail(reason);
  std::vector<void*> found;
  found.reserve(symbols.size());
  for (const char* name : symbols) {
    void* address = native::Function(library, name);
    // A library without one of the functions (one too old) counts as not opened; it stays
    // loaded, unused.
    if (address == nullptr) {
      reason = std::string("no function ") + name;
      return Fail(reason);
    }
    found.push_back(address);
  }
  return found;
}

}  // namespace

std::string LoadFailure(std::string_view soname, std::string_view reason,
                        std::string_view package) {
  if (reason.starts_with(soname) && reason.substr(soname.size()).starts_with(": ")) {
    reason.remove_prefix(soname.size() + 2);
  }
  std::string message = "loading ";
  message.append(soname).append(": ");
  message.append(reason.empty() ? std::string_view("cannot be opened") : reason);
  message.append("; install ").append(package);
  return message;
}

Result<std::vector<void*>> Open(Library library, std::span<const char* const> symbols) {
  const std::string file(LibraryFile(library));
  std::string reason;
  // Lazy binding for libcurl: only the functions a run calls are looked up, across the
  // thirty-odd libraries it brings.
  auto found = Load(files::PathFromUTF8(file), library == Library::kCurl, symbols, reason);
  if (!found) return Fail(LoadFailure(file, reason, LibraryPackage(library)));
  return found;
}

Result<std::vector<void*>> OpenModule(const std::filesystem::path& path,
                                      std::span<const char* const> symbols) {
  std::string reason;
  auto found = Load(path, false, symbols, reason);
  if (found) return found;
  if (reason.starts_with("no function ")) return Fail(path.string() + ": " + reason);
  return Fail(reason.empty() ? path.string() + ": cannot be opened" : reason);
}

}  // namespace ovl::libraries
