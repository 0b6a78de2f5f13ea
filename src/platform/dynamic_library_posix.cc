#include <dlfcn.h>

#include "platform/dynamic_library.h"

namespace ovl::libraries {

namespace {

// dlopen's binding for `library`.
int BindingOf(Library library) {
  // Lazy binding for libcurl: only the functions a run calls are looked up, across the
  // thirty-odd libraries it brings.
  return (library == Library::kCurl ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL;
}

// The library `file` opened with `flags` and its `symbols`; on failure, the loader's reason
// (empty when it gives none) or "no function <name>" in `reason`.
Result<std::vector<void*>> Load(const char* file, int flags, std::span<const char* const> symbols,
                                std::string& reason) {
  void* handle = dlopen(file, flags);
  if (handle == nullptr) {
    const char* why = dlerror();
    reason = why != nullptr ? why : "";
    return Fail(reason);
  }
  std::vector<void*> found;
  found.reserve(symbols.size());
  for (const char* name : symbols) {
    void* address = dlsym(handle, name);
    // A library without one of the functions (one too old) counts as not opened; it stays
    // mapped, unused.
    if (address == nullptr) {
      reason = std::string("no function ") + name;
      return Fail(reason);
    }
    found.push_back(address);
  }
  return found;
}

}  // namespace

std::string_view LibraryFile(Library library) {
  switch (library) {
    case Library::kCurl:
      return "libcurl.so.4";
    case Library::kZip:
      return "libzip.so.4";
    case Library::kCrypto:
      return "libcrypto.so.3";
  }
  return {};
}

// The Debian packages that provide the libraries.
std::string_view LibraryPackage(Library library) {
  switch (library) {
    case Library::kCurl:
      return "libcurl4";
    case Library::kZip:
      return "libzip4";
    case Library::kCrypto:
      return "libssl3";
  }
  return {};
}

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
  auto found = Load(file.c_str(), BindingOf(library), symbols, reason);
  if (!found) return Fail(LoadFailure(file, reason, LibraryPackage(library)));
  return found;
}

Result<std::vector<void*>> OpenModule(const std::filesystem::path& path,
                                      std::span<const char* const> symbols) {
  std::string reason;
  auto found = Load(path.c_str(), RTLD_NOW | RTLD_LOCAL, symbols, reason);
  if (found) return found;
  if (reason.starts_with("no function ")) return Fail(path.string() + ": " + reason);
  return Fail(reason.empty() ? path.string() + ": cannot be opened" : reason);
}

}  // namespace ovl::libraries
