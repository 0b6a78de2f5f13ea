/*
 * Names the shared library files and their packages, and puts dlopen and dlsym behind the loader
 * interface that the portable code calls.
 */
#include <dlfcn.h>

#include "platform/dynamic_library.h"
#include "platform/dynamic_library_native.h"

namespace ovl::libraries {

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

namespace native {

void* Load(const std::filesystem::path& file, bool lazy, std::string& reason) {
  // RTLD_NOW makes a function that cannot be resolved fail here instead of at its first call;
  // RTLD_LOCAL keeps the library's symbols out of lookups by libraries loaded later.
  void* library = dlopen(file.c_str(), (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror's text starts with the name it was given.
    const char* why = dlerror();
    // dlerror may return null, which must not be assigned to a std::string.
    reason = why != nullptr ? why : "";
  }
  return library;
}

void* Function(void* library, const char* name) { return dlsym(library, name); }

}  // namespace native

}  // namespace ovl::libraries
