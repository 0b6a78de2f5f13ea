#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// The shared libraries the program opens on first use rather than at start-up
// (curl_library.cc, zip_library.cc, sha256_posix.cc), and what the user is told when one cannot
// be opened.
namespace ovl::libraries {

// "loading <soname>: <reason>; install <package>". The loader's reason usually starts with
// the name it was given ("libcurl.so.4: cannot open shared object file: ..."); that repeat
// is left out, while a path (a file found but unusable) is kept. An empty reason reads
// "cannot be opened".
std::string LoadFailure(std::string_view soname, std::string_view reason, std::string_view package);

// Opens libcurl (libcurl.so.4, package libcurl4) unless that was tried before. Fails with
// LoadFailure's text, at every call, when it cannot be opened or lacks a function.
Status OpenCurl();
// Opens libcrypto (libcrypto.so.3, package libssl3) the same way.
Status OpenCrypto();

}  // namespace ovl::libraries
