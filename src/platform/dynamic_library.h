#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The shared libraries the program opens on first use rather than at start-up
// (curl_library.cc, zip_library.cc, sha256_posix.cc) and its own modules, and what the user
// is told when one cannot be opened.
namespace ovl::libraries {

// The libraries opened on first use. Their file names, and the packages that bring them,
// are the platform's (LibraryFile, LibraryPackage).
enum class Library { kCurl, kZip, kCrypto };

// The file the system loads for `library` ("libcurl.so.4") and the package that brings it
// ("libcurl4").
std::string_view LibraryFile(Library library);
std::string_view LibraryPackage(Library library);

// "loading <soname>: <reason>; install <package>". The loader's reason usually starts with
// the name it was given ("libcurl.so.4: cannot open shared object file: ..."); that repeat
// is left out, while a path (a file found but unusable) is kept. An empty reason reads
// "cannot be opened".
std::string LoadFailure(std::string_view soname, std::string_view reason, std::string_view package);

// Opens `library` and looks up `symbols`, returning their addresses in the same order. The
// library stays loaded for the rest of the run. Fails with LoadFailure's text: the loader's
// reason, or "no function <name>" for the first symbol missing. Call once per library and
// keep the result: each call opens it again.
Result<std::vector<void*>> Open(Library library, std::span<const char* const> symbols);

// The same for a module of the program's own, given by its path. Fails with the loader's
// reason ("<path>: cannot be opened" when it gives none) or "<path>: no function <name>".
Result<std::vector<void*>> OpenModule(const std::filesystem::path& path,
                                      std::span<const char* const> symbols);

// Opens libcurl unless that was tried before. Fails with LoadFailure's text, at every call,
// when it cannot be opened or lacks a function.
Status OpenCurl();
// Opens libcrypto the same way.
Status OpenCrypto();

}  // namespace ovl::libraries
